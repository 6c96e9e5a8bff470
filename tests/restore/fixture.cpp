/*
 * Helpers for the restore tests. open_built saves a built archive, opens it and pairs it with the
 * entry list of its latest snapshot. run_rebuild runs the extraction with its diagnostics sent to
 * a temporary file and returns that text beside the result. read_tree records each entry below a
 * folder as lstat and its bytes show it, keyed by relative path; names_below is built on it.
 */
#include "fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace ixo::test {

namespace fs = std::filesystem;

OpenedArchive open_built(const ArchiveBuilder& builder, const fs::path& file) {
  if (Status saved = builder.save(file); !saved) {
    ADD_FAILURE() << "saving the archive: " << saved.error().to_string();
    // Aborting stops the test binary, since without an archive there is nothing to return.
    std::abort();
  }
  Result<pack::Archive> archive = pack::Archive::open(file);
  if (!archive) {
    ADD_FAILURE() << "opening the archive: " << archive.error().to_string();
    std::abort();
  }
  // The latest snapshot is the last index: with three snapshots, index 2.
  format::EntryList list = format::snapshot_files(archive->snapshots, archive->snapshots.size() - 1);
  return OpenedArchive{std::move(*archive), std::move(list)};
}

RebuildOutcome run_rebuild(const pack::Archive& archive, pack::Selection files,
                           const std::optional<fs::path>& out, pack::RebuildOptions options) {
  std::FILE* capture = std::tmpfile();
  options.diagnostics = capture;
  Result<pack::ExtractCounts> result = pack::extract_selected(archive, files, 2, out, options);
  std::string text;
  // The writes leave the position at the end, so without the rewind fread would read nothing.
  std::rewind(capture);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, capture)) > 0;) text.append(buf, n);
  std::fclose(capture);
  return RebuildOutcome{std::move(result), std::move(text)};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

Tree read_tree(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    // An entry gone between listing and lstat is skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    Node n;
    n.mode = st.st_mode & 07777;
    n.inode = st.st_ino;
    if (S_ISREG(st.st_mode)) {
      n.type = Node::File;
      n.content = read_file(it->path());
    } else if (S_ISDIR(st.st_mode)) {
      n.type = Node::Dir;
    } else if (S_ISLNK(st.st_mode)) {
      n.type = Node::Link;
      n.content = fs::read_symlink(it->path()).string();
      n.mode = 0;  // links carry no mode of their own
    }
    // Links keep mtime 0, so tree comparisons never depend on link times.
    if (n.type != Node::Link) {
      n.mtime = st.st_mtim.tv_sec;
      n.mtime_nanos = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    }
    // Keys are relative, root/a/b becomes "a/b", and the map keeps them sorted.
    tree[it->path().lexically_relative(root).string()] = n;
  }
  return tree;
}

std::vector<std::string> names_below(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& [name, node] : read_tree(root)) names.push_back(name);
  return names;
}

struct stat lstat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

mode_t current_umask() {
  // The mask can only be read by setting it, so it is set back at once.
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace ixo::test
