// Handles of whatever stands at a name, and what can be done through them without following a link there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file.h"
#include "platform/open_at.h"
#include "platform/retry.h"

namespace ixo::platform {

Result<File> File::handle_at(std::string_view name) const { return open_name_at(fd_, name, O_PATH); }

Result<File> File::open_read_at(std::string_view name) const {
  return open_name_at(fd_, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

Status File::set_handle_permissions(uint32_t mode) const {
  // A link has no permission bits of its own, and a change through its name would reach its target.
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(Error::last_os());
  if (S_ISLNK(st.st_mode)) return fail(Error::os(EOPNOTSUPP));
  // fchmod refuses a handle; its name under /proc leads to the very file it was opened on.
  const std::string path = "/proc/self/fd/" + std::to_string(fd_);
  return retry_status([&] { return ::chmod(path.c_str(), static_cast<mode_t>(mode & 0777)); });
}

}  // namespace ixo::platform
