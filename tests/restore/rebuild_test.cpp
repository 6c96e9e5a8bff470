// The rebuild of a selection in-process: progress and pass order, staging names, publication, per-file
// failures (digests, transform decoders that fail or crash), times and modes, and test mode.
#include <gtest/gtest.h>
#include <ixo_bridge.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "fixture.h"
#include "restore/output_tree.h"
#include "restore/staging.h"
#include "restore/rebuild_run.h"
#include "restore/symlink_judging.h"
#include "platform/faults.h"

namespace {

namespace fs = std::filesystem;
using namespace ixo;
using ixo::test::ArchiveBuilder;
using ixo::test::Bytes;
using ixo::test::bytes_of;
using ixo::test::Codec;
using ixo::test::Entry;
using ixo::test::Meta;
using ixo::test::TempFolder;
using ixo::test::current_umask;
using ixo::test::lstat_of;

// Every entry is stored without compression and cut into chunks of size 5, so even short contents
// such as "hello world" span several chunks.
ArchiveBuilder stored_builder() { return ArchiveBuilder({.version = 7, .codec = Codec::Store, .chunk_size = 5}); }

// Gives the staging name that a run in this process would try for number n; it is keyed on this
// process's id, so names made here collide with the run's own.
std::string staging(uint64_t n) { return pack::staging_name(static_cast<uint32_t>(::getpid()), n); }

// Files get named staging files, as on a file system that refuses unnamed ones.
struct NamedStagingOnly {
  // The hook refuses only calls of the kind Unnamed, with EOPNOTSUPP, and returns 0 for every
  // other call. Each file must therefore take a numbered staging name. The hook is global, so one
  // guard at a time.
  NamedStagingOnly() {
    platform::faults::set_hook([](platform::faults::Call call) {
      return call == platform::faults::Call::Unnamed ? EOPNOTSUPP : 0;
    });
  }
  // Clearing the hook keeps the refusal from reaching later tests.
  ~NamedStagingOnly() { platform::faults::set_hook(nullptr); }
};

// Each test gets a fresh temporary folder: the archive is written to t_/a.ixo and the output goes
// to t_/out, which only the run or take_staging_names creates.
class Rebuild : public ::testing::Test {
 protected:
  // Seals the builder with snapshot 1 and a commit, then opens the archive. The result is kept in
  // opened_ so that the archive and its list outlive the call. Calling it again replaces the
  // earlier archive, which invalidates references taken from it.
  test::OpenedArchive& open(ArchiveBuilder& b) {
    b.snapshot(1);
    b.commit();
    opened_.emplace(test::open_built(b, t_ / "a.ixo"));
    return *opened_;
  }
  // Rebuilds the whole listed selection into out(), with the options given.
  test::RebuildOutcome extract(ArchiveBuilder& b, pack::RebuildOptions options = {}) {
    open(b);
    return test::run_rebuild(opened_->archive, opened_->list, out(), options);
  }
  // Passes no output folder, which makes the rebuild a test that checks entries without writing
  // anything.
  test::RebuildOutcome test_only(ArchiveBuilder& b, pack::RebuildOptions options = {}) {
    open(b);
    return test::run_rebuild(opened_->archive, opened_->list, std::nullopt, options);
  }
  fs::path out() const { return t_ / "out"; }
  std::vector<std::string> names() const { return test::names_below(out()); }
  // Another writer holds the first count staging names in the output folder.
  void take_staging_names(int count) const {
    // This may find the folder already there; the staging files are then written into it.
    fs::create_directory(out());
    for (int n = 0; n < count; ++n) test::write_text(out() / staging(n), "keep");
  }

