// Regular files on their way out, in file order: each verified file's flush is asked for (file_flushes.h), and a
// file is linked under its final name once its flush and every file before it have ended, into a folder that was
// found still in place for that batch of links; its outcome is recorded as it ends. Names, lines and their order
// are those of files finished one at a time. A failure to flush or link ends the run there: the files after it
// are abandoned, with the folders made only for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "format/records.h"
#include "platform/staging_file.h"
#include "restore/file_flushes.h"
#include "restore/outgoing_file.h"
#include "restore/output_tree.h"
#include "restore/run_record.h"

namespace ixo::pack {

// Whether a file at path must wait for the files in flight at the paths in_flight: one of them goes to the same
// path or to a folder of it, or its name could be one of their staging names.
bool settles_before(const std::unordered_multiset<std::string_view>& in_flight, std::string_view path);

class PublishQueue {
 public:
  // At most capacity files in flight, and at most FLUSHES_IN_FLIGHT flushes of single files. tree: the output
  // tree the files go to (absent in test mode).
  PublishQueue(RunRecord& record, OutputTree* tree, unsigned capacity);
  PublishQueue(const PublishQueue&) = delete;
  PublishQueue& operator=(const PublishQueue&) = delete;
  // Waits for every outstanding flush; whatever was not published is removed with its staging file.
  ~PublishQueue() = default;

  // A verified file whose time and mode are set (Written): its flush is asked for, and it is linked at its place
  // when its turn comes. May first wait for room, finishing earlier files.
  Status add(OutgoingFile file);
  // A file that ends without anything to link (a failure, or a verified file of test mode); made: the folders
  // made for it.
  Status add_ended(const format::FileEntry& entry, FileOutcome outcome, std::vector<std::string> made = {});
  // A file after those queued has met a fatal error: the queued files end first, and the first failure among
  // them, in file order, wins, when the folders made for the stopped file go as well. later_made: the folders
  // made for the files after the stopped one, in file order; they go in either case.
  Status stop_at(FileStop stop, std::vector<std::string> later_made = {});

  // Ends what has ended in file order, without waiting. The error is the first failure to flush or link, in
  // file order; the queue is then empty (see drain).
  Status advance();
  // Ends every file. On the first failure to flush or link, in file order, the files after it are removed
  // once every outstanding flush has returned (with the folders made only for them), and that failure is the
  // error.
  Status drain();
  // Whether the files in flight must end before the place of a file at path is judged: one of them goes to
  // the same path or to a folder of it, or its name could be one of their staging names. Files finished one at
  // a time would have been published, and their staging names gone, by then.
  bool must_settle(std::string_view path) const;
  // A flush has failed: no new file may start; drain gives the error.
  bool stopping() const { return stopping_ || flushes_.failed(); }

  // Flushes of single files outstanding at once: beyond a few dozen the journal commits gain little more.
  static constexpr unsigned FLUSHES_IN_FLIGHT = 32;

 private:
  Status room();
  Status room_for_flush();
  // Ends the files at the front that can end: all of them that are ready when wait is clear; when it is set, at
  // least the first one, waiting for its flush.
  Status end_ready(bool wait);
  Status publish(OutgoingFile& file);
  // The file at the front failed for good: the files after it are abandoned once their flushes have returned,
  // and so are the folders made only for them.
  Status abandon(Error error);

  RunRecord& record_;
  OutputTree* tree_;
  platform::UnnamedLinks links_{};  // how unnamed files are given their names, learnt by the first links
  unsigned capacity_;
  FileLine line_{};
  FileFlushes flushes_;  // after line_: gone before it, waiting for the flushes of its files
  std::unordered_multiset<std::string_view> in_flight_{};  // the paths of the files to link
  std::vector<std::string> made_after_{};  // while stopping: the folders made for the files after those queued
  uint64_t batch_ = 0;                     // of links, counted
  bool stopping_ = false;
};

}  // namespace ixo::pack
