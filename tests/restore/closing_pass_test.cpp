// The closing pass gives times and modes only to folders the run made, through those very folders; and a second
// writer that moves or replaces a folder of the run, the output folder itself included, ends the run before
// anything is changed or linked through what took its place.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "platform/faults.h"
#include "restore/output_tree.h"
#include "restore/rebuild_run.h"

namespace {

namespace fs = std::filesystem;
using namespace ixo;
using ixo::test::ArchiveBuilder;
using ixo::test::Codec;
using ixo::test::TempFolder;
using ixo::test::lstat_of;

constexpr int64_t TIME_2001 = 1'000'000'000;

ArchiveBuilder builder() { return ArchiveBuilder({.version = 7, .codec = Codec::Zstd, .chunk_size = 4096}); }

// The run pauses before it places its nth entry (of any kind), while act plays a second writer.
class PauseAt {
 public:
  PauseAt(int nth, std::function<void()> act) {
    nth_ = nth;
    seen_ = 0;
    act_ = std::move(act);
    platform::faults::set_hook([](platform::faults::Call call) {
      if (call == platform::faults::Call::Place && ++seen_ == nth_ && act_) act_();
      return 0;
    });
  }
  ~PauseAt() {
    platform::faults::set_hook(nullptr);
    act_ = nullptr;
  }
  PauseAt(const PauseAt&) = delete;
  PauseAt& operator=(const PauseAt&) = delete;

 private:
  static inline int nth_ = 0;
  static inline int seen_ = 0;
  static inline std::function<void()> act_;
};

// A folder beside the output folder with a file and a folder of known modes and times, which nothing the run
// does may change.
class Closing : public ::testing::Test {
 protected:
  Closing() {
    fs::create_directories(outside() / "folder");
    test::write_text(outside() / "file", "outside");
    ::chmod((outside() / "file").c_str(), 0644);
    ::chmod((outside() / "folder").c_str(), 0755);
    before_ = test::read_tree(outside());
  }
  fs::path out() const { return t_ / "out"; }
  fs::path outside() const { return t_ / "outside"; }
  test::OpenedArchive open(ArchiveBuilder& b) {
    b.snapshot(1);
    b.commit();
    return test::open_built(b, t_ / "a.ixo");
  }
  void expect_outside_untouched() const { EXPECT_EQ(test::read_tree(outside()), before_); }

  TempFolder t_;
  test::Tree before_;
};

// What a second writer puts at the place of the folder nd that the run made.
struct Replacement {
  std::string name;
  std::function<void(const fs::path& nd, const fs::path& outside)> put;
};

std::vector<Replacement> replacements() {
  return {
      {"a hard link to a file outside",
       [](const fs::path& nd, const fs::path& o) {
         fs::remove(nd);
         fs::create_hard_link(o / "file", nd);
       }},
      {"a link to a folder outside",
       [](const fs::path& nd, const fs::path& o) {
         fs::remove(nd);
         fs::create_directory_symlink(o / "folder", nd);
       }},
      // (Made before nd goes, so that it is not given nd's inode number again.)
      {"another folder",
       [](const fs::path& nd, const fs::path&) {
         const fs::path other = nd.parent_path().parent_path() / "other";
         fs::create_directory(other);
         ::chmod(other.c_str(), 0711);
         fs::remove(nd);
         fs::rename(other, nd);
       }},
      {"nothing", [](const fs::path& nd, const fs::path&) { fs::remove(nd); }},
  };
}

// The directory nd is made by the directory pass; before the next entry is placed, a second writer replaces it.
TEST_F(Closing, AFolderTheRunMadeThatWasReplacedEndsTheRunAndIsNeverChanged) {
  for (const Replacement& r : replacements()) {
    SCOPED_TRACE(r.name);
    fs::remove_all(out());
    ArchiveBuilder b = builder();
    b.add(ArchiveBuilder::dir("nd", {.mode = 0600, .mtime = TIME_2001}));
    b.add(ArchiveBuilder::dir("z"));
    b.add(ArchiveBuilder::symlink("l", "z"));
    const test::OpenedArchive opened = open(b);
    const PauseAt pause(2, [&] { r.put(out() / "nd", outside()); });
    const test::RebuildOutcome run = test::run_rebuild(opened.archive, opened.list, out());
    ASSERT_FALSE(run.result.has_value()) << run.diagnostics;
    EXPECT_EQ(run.result.error().to_string(), "output parent is not a real directory");
    EXPECT_EQ(run.diagnostics, "\r  file 1/3\r  file 2/3\r  file 3/3");
    expect_outside_untouched();
    if (r.name == "another folder") {
      EXPECT_EQ(lstat_of(out() / "nd").st_mode & 07777, 0711u);
      EXPECT_NE(lstat_of(out() / "nd").st_mtim.tv_sec, TIME_2001);
    }
  }
}

// The closing pass alone, after every check of the run: the folders the tree made for an entry below them,
// then replaced. A folder the run did not make is passed over, whatever stands there.
TEST_F(Closing, TheClosingPassChangesOnlyTheFoldersTheRunMadeThroughThemselves) {
  for (const Replacement& r : replacements()) {
    SCOPED_TRACE(r.name);
    fs::remove_all(out());
    fs::create_directory(out());
    fs::create_directory_symlink(outside() / "folder", out() / "old");
    pack::OutputTree tree(out());
    ASSERT_TRUE(tree.place_entry("nd/x").has_value());
    r.put(out() / "nd", outside());
    format::FileEntry nd{.path = "nd", .mtime = TIME_2001, .mode = 0700, .kind = format::Directory};
    format::FileEntry old{.path = "old", .mtime = TIME_2001, .mode = 0700, .kind = format::Directory};
    format::FileEntry never{.path = "never", .mtime = TIME_2001, .mode = 0700, .kind = format::Directory};
    EXPECT_TRUE(pack::finish_new_dirs({&old, &never}, tree).has_value());
    const Status s = pack::finish_new_dirs({&nd}, tree);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().to_string(), "output parent is not a real directory");
    expect_outside_untouched();
  }
}

