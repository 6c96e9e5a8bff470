// How every File of this layer is opened: openat with close-on-exec, repeated when interrupted. Whether a final
// symbolic link is followed is the caller's flags' to say; a NUL byte must have been refused before.
#pragma once

#include <fcntl.h>

#include "error.h"
#include "platform/file.h"
#include "platform/retry.h"

namespace ixo::platform {

inline Result<File> open_at(int dirfd, const char* path, int flags, mode_t mode = 0) {
  const int fd = retry_interrupted([&] { return ::openat(dirfd, path, flags | O_CLOEXEC, mode); });
  if (fd < 0) return fail(Error::last_os());
  return File(fd);
}

}  // namespace ixo::platform
