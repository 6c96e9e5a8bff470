// System calls repeated while a signal interrupts them (EINTR), the one way this layer does so. A call that did
// part of its work before the signal (a short read or write) is the caller's to go on with. io_uring, which answers
// with a negative error number instead of errno, keeps loops of its own, and so does openat2 (which also retries a
// lookup that raced with a rename).
#pragma once

#include <cerrno>

#include "error.h"

namespace ixo::platform {

// Makes call() again while it fails with -1 and errno EINTR; its last result, errno as that call left it.
template <typename Call>
auto retry_interrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// The same for a call that answers 0 or -1: an error value made of errno when it failed.
template <typename Call>
Status retry_status(Call call) {
  if (retry_interrupted(call) != 0) return fail(Error::last_os());
  return {};
}

}  // namespace ixo::platform
