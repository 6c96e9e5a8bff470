/*
 * Moves one fixed-size Request, with up to CHILD_MAX_FDS descriptors as SCM_RIGHTS ancillary data,
 * over a socket in a single message. send_with_fds and receive are the two ends. receive checks
 * the message against its own count of descriptors and the size it read, and records the verdict
 * in in.well_formed, leaving the caller to refuse a malformed request. close_all_but and close_all
 * drop the descriptors a process must not keep.
 */
#include "platform/fork_protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/retry.h"

namespace ixo::platform::forks {

bool send_with_fds(int sock, const void* data, size_t len, const int* fds, size_t fd_count) {
  // The buffer has room for the most descriptors allowed. msg_controllen is set to the space the
  // actual count needs, and with no descriptors no control message is sent at all.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * CHILD_MAX_FDS)]{};
  iovec iov{const_cast<void*>(data), len};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd_count != 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fd_count);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fd_count);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * fd_count);
  }
  const ssize_t n = retry_interrupted([&] { return ::sendmsg(sock, &msg, MSG_NOSIGNAL); });
  return n == static_cast<ssize_t>(len);
}

bool receive(int sock, Received& in) {
  Request& request = in.request;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * CHILD_MAX_FDS)];
  iovec iov{&request, sizeof request};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // A return of 0 means the peer has closed its end. MSG_CMSG_CLOEXEC marks each received
  // descriptor close-on-exec.
  const ssize_t n = retry_interrupted([&] { return ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC); });
  if (n <= 0) return false;
  in.fd_count = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // For 3 descriptors, (CMSG_LEN(12) - CMSG_LEN(0)) / 4 gives 3.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      // A descriptor beyond CHILD_MAX_FDS is closed rather than kept. The count then disagrees
      // with request.fd_count, so the message is judged malformed.
      if (in.fd_count < CHILD_MAX_FDS) {
        in.fds[in.fd_count++] = fd;
      } else {
        ::close(fd);
      }
    }
  }
  in.well_formed = static_cast<size_t>(n) == sizeof request && (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 &&
                   request.fd_count == in.fd_count && request.args_len <= CHILD_MAX_ARGS;
  return true;
}

// Descriptors 0 to 2 and keep stay open. For keep 7, it closes 3 to 6 and then 8 upward; for keep
// 3, the first range is empty, and close_range refuses it without closing anything.
void close_all_but(int keep) {
  ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(keep) - 1, 0);
  ::close_range(static_cast<unsigned>(keep) + 1, ~0u, 0);
}

void close_all(const int* fds, size_t count) {
  for (size_t i = 0; i < count; ++i) ::close(fds[i]);
}

}  // namespace ixo::platform::forks
