// The state of one rebuild run and the stages that share it, each in a file of its own: rebuild_files.cpp (the
// run), regular_file.cpp (one regular file), links.cpp (directories, hard links, symbolic links) and
// dir_times.cpp (the new directories, first gathered, at the end given their times and modes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "restore/extract.h"
#include "restore/output_tree.h"
#include "restore/staging.h"
#include "restore/publish_queue.h"
#include "restore/run_record.h"
#include "platform/file_time.h"

namespace ixo::pack {

class OutgoingFiles;

struct RebuildRun {
  const Archive& archive;
  const std::optional<std::filesystem::path>& out;  // absent in test mode
  const RebuildOptions& options;
  RunRecord& record;
  StagingState staging{};
  OutputTree* tree = nullptr;     // present in an extraction
  OutgoingFiles* outgoing = nullptr;  // every regular file ends through it
  std::unordered_set<const format::FileEntry*> failed_dirs{};  // directory entries that failed in their pass

  bool testing() const { return !out.has_value(); }
};

// One regular file: rebuilt, verified and, in an extraction, published. Only fatal errors are returned, with
// the folders made for the file.
FileStatus rebuild_regular(RebuildRun& run, BlockFeed& feed, const format::FileEntry& entry);

// The directories of files whose place under out is free before anything is written: only these may get their
// time and mode at the end, and only where the run made the folder.
std::vector<const format::FileEntry*> gather_new_dirs(Selection files, const std::filesystem::path& out);
// Directories, then hard links, then symbolic links; per-entry failures only.
void restore_links_and_dirs(RebuildRun& run, Selection files);
// Deepest first: the stored time and permission bits of each new directory whose folder the run made, given
// through that very folder. Anything else standing at its place is "output parent is not a real directory".
Status finish_new_dirs(std::vector<const format::FileEntry*> new_dirs, OutputTree& tree);

}  // namespace ixo::pack
