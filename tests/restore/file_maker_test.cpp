// The maker of small files on a thread of its own: files come back in the order their jobs were given, each with
// its own bytes, time and mode or the error that stopped it alone; the thread works while its owner goes on; and
// on every path the maker stops, joins its thread and leaves no staging file behind.
#include "restore/file_maker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "platform/faults.h"

namespace {

namespace fs = std::filesystem;
using namespace ixo;
using pack::FileMaker;
using platform::faults::Call;
using test::TempFolder;

// Named staging files, so that any left behind can be seen; the nth write of a file's bytes fails; the system
// may refuse every new thread.
struct Hook {
  static inline std::atomic<int> writes{0};
  static inline int failing_write = 0;
  static inline bool refuse_threads = false;

  static int answer(Call call) {
    if (call == Call::Unnamed) return EOPNOTSUPP;
    if (call == Call::Thread && refuse_threads) return EAGAIN;
    if (call == Call::Write && ++writes == failing_write) return EIO;
    return 0;
  }
};

class Injected {
 public:
  explicit Injected(int failing_write = 0, bool refuse_threads = false) {
    Hook::writes = 0;
    Hook::failing_write = failing_write;
    Hook::refuse_threads = refuse_threads;
    platform::faults::set_hook(Hook::answer);
  }
  ~Injected() { platform::faults::set_hook(nullptr); }
  Injected(const Injected&) = delete;
  Injected& operator=(const Injected&) = delete;
};

std::shared_ptr<const pack::HeldFolder> held(const fs::path& dir) {
  auto folder = std::make_shared<pack::HeldFolder>();
  folder->dir = *platform::File::pass_dir(dir);
  return folder;
}

std::string content_of(int i) { return std::string(100 + 13 * i, char('a' + i % 26)); }

FileMaker::Job job_of(const std::shared_ptr<const pack::HeldFolder>& folder, int i) {
  const std::string text = content_of(i);
  return FileMaker::Job{.folder = folder,
                        .bytes = std::vector<uint8_t>(text.begin(), text.end()),
                        .time = platform::FileTime{1000 + i, 0},
                        .mode = 0600u + (i % 2) * 040u};
}

// Takes the oldest file once it is made, without waiting on the maker: its thread must make it while the owner
// goes on. The bound only keeps a maker that never wakes from hanging the test.
std::optional<Result<platform::StagingFile>> take_when_made(FileMaker& maker) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    if (std::optional<Result<platform::StagingFile>> file = maker.take()) return file;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

void expect_published(const fs::path& dir, int i) {
  SCOPED_TRACE(i);
  EXPECT_EQ(test::read_file(dir / ("f" + std::to_string(i))), content_of(i));
  struct stat st {};
  ASSERT_EQ(::lstat((dir / ("f" + std::to_string(i))).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000 + i);
  EXPECT_EQ(st.st_mode & 07777, 0600u + (i % 2) * 040u);
}

TEST(FileMaker, FilesComeBackInTheOrderGivenEachWithItsOwnBytesTimeAndMode) {
  constexpr int JOBS = 50;
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named staging files" : "unnamed staging files");
    TempFolder t;
    std::optional<Injected> named_only;
    if (named) named_only.emplace();
    pack::StagingState state;
    platform::UnnamedLinks links;
    const auto folder = held(t.path());
    {
      FileMaker maker(state, 4);
      ASSERT_TRUE(maker.start());
      int given = 0;
      int taken = 0;
      const auto take_made = [&] {
        while (std::optional<Result<platform::StagingFile>> file = maker.take()) {
          ASSERT_TRUE(file->has_value()) << file->error().to_string();
          ASSERT_TRUE((*file)->link_at("f" + std::to_string(taken), links).has_value());
          ++taken;
        }
      };
      while (given < JOBS) {
        if (maker.outstanding() == maker.capacity()) {
          maker.wait_until(maker.capacity() / 2);
          take_made();
        }
        maker.give(job_of(folder, given++));
      }
      maker.wait_until(0);
      take_made();
      EXPECT_EQ(taken, JOBS);
      EXPECT_EQ(maker.outstanding(), 0u);
      EXPECT_EQ(maker.outstanding_bytes(), 0u);
    }
    for (int i = 0; i < JOBS; ++i) expect_published(t.path(), i);
    EXPECT_EQ(test::names_below(t.path()).size(), size_t{JOBS}) << "a staging file was left behind";
  }
}

// The owner waits for room once capacity jobs are outstanding: every job it can give before that is made while it
// goes on, whatever the capacity.
TEST(FileMaker, WorksWhileItsOwnerGoesOn) {
  for (const size_t capacity : {2, 4, 5, 7, 9, 64}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    TempFolder t;
    pack::StagingState state;
    platform::UnnamedLinks links;
    const auto folder = held(t.path());
    FileMaker maker(state, capacity);
    ASSERT_TRUE(maker.start());
    // A first file made while the owner waits: the thread then sleeps until there is work.
    maker.give(job_of(folder, 0));
    maker.wait_until(0);
    ASSERT_TRUE(maker.take().has_value());
    for (size_t i = 0; i + 1 < capacity; ++i) maker.give(job_of(folder, static_cast<int>(i)));
    // Wake-ups come a few jobs at a time, so the last few may wait for the owner to wait; the first may not.
    for (size_t i = 0; i + 1 < capacity; ++i) {
      if (i == 1) maker.wait_until(0);
      std::optional<Result<platform::StagingFile>> file = take_when_made(maker);
      ASSERT_TRUE(file.has_value()) << "job " << i << " was never made while the owner went on";
      ASSERT_TRUE(file->has_value()) << file->error().to_string();
      ASSERT_TRUE((*file)->link_at("f" + std::to_string(i), links).has_value());
    }
    EXPECT_EQ(test::read_file(t / ("f" + std::to_string(capacity - 2))), content_of(static_cast<int>(capacity - 2)));
  }
}

// The third job's write fails: that file alone comes back with the error, in its place; the owner gives up the
// files after it, made or not, and nothing of them or of the failed one is left.
TEST(FileMaker, AFailedMakeComesBackInItsPlaceAndFilesGivenUpLeaveNothing) {
  for (const bool wait_for_all : {false, true}) {
    SCOPED_TRACE(wait_for_all ? "every file made before the maker goes" : "files still being made");
    TempFolder t;
    pack::StagingState state;
    platform::UnnamedLinks links;
    const auto folder = held(t.path());
    {
      Injected faults(3);
      FileMaker maker(state, 8);
      ASSERT_TRUE(maker.start());
      for (int i = 0; i < 7; ++i) maker.give(job_of(folder, i));
      maker.wait_until(4);
      for (int i = 0; i < 3; ++i) {
        std::optional<Result<platform::StagingFile>> file = maker.take();
        ASSERT_TRUE(file.has_value()) << i;
        if (i == 2) {
          ASSERT_FALSE(file->has_value());
          EXPECT_EQ(file->error().os_error(), EIO);
        } else {
          ASSERT_TRUE(file->has_value()) << file->error().to_string();
          ASSERT_TRUE((*file)->link_at("f" + std::to_string(i), links).has_value());
        }
      }
      if (wait_for_all) maker.wait_until(0);
    }
    EXPECT_EQ(test::names_below(t.path()), (std::vector<std::string>{"f0", "f1"}));
    expect_published(t.path(), 1);
    EXPECT_EQ(folder.use_count(), 1) << "a job outlived its maker";
  }
}

// Whatever state the maker is in when it goes, it goes at once, joins its thread and leaves no staging file.
TEST(FileMaker, StopsAndJoinsOnEveryPath) {
  enum class Path { NeverStarted, NoSlots, ThreadRefused, Idle, JobsNotYetWoken, MadeNotTaken, OwnerWaited };
  const struct {
    Path path;
    const char* name;
  } cases[] = {
      {Path::NeverStarted, "never started"},
      {Path::NoSlots, "capacity 0"},
      {Path::ThreadRefused, "no thread"},
      {Path::Idle, "started, no job"},
      {Path::JobsNotYetWoken, "a job given to a thread that still sleeps"},
      {Path::MadeNotTaken, "files made, none taken"},
      {Path::OwnerWaited, "some taken, the rest made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder t;
    pack::StagingState state;
    const auto folder = held(t.path());
    {
      Injected faults(0, c.path == Path::ThreadRefused);
      FileMaker maker(state, c.path == Path::NoSlots ? 0 : 64);
      if (c.path != Path::NeverStarted) {
        const bool started = maker.start();
        EXPECT_EQ(started, c.path != Path::NoSlots && c.path != Path::ThreadRefused);
      }
      if (c.path == Path::JobsNotYetWoken) {
        // Once the first file is made the thread sleeps, and one job more does not wake it.
        maker.give(job_of(folder, 0));
        maker.wait_until(0);
        ASSERT_TRUE(maker.take().has_value());
        maker.give(job_of(folder, 1));
      }
      if (c.path == Path::MadeNotTaken || c.path == Path::OwnerWaited) {
        for (int i = 0; i < 20; ++i) maker.give(job_of(folder, i));
        maker.wait_until(0);
      }
      if (c.path == Path::OwnerWaited) {
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(maker.take().has_value());
      }
    }
    EXPECT_TRUE(fs::is_empty(t.path())) << "a staging file outlived its maker";
    EXPECT_EQ(folder.use_count(), 1) << "a job outlived its maker";
  }
}

}  // namespace
