// A regular file on its way out, from the moment it is handed on to be made or flushed until it has ended, and
// the line of such files in file order. Its life is one state, changed only by the calls of outgoing_file.cpp:
//   Made -> Written -> Flushing -> Flushed -> Linked, or Abandoned from any of them; a file that ends without
//   anything to link (a failure, or a verified file of test mode) starts as Flushed.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "format/records.h"
#include "platform/fs.h"
#include "platform/staging_file.h"
#include "restore/output_tree.h"
#include "restore/run_record.h"

namespace ixo::pack {

// A fatal error of a regular file, with the folders made for it (outermost first): they go when the error of a
// file before it wins.
struct FileStop {
  Error error;
  std::vector<std::string> made{};
};
using FileStatus = std::expected<void, FileStop>;

enum class FileState : uint8_t {
  Made,       // given to the maker, its staging file not yet back
  Written,    // verified and written, its time and mode set: its flush not yet asked for
  Flushing,   // waiting for its flush, its own or its group's
  Flushed,    // its flush has returned (failure holds its error), or it has nothing to flush
  Linked,     // under its final name
  Abandoned,  // a failure before it ended the run: its staging file is gone
};

struct OutgoingFile {
  const format::FileEntry* entry = nullptr;
  Place place{};
  std::optional<platform::StagingFile> staging{};  // absent: nothing to link
  FileOutcome outcome{};
  FileState state = FileState::Made;
  uint64_t group = 0;              // the group whose flush is its own; 0 for none
  std::optional<Error> failure{};  // of its flush

  // A verified file given to the maker, to be published at place.
  static OutgoingFile made_elsewhere(const format::FileEntry& entry, Place place);
  // A verified file written here, its time and mode set.
  static OutgoingFile written(const format::FileEntry& entry, platform::StagingFile staging, Place place);
  // A file that ends without anything to link; made: the folders made for it.
  static OutgoingFile ended(const format::FileEntry& entry, FileOutcome outcome, std::vector<std::string> made);

  // Made -> Written: the maker has made its staging file.
  void came_back(platform::StagingFile made);
  // Written -> Flushing; group: the group whose flush it waits for, 0 for a flush of its own.
  void flush_asked(uint64_t group_number);
  // Flushing -> Flushed, keeping the error of a flush that failed.
  void flush_returned(Status flushed);
  // Flushed -> Linked, named as the file id when a hard link names it.
  void linked(std::optional<platform::FileId> id);
  // Any state -> Abandoned: its staging file is closed and removed.
  void abandon();

  bool flushing() const { return state == FileState::Flushing; }
};

// The files on their way out in file order, numbered from the first one's token.
struct FileLine {
  std::deque<OutgoingFile> files;
  uint64_t first_token = 0;

  OutgoingFile& at(uint64_t token) { return files[token - first_token]; }
  uint64_t last_token() const { return first_token + files.size() - 1; }
};

}  // namespace ixo::pack
