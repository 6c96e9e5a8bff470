/*
 * Reads and changes the file system by path. Each path is checked for an embedded NUL before it
 * reaches a system call, and every stat result becomes a Metadata through from_stat. metadata
 * follows a final symbolic link, symlink_metadata stops at it, and metadata_of reads an open File.
 */
#include "platform/fs.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/file.h"
#include "platform/retry.h"

namespace ixo::platform {

// Also used for the entries of held directories.
Metadata from_stat(const struct stat& st) {
  // A device, pipe or socket leaves m.type at Metadata's default.
  Metadata m;
  if (S_ISREG(st.st_mode)) {
    m.type = FileType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    m.type = FileType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    m.type = FileType::Symlink;
  }
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  m.mode = static_cast<uint32_t>(st.st_mode & 07777);
  m.size = static_cast<uint64_t>(st.st_size);
  m.links = static_cast<uint64_t>(st.st_nlink);
  m.modified = FileTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  m.device = static_cast<uint64_t>(st.st_dev);
  m.inode = static_cast<uint64_t>(st.st_ino);
  return m;
}

namespace {

Status checked(const std::filesystem::path& path) { return check_no_nul(path.native()); }

}  // namespace

Result<Metadata> metadata(const std::filesystem::path& path) {
  if (auto ok = checked(path); !ok) return fail(ok.error());
  struct stat st;
  if (auto ok = retry_status([&] { return ::stat(path.c_str(), &st); }); !ok) return fail(ok.error());
  return from_stat(st);
}

Result<Metadata> symlink_metadata(const std::filesystem::path& path) {
  if (auto ok = checked(path); !ok) return fail(ok.error());
  struct stat st;
  if (auto ok = retry_status([&] { return ::lstat(path.c_str(), &st); }); !ok) return fail(ok.error());
  return from_stat(st);
}

Result<Metadata> metadata_of(const File& file) {
  struct stat st;
  if (auto ok = retry_status([&] { return ::fstat(file.fd(), &st); }); !ok) return fail(ok.error());
  return from_stat(st);
}

Status create_dir(const std::filesystem::path& path) {
  if (auto ok = checked(path); !ok) return ok;
  // Mode 0777 is narrowed by the process umask.
  return retry_status([&] { return ::mkdir(path.c_str(), 0777); });
}

Status remove_file(const std::filesystem::path& path) {
  if (auto ok = checked(path); !ok) return ok;
  return retry_status([&] { return ::unlink(path.c_str()); });
}

Result<uint64_t> free_space(const std::filesystem::path& path) {
  if (auto ok = checked(path); !ok) return fail(ok.error());
  struct statvfs st;
  if (auto ok = retry_status([&] { return ::statvfs(path.c_str(), &st); }); !ok) return fail(ok.error());
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Their product is
  // clamped: with a size of 4096, any count above UINT64_MAX / 4096 yields UINT64_MAX.
  const uint64_t blocks = st.f_bavail;
  const uint64_t size = st.f_frsize;
  if (size != 0 && blocks > UINT64_MAX / size) return UINT64_MAX;
  return blocks * size;
}

uint32_t process_id() { return static_cast<uint32_t>(::getpid()); }

Result<std::filesystem::path> current_dir() {
  std::vector<char> buf(PATH_MAX);
  // ERANGE means the buffer was too small, so it doubles (PATH_MAX, then twice that, and so on).
  // Any other error ends the loop.
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::filesystem::path(buf.data());
    if (errno != ERANGE) return fail(Error::last_os());
    buf.resize(buf.size() * 2);
  }
}

}  // namespace ixo::platform
