// The judging of a run's symbolic links, all in one place: the check of a target by its text, the pairing of each
// link with its verdict, the order of making, in which no link ever leads outside the output folder, and the check
// of every link once all are made.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "format/records.h"
#include "platform/fs.h"
#include "restore/link_judge.h"

namespace ixo::pack {

struct RebuildRun;

// A link the run made, and which file it is.
struct MadeLink {
  const format::FileEntry* entry;
  platform::FileId id;
  bool settled = false;  // taken back, or its failure told
};

// False for a target that begins with '/', holds ':' or '\', or whose pieces climb above the output folder
// when walked from the folder of link_path. Lexical only: no file system is consulted.
bool symlink_stays_inside(std::string_view link_path, std::string_view target);

// The symbolic links of an extraction, each judged before it is made. A link is made at its turn, or earlier,
// just before a link judged through it; whatever befalls it is told at its own turn, so that the run's lines
// keep the order of the list.
class SymlinkJudging {
 public:
  // Makes the link of an entry: the link's identity once it stands, if it can be read.
  using Make = std::function<Result<std::optional<platform::FileId>>(const format::FileEntry&)>;

  // links: the run's symbolic-link entries, in the order of the list.
  SymlinkJudging(RebuildRun& run, std::vector<const format::FileEntry*> links, Make make);
  SymlinkJudging(const SymlinkJudging&) = delete;
  SymlinkJudging& operator=(const SymlinkJudging&) = delete;

  // The turn of link k: made now unless it was already, or refused; its line, if any, is told.
  void turn(size_t k);
  // Once every link is made, each is followed again on disk, where another process may have changed what it
  // passes through: one that now leads outside is taken back. A link that is no longer the one made, or that
  // cannot be taken back, is a failure.
  void check_made();

 private:
  static constexpr uint32_t NOT_JUDGED = UINT32_MAX;
  enum class Fate : uint8_t { ToCome, Making, Refused, Made, Failed };

  // Link k and, first, the links to come that its verdict passed through.
  void make(size_t k);
  void make_one(size_t k);

  RebuildRun& run_;
  std::vector<const format::FileEntry*> links_;
  Make make_;
  std::vector<uint32_t> judged_index_;  // of each link among the judged ones, or NOT_JUDGED
  std::vector<uint32_t> link_of_;       // of each judged one
  std::vector<LinkToMake> judged_;
  std::optional<LinkJudge> judge_;
  std::vector<Fate> fates_;
  std::unordered_map<size_t, Error> errors_;  // of the links that failed, until their turns
  std::unordered_map<size_t, platform::FileId> ids_;  // of the links made, until their turns
  std::vector<MadeLink> made_;  // in the order of the list
};

}  // namespace ixo::pack
