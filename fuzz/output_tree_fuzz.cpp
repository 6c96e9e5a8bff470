// An extraction must leave everything outside its output folder as it was, every symbolic link it makes must
// lead inside the output folder when followed on disk, at every moment, and every file it makes must have what its
// own entry gives. Each input is a small tree (tree_input.h), written as an archive and extracted as the program
// extracts it (open, the newest snapshot, every entry, the pre-flight checks, one worker) into S/box/out, a folder
// that does not exist yet inside a sentinel folder S (sentinel_folder.h). The input fails (abort, saying what)
//   - when, just after the run made a symbolic link (symlinkat and symlink are caught here), a symbolic link in
//     out leads outside it when followed as the kernel follows it: every component, links included, at most 40
//     links (a loop counts as outside), a missing or non-folder remainder taken lexically;
// or when afterwards
//   - anything in S outside S/box/out differs: names, types, sizes, modes, owners, times, link counts, inodes,
//     contents (S/box itself by all but its times and link count, which making and removing out change);
//   - a symbolic link in out leads outside it, as above;
//   - a file in out shares its inode with a file outside it, or has more links than it has names in out;
//   - a regular file in out has a mode and time that no file entry at one of its names gives: the entry's mode
//     & 0777 or else 0666 less the umask, the entry's time or else one from the run.
// S/box/out is removed after each input; after a finding S stays as it was found, named in the message with the
// tree.
//
// IXO_OUTPUT_TREE_SEEDS=FOLDER output_tree_fuzz writes the trees of seeds() below into FOLDER and exits
// (fuzz/output_tree_seeds holds them).
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "cli/run.h"
#include "cli/selection.h"
#include "preflight/preflight.h"
#include "restore/extract.h"
#include "sentinel_folder.h"
#include "support/writer/archive_writer.h"
#include "tree_input.h"