// A folder another process made at the place of a new directory before the directory pass came to it is used,
// and is not the run's to change.
TEST_F(Closing, AFolderSomeoneElseMadeKeepsItsModeAndTime) {
  ArchiveBuilder b = builder();
  b.add(ArchiveBuilder::dir("a", {.mode = 0700, .mtime = TIME_2001}));
  b.add(ArchiveBuilder::dir("theirs", {.mode = 0700, .mtime = TIME_2001}));
  const test::OpenedArchive opened = open(b);
  const PauseAt pause(2, [&] {
    fs::create_directory(out() / "theirs");
    ::chmod((out() / "theirs").c_str(), 0755);
  });
  const test::RebuildOutcome run = test::run_rebuild(opened.archive, opened.list, out());
  ASSERT_TRUE(run.result.has_value()) << run.result.error().to_string();
  EXPECT_EQ(*run.result, (pack::ExtractCounts{0, 0}));
  EXPECT_EQ(lstat_of(out() / "a").st_mode & 07777, 0700u);
  EXPECT_EQ(lstat_of(out() / "a").st_mtim.tv_sec, TIME_2001);
  EXPECT_EQ(lstat_of(out() / "theirs").st_mode & 07777, 0755u);
  EXPECT_NE(lstat_of(out() / "theirs").st_mtim.tv_sec, TIME_2001);
}

// The places a test runs in: the system's temporary folder, and a file system held in memory where there is
// one (whose files are linked in batches of their own).
std::vector<fs::path> places() {
  std::vector<fs::path> all{fs::temp_directory_path()};
  if (struct statfs st {}; ::statfs("/dev/shm", &st) == 0 && st.f_type == TMPFS_MAGIC) all.push_back("/dev/shm");
  return all;
}

size_t files_below(const fs::path& folder) {
  if (!fs::is_directory(folder)) return 0;
  return static_cast<size_t>(std::count_if(fs::directory_iterator(folder), fs::directory_iterator(), [](const auto& e) {
    return e.is_regular_file() && !e.path().filename().string().starts_with(".ixo-restore");
  }));
}

// Before the 100th of 200 files is placed, the output folder is moved away and something takes its place: no
// file placed after that is linked into the moved folder, and the run ends at its next batch of links.
TEST(OutputRoot, MovedOrReplacedWhileFilesGoInEndsTheRunWithinOneBatch) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& out, const fs::path& outside)> put;
  };
  const Case cases[] = {
      {"a link to a folder outside", [](const fs::path& out, const fs::path& o) { fs::create_directory_symlink(o, out); }},
      {"a new folder", [](const fs::path& out, const fs::path&) { fs::create_directory(out); }},
      {"nothing", [](const fs::path&, const fs::path&) {}},
  };
  for (const fs::path& place : places()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(place.string() + ", " + c.name);
      TempFolder t(place);
      fs::create_directory(t / "outside");
      ArchiveBuilder b = builder();
      for (int i = 0; i < 200; ++i) b.add_file("d/f" + std::to_string(1000 + i), std::string(100 + i, 'x'));
      b.snapshot(1);
      b.commit();
      const test::OpenedArchive opened = test::open_built(b, t / "a.ixo");
      const PauseAt pause(100, [&] {
        fs::rename(t / "out", t / "moved");
        c.put(t / "out", t / "outside");
      });
      const test::RebuildOutcome run = test::run_rebuild(opened.archive, opened.list, t / "out");
      ASSERT_FALSE(run.result.has_value()) << run.diagnostics;
      EXPECT_EQ(run.result.error().to_string(), "output root is not a real directory");
      EXPECT_LT(files_below(t / "moved/d"), 100u) << "files were linked into the moved folder after it moved";
      EXPECT_TRUE(fs::is_empty(t / "outside"));
    }
  }
}

}  // namespace
