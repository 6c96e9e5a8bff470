// The staging files of a run's regular files: a new one in the folder of its final name (unnamed where the system
// allows, else under the first free staging name), and the time and mode a verified file gets before its flush.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "error.h"
#include "format/records.h"
#include "platform/staging_file.h"
#include "restore/output_tree.h"

namespace ixo::pack {

inline constexpr int STAGING_ATTEMPTS = 100;

inline constexpr std::string_view STAGING_PREFIX = ".ixo-restore-";

// ".ixo-restore-{pid}-{n}.tmp"
std::string staging_name(uint32_t pid, uint64_t n);

// What creating the staging files of a run needs and learns. Used by one thread at a time: the maker's while it
// has jobs outstanding, the main thread's otherwise. What linking learns is the publish queue's own.
struct StagingState {
  uint32_t pid = 0;                   // read once per run
  uint64_t next_staging = 0;          // numbers are never reused within a run, across files and failed attempts
  platform::UnnamedCreation unnamed;  // what the system allows for files without a name
};

// A new staging file in folder: an unnamed one where the file system allows it, else the first free staging
// name. Every error is fatal.
Result<platform::StagingFile> create_staging(const std::shared_ptr<const HeldFolder>& folder, StagingState& state);

// The stored time of an entry: none below 1 second; InvalidData "file timestamp is outside the platform
// range" when seconds plus carried nanoseconds do not fit.
Result<std::optional<platform::FileTime>> entry_time(const format::FileEntry& entry);
// The permission bits of an entry, none when it stores none.
std::optional<uint32_t> entry_mode(const format::FileEntry& entry);

// Sets the time and mode of entry on the verified file, ahead of its flush. Every error is fatal.
Status finish_before_flush(platform::StagingFile& staging, const format::FileEntry& entry);

}  // namespace ixo::pack