  // t_ is declared before opened_, so opened_ is destroyed first and the archive is closed before
  // its folder is removed.
  TempFolder t_;
  std::optional<test::OpenedArchive> opened_;
};

TEST_F(Rebuild, ProgressCountsEveryEntryAndPassesRunInKindOrder) {
  ArchiveBuilder b = stored_builder();
  b.add(ArchiveBuilder::symlink("s", "d/f"));
  b.add(ArchiveBuilder::dir("d"));
  b.add_file("d/f", "hello world");
  b.add(ArchiveBuilder::hardlink("h", "d/f"));
  b.add(ArchiveBuilder::dir("e"));
  const auto r = extract(b);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();
  // The first count covers regular files only and the second covers failures. Of these five
  // entries, only d/f is a regular file and nothing fails.
  EXPECT_EQ(*r.result, (pack::ExtractCounts{1, 0}));
  // The file first, then the directories, the hard link and the symbolic link.
  EXPECT_EQ(r.diagnostics, "\r  file 1/5\r  file 2/5\r  file 3/5\r  file 4/5\r  file 5/5");
  EXPECT_EQ(names(), (std::vector<std::string>{"d", "d/f", "e", "h", "s"}));
  EXPECT_EQ(test::read_file(out() / "d/f"), "hello world");
  // The hard link is a second name for the same inode, not a copy.
  EXPECT_EQ(lstat_of(out() / "h").st_ino, lstat_of(out() / "d/f").st_ino);
  EXPECT_EQ(fs::read_symlink(out() / "s"), "d/f");
}

TEST_F(Rebuild, EmptySelectionPrintsNothing) {
  ArchiveBuilder b = stored_builder();
  const auto r = extract(b);
  ASSERT_TRUE(r.result.has_value());
  // With no entries at all, no progress line is printed, not even one for zero.
  EXPECT_EQ(*r.result, (pack::ExtractCounts{0, 0}));
  EXPECT_EQ(r.diagnostics, "");
}

// The names taken are numbers 0 to 98. The first file finds number 99 free on its 100th try, and
// the second file has to start from 100 rather than go back to 0.
TEST_F(Rebuild, StagingNumbersAreNeverReusedWithinARun) {
  const NamedStagingOnly named;
  // 99 names taken: the first file needs its 100th attempt, and the second must go on from there.
  take_staging_names(99);
  ArchiveBuilder b = stored_builder();
  b.add_file("one", "1");
  b.add_file("two", "2");
  const auto r = extract(b);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();
  EXPECT_EQ(test::read_file(out() / "one"), "1");
  EXPECT_EQ(test::read_file(out() / "two"), "2");
  // 101 names means the 99 kept files plus "one" and "two". Neither staging name is left behind.
  EXPECT_EQ(names().size(), 101u) << "a staging file stayed behind";
  EXPECT_EQ(test::read_file(out() / staging(0)), "keep");
}

TEST_F(Rebuild, HundredTakenStagingNamesEndTheRun) {
  const NamedStagingOnly named;
  // Numbers 0 to 99 are all taken, so the first file uses up its 100 tries and the whole run ends,
  // not just that file.
  take_staging_names(100);
  ArchiveBuilder b = stored_builder();
  b.add_file("one", "1");
  const auto r = extract(b);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(r.result.error().to_string(), "cannot allocate output staging file");
  EXPECT_FALSE(fs::exists(out() / "one"));
  EXPECT_EQ(names().size(), 100u);
}

TEST_F(Rebuild, SomethingAtAFinalPathEndsTheRunAndKeepsWhatWasPublished) {
  fs::create_directory(out());
  // out/b is a dangling link. Publishing "b" must treat the link as an occupied name and must not
  // create its target.
  fs::create_symlink(t_ / "nowhere", out() / "b");
  ArchiveBuilder b = stored_builder();
  b.add_file("a", "first");
  b.add_file("b", "second");
  b.add_file("c", "third");
  const auto r = extract(b);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(r.result.error().to_string(), "output already exists");
  // Only "a" got its progress line. The run stopped at "b", and "c" was never written.
  EXPECT_EQ(r.diagnostics, "\r  file 1/3");
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(fs::exists(t_ / "nowhere")) << "written through the dangling link";
}

// A path named twice: the second finds the first in place, whether the first is still on its way out, in a
// folder the run made or one that was there, and a first that failed its check leaves the name free.
TEST_F(Rebuild, APathNamedTwiceFindsTheFirstInPlace) {
  for (const bool folder_was_there : {false, true}) {
    SCOPED_TRACE(folder_was_there ? "folder was there" : "folder made by the run");
    // Each pass uses its own output folder, so the two passes do not see each other's files.
    const fs::path out_dir = t_ / (folder_was_there ? "there" : "made");
    if (folder_was_there) fs::create_directories(out_dir / "d");
    ArchiveBuilder b = stored_builder();
    b.add_file("d/a", "first");
    b.add_file("d/b", "other");
    b.add_file("d/a", "second");
    b.add_file("d/c", "never");
    open(b);
    const auto r = test::run_rebuild(opened_->archive, opened_->list, out_dir, {});
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(r.result.error().to_string(), "output already exists");
    // The run ends at the third entry, the second d/a, so only two progress lines appear and d/c
    // is never made.
    EXPECT_EQ(r.diagnostics, "\r  file 1/4\r  file 2/4");
    EXPECT_EQ(test::names_below(out_dir), (std::vector<std::string>{"d", "d/a", "d/b"}));
    EXPECT_EQ(test::read_file(out_dir / "d/a"), "first");
  }

  {
    // A file at the place of a folder the run made for an earlier file.
    ArchiveBuilder b = stored_builder();
    b.add_file("d/x/f", "inner");
    b.add_file("d/x", "file");
    open(b);
    const fs::path out_dir = t_ / "folder";
    const auto r = test::run_rebuild(opened_->archive, opened_->list, out_dir, {});
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().to_string(), "output already exists");
    // d/x was made as a folder for d/x/f. The later file named d/x finds that folder and ends the
    // run.
    EXPECT_EQ(test::names_below(out_dir), (std::vector<std::string>{"d", "d/x", "d/x/f"}));
  }

