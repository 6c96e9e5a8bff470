// The platform layer of the output tree: exclusive creation, the modification time alone, permission bits,
// links that are never followed, staging files that never outlive their owner, and NUL bytes refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "platform/dir_entries.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/retry.h"
#include "platform/staging_file.h"

namespace {

namespace fs = std::filesystem;
using namespace ixo;
using ixo::test::TempFolder;
using ixo::test::current_umask;
using ixo::test::lstat_of;

// create_new makes a file only where nothing stands, with mode 0666 less the umask (umask 022
// gives 0644), and answers AlreadyExists for a file or for a link of any kind.
TEST(Platform, CreateNewRefusesAnythingStandingThere) {
  TempFolder t;
  ASSERT_TRUE(platform::File::create_new(t / "f").has_value());
  EXPECT_EQ(lstat_of(t / "f").st_mode & 0777, 0666 & ~current_umask());
  EXPECT_EQ(platform::File::create_new(t / "f").error().kind(), ErrorKind::AlreadyExists);

  // A dangling link counts as standing there: exclusive creation must neither follow it nor make
  // its missing target.
  fs::create_symlink(t / "absent", t / "dangling");
  EXPECT_EQ(platform::File::create_new(t / "dangling").error().kind(), ErrorKind::AlreadyExists);
  EXPECT_FALSE(fs::exists(t / "absent")) << "created through a dangling link";
}

TEST(Platform, ModificationTimeAloneAndMaskedMode) {
  TempFolder t;
  auto file = platform::File::create_new(t / "f");
  ASSERT_TRUE(file.has_value());
  // The access time is set to 1000 s and 7 ns first, with UTIME_OMIT keeping the modification
  // time, so a later check can show that set_modified left the access time alone.
  const struct timespec times[2] = {{.tv_sec = 1000, .tv_nsec = 7}, {.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
  ASSERT_EQ(::futimens(file->fd(), times), 0);

  ASSERT_TRUE(file->set_modified({1'600'000'000, 123'456'789}).has_value());
  // 04755 asks for the set-uid bit too; the check below expects 0755, so only the permission bits
  // take effect.
  ASSERT_TRUE(file->set_permissions(04755).has_value());
  ASSERT_TRUE(file->sync_all().has_value());
  const struct stat st = lstat_of(t / "f");
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);
  EXPECT_EQ(st.st_atim.tv_sec, 1000) << "the access time was changed";
  EXPECT_EQ(st.st_atim.tv_nsec, 7);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-id bits applied";
}

// open_dir_at and pass_dir_at open one name below a held folder, refusing a link to a folder as
// much as a plain file, and refusing a name with a slash as InvalidInput.
TEST(Platform, DirectoriesOpenedBelowNeverThroughALink) {
  TempFolder t;
  fs::create_directory(t / "real");
  fs::create_directory(t / "outside");
  fs::create_directory_symlink(t / "outside", t / "link");
  fs::path file = t / "plain";
  ixo::test::write_text(file, "x");

  auto root = platform::File::pass_dir(t.path());
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->open_dir_at("real").has_value());
  EXPECT_TRUE(root->pass_dir_at("real").has_value());
  for (const char* name : {"link", "plain"}) {
    auto opened = root->open_dir_at(name);
    ASSERT_FALSE(opened.has_value()) << name;
    // Either error number is accepted, since a refused link may report ELOOP and a file ENOTDIR.
    EXPECT_TRUE(opened.error().os_error() == ELOOP || opened.error().os_error() == ENOTDIR) << name;
    EXPECT_FALSE(root->pass_dir_at(name).has_value()) << name;
  }
  EXPECT_EQ(root->open_dir_at("a/b").error().kind(), ErrorKind::InvalidInput);
}

// hard_link_at links the symbolic link itself rather than its target, and neither hard_link_at nor
// symlink_at replaces a name that is taken.
TEST(Platform, HardLinkNeverFollowsNorReplaces) {
  TempFolder t;
  ixo::test::write_text(t / "target", "data");
  fs::create_symlink("target", t / "sym");
  auto dir = platform::File::pass_dir(t.path());
  ASSERT_TRUE(dir.has_value());
  ASSERT_TRUE(platform::hard_link_at(*dir, "sym", *dir, "second").has_value());
  EXPECT_TRUE(fs::is_symlink(t / "second")) << "linkat followed the symbolic link";

  ixo::test::write_text(t / "taken", "keep");
  EXPECT_EQ(platform::hard_link_at(*dir, "target", *dir, "taken").error().kind(), ErrorKind::AlreadyExists);
  // The refused hard link must leave the old file's contents as they were.
  EXPECT_EQ(ixo::test::read_file(t / "taken"), "keep");
  EXPECT_EQ(platform::symlink_at("x", *dir, "taken").error().kind(), ErrorKind::AlreadyExists);
}

// metadata follows a link to report the folder behind it, while symlink_metadata reports the link
// itself and NotFound for a missing name.
TEST(Platform, MetadataWithAndWithoutFollowing) {
  TempFolder t;
  fs::create_directory(t / "d");
  fs::create_directory_symlink(t / "d", t / "l");
  EXPECT_EQ(platform::metadata(t / "l")->type, platform::FileType::Directory);
  EXPECT_EQ(platform::symlink_metadata(t / "l")->type, platform::FileType::Symlink);
  EXPECT_EQ(platform::symlink_metadata(t / "missing").error().kind(), ErrorKind::NotFound);
}

TEST(Platform, PathsWithNulBytesNeverReachTheSystem) {
  TempFolder t;
  ixo::test::write_text(t / "a", "keep");
  fs::create_directory(t / "d");
  // Cut at the NUL, each of these would name t/a or t/d, which exist.
  const fs::path file = (t / "a").string() + std::string("\0b", 2);
  // The same NUL cut in a folder path; dir / "x" puts it in a middle piece of the path.
  const fs::path dir = (t / "d").string() + std::string("\0b", 2);
  // Status-returning calls are checked through this helper: failed, and with the kind
  // InvalidInput.
  const auto invalid_input = [](const Status& s) { return !s && s.error().kind() == ErrorKind::InvalidInput; };

  EXPECT_EQ(platform::File::create_new(dir / "x").error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(platform::File::open_read(file).error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(platform::File::open_dir(dir).error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(platform::File::pass_dir(dir).error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(platform::metadata(file).error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(platform::symlink_metadata(file).error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(platform::free_space(dir).error().kind(), ErrorKind::InvalidInput);
  EXPECT_TRUE(invalid_input(platform::create_dir(dir)));
  EXPECT_TRUE(invalid_input(platform::remove_file(file)));
  auto root = platform::File::pass_dir(t.path());
  ASSERT_TRUE(root.has_value());
  // The same cut inside a held folder: each name would be a, which exists, or d.
  const std::string name = std::string("a\0b", 3);
  EXPECT_TRUE(invalid_input(platform::hard_link_at(*root, name, *root, "b")));
  EXPECT_TRUE(invalid_input(platform::hard_link_at(*root, "a", *root, std::string("d\0b", 3))));
  EXPECT_TRUE(invalid_input(platform::symlink_at("x", *root, std::string("d\0b", 3))));
  EXPECT_TRUE(invalid_input(platform::symlink_at(std::string("x\0y", 3), *root, "b")));
  EXPECT_TRUE(invalid_input(platform::set_permissions_at(*root, name, 0)));
  EXPECT_EQ(root->open_dir_at(std::string("d\0x", 3)).error().kind(), ErrorKind::InvalidInput);

  // Nothing below t changed: a keeps its bytes and mode, and only a and d stand, so no call
  // reached the system with a cut name.
  EXPECT_EQ(ixo::test::read_file(t / "a"), "keep");
  EXPECT_EQ(lstat_of(t / "a").st_mode & 0777, 0666 & ~current_umask());
  EXPECT_EQ(ixo::test::names_below(t.path()), (std::vector<std::string>{"a", "d"}));
}

// A real file system reports some free space, and a missing path fails rather than answering zero.
TEST(Platform, FreeSpaceOfARealFileSystem) {
  TempFolder t;
  auto free = platform::free_space(t.path());
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(platform::free_space(t / "missing").has_value());
}

// retry_interrupted calls again only after EINTR; any other failure or any answer of zero or more
// ends it. For {EINTR, EAGAIN}, the first call is made again, the second fails with EAGAIN, so two
// calls, -1 and errno EAGAIN.
TEST(Platform, OnlyAnInterruptedCallIsMadeAgain) {
  struct Case {
    std::vector<int> errors;  // the error number of each failing call before the one that answers
    int answer;               // what the last call returns (-1: it fails with the last error)
    int calls;
    int result;
    int errnum;
  };
  const Case cases[] = {
      {{}, 0, 1, 0, 0},
      {{}, 7, 1, 7, 0},  // a count of bytes, not a failure
      {{EINTR, EINTR}, 5, 3, 5, 0},
      {{EINTR, EINTR}, 0, 3, 0, 0},
      {{EINTR, EAGAIN}, -1, 2, -1, EAGAIN},  // the first other error ends it
      {{EIO}, -1, 1, -1, EIO},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    int calls = 0;
    const auto call = [&] {
      ++calls;
      // The first errors.size() calls each fail with their listed error; only a call past them
      // reaches the answer.
      if (calls <= static_cast<int>(c.errors.size())) {
        errno = c.errors[calls - 1];
        return -1;
      }
      // errno is cleared on success so that an error left by an earlier failing call cannot be
      // mistaken for this one's.
      errno = 0;
      return c.answer;
    };
    errno = 0;
    EXPECT_EQ(platform::retry_interrupted(call), c.result);
    EXPECT_EQ(calls, c.calls);
    if (c.result == -1) {
      EXPECT_EQ(errno, c.errnum);
    }
    // Cases answering a positive count are skipped here; the rest run the same lambda again
    // through retry_status, with its call count reset.
    if (c.result > 0) continue;  // retry_status is for calls that answer 0 or -1
    calls = 0;
    const Status status = platform::retry_status(call);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(status.has_value(), c.result == 0);
    if (c.result == -1) {
      EXPECT_EQ(status.error().os_error(), c.errnum);
    }
  }
}

// A staging file keeps the bytes written in pieces, takes its time and mode from prepare, links
// only under a free name, and its staging name is gone once it goes out of scope.
TEST(StagingFile, RemovedUnlessLinkedAndExactBytes) {
  TempFolder t;
  // The held folder is shared, so each staging file made below it keeps it open.
  auto dir = std::make_shared<const platform::File>(*platform::File::pass_dir(t.path()));
  platform::UnnamedLinks links;
  std::string expected;
  ixo::test::write_text(t / "taken", "keep");
  {
    auto staging = platform::StagingFile::create_at(dir, "s1");
    ASSERT_TRUE(staging.has_value());
    // Pieces below, at and above the buffer size, in a mixed order.
    for (size_t n : {1u, 8191u, 8192u, 3u, 20000u, 0u, 8190u, 2u}) {
      // Each piece is filled with a letter chosen by its size modulo 26, so pieces joined in the
      // wrong order show: 3 gives 'd', 8192 gives 'c', 0 adds nothing.
      const std::string piece(n, static_cast<char>('a' + n % 26));
      expected += piece;
      ASSERT_TRUE(staging->write({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()}).has_value());
    }
    ASSERT_TRUE(staging->prepare(platform::FileTime{2, 500'000'000}, 0640).has_value());
    ASSERT_TRUE(staging->file().sync_all().has_value());
    // A failed link must leave the existing "taken" untouched, as checked after the scope.
    EXPECT_FALSE(staging->link_at("taken", links).has_value()) << "an existing name was replaced";
    ASSERT_TRUE(staging->link_at("final", links).has_value());
  }
  EXPECT_EQ(ixo::test::read_file(t / "taken"), "keep");
  EXPECT_FALSE(fs::exists(t / "s1"));
  EXPECT_EQ(ixo::test::read_file(t / "final"), expected);
  const struct stat st = lstat_of(t / "final");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 2);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500'000'000);
  // A link count of one shows the staging name s1 no longer names the data.
  EXPECT_EQ(st.st_nlink, 1u);

  {
    auto staging = platform::StagingFile::create_at(dir, "s2");
    ASSERT_TRUE(staging.has_value());
    ASSERT_TRUE(staging->write({reinterpret_cast<const uint8_t*>("abc"), 3}).has_value());
    // After the move only one owner is left to remove s2 when the scope ends; the listing below
    // shows it gone and nothing else added.
    auto moved = std::move(*staging);  // the moved-from owner must not remove the name
    EXPECT_TRUE(fs::exists(t / "s2"));
  }
  EXPECT_EQ(ixo::test::names_below(t.path()), (std::vector<std::string>{"final", "taken"}));
}

}  // namespace
