// The flushes to stable storage of the verified files on their way out. On a file system whose syncfs flushes
// everything and reports errors, verified files wait open in a group until one flush of the whole file system
// takes them all (made on a thread of its own, while the next group gathers), when the run may keep enough files
// open for groups of a few; elsewhere the flush of each file is asked of the flush ring and stays outstanding
// while the next files are rebuilt, so that the file system can join the flushes into shared journal commits.
#pragma once

#include <chrono>
#include <cstdint>

#include "error.h"
#include "platform/flusher.h"
#include "platform/side_call.h"
#include "restore/outgoing_file.h"

namespace ixo::pack {

class FileFlushes {
 public:
  // line: the files whose flushes these are; at most flushes_in_flight flushes of single files, groups of at
  // most group_files.
  FileFlushes(FileLine& line, unsigned flushes_in_flight, size_t group_files);
  FileFlushes(const FileFlushes&) = delete;
  FileFlushes& operator=(const FileFlushes&) = delete;
  // A descriptor is closed only once no flush names it any more: waits for every outstanding flush.
  ~FileFlushes();

  // Whether a verified file of size bytes at place waits for the flush of a group rather than its own.
  bool joins_group(const Place& place, uint64_t size);
  // Whether a flush of a single file must end before another can be asked for.
  bool ring_full() const { return flusher_.outstanding() >= flusher_.capacity(); }
  // Asks for the flush of the last file of the line (Written -> Flushing): with its group when grouped, which
  // is flushed once full or old, else by itself on the ring.
  void ask(bool grouped);
  // Marks the files whose flushes have ended, without waiting.
  void collect();
  // Waits until the flush of file (the first of the line) has ended.
  void wait_for(OutgoingFile& file);
  // Waits for every outstanding flush and forgets the groups: the run stops.
  void stop();
  // A flush has failed.
  bool failed() const { return failed_; }

 private:
  // The verified files waiting for one flush of their file system.
  struct Group {
    uint64_t number = 0;
    size_t files = 0;
    uint64_t bytes = 0;
    uint64_t device = 0;
    std::chrono::steady_clock::time_point started{};
  };

  // Before the first group: reads how much data waits for the disk (/proc/meminfo); with much of it, no group.
  void look_at_unwritten_once();
  // Starts the flush of the group's file system, on the side, once the flush of the group before it has ended;
  // the next files gather in a new group meanwhile.
  void flush_group();
  // The group's flush has returned: where it reports an error, each file of the group is flushed alone, in file
  // order, up to the first that fails.
  void group_flushed(Status synced);
  // Marks the file whose flush was reaped.
  void finished(platform::Flusher::Done done);

  FileLine& line_;
  size_t group_files_;  // the most a group holds
  platform::Flusher flusher_;
  Group group_{};    // gathering
  Group syncing_{};  // whose flush is under way on the side, while side_ has a call outstanding
  std::chrono::steady_clock::duration sync_took_{};  // by the last flush of a group, set on the side
  uint64_t groups_started_ = 0;
  bool grouping_ = true;  // until a group's flush takes far longer than its data needs (a busy file system)
  bool looked_at_cache_ = false;  // whether others' unwritten data was looked at, before the first group
  bool failed_ = false;
  platform::SideCall side_;  // last: its call, which uses a file of the line and sync_took_, ends before they go
};

}  // namespace ixo::pack
