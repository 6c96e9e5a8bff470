#include "restore/publish_queue.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "restore/output_path.h"
#include "restore/staging.h"
#include "util/text.h"

namespace ixo::pack {

namespace {

// A group holds at most this many files.
constexpr size_t GROUP_FILES = 1024;
// Files on a file system held in memory linked together.
constexpr size_t FREE_LINKS_AT_ONCE = 32;

}  // namespace

PublishQueue::PublishQueue(RunRecord& record, OutputTree* tree, unsigned capacity)
    : record_(record),
      tree_(tree),
      capacity_(std::max(capacity, 1u)),
      // Half the files in flight at most in a group, so that the next group can gather while one is flushed.
      flushes_(line_, std::min(capacity_, FLUSHES_IN_FLIGHT), std::min<size_t>(GROUP_FILES, capacity_ / 2)) {}

Status PublishQueue::room() {
  while (line_.files.size() >= capacity_) {
    if (Status ok = end_ready(true); !ok) return ok;
  }
  return {};
}

Status PublishQueue::room_for_flush() {
  while (flushes_.ring_full()) {
    if (Status ok = end_ready(true); !ok) return ok;
  }
  return {};
}

Status PublishQueue::add(OutgoingFile file) {
  if (Status ok = room(); !ok) return ok;
  const bool grouped = flushes_.joins_group(file.place, file.staging->size());
  if (!grouped) {
    if (Status ok = room_for_flush(); !ok) return ok;
  }
  const platform::FlushWay way = file.place.parent->flush;
  in_flight_.insert(file.entry->path);
  line_.files.push_back(std::move(file));
  flushes_.ask(grouped);
  // Held in memory, a file is ready at once: files are linked a batch at a time, so that their folder is checked
  // once for the batch rather than once a file.
  if (!grouped && way == platform::FlushWay::Free && line_.files.size() < FREE_LINKS_AT_ONCE) return {};
  return advance();
}

Status PublishQueue::add_ended(const format::FileEntry& entry, FileOutcome outcome, std::vector<std::string> made) {
  if (Status ok = room(); !ok) return ok;
  line_.files.push_back(OutgoingFile::ended(entry, std::move(outcome), std::move(made)));
  return advance();
}

Status PublishQueue::stop_at(FileStop stop, std::vector<std::string> later_made) {
  made_after_ = std::move(stop.made);
  made_after_.insert(made_after_.end(), later_made.begin(), later_made.end());
  Status drained = drain();
  made_after_.clear();
  if (!drained) return drained;
  if (tree_ != nullptr) tree_->remove_if_empty(later_made);
  return fail(std::move(stop.error));
}

bool settles_before(const std::unordered_multiset<std::string_view>& in_flight, std::string_view path) {
  if (in_flight.empty()) return false;
  if (last_piece(path).starts_with(STAGING_PREFIX)) return true;
  if (in_flight.contains(path)) return true;
  // A file in flight where a folder of path goes: as a file it is published first, and the folder refused.
  bool folder_in_flight = false;
  for_each_piece(path, [&](std::string_view piece) {
    const size_t end = static_cast<size_t>(piece.data() - path.data()) + piece.size();
    if (end == path.size()) return false;  // the entry's own name
    folder_in_flight = in_flight.contains(path.substr(0, end));
    return !folder_in_flight;
  });
  return folder_in_flight;
}

bool PublishQueue::must_settle(std::string_view path) const { return settles_before(in_flight_, path); }

Status PublishQueue::advance() { return end_ready(false); }

Status PublishQueue::drain() {
  while (!line_.files.empty()) {
    if (Status ok = end_ready(true); !ok) return ok;
  }
  return {};
}

Status PublishQueue::publish(OutgoingFile& file) {
  const HeldFolder& parent = *file.place.parent;
  if (tree_ != nullptr) {
    if (Status ok = tree_->check_in_place(parent, batch_); !ok) return ok;
  }
  std::optional<platform::FileId> id;
  if (record_.is_link_target(file.entry->path)) {
    Result<platform::Metadata> m = platform::metadata_of(file.staging->file());
    if (!m) return fail(m.error());
    id = platform::id_of(*m);
  }
  if (Status linked = file.staging->link_at(file.place.name, links_); !linked) {
    // Something appeared at the name since it was found free.
    if (linked.error().os_error() == EEXIST) return fail(Error::message(ErrorKind::AlreadyExists, "output already exists"));
    return linked;
  }
  file.linked(id);
  return {};
}

Status PublishQueue::end_ready(bool wait) {
  flushes_.collect();
  ++batch_;
  bool one_ended = false;  // when wait is set, waits are for the first file alone
  while (!line_.files.empty()) {
    OutgoingFile& file = line_.files.front();
    if (wait && !one_ended) flushes_.wait_for(file);
    if (file.flushing()) break;
    if (file.failure) return abandon(std::move(*file.failure));
    if (file.staging) {
      if (Status ok = publish(file); !ok) return abandon(std::move(ok.error()));
      in_flight_.erase(in_flight_.find(file.entry->path));
    }
    record_.file_ended(*file.entry, file.outcome);
    line_.files.pop_front();
    ++line_.first_token;
    one_ended = true;
  }
  return {};
}

Status PublishQueue::abandon(Error error) {
  stopping_ = true;
  flushes_.stop();
  // A folder holding a named staging file is not empty; latest first, as a folder made for a later file may lie
  // inside one made for an earlier.
  std::vector<std::string> made;
  for (size_t i = 1; i < line_.files.size(); ++i) {
    OutgoingFile& file = line_.files[i];
    file.abandon();
    made.insert(made.end(), file.place.made.begin(), file.place.made.end());
  }
  made.insert(made.end(), made_after_.begin(), made_after_.end());
  if (tree_ != nullptr) tree_->remove_if_empty(made);
  line_.first_token += line_.files.size();
  line_.files.clear();
  in_flight_.clear();
  return fail(std::move(error));
}

}  // namespace ixo::pack
