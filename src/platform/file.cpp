// Owning a descriptor, the exact reads and the whole writes.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/open_at.h"
#include "platform/retry.h"

namespace ixo::platform {

File::~File() {
  // A close error here is lost; close() reports one.
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor held before is closed first; a self-move changes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Status check_no_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return fail(Error::message(ErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  return {};
}

Result<File> File::open_read(const std::filesystem::path& path) {
  if (auto ok = check_no_nul(path.native()); !ok) return fail(ok.error());
  // Resolved against the current directory, so a relative path depends on it.
  return open_at(AT_FDCWD, path.c_str(), O_RDONLY);
}

Result<uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(Error::last_os());
  return static_cast<uint64_t>(st.st_size);
}

Status File::read_exact_at(uint64_t pos, std::span<uint8_t> out) const {
  constexpr size_t MAX_CALL = 0x7FFFFFFF;
  size_t done = 0;
  while (done < out.size()) {
    const size_t want = std::min(out.size() - done, MAX_CALL);
    const ssize_t n =
        retry_interrupted([&] { return ::pread(fd_, out.data() + done, want, static_cast<off_t>(pos + done)); });
    if (n < 0) return fail(Error::last_os());
    // The file ends before pos + out.size(): an error, not a short result.
    if (n == 0) return fail(Error::unexpected_eof());
    done += static_cast<size_t>(n);
  }
  return {};
}

Status File::write_all(std::span<const uint8_t> data) const {
  constexpr size_t MAX_CALL = 0x7FFFFFFF;
  size_t done = 0;
  while (done < data.size()) {
    const size_t want = std::min(data.size() - done, MAX_CALL);
    const ssize_t n = retry_interrupted([&] { return ::write(fd_, data.data() + done, want); });
    if (n < 0) return fail(Error::last_os());
    // Zero bytes written would loop forever; reported as WriteZero instead.
    if (n == 0) return fail(Error::message(ErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<size_t>(n);
  }
  return {};
}

Status File::write_all(std::span<const uint8_t> first, std::span<const uint8_t> second) const {
  constexpr size_t MAX_CALL = 0x7FFFFFFF;
  // Two plain writes when a span is empty or the sum passes one call's limit, e.g. 2^31 - 1 and 1
  // bytes.
  if (first.empty() || second.empty() || first.size() > MAX_CALL - second.size()) {
    if (Status ok = write_all(first); !ok) return ok;
    return write_all(second);
  }
  size_t done = 0;
  // The loop runs only while first is unfinished. With 10 and 20 bytes, a writev of 15 leaves done
  // at 15, so 5 bytes of second count as written.
  while (done < first.size()) {
    const iovec pieces[2] = {{const_cast<uint8_t*>(first.data()) + done, first.size() - done},
                             {const_cast<uint8_t*>(second.data()), second.size()}};
    const ssize_t n = retry_interrupted([&] { return ::writev(fd_, pieces, 2); });
    if (n < 0) return fail(Error::last_os());
    if (n == 0) return fail(Error::message(ErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<size_t>(n);
  }
  // A short write may have stopped anywhere: the rest of second goes by itself.
  return write_all(second.subspan(done - first.size()));
}

Status File::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before closing, so a failed close is never followed by a second close of the same
  // number.
  fd_ = -1;
  // Not repeated: the descriptor is gone even when close was interrupted, and its number may be another's now.
  if (::close(fd) != 0 && errno != EINTR) return fail(Error::last_os());
  return {};
}

}  // namespace ixo::platform