  ArchiveBuilder b = stored_builder();
  Entry bad = b.file("d/a", bytes_of("broken"));
  bad.digest[0] ^= 1;
  b.add(bad);
  b.add_file("d/a", "second");
  const auto r = extract(b);
  // The first d/a fails its digest and leaves the name unused, so the second d/a is published
  // there. Only the first counts as a failure.
  ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();
  EXPECT_EQ(r.result->failures, 1u);
  EXPECT_EQ(test::read_file(out() / "d/a"), "second");
  EXPECT_EQ(names(), (std::vector<std::string>{"d", "d/a"}));
}

TEST_F(Rebuild, ChecksumMismatchIsReportedAndNothingIsLeft) {
  ArchiveBuilder b = stored_builder();
  Entry bad = b.file("bad", bytes_of("0123456789abc"));
  bad.digest[31] ^= 1;  // only the last byte differs
  b.add(bad);
  b.add(ArchiveBuilder::hardlink("link", "bad"));
  b.add_file("good", "fine");
  b.add_file("empty", "");
  const auto r = extract(b);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();
  // There are three regular files (bad, good, empty) and two failures: "bad" and the hard link
  // that depends on it.
  EXPECT_EQ(*r.result, (pack::ExtractCounts{3, 2}));
  EXPECT_EQ(r.diagnostics,
            "\nCHECKSUM MISMATCH: bad\n\r  file 1/4\r  file 2/4\r  file 3/4"
            "\nFAILED: link: the file it links to (bad) was not restored\n\r  file 4/4");
  EXPECT_EQ(names(), (std::vector<std::string>{"empty", "good"}));
  // An empty file is still published, with no content.
  EXPECT_EQ(test::read_file(out() / "empty"), "");

  // The same opened archive is run again in test mode: the counts and lines must match the
  // extraction's exactly.
  const auto tested = test::run_rebuild(opened_->archive, opened_->list, std::nullopt);
  ASSERT_TRUE(tested.result.has_value());
  EXPECT_EQ(*tested.result, (pack::ExtractCounts{3, 2}));
  EXPECT_EQ(tested.diagnostics, r.diagnostics) << "test mode reports the same";
}

// A file of several chunks of one power-of-two length is verified from the pieces its chunks' checks hashed, on
// whichever workers: as a whole, in its order, against its own digest; in an extraction and in a test alike.
TEST_F(Rebuild, AFileJoinedFromItsChunksIsVerifiedAsAWhole) {
  // Two 1 KiB chunks to a block: a file's pieces come from several blocks and workers.
  ArchiveBuilder b({.version = 7, .codec = Codec::Zstd, .block_size = 2048, .chunk_size = 1024, .dedup = true});
  // Byte i is (i*31 + seed + i/1024) % 251; seed 1 gives 1, 32, 63 and so on. The i/1024 term
  // shifts each 1 KiB chunk, so no two chunks of one file are alike.
  auto content = [](size_t n, uint8_t seed) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 31 + seed + i / 1024) % 251);
    return v;
  };
  // 5000 bytes make four 1024-byte chunks and a tail of 904.
  const Bytes whole = content(5000, 1);
  // 4096 bytes make exactly four chunks, with no tail.
  const Bytes exact = content(4096, 2);
  Bytes repeated = content(1024, 3);  // one chunk at two places of the file, then another
  // Appending the vector to itself gives 2048 bytes: the same 1 KiB at offset 0 and at offset
  // 1024.
  repeated.insert(repeated.end(), repeated.begin(), repeated.end());
  const Bytes tail = content(700, 4);
  // With the 700-byte tail the file is 2748 bytes long.
  repeated.insert(repeated.end(), tail.begin(), tail.end());
  b.add_file("empty", "");  // no read of its own: the next file's reads begin where its would
  b.add_file("whole", whole);
  b.add_file("exact", exact);
  b.add_file("repeated", repeated);
  Entry wrong = b.file("wrong", content(3000, 5));
  // Flipping one bit of the file's digest leaves its chunks correct, so only the check of the
  // whole file can catch it.
  wrong.digest[0] ^= 1;
  b.add(wrong);
  Entry swapped = b.file("swapped", content(3000, 6));  // every chunk passes; the whole does not
  // Swapping the first two chunk references keeps every chunk valid on its own but puts the bytes
  // out of order.
  std::swap(swapped.chunks[0], swapped.chunks[1]);
  b.add(swapped);
  const auto r = extract(b);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();
  // Six regular files, of which "wrong" and "swapped" fail.
  EXPECT_EQ(*r.result, (pack::ExtractCounts{6, 2}));
  EXPECT_EQ(r.diagnostics,
            "\r  file 1/6\r  file 2/6\r  file 3/6\r  file 4/6\nCHECKSUM MISMATCH: wrong\n\r  file 5/6"
            "\nCHECKSUM MISMATCH: swapped\n\r  file 6/6");
  // Both failed files are absent, and "empty" is present even though it had no read of its own.
  EXPECT_EQ(names(), (std::vector<std::string>{"empty", "exact", "repeated", "whole"}));
  EXPECT_EQ(test::read_file(out() / "whole"), std::string(whole.begin(), whole.end()));
  EXPECT_EQ(test::read_file(out() / "repeated"), std::string(repeated.begin(), repeated.end()));

  const auto tested = test::run_rebuild(opened_->archive, opened_->list, std::nullopt);
  ASSERT_TRUE(tested.result.has_value());
  EXPECT_EQ(*tested.result, (pack::ExtractCounts{6, 2}));
  EXPECT_EQ(tested.diagnostics, r.diagnostics);
}

