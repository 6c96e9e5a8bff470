// The directories a run may give their stored times and modes: gathered before anything is written (those with
// nothing at their place), and at the end, deepest first, only where the run made the very folder standing there.
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "restore/output_path.h"
#include "restore/rebuild_run.h"
#include "platform/beneath.h"
#include "platform/dir_entries.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace ixo::pack {

namespace {

// Pieces of the path split at every '/', empty ones included.
uint64_t path_depth_key(const format::FileEntry& e) {
  return 1 + static_cast<uint64_t>(std::count(e.path.begin(), e.path.end(), '/'));
}

// The folder the run made at name in parent, opened without following a link there, and only while it is that
// very folder: anything else standing there (a link, a file, another folder) is "output parent is not a real
// directory", and nothing is done through it.
Result<platform::File> open_made(const platform::File& parent, std::string_view name, platform::FileId made) {
  Result<platform::File> dir = parent.pass_dir_at(name);
  if (!dir) return fail(as_parent_error(std::move(dir.error()), true));
  Result<platform::Metadata> m = platform::metadata_of(*dir);
  if (!m) return fail(m.error());
  if (platform::id_of(*m) != made) return fail(not_a_real_parent());
  return dir;
}

}  // namespace

std::vector<const format::FileEntry*> gather_new_dirs(Selection files, const std::filesystem::path& out) {
  std::vector<const format::FileEntry*> new_dirs;
  // Nothing is made here: without an output folder every directory is new.
  Result<platform::File> root = platform::File::pass_dir(out);
  platform::Beneath beneath;
  for (const format::FileEntry* e : files) {
    if (e->kind != format::Directory) continue;
    if (!check_archive_path(e->path)) continue;  // the directory pass reports it
    if (!root || !beneath.open(*root, e->path, platform::Reach::Handle)) new_dirs.push_back(e);
  }
  return new_dirs;
}

Status finish_new_dirs(std::vector<const format::FileEntry*> new_dirs, OutputTree& tree) {
  std::stable_sort(new_dirs.begin(), new_dirs.end(), [](const format::FileEntry* a, const format::FileEntry* b) {
    return path_depth_key(*a) > path_depth_key(*b);
  });
  for (const format::FileEntry* d : new_dirs) {
    if (Status ok = check_archive_path(d->path); !ok) return ok;
    Result<std::optional<platform::FileTime>> time = entry_time(*d);
    if (!time) return fail(time.error());
    const std::optional<uint32_t> mode = entry_mode(*d);
    // A folder that stood before, or that someone else made while the run went, is not the run's to change.
    const std::optional<platform::FileId> made = tree.made_folder(d->path);
    if (!made || (!*time && !mode)) continue;

    Result<platform::File> parent = tree.open_folder(folder_of(d->path));
    if (!parent) return fail(as_parent_error(std::move(parent.error()), true));
    Result<platform::File> dir = open_made(*parent, last_piece(d->path), *made);
    if (!dir) return fail(dir.error());
    // Reopened through itself, so that nothing else can take its place; what cannot be read keeps its time,
    // silently, and still gets its mode.
    Result<platform::File> readable = dir->open_dir_at(".");
    if (readable && *time) {
      if (Status ok = readable->set_modified(**time); !ok) return ok;
    }
    if (!mode) continue;
    if (readable) {
      if (Status ok = readable->set_permissions(*mode); !ok) return ok;
      continue;
    }
    Status set = platform::set_permissions_at(*dir, ".", *mode);
    // A folder its owner may not search is reached through its handle alone.
    if (!set && set.error().os_error() == EACCES) set = dir->set_handle_permissions(*mode);
    if (!set) return set;
  }
  return {};
}

}  // namespace ixo::pack
