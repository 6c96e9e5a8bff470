/*
 * Checks archive paths piece by piece and joins them below an output root, refusing empty, dot,
 * dot-dot, colon, backslash and NUL pieces.
 */
#include "restore/output_path.h"

#include <string>

#include "codec/codec.h"
#include "platform/file.h"
#include "restore/output_tree.h"
#include "util/text.h"

namespace ixo::pack {
namespace {

bool refused(std::string_view piece) {
  return piece.empty() || piece == "." || piece == ".." || piece.find_first_of(":\\") != std::string_view::npos;
}

}  // namespace

// For example a/b/c gives c, and a name without a slash is returned whole.
std::string_view last_piece(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// For example a/b/c gives a/b, and a name without a slash gives an empty folder, the output folder
// itself.
std::string_view folder_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// For example a/../b is refused at its second piece and a:b for its colon, while a/b goes on to
// the NUL check.
Status check_archive_path(std::string_view path) {
  bool safe = true;
  for_each_piece(path, [&](std::string_view piece) { return safe = !refused(piece); });
  if (!safe) return fail(codec::invalid(cat("unsafe path in archive: ", path)));
  // A C string would end at the NUL and name another file than the archive does: the system's own refusal.
  return platform::check_no_nul(path);
}

Result<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view path) {
  if (Status ok = check_archive_path(path); !ok) return fail(ok.error());
  std::string joined = root.native();
  joined.reserve(joined.size() + 1 + path.size());
  for_each_piece(path, [&](std::string_view piece) {
    // The slash is added only between pieces and not after a root already ending in one: root /
    // with a/b gives /a/b.
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += piece;
    return true;
  });
  return std::filesystem::path(std::move(joined));
}

Result<std::filesystem::path> output_path(const std::filesystem::path& root, std::string_view path) {
  // A fresh tree: placing the entry makes the output folder and the entry's folders, and the
  // result lies under the canonical root.
  OutputTree tree(root);
  Result<Place> place = tree.place_entry(path);
  if (!place) return fail(place.error());
  return tree.final_path(path);
}

}  // namespace ixo::pack