// Each of these entries would be judged in an extraction: a path leading upward, an absolute
// folder, a link to an absolute target, and a hard link to the upward path.
TEST_F(Rebuild, TestModeCreatesNothingAndJudgesNoPath) {
  ArchiveBuilder b = stored_builder();
  b.add_file("../up", "x");
  b.add(ArchiveBuilder::dir("/abs"));
  b.add(ArchiveBuilder::symlink("s", "/etc/passwd"));
  b.add(ArchiveBuilder::hardlink("h", "../up"));
  const auto r = test_only(b);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();
  // Only "../up" is a regular file, and in test mode none of the four fails.
  EXPECT_EQ(*r.result, (pack::ExtractCounts{1, 0}));
  EXPECT_EQ(r.diagnostics, "\r  file 1/4\r  file 2/4\r  file 3/4\r  file 4/4") << "no symbolic link was examined";
  // Nothing but the archive is left in the temporary folder, so not even an output folder was
  // made.
  EXPECT_EQ(test::names_below(t_.path()), (std::vector<std::string>{"a.ixo"}));
}

// Only the targets of hard links are remembered: a link finds its target among many files, in an extraction and
// in a test, and a link to a file that was not restored fails alike in both.
TEST_F(Rebuild, HardLinksFindTheirTargetsAmongManyFiles) {
  for (const bool testing : {false, true}) {
    SCOPED_TRACE(testing ? "test mode" : "extraction");
    // Clears what the previous pass wrote. Each pass then re-opens its own builder through open(),
    // which replaces opened_.
    fs::remove_all(out());
    ArchiveBuilder b = stored_builder();
    for (int i = 0; i < 40; ++i) b.add_file("d/f" + std::to_string(i), "file " + std::to_string(i));
    Entry bad = b.file("d/bad", bytes_of("damaged"));
    bad.digest[0] ^= 1;
    b.add(bad);
    b.add(ArchiveBuilder::hardlink("to-first", "d/f0"));
    b.add(ArchiveBuilder::hardlink("to-last", "d/f39"));
    b.add(ArchiveBuilder::hardlink("to-last-again", "d/f39"));
    b.add(ArchiveBuilder::hardlink("to-bad", "d/bad"));
    const auto r = testing ? test_only(b) : extract(b);
    ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();
    // 41 regular files are the 40 good ones plus d/bad. The two failures are d/bad and to-bad.
    EXPECT_EQ(*r.result, (pack::ExtractCounts{41, 2}));
    // Only the to-bad line is looked for, because its place among the 44 progress lines is not
    // fixed here.
    EXPECT_NE(r.diagnostics.find("\nFAILED: to-bad: the file it links to (d/bad) was not restored\n"), std::string::npos)
        << r.diagnostics;
    if (!testing) {
      EXPECT_EQ(lstat_of(out() / "to-first").st_ino, lstat_of(out() / "d/f0").st_ino);
      EXPECT_EQ(lstat_of(out() / "to-last").st_ino, lstat_of(out() / "d/f39").st_ino);
      EXPECT_EQ(lstat_of(out() / "to-last-again").st_ino, lstat_of(out() / "d/f39").st_ino);
      EXPECT_FALSE(fs::exists(out() / "to-bad"));
    }
  }
}

// A transform row whose decoder acts on the first byte of the stored form.
bool quiet_inside = false;
// Records whether the quiet flag was set while decoding. The first stored byte chooses the
// outcome: 'C' throws a standard exception, 'A' throws an int, 'E' returns a codec error, 'L'
// returns one byte too many, 'W' returns the right length of wrong bytes, and anything else is
// echoed. The stored form must not be empty.
Result<transform::Bytes> scripted_decode(std::span<const uint8_t> stored, uint64_t size) {
  quiet_inside = ixo_quiet();
  switch (stored[0]) {
    case 'C': throw std::runtime_error("decoder blew up");
    case 'A': throw 42;
    case 'E': return fail(codec::invalid("bcj-x86: scripted failure"));
    case 'L': return transform::Bytes(size + 1, 'x');
    case 'W': return transform::Bytes(size, 'w');
    default: return transform::Bytes(stored.begin(), stored.end());
  }
}
// The row the transform tests use, with both numeric fields at 1 << 20 and the decoder set to
// scripted_decode.
constexpr transform::TransformSpec SCRIPTED{"bcj-x86", "scripted", 1 << 20, 1 << 20, nullptr, nullptr, nullptr,
                                            scripted_decode, 6, transform::TRANSFORM_BCJ_X86, false, true};
