// The passes after the regular files: directories, then hard links, then symbolic links, each entry placed in the
// output tree; a failure of one entry is printed and counted and the pass goes on.
#include <optional>
#include <vector>

#include "codec/codec.h"
#include "platform/dir_entries.h"
#include "platform/faults.h"
#include "restore/output_path.h"
#include "restore/rebuild_run.h"
#include "restore/symlink_judging.h"
#include "util/text.h"

namespace ixo::pack {

namespace {

constexpr format::EntryKind PASS_ORDER[] = {format::Directory, format::HardLink, format::Symlink};

// The place of an entry of these passes, its folders made, its folder found still in place.
Result<Place> enter(const RebuildRun& run, std::string_view path) {
  platform::faults::pause_point(platform::faults::Call::Place);
  Result<Place> place = run.tree->place_entry(path);
  if (!place) return place;
  if (Status ok = run.tree->check_in_place(*place->parent); !ok) return fail(ok.error());
  return place;
}

Status place_dir(const RebuildRun& run, const format::FileEntry& e) {
  if (run.testing()) return {};
  Result<Place> place = enter(run, e.path);
  if (!place) return fail(place.error());
  Result<platform::Metadata> there = platform::symlink_metadata_at(place->parent->dir, place->name);
  if (there) {
    if (there->type == platform::FileType::Directory) return {};  // an existing folder is used as it is
    return fail(Error::message(ErrorKind::AlreadyExists, "output exists and is not a directory"));
  }
  if (there.error().kind() != ErrorKind::NotFound) return fail(there.error());
  return run.tree->make_folder(*place);
}

// A directory that failed here is given no time and no mode at the end, whatever stands at its place.
Status restore_dir(RebuildRun& run, const format::FileEntry& e) {
  Status ok = place_dir(run, e);
  if (!ok) run.failed_dirs.insert(&e);
  return ok;
}

Status restore_hard_link(const RebuildRun& run, const format::FileEntry& e) {
  const std::optional<platform::FileId>* target = run.record.restored(e.link_target);
  const Error not_restored = codec::invalid(cat("the file it links to (", e.link_target, ") was not restored"));
  if (target == nullptr) return fail(not_restored);
  if (run.testing()) return {};
  Result<Place> link = enter(run, e.path);
  if (!link) return fail(link.error());
  // The target is reached again below the output folder, and must still be the very file restored there.
  Result<platform::File> folder = run.tree->open_folder(folder_of(e.link_target));
  // Nothing on the way to the target stays the system's error; only what stands in the way is the tree's rule.
  if (!folder) return fail(as_parent_error(std::move(folder.error()), false));
  const std::string_view name = last_piece(e.link_target);
  Result<platform::Metadata> standing = platform::symlink_metadata_at(*folder, name);
  if (!standing || !target->has_value() || platform::id_of(*standing) != **target) return fail(not_restored);
  return platform::hard_link_at(*folder, name, link->parent->dir, link->name);
}

// Makes the link of an entry at its place, its folders made; its identity once it stands.
Result<std::optional<platform::FileId>> make_symlink(const RebuildRun& run, const format::FileEntry& e) {
  Result<Place> place = enter(run, e.path);
  if (!place) return fail(place.error());
  if (Status ok = platform::symlink_at(e.link_target, place->parent->dir, place->name); !ok) return fail(ok.error());
  Result<platform::Metadata> m = platform::symlink_metadata_at(place->parent->dir, place->name);
  return m ? std::optional(platform::id_of(*m)) : std::nullopt;
}

void restore_symlinks(RebuildRun& run, Selection files) {
  std::vector<const format::FileEntry*> links;
  for (const format::FileEntry* e : files) {
    if (e->kind == format::Symlink) links.push_back(e);
  }
  if (run.testing()) {  // the targets are not examined
    for (size_t k = 0; k < links.size(); ++k) run.record.progress();
    return;
  }
  SymlinkJudging judging(run, links, [&run](const format::FileEntry& e) { return make_symlink(run, e); });
  for (size_t k = 0; k < links.size(); ++k) {
    judging.turn(k);
    run.record.progress();
  }
  judging.check_made();
}

}  // namespace

void restore_links_and_dirs(RebuildRun& run, Selection files) {
  for (const format::EntryKind kind : PASS_ORDER) {
    if (kind == format::Symlink) {
      restore_symlinks(run, files);
      continue;
    }
    for (const format::FileEntry* e : files) {
      if (e->kind != kind) continue;
      Status ok = kind == format::Directory ? restore_dir(run, *e) : restore_hard_link(run, *e);
      if (!ok) run.record.failed(e->path, ok.error());
      run.record.progress();
    }
  }
}

}  // namespace ixo::pack
