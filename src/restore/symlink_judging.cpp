#include "restore/symlink_judging.h"

#include <algorithm>
#include <string>
#include <utility>

#include "codec/codec.h"
#include "platform/dir_entries.h"
#include "restore/output_path.h"
#include "restore/rebuild_run.h"
#include "util/text.h"

namespace ixo::pack {

namespace {

// What stands below the output folder, looked up through the tree.
LookUp on_disk(OutputTree& tree) {
  return [&tree](std::string_view path) -> Standing {
    // Unlike a place to make something, where ENOTDIR means a parent that is no real folder, here it only says
    // that nothing stands below a file: the judge then goes on by the text, as past any name that stands nowhere.
    auto nothing = [](const Error& e) { return e.kind() == ErrorKind::NotFound || e.os_error() == ENOTDIR; };
    Result<platform::File> folder = tree.open_folder(folder_of(path));
    if (!folder) return {nothing(folder.error()) ? Standing::Nothing : Standing::Unknown};
    const std::string_view name = last_piece(path);
    Result<platform::Metadata> m = platform::symlink_metadata_at(*folder, name);
    if (!m) return {nothing(m.error()) ? Standing::Nothing : Standing::Unknown};
    if (m->type == platform::FileType::Directory) return {Standing::Folder};
    if (m->type != platform::FileType::Symlink) return {Standing::Other};
    Result<std::string> text = platform::read_link_at(*folder, name);
    if (!text) return {Standing::Unknown};
    return {Standing::Link, std::move(*text)};
  };
}

// The bytes a path below the output folder may hold, so that the output folder's own path and it stay a path
// the system takes.
size_t room_below(OutputTree& tree) {
  if (!tree.open_folder({})) return MAX_PATH_BYTES - 1;
  const size_t own = tree.final_path({}).native().size();
  return own < MAX_PATH_BYTES - 1 ? MAX_PATH_BYTES - 1 - own : 0;
}

// Whether the link made still stands at its place; if not, another process replaced or removed it. A new link
// may get the number of the one it replaced, so its text is compared as well.
bool still_made(OutputTree& tree, const MadeLink& link) {
  Result<platform::File> folder = tree.open_folder(folder_of(link.entry->path));
  if (!folder) return false;
  const std::string_view name = last_piece(link.entry->path);
  Result<platform::Metadata> standing = platform::symlink_metadata_at(*folder, name);
  if (!standing || standing->type != platform::FileType::Symlink || platform::id_of(*standing) != link.id) return false;
  Result<std::string> text = platform::read_link_at(*folder, name);
  return text && *text == link.entry->link_target;
}

Error replaced() { return codec::invalid("output link was replaced while the run went"); }

// A made link found leading outside: taken back, or a failure. Whether it was taken back.
bool take_back(RebuildRun& run, MadeLink& link) {
  link.settled = true;
  if (!still_made(*run.tree, link)) {
    run.record.failed(link.entry->path, replaced());
    return false;
  }
  Result<platform::File> folder = run.tree->open_folder(folder_of(link.entry->path));
  Status removed = folder ? platform::remove_at(*folder, last_piece(link.entry->path)) : fail(folder.error());
  if (!removed) {
    run.record.failed(link.entry->path, removed.error());
    return false;
  }
  run.record.link_refused(*link.entry);
  return true;
}

void check_links(RebuildRun& run, std::vector<MadeLink>& made) {
  std::vector<LinkToMake> standing;
  standing.reserve(made.size());
  for (const MadeLink& link : made) standing.push_back({link.entry->path, link.entry->link_target});
  LinkJudge judge(standing, on_disk(*run.tree), false, room_below(*run.tree));
  std::vector<size_t> work(made.size());
  for (size_t i = 0; i < work.size(); ++i) work[i] = work.size() - 1 - i;
  while (!work.empty()) {
    const size_t i = work.back();
    work.pop_back();
    if (made[i].settled || judge.inside(i) || !take_back(run, made[i])) continue;
    judge.taken_away(i);
    const std::vector<size_t> again = judge.take_changed();
    work.insert(work.end(), again.rbegin(), again.rend());
  }
  for (MadeLink& link : made) {
    if (!link.settled && !still_made(*run.tree, link)) run.record.failed(link.entry->path, replaced());
  }
}

}  // namespace

bool symlink_stays_inside(std::string_view link_path, std::string_view target) {
  if (target.starts_with('/')) return false;
  if (target.find_first_of(":\\") != std::string_view::npos) return false;
  uint64_t depth = static_cast<uint64_t>(std::count(link_path.begin(), link_path.end(), '/'));
  bool inside = true;
  for_each_piece(target, [&](std::string_view piece) {
    if (piece == "..") {
      inside = depth > 0;
      --depth;
    } else if (!piece.empty() && piece != ".") {
      ++depth;
    }
    return inside;
  });
  return inside;
}

SymlinkJudging::SymlinkJudging(RebuildRun& run, std::vector<const format::FileEntry*> links, Make make)
    : run_(run), links_(std::move(links)), make_(std::move(make)), judged_index_(links_.size(), NOT_JUDGED),
      fates_(links_.size(), Fate::ToCome) {
  for (size_t k = 0; k < links_.size(); ++k) {
    const format::FileEntry& e = *links_[k];
    // A link refused by its text, or whose own path is unsafe (its failure comes from its place), is not judged.
    if (!symlink_stays_inside(e.path, e.link_target)) {
      fates_[k] = Fate::Refused;
    } else if (check_archive_path(e.path)) {
      judged_index_[k] = static_cast<uint32_t>(judged_.size());
      link_of_.push_back(static_cast<uint32_t>(k));
      judged_.push_back({e.path, e.link_target});
    }
  }
  judge_.emplace(judged_, on_disk(*run.tree), true, room_below(*run.tree));
}

void SymlinkJudging::turn(size_t k) {
  make(k);
  const Fate fate = fates_[k];
  if (fate == Fate::Refused) run_.record.link_refused(*links_[k]);
  if (fate == Fate::Made) {
    if (const auto made = ids_.find(k); made != ids_.end()) {
      made_.push_back({links_[k], made->second});
      ids_.erase(made);
    }
  }
  if (fate == Fate::Failed) {
    const auto failed = errors_.find(k);
    run_.record.failed(links_[k]->path, failed->second);
    errors_.erase(failed);
  }
}

// The links a verdict passed through are made before it, and so on down: a chain no longer than the links one
// walk may follow. A link made before its turn is judged again first, as any link is; one that failed leaves
// those judged through it to be judged again.
void SymlinkJudging::make(size_t k) {
  if (fates_[k] != Fate::ToCome) return;
  fates_[k] = Fate::Making;  // never waited for by the links it waits for
  const uint32_t i = judged_index_[k];
  if (i != NOT_JUDGED) {
    for (;;) {
      if (!judge_->inside(i)) {
        fates_[k] = Fate::Refused;
        return;
      }
      bool waiting = false;
      for (const size_t j : judge_->made_before(i)) {
        if (j == i || fates_[link_of_[j]] != Fate::ToCome) continue;
        make(link_of_[j]);
        waiting = true;
      }
      if (!waiting) break;
    }
  }
  make_one(k);
}

void SymlinkJudging::make_one(size_t k) {
  Result<std::optional<platform::FileId>> made = make_(*links_[k]);
  if (!made) {
    fates_[k] = Fate::Failed;
    errors_.emplace(k, made.error());
    if (judged_index_[k] != NOT_JUDGED) judge_->not_made(judged_index_[k]);
    return;
  }
  fates_[k] = Fate::Made;
  if (*made) ids_.emplace(k, **made);
}

void SymlinkJudging::check_made() {
  if (!made_.empty()) check_links(run_, made_);
}

}  // namespace ixo::pack