// TIGHT differs from SCRIPTED only in its fourth field, 3 instead of 1 << 20. With it, the 15-byte
// file below is refused with "transform exceeds limits".
constexpr transform::TransformSpec TIGHT{"bcj-x86", "tight", 1 << 20, 3, nullptr, nullptr, nullptr,
                                         scripted_decode, 6, transform::TRANSFORM_BCJ_X86, false, true};
// Only id 3 finds a row; every other id gets nullptr, as no_row gives for all ids.
const transform::TransformSpec* scripted_row(uint8_t id) { return id == 3 ? &SCRIPTED : nullptr; }
const transform::TransformSpec* tight_row(uint8_t id) { return id == 3 ? &TIGHT : nullptr; }
const transform::TransformSpec* no_row(uint8_t) { return nullptr; }

TEST_F(Rebuild, TransformFailuresArePerFileAndTheRunGoesOn) {
  ArchiveBuilder b = stored_builder();
  // Each transformed file is followed by a plain file, so a failed transform is seen not to stop
  // the files after it.
  const auto add_transformed = [&](std::string path, std::string stored) {
    const Bytes bytes = bytes_of(stored);
    b.add(b.transformed(path, test::transform_id::BcjX86, bytes, bytes.size(), test::digest_of(bytes)));
    b.add_file(path + ".after", "plain " + stored);  // its chunks come after the failed file's in the plan
  };
  add_transformed("crash", "Crash and burn");
  add_transformed("odd", "A strange throw");
  add_transformed("error", "Error please");
  add_transformed("long", "Longer than it should");
  add_transformed("wrong", "Wrong content");
  add_transformed("good", "good bytes here");
  // The flag must start off, so that its being put back afterwards can be seen.
  ASSERT_FALSE(ixo_quiet());
  const auto r = extract(b, {.find_transform = scripted_row});
  ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();
  // Twelve regular files. Five fail: crash, odd, error, long and wrong. The 'W' output has the
  // right length but fails its digest.
  EXPECT_EQ(*r.result, (pack::ExtractCounts{12, 5}));
  EXPECT_TRUE(quiet_inside) << "the decoder ran without the quiet flag";
  EXPECT_FALSE(ixo_quiet()) << "the quiet flag was not put back";
  EXPECT_EQ(r.diagnostics,
            "\nFAILED: crash: bcj-x86 decoder crashed while rebuilding a file\n\r  file 1/12\r  file 2/12"
            "\nFAILED: odd: bcj-x86 decoder crashed while rebuilding a file\n\r  file 3/12\r  file 4/12"
            "\nFAILED: error: bcj-x86: scripted failure\n\r  file 5/12\r  file 6/12"
            "\nFAILED: long: bcj-x86 reconstruction length mismatch\n\r  file 7/12\r  file 8/12"
            "\nCHECKSUM MISMATCH: wrong\n\r  file 9/12\r  file 10/12\r  file 11/12\r  file 12/12");
  // Of the transformed files, only "good" is published; every ".after" file is.
  EXPECT_EQ(names(), (std::vector<std::string>{"crash.after", "error.after", "good", "good.after", "long.after",
                                               "odd.after", "wrong.after"}));
  EXPECT_EQ(test::read_file(out() / "good"), "good bytes here");
  EXPECT_EQ(test::read_file(out() / "wrong.after"), "plain Wrong content");
}

TEST_F(Rebuild, TransformLimitsAndMissingRowsFailBeforeTheDecoder) {
  ArchiveBuilder b = stored_builder();
  // This starts with 'C', so reaching the decoder would report a crash. The expected messages show
  // that each case stops before the decoder.
  const Bytes bytes = bytes_of("Crash if called");
  b.add(b.transformed("t", test::transform_id::BcjX86, bytes, bytes.size(), test::digest_of(bytes)));
  b.add_file("after", "still here");
  open(b);
  using Find = const transform::TransformSpec* (*)(uint8_t);
  const std::pair<Find, std::string> cases[] = {{tight_row, "transform exceeds limits"},
                                                {no_row, "unknown file transform"}};
  for (const auto& [find, message] : cases) {
    const auto r = test::run_rebuild(opened_->archive, opened_->list, out(), {.find_transform = find});
    ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();
    EXPECT_EQ(r.diagnostics, "\nFAILED: t: " + message + "\n\r  file 1/2\r  file 2/2");
    EXPECT_EQ(names(), (std::vector<std::string>{"after"}));
    // Clears the output so that the next case's listing holds only its own "after".
    fs::remove_all(out());
  }
}

