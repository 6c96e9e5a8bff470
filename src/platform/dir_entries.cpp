/*
 * Acts on one entry named inside an already open directory. Each function turns the name into a
 * NUL-terminated string, refusing a name with an embedded NUL. It then makes the matching *at call
 * relative to the directory's descriptor and repeats it when interrupted. Permission changes fall
 * back to a handle opened at the name when fchmodat2 is missing or forbidden.
 */
#include "platform/dir_entries.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/retry.h"

namespace ixo::platform {

Metadata from_stat(const struct stat& st);  // fs.cpp

namespace {

// The name as a C string, refused when a NUL byte would cut it short.
Result<std::string> c_name(std::string_view name) {
  if (Status ok = check_no_nul(name); !ok) return fail(ok.error());
  // The copy adds the terminating NUL that a string_view lacks.
  return std::string(name);
}

}  // namespace

// AT_SYMLINK_NOFOLLOW: a symbolic link at name is described as the link, not as its target.
Result<Metadata> symlink_metadata_at(const File& dir, std::string_view name) {
  Result<std::string> c = c_name(name);
  if (!c) return fail(c.error());
  struct stat st;
  if (Status ok = retry_status([&] { return ::fstatat(dir.fd(), c->c_str(), &st, AT_SYMLINK_NOFOLLOW); }); !ok)
    return fail(ok.error());
  return from_stat(st);
}

Status make_dir_at(const File& dir, std::string_view name) {
  Result<std::string> c = c_name(name);
  if (!c) return fail(c.error());
  // Mode 0777 is narrowed by the process's file-creation mask.
  return retry_status([&] { return ::mkdirat(dir.fd(), c->c_str(), 0777); });
}

Status remove_at(const File& dir, std::string_view name) {
  Result<std::string> c = c_name(name);
  if (!c) return fail(c.error());
  // Flags 0 removes only a non-directory; a directory here fails, and remove_dir_at is the call
  // for an empty one.
  return retry_status([&] { return ::unlinkat(dir.fd(), c->c_str(), 0); });
}

Status remove_dir_at(const File& dir, std::string_view name) {
  Result<std::string> c = c_name(name);
  if (!c) return fail(c.error());
  return retry_status([&] { return ::unlinkat(dir.fd(), c->c_str(), AT_REMOVEDIR); });
}

Status symlink_at(std::string_view target, const File& dir, std::string_view name) {
  Result<std::string> c = c_name(name);
  if (!c) return fail(c.error());
  // The target text is checked for NUL too; it is stored as given and not resolved.
  Result<std::string> text = c_name(target);
  if (!text) return fail(text.error());
  return retry_status([&] { return ::symlinkat(text->c_str(), dir.fd(), c->c_str()); });
}

Status hard_link_at(const File& from_dir, std::string_view from, const File& dir, std::string_view name) {
  Result<std::string> old_name = c_name(from);
  if (!old_name) return fail(old_name.error());
  Result<std::string> c = c_name(name);
  if (!c) return fail(c.error());
  // Flags 0: when from is a symbolic link, the new name links to the link itself, not to its
  // target.
  return retry_status([&] { return ::linkat(from_dir.fd(), old_name->c_str(), dir.fd(), c->c_str(), 0); });
}

Result<std::string> read_link_at(const File& dir, std::string_view name) {
  Result<std::string> c = c_name(name);
  if (!c) return fail(c.error());
  // readlinkat truncates silently and adds no NUL, so a result that fills the buffer may be cut.
  // The buffer doubles (256, 512, ...) until the text is shorter than it.
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n =
        retry_interrupted([&] { return ::readlinkat(dir.fd(), c->c_str(), buffer.data(), buffer.size()); });
    if (n < 0) return fail(Error::last_os());
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

Status set_permissions_at(const File& dir, std::string_view name, uint32_t mode) {
  Result<std::string> c = c_name(name);
  if (!c) return fail(c.error());
#ifndef SYS_fchmodat2
  constexpr long SYS_fchmodat2 = 452;  // Linux 6.6
#endif
  // Only the permission bits; set-user-id, set-group-id and sticky are dropped.
  const mode_t bits = static_cast<mode_t>(mode & 0777);
  Status set = retry_status(
      [&] { return static_cast<int>(::syscall(SYS_fchmodat2, dir.fd(), c->c_str(), bits, AT_SYMLINK_NOFOLLOW)); });
  // os is empty on success, so success returns here, as does any error other than ENOSYS or EPERM.
  const std::optional<int> os = set ? std::nullopt : set.error().os_error();
  if (os != ENOSYS && os != EPERM) return set;
  // An older kernel, or a filter that forbids the call.
  Result<File> handle = dir.handle_at(name);
  if (!handle) return fail(handle.error());
  return handle->set_handle_permissions(mode);
}

}  // namespace ixo::platform
