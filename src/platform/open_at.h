// How every File of this layer is opened: openat with close-on-exec, repeated when interrupted.
#pragma once

#include <fcntl.h>

#include <string>
#include <string_view>

#include "error.h"
#include "platform/file.h"
#include "platform/retry.h"

namespace ixo::platform {

// Whether a final symbolic link is followed is for flags to say; a NUL byte must have been refused before.
inline Result<File> open_at(int dirfd, const char* path, int flags, mode_t mode = 0) {
  const int fd = retry_interrupted([&] { return ::openat(dirfd, path, flags | O_CLOEXEC, mode); });
  if (fd < 0) return fail(Error::last_os());
  return File(fd);
}

// One name inside an open folder (not empty, no '/', no NUL byte), a final symbolic link there never followed.
inline Result<File> open_name_at(int dirfd, std::string_view name, int flags) {
  if (auto ok = check_no_nul(name); !ok) return fail(ok.error());
  if (name.empty() || name.find('/') != std::string_view::npos)
    return fail(Error::message(ErrorKind::InvalidInput, "not a single path component"));
  const std::string owned(name);
  return open_at(dirfd, owned.c_str(), flags | O_NOFOLLOW);
}

}  // namespace ixo::platform