TEST_F(Rebuild, TimesAndModesOfFilesAndNewDirectories) {
  // "old" exists before the run with mode 0751. Its entry asks for 0700 and time 5, and neither
  // may be applied.
  fs::create_directories(out() / "old");
  ::chmod((out() / "old").c_str(), 0751);
  const struct stat old_before = lstat_of(out() / "old");
  // The start is taken two seconds early, to allow for the clock's granularity when comparing
  // write times.
  const auto start = std::chrono::system_clock::now() - std::chrono::seconds(2);

  ArchiveBuilder b = stored_builder();
  // The setuid bit of 04755 is dropped, giving 0755. The half second is kept as 500,000,000 ns.
  b.add_file("half", "a", {.mode = 04755, .mtime = 1, .mtime_nanos = 500'000'000});
  // A time of 0 is not applied, so the file keeps its write time. With no mode given, it gets 0666
  // less the umask.
  b.add_file("untimed", "b", {.mtime = 0});
  // A negative time is likewise not applied, though its mode 0600 is.
  b.add_file("before", "c", {.mode = 0600, .mtime = -5});
  b.add_file("p/inner", "d", {.mode = 0640, .mtime = 1'000'000'000});
  b.add(ArchiveBuilder::dir("old", {.mode = 0700, .mtime = 5}));
  b.add(ArchiveBuilder::dir("a", {.mode = 0555, .mtime = 100}));
  // a/b/c comes before a/b. a/b is first made as a parent of a/b/c, yet still gets its own 0510
  // and 200 s 7 ns.
  b.add(ArchiveBuilder::dir("a/b/c", {.mode = 0500, .mtime = 300}));
  b.add(ArchiveBuilder::dir("a/b", {.mode = 0510, .mtime = 200, .mtime_nanos = 7}));
  b.add(ArchiveBuilder::dir("p", {.mode = 0750, .mtime = 400}));  // made for p/inner first, still new
  // A directory with no mode gets 0777 less the umask.
  b.add(ArchiveBuilder::dir("plain"));
  const auto r = extract(b);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();

  // Each call stats the path afresh.
  const auto seconds = [&](const char* p) { return lstat_of(out() / p).st_mtim.tv_sec; };
  const auto mode = [&](const char* p) { return lstat_of(out() / p).st_mode & 07777; };
  EXPECT_EQ(seconds("half"), 1);
  EXPECT_EQ(lstat_of(out() / "half").st_mtim.tv_nsec, 500'000'000);
  EXPECT_EQ(mode("half"), 0755u);
  EXPECT_GE(seconds("untimed"), std::chrono::system_clock::to_time_t(start));
  EXPECT_EQ(mode("untimed"), 0666 & ~current_umask());
  EXPECT_GE(seconds("before"), std::chrono::system_clock::to_time_t(start));
  EXPECT_EQ(mode("before"), 0600u);
  EXPECT_EQ(seconds("p/inner"), 1'000'000'000);

  EXPECT_EQ(seconds("a"), 100);
  EXPECT_EQ(mode("a"), 0555u);
  EXPECT_EQ(seconds("a/b"), 200);
  EXPECT_EQ(lstat_of(out() / "a/b").st_mtim.tv_nsec, 7);
  EXPECT_EQ(mode("a/b"), 0510u);
  EXPECT_EQ(seconds("a/b/c"), 300);
  EXPECT_EQ(mode("a/b/c"), 0500u);
  EXPECT_EQ(seconds("p"), 400) << "a folder made for a file earlier in the run is still new";
  EXPECT_EQ(mode("p"), 0750u);
  EXPECT_EQ(mode("plain"), 0777 & ~current_umask());
  EXPECT_EQ(mode("old"), 0751u) << "a folder that existed before was changed";
  EXPECT_EQ(seconds("old"), old_before.st_mtim.tv_sec);
}

TEST_F(Rebuild, SymbolicLinksThatCouldLeadOutsideAreNotMade) {
  ArchiveBuilder b = stored_builder();
  b.add(ArchiveBuilder::dir("a"));
  b.add(ArchiveBuilder::dir("a/b"));
  b.add(ArchiveBuilder::symlink("a/b/up2", "../../x"));
  b.add(ArchiveBuilder::symlink("a/b/up3", "../../../x"));
  b.add(ArchiveBuilder::symlink("top", ".."));
  b.add(ArchiveBuilder::symlink("a/abs", "/etc/passwd"));
  const auto r = extract(b);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();
  // Symbolic links are not counted as files. A link that is not made is reported but is not a
  // failure.
  EXPECT_EQ(*r.result, (pack::ExtractCounts{0, 0}));
  // a/b/up2 resolves to x at the output root and is made. The other three would leave the root;
  // each gets a line, and a closing warning gives their count.
  EXPECT_EQ(r.diagnostics,
            "\r  file 1/6\r  file 2/6\r  file 3/6"
            "\nnot restored: a/b/up3 -> ../../../x points outside the output folder\n\r  file 4/6"
            "\nnot restored: top -> .. points outside the output folder\n\r  file 5/6"
            "\nnot restored: a/abs -> /etc/passwd points outside the output folder\n\r  file 6/6"
            "\nwarning: 3 symlink(s) not restored (see above)\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "a/b", "a/b/up2"}));
}

TEST(SymlinkContainment, LexicalWalkFromTheLinksFolder) {
  struct Case {
    const char* link;
    const char* target;
    bool inside;
  };
  // The walk starts from the link's folder. For a/b/l, "x/../../.." goes a/b/x, a/b, a, root, so
  // it stays inside. "../../../x" climbs above the root. "l" -> ".." already leaves from the root.
  // Drive prefixes and backslashes are refused outright.
  const Case cases[] = {
      {"a/b/l", "../x", true},       {"a/b/l", "../../x", true},  {"a/b/l", "x/../../..", true},
      {"a/b/l", "./y", true},        {"a/b/l", "../..", true},    {"a/b/l", "../../../x", false},
      {"l", "..", false},            {"l", "x/..", true},         {"a/b/l", "/etc/x", false},
      {"a/b/l", "c:x", false},       {"a/b/l", "a\\b", false},    {"a/b/l", "x/", true},
      {"l", "x//y/./", true},        {"l", "./..", false},        {"a/l", "../../..", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pack::symlink_stays_inside(c.link, c.target), c.inside) << c.link << " -> " << c.target;
}

TEST_F(Rebuild, DirectoryPlaceTakenByALinkOrAFileFails) {
  fs::create_directories(out());
  // "outside" gets a known mode, so that any change made through the link at out/d would show.
  fs::create_directory(t_ / "outside");
  ::chmod((t_ / "outside").c_str(), 0755);
  fs::create_directory_symlink(t_ / "outside", out() / "d");
  test::write_text(out() / "f", "keep");
  const struct stat outside_before = lstat_of(t_ / "outside");

  ArchiveBuilder b = stored_builder();
  b.add(ArchiveBuilder::dir("d", {.mode = 0700, .mtime = 10}));
  b.add(ArchiveBuilder::dir("f", {.mode = 0700, .mtime = 10}));
  b.add(ArchiveBuilder::dir("g", {.mode = 0700, .mtime = 10}));
  const auto r = extract(b);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();
  // Neither directory entry is a regular file. d, a link, and f, a file, are the two failures; g
  // is made.
  EXPECT_EQ(*r.result, (pack::ExtractCounts{0, 2}));
  EXPECT_EQ(r.diagnostics,
            "\nFAILED: d: output exists and is not a directory\n\r  file 1/3"
            "\nFAILED: f: output exists and is not a directory\n\r  file 2/3\r  file 3/3");
  const struct stat outside_after = lstat_of(t_ / "outside");
  EXPECT_EQ(outside_after.st_mode & 07777, 0755u);
  // outside keeps its mode and time, so d's 0700 and time 10 were not applied through the link.
  EXPECT_EQ(outside_after.st_mtim.tv_sec, outside_before.st_mtim.tv_sec);
  EXPECT_EQ(lstat_of(out() / "g").st_mode & 07777, 0700u);
}

// Replaces out/d by a link to the outside folder the moment the last entry's progress line is printed: after
// the passes, before the closing pass sets the times and modes of new directories.
struct SwapAtEnd {
  // out and outside are the two folders involved, trigger is the text to wait for, and seen
  // gathers everything written so far.
  fs::path out, outside;
  std::string trigger;
  std::string seen;
};
// Serves as the write function of a cookie stream. Once the gathered text ends with the trigger,
// out/d and out/e are replaced by links to outside. It reports all n bytes as written, so the
// stream never sees a short write.
ssize_t swap_write(void* cookie, const char* data, size_t n) {
  auto* s = static_cast<SwapAtEnd*>(cookie);
  s->seen.append(data, n);
  if (s->seen.ends_with(s->trigger)) {
    fs::remove_all(s->out / "d");
    fs::remove_all(s->out / "e");
    fs::create_directory_symlink(s->outside, s->out / "d");
    fs::create_directory_symlink(s->outside, s->out / "e");
  }
  return static_cast<ssize_t>(n);
}

TEST_F(Rebuild, ClosingPassNeverFollowsALinkThatTookADirectorysPlace) {
  fs::create_directory(t_ / "outside");
  fs::create_directory(t_ / "outside" / "f");
  ::chmod((t_ / "outside").c_str(), 0755);
  ::chmod((t_ / "outside" / "f").c_str(), 0755);
  // The mode and time of outside, and of its own f, before the run.
  const struct stat before = lstat_of(t_ / "outside");
  const struct stat before_f = lstat_of(t_ / "outside" / "f");

  for (const bool with_mode : {false, true}) {
    ArchiveBuilder b = stored_builder();
    // Without a mode, the time of 10 alone is still due for d and e/f.
    const Meta meta = with_mode ? Meta{.mode = 0700, .mtime = 10} : Meta{.mtime = 10};
    b.add(ArchiveBuilder::dir("d", meta));
    b.add(ArchiveBuilder::dir("e"));
    b.add(ArchiveBuilder::dir("e/f", meta));
    open(b);
    // The trigger is the last of the three progress lines.
    SwapAtEnd swap{out(), t_ / "outside", "\r  file 3/3", {}};
    // The stream can only be written; read, seek and close are left null.
    cookie_io_functions_t io{.read = nullptr, .write = swap_write, .seek = nullptr, .close = nullptr};
    std::FILE* stream = ::fopencookie(&swap, "w", io);
    ASSERT_NE(stream, nullptr);
    // Unbuffered, so each piece reaches swap_write as soon as the run prints it, and the swap
    // happens right after the last line.
    std::setvbuf(stream, nullptr, _IONBF, 0);
    const Result<pack::ExtractCounts> r =
        pack::extract_selected(opened_->archive, opened_->list, 1, out(), {.diagnostics = stream});
    // Closing the stream ends its use of swap before swap goes out of scope.
    std::fclose(stream);

    // The tree the run built is not there any more: never reported as restored.
    ASSERT_FALSE(r.has_value());
    // The run reports an error rather than act on the links. The checks below show that nothing
    // outside changed in either case.
    EXPECT_EQ(r.error().to_string(), "output parent is not a real directory");
    const struct stat after = lstat_of(t_ / "outside");
    const struct stat after_f = lstat_of(t_ / "outside" / "f");
    EXPECT_EQ(after.st_mode & 07777, 0755u);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after_f.st_mode & 07777, 0755u);
    EXPECT_EQ(after_f.st_mtim.tv_sec, before_f.st_mtim.tv_sec);
    // outside and outside/f stay for the next pass; only the output is removed.
    fs::remove_all(out());
  }
}

TEST(FinishNewDirs, OnlyFoldersTheRunMadeAreChanged) {
  TempFolder t;
  fs::create_directories(t / "out");
  fs::create_directory(t / "outside");
  ::chmod((t / "outside").c_str(), 0755);
  fs::create_directory_symlink(t / "outside", t / "out" / "d");
  format::FileEntry d{.path = "d", .mtime = 10, .mode = 0700, .kind = format::Directory};
  pack::OutputTree tree(t / "out");
  // This tree has made no folders, so the link at out/d is skipped and success is returned.
  EXPECT_TRUE(pack::finish_new_dirs({&d}, tree).has_value()) << "a link the run did not make is passed over";
  EXPECT_EQ(lstat_of(t / "outside").st_mode & 07777, 0755u);

  // A folder the run made, gone by the end.
  ASSERT_TRUE(tree.place_entry("gone/x").has_value());
  fs::remove(t / "out" / "gone");
  format::FileEntry gone{.path = "gone", .kind = format::Directory};
  // With neither a time nor a mode due, nothing has to reach the folder. Once mtime is 10, it must
  // reach the folder and fails.
  EXPECT_TRUE(pack::finish_new_dirs({&gone}, tree).has_value()) << "neither a time nor a mode is due";
  gone.mtime = 10;
  EXPECT_EQ(pack::finish_new_dirs({&gone}, tree).error().to_string(), "output parent is not a real directory");
}

TEST(EntryTime, CarriesNanosecondsAndRefusesWhatDoesNotFit) {
  format::FileEntry e;
  e.mtime = 0;
  // Zero and negative times both give no time to apply.
  EXPECT_EQ(*pack::entry_time(e), std::nullopt);
  e.mtime = -1;
  EXPECT_EQ(*pack::entry_time(e), std::nullopt);
  e.mtime = 1;
  e.mtime_nanos = 2'500'000'000u;
  // Nanoseconds past one second carry into the seconds: 1 s plus 2,500,000,000 ns is 3 s and
  // 500,000,000 ns.
  EXPECT_EQ(*pack::entry_time(e), (platform::FileTime{3, 500'000'000}));
  e.mtime = INT64_MAX;
  e.mtime_nanos = 999'999'999;
  EXPECT_EQ(*pack::entry_time(e), (platform::FileTime{INT64_MAX, 999'999'999}));
  e.mtime_nanos = 1'000'000'000;
  // At INT64_MAX seconds, a full second of nanoseconds would carry past the largest value, so it
  // is refused.
  EXPECT_EQ(pack::entry_time(e).error().to_string(), "file timestamp is outside the platform range");
}

TEST_F(Rebuild, PathsWithNulBytesAreRefused) {
  ArchiveBuilder b = stored_builder();
  b.add(ArchiveBuilder::dir(std::string("d\0x", 3)));
  b.add_file("a", "keep");
  b.add_file(std::string("a\0b", 3), "other");
  // "a" is published first. The file "a\0b" then ends the run as invalid input, and nothing with a
  // NUL in its name is made.
  const auto r = extract(b);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(test::read_file(out() / "a"), "keep");
  EXPECT_EQ(names(), (std::vector<std::string>{"a"}));
}

}  // namespace