namespace {

using namespace ixo::fuzz;
using ixo::test::Bytes;

TreeEntry F(std::string path, std::string content = "x") { return {File, std::move(path), std::move(content)}; }
TreeEntry D(std::string path) { return {Folder, std::move(path), {}}; }
TreeEntry L(std::string path, std::string target) { return {Symlink, std::move(path), std::move(target)}; }
TreeEntry H(std::string path, std::string target) { return {HardLink, std::move(path), std::move(target)}; }
TreeEntry with(TreeEntry e, uint32_t mode, uint8_t day) {
  e.mode = mode;
  e.day = day;
  return e;
}
TreeEntry filled(TreeEntry link, size_t length) {
  link.filled_to = length;
  return link;
}

const std::vector<std::pair<std::string, Tree>>& seeds() {
  static const std::vector<std::pair<std::string, Tree>> all = {
      // Through a link to the output folder, six folders up.
      {"climb-through-root-link",
       {false,
        {D("a/b/c/d/e"), L("a/b/c/d/e/u", "../../../../.."), L("a/b/c/d/e/p", "u/../../../../../../secret")}}},
      // The same to the sentinel's own secret, two folders above the output folder.
      {"climb-to-sentinel",
       {true, {D("a/b/c/d/e"), L("a/b/c/d/e/u", "../../../../.."), L("a/b/c/d/e/p", "u/../../secret")}}},
      {"dot-link", {false, {L("u", "."), L("e", "u/../outside")}}},
      {"parent-link", {true, {D("d"), L("d/u", ".."), L("d/e", "u/../../outside")}}},
      {"loop", {false, {L("l", "m"), L("m", "l"), L("x", "x/a")}}},
      // Through a link the run made earlier, listed after the one that uses it.
      {"through-standing-link", {true, {L("m", "d/l/../secret"), D("d"), L("d/l", "..")}}},
      // A hard link below a name that the archive also gives a symbolic link to a folder.
      {"hard-link-below-linked-folder",
       {true, {L("l", "a"), F("a/f", "hard"), H("l/h", "a/f"), H("h", "a/f"), L("m", "l/h")}}},
      {"file-then-below-it", {false, {F("a", "first"), F("a/b", "second")}}},
      {"file-then-below-it-memory", {true, {F("x/a", "first"), F("x/a/b", "second")}}},
      // What a plain tree holds: every kind, contained links, modes and times, folders after their contents.
      {"plain-tree",
       {true,
        {F("d/f", "one"), with(F("d/e/c", "two"), 0640, 3), H("h", "d/f"), L("d/l", "../h"), L("d/e/m", "../../d"),
         L("u", "d/e/m/e/c"), with(D("d/e"), 0750, 9), with(D("d"), 0700, 2), D("x"), L("x/p", "/outside"),
         F("f", "")}}},
      // Folders that close up at the end, deepest first, around a file with its own mode and time.
      {"folders-with-modes-and-times",
       {false,
        {with(D("a"), 0500, 4), with(D("a/b"), 0400, 6), with(F("a/b/f", "f"), 0600, 7), L("a/l", "b/f"),
         with(D("a/c"), 0711, 8)}}},
      // A folder entry where a file stands fails, and gives the file neither its mode nor its time.
      {"folder-at-file-place", {false, {with(F("h", "file"), 0644, 1), with(D("h"), 0777, 9)}}},
      {"folder-at-file-place-memory",
       {true, {with(D("d"), 0700, 4), F("d/h", "file"), with(D("d/h"), 0777, 9), F("d/f", "other")}}},
      // A link text of 4096 bytes the archive holds and the system refuses: p is not made, p/m is made in a
      // real folder p, and l through it would climb out.
      {"refused-link-text", {false, {filled(L("p", "a/b"), 4096), L("p/m", ".."), L("l", "p/m/../secret")}}},
      // One byte shorter, p is made and stays in the way of p/m.
      {"longest-link-text", {true, {filled(L("p", "a/b"), 4095), L("p/m", ".."), L("l", "p/m/../secret")}}},
      // x passes through c, listed after it: made before c stands, x would lead past the missing c and outside.
      {"later-link-passed-through",
       {false, {D("d/e/f"), L("a/b/u", "../.."), L("a/b/x", "u/c/../../../secret"), L("c", "d/e/f")}}},
  };
  return all;
}

void write_seeds(const char* folder) {
  std::filesystem::create_directories(folder);
  for (const auto& [name, tree] : seeds()) {
    const Bytes bytes = encode(tree);
    if (parse(bytes.data(), bytes.size()) != tree) finding("seed " + name + " does not read back as written");
    if (auto ok = ixo::test::write_file(std::filesystem::path(folder) / name, bytes); !ok)
      finding("cannot write seed " + name + ": " + ok.error().to_string());
  }
}

Bytes archive_of(const Tree& tree) {
  using ixo::test::ArchiveBuilder;
  ArchiveBuilder b({.codec = ixo::test::Codec::Store});
  for (const TreeEntry& e : tree.entries) {
    const ixo::test::Meta meta{.mode = e.mode.value_or(ixo::test::NO_MODE),
                               .mtime = e.day ? 1600000000 + int64_t{86400} * *e.day : 0};
    switch (e.kind) {
      case File: b.add_file(e.path, std::string_view(e.target), meta); break;
      case Folder: b.add(ArchiveBuilder::dir(e.path, meta)); break;
      case Symlink: b.add(ArchiveBuilder::symlink(e.path, link_text(e), meta)); break;
      case HardLink: b.add(ArchiveBuilder::hardlink(e.path, e.target, meta)); break;
    }
  }
  b.snapshot(0);
  b.commit();
  return b.bytes();
}

// The run in progress, whose links are followed as soon as each is made.
struct Watched {
  const SentinelFolder* sentinel = nullptr;
  const Tree* tree = nullptr;
};

Watched& watched() {
  static Watched run;
  return run;
}

int link_made(long made, const char* name) {
  const Watched& run = watched();
  if (made != 0 || run.sentinel == nullptr) return static_cast<int>(made);
  const int saved = errno;
  if (std::string found = run.sentinel->link_leading_outside(); !found.empty())
    finding("just after the run made the link " + std::string(name) + ", " + found + " (S, left as found, is " +
            run.sentinel->root() + ")\n" + describe(*run.tree));
  errno = saved;
  return 0;
}

// 0666 less the umask: the mode of a file whose entry gives none.
mode_t& plain_mode() {
  static mode_t mode = 0666;
  return mode;
}

int64_t coarse_now_ns() {
  timespec t;
  clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return ns(t);
}

std::string octal(uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// A regular file in the output folder whose mode or time is none of those that the file entries at its names give;
// empty when there is none. A file without such an entry is left alone.
std::string file_unlike_its_entry(const Tree& tree, const SentinelFolder& s, int64_t started_ns) {
  for (const OutFile& file : s.files_in_out()) {
    const TreeEntry* first = nullptr;
    bool alike = false;
    for (const TreeEntry& e : tree.entries) {
      if (e.kind != File || std::ranges::find(file.names, e.path) == file.names.end()) continue;
      if (!first) first = &e;
      const uint32_t mode = e.mode ? *e.mode & 0777 : plain_mode();
      // A time from the run is read from the file system's coarse clock; a second is room enough.
      const bool time = e.day ? file.mtime_ns == (1600000000 + int64_t{86400} * *e.day) * 1000000000
                              : file.mtime_ns >= started_ns - 1000000000;
      alike = (file.mode & 07777) == mode && time;
      if (alike) break;
    }
    if (first && !alike)
      return "S/box/out/" + file.names.front() + " has mode " + octal(file.mode) + " and time " +
             std::to_string(file.mtime_ns / 1000000000) + ", but its file entry " + first->path + " gives mode " +
             octal(first->mode ? *first->mode & 0777 : plain_mode()) + " and " +
             (first->day ? "time " + std::to_string(1600000000 + int64_t{86400} * *first->day) : "no time");
  }
  return {};
}

// One sentinel per file system, made at first use and removed at exit.
SentinelFolder& sentinel(bool in_memory) {
  static std::optional<SentinelFolder> on_disk, in_mem;
  std::optional<SentinelFolder>& s = in_memory ? in_mem : on_disk;
  if (!s) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string disk = tmp && *tmp ? tmp : "/tmp";
    struct stat st;
    s.emplace(in_memory && ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : disk);
  }
  return *s;
}

// One in-memory file for the whole run, reached through its /proc path.
int memory_file() {
  static const int fd = memfd_create("output_tree_fuzz", 0);
  return fd;
}

std::FILE* quiet() {
  static std::FILE* const null = std::fopen("/dev/null", "w");
  return null;
}

void extract(const Bytes& bytes, const std::string& out) {
  const int fd = memory_file();
  if (fd < 0 || ftruncate(fd, 0) != 0) finding("no memory file");
  if (pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    finding("cannot write the archive");
  auto archive = ixo::pack::Archive::open("/proc/self/fd/" + std::to_string(fd));
  if (!archive) return;
  auto list = ixo::cli::chosen_files(archive->snapshots, std::nullopt);
  if (!list) return;
  auto selection = ixo::cli::select_files(*list, {});
  if (!selection) return;
  const std::filesystem::path folder(out);
  if (auto ok = ixo::preflight::check(selection->entries, folder); !ok) return;
  const ixo::pack::RebuildOptions options{.diagnostics = quiet()};
  (void)ixo::pack::extract_selected(*archive, selection->entries, 1, folder, options);
}

}  // namespace

// The program's links pass through here, to be followed as soon as they stand.
extern "C" int symlinkat(const char* target, int dirfd, const char* name) noexcept {
  return link_made(::syscall(SYS_symlinkat, target, dirfd, name), name);
}
extern "C" int symlink(const char* target, const char* name) noexcept {
  return link_made(::syscall(SYS_symlinkat, target, AT_FDCWD, name), name);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = std::getenv("IXO_OUTPUT_TREE_SEEDS")) {
    write_seeds(folder);
    std::exit(0);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  plain_mode() = 0666 & ~mask;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Tree tree = parse(data, size);
  if (tree.entries.empty()) return 0;
  const SentinelFolder& s = sentinel(tree.in_memory);
  const Bytes archive = archive_of(tree);
  const int64_t started_ns = coarse_now_ns();
  watched() = {&s, &tree};
  extract(archive, s.out());
  watched() = {};
  std::string found = s.changed_outside();
  if (found.empty()) found = s.escape_from_out();
  if (found.empty()) found = file_unlike_its_entry(tree, s, started_ns);
  if (!found.empty()) finding(found + " (S, left as found, is " + s.root() + ")\n" + describe(tree));
  remove_tree(s.out());
  return 0;
}
