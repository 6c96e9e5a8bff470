// The operations of File that the output tree needs: exclusive creation, directories opened without
// following links, the modification time alone, permission bits and the flush to stable storage.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"
#include "platform/faults.h"
#include "platform/open_at.h"
#include "platform/retry.h"

namespace ixo::platform {

// A C string ends at its first NUL, so the path is checked before c_str hands it to open. Mode
// 0666 is still narrowed by the process umask.
Result<File> File::create_new(const std::filesystem::path& path) {
  if (auto ok = check_no_nul(path.native()); !ok) return fail(ok.error());
  // O_EXCL also refuses a symbolic link standing at path, dangling or not.
  return open_at(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
}

// O_DIRECTORY makes the open fail with ENOTDIR when anything but a directory stands at path.
Result<File> File::open_dir(const std::filesystem::path& path) {
  if (auto ok = check_no_nul(path.native()); !ok) return fail(ok.error());
  return open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
}

// An O_PATH handle cannot read entries. It serves only as the base of later *at calls and for
// fstat.
Result<File> File::pass_dir(const std::filesystem::path& path) {
  if (auto ok = check_no_nul(path.native()); !ok) return fail(ok.error());
  return open_at(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY);
}

Result<File> File::open_dir_at(std::string_view name) const { return open_name_at(fd_, name, O_RDONLY | O_DIRECTORY); }

Result<File> File::pass_dir_at(std::string_view name) const { return open_name_at(fd_, name, O_PATH | O_DIRECTORY); }

Status File::set_modified(FileTime time) const {
  // UTIME_OMIT leaves the access time as it is. Only the second entry, the modification time, is
  // written; FileTime{5, 250} sets it to 5 s and 250 ns.
  const struct timespec times[2] = {
      {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
      {.tv_sec = static_cast<time_t>(time.seconds), .tv_nsec = static_cast<long>(time.nanos)},
  };
  if (::futimens(fd_, times) != 0) return fail(Error::last_os());
  return {};
}

Status File::set_permissions(uint32_t mode) const {
  // The mask drops setuid, setgid and sticky bits: 04755 is set as 0755.
  return retry_status([&] { return ::fchmod(fd_, static_cast<mode_t>(mode & 0777)); });
}

// Only starts writeback of the range's dirty pages. It neither waits nor covers metadata, so it
// promises nothing about durability, and its error is ignored. A length of 0 reaches to the end of
// the file.
void File::start_writeback(uint64_t offset, uint64_t length) const {
  (void)::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

Status sync_descriptor(int fd) {
  return retry_status([&] { return ::fsync(fd); });
}

Status File::sync_all() const { return sync_descriptor(fd_); }

// An injected fault overrides the answer. If fstatfs fails, or the type is not one listed below,
// the result is Each.
FlushWay File::flush_way() const {
  if (const int injected = faults::injected(faults::Call::Classify); injected != 0)
    return injected == faults::CLASS_GROUP ? FlushWay::Group : FlushWay::Each;
  struct statfs st;
  if (retry_interrupted([&] { return ::fstatfs(fd_, &st); }) != 0) return FlushWay::Each;
  switch (st.f_type) {
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
      return FlushWay::Free;
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3, which share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return FlushWay::Group;
    default:
      return FlushWay::Each;
  }
}

// syncfs flushes the whole file system holding fd_, not this file alone. An injected fault is
// returned as that error number.
Status File::sync_file_system() const {
  if (const int injected = faults::injected(faults::Call::SyncFs); injected != 0) return fail(Error::os(injected));
  return retry_status([&] { return ::syncfs(fd_); });
}

}  // namespace ixo::platform
