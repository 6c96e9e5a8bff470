/*
 * Builds the three starting forms of an outgoing regular file and moves it between its states.
 * Each call sets only the fields its step brings and the new state, without looking at the state
 * it leaves.
 */
#include "restore/outgoing_file.h"

#include <utility>

namespace ixo::pack {

OutgoingFile OutgoingFile::made_elsewhere(const format::FileEntry& entry, Place place) {
  return OutgoingFile{.entry = &entry, .place = std::move(place), .outcome = Verified{}, .state = FileState::Made};
}

OutgoingFile OutgoingFile::written(const format::FileEntry& entry, platform::StagingFile staging, Place place) {
  return OutgoingFile{.entry = &entry, .place = std::move(place), .staging = std::move(staging),
                      .outcome = Verified{}, .state = FileState::Written};
}

// Only the folders made for it are kept, so they can still be removed; no staging file is held,
// which marks nothing to link.
OutgoingFile OutgoingFile::ended(const format::FileEntry& entry, FileOutcome outcome, std::vector<std::string> made) {
  return OutgoingFile{.entry = &entry, .place = Place{.made = std::move(made)}, .outcome = std::move(outcome),
                      .state = FileState::Flushed};
}

void OutgoingFile::came_back(platform::StagingFile made) {
  staging.emplace(std::move(made));
  state = FileState::Written;
}

void OutgoingFile::flush_asked(uint64_t group_number) {
  group = group_number;
  state = FileState::Flushing;
}

void OutgoingFile::flush_returned(Status flushed) {
  // The state becomes Flushed either way, so only failure tells a failed flush from a good one.
  if (!flushed) failure = std::move(flushed.error());
  state = FileState::Flushed;
}

void OutgoingFile::linked(std::optional<platform::FileId> id) {
  outcome = Verified{id};
  state = FileState::Linked;
}

void OutgoingFile::abandon() {
  // Only the staging file is dropped; outcome, place and any failure stay as they were.
  staging.reset();
  state = FileState::Abandoned;
}

}  // namespace ixo::pack
