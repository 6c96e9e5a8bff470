/*
 * Makes the output folder with its missing ancestors and resolves a path to its canonical form,
 * both by plain path rather than through a held descriptor.
 */
#include "platform/directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/file.h"

namespace ixo::platform {

// The path is tried first, and parents are climbed only on ENOENT.
Status make_dirs(const std::filesystem::path& path) {
  if (Status ok = check_no_nul(path.native()); !ok) return ok;
  // An empty path has nothing to make.
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int err = errno;
  if (err == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::os(EEXIST));
  }
  if (err != ENOENT) return fail(Error::os(err));
  const std::filesystem::path parent = path.parent_path();
  // A path with no other parent keeps its ENOENT.
  if (parent.empty() || parent == path) return fail(Error::os(err));
  if (Status ok = make_dirs(parent); !ok) return ok;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int again = errno;
  // A racing creator's directory is accepted.
  if (again == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return fail(Error::os(again));
}

Result<std::filesystem::path> canonical(const std::filesystem::path& path) {
  if (Status ok = check_no_nul(path.native()); !ok) return fail(ok.error());
  // realpath with a null buffer allocates the result; unique_ptr frees it with free on every path.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(Error::last_os());
  return std::filesystem::path(resolved.get());
}

}  // namespace ixo::platform
