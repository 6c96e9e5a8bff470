// The output folder of an extraction and the folders below it, reached only through descriptors that the run
// holds: every entry is tested, created and linked relative to its parent folder's descriptor, which was itself
// reached from the output folder without following any symbolic link. A folder that another process moves or
// replaces while the run goes is found when the run checks it again: at every change of folder, before every
// batch of links into it (the output folder itself with it), and once more at the end. The tree also keeps which
// folders the run made, and which folder each was, so that only those are given times and modes at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "platform/beneath.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace ixo::pack {

// A folder of the output tree that the run holds open, with where it stands and which folder it is, so that
// its place can be checked again before anything is linked in it. Never changed once made: the maker's jobs share
// it with the main thread.
struct HeldFolder {
  platform::File dir;
  std::string path;  // below the output folder; empty for the output folder itself
  platform::FileId id;
  platform::FlushWay flush = platform::FlushWay::Each;  // of its file system
};

// InvalidData "output parent is not a real directory": a folder below the output folder is not the real folder
// the run takes it for.
Error not_a_real_parent();
// The error of a look-up below the output folder as the run reports it: something other than a real folder on
// the way (a link, a file; platform::not_a_real_directory) is not_a_real_parent(). With gone_too, so is nothing
// at all, where the run looks for a folder it holds or made: that folder was moved away.
Error as_parent_error(Error error, bool gone_too);

// Where an entry goes: its parent folder, held, and its own name there.
struct Place {
  std::shared_ptr<const HeldFolder> parent{};
  std::string name{};
  std::vector<std::string> made{};  // the folders made for this entry, outermost first, below the output folder
};

class OutputTree {
 public:
  // walk_only: reach entries one piece at a time, as where the system refuses openat2.
  explicit OutputTree(std::filesystem::path root, bool walk_only = false);

  // The place of the regular file at the archive path path, with the errors of output_path (the folders between
  // the output folder and the file are made one level at a time and never through a link; something other than
  // a real folder on the way is "output parent is not a real directory"), then AlreadyExists "output already
  // exists" when anything stands at its name. The output folder is made, tested and opened by the first call.
  // In a folder that this run made, a name the run has not given there yet needs no look-up: it was empty.
  Result<Place> place_file(std::string_view path);
  // The same for a directory or link entry, without looking at its name.
  Result<Place> place_entry(std::string_view path);

  // The folder at relative (below the output folder; empty for itself), reached without following any link
  // and without making anything; the system's error (ELOOP, ENOTDIR, ENOENT, ...) when it cannot be.
  Result<platform::File> open_folder(std::string_view relative);
  // Fails with InvalidData "output root is not a real directory" unless the output folder still stands at its
  // place, then with "output parent is not a real directory" unless folder does. Within one batch of links
  // (numbered by the caller from 1; 0 for none) each folder is looked at once.
  Status check_in_place(const HeldFolder& folder, uint64_t batch = 0);
  // The same for the output folder and every folder the run used.
  Status check_all();
  // Makes the folder at place (a directory entry's own) and keeps which folder it is; "output parent is not a
  // real directory" when something else stands there once it is made.
  Status make_folder(const Place& place);
  // Which folder the one at path (below the output folder) was when this run made it; none when the run did
  // not make it.
  std::optional<platform::FileId> made_folder(std::string_view path) const;
  // Removes the folders made for entries that were never finished, deepest first, where they are empty.
  void remove_if_empty(std::span<const std::string> made);

  bool opened() const { return root_folder_ != nullptr; }
  // path under the canonical output folder, once opened.
  std::filesystem::path final_path(std::string_view path) const;

 private:
  struct Level {
    std::string name;
    platform::FileId id;
    platform::FlushWay flush = platform::FlushWay::Each;
    bool made = false;                        // by this run, and every name given in it is in given
    std::unordered_set<std::string> given{};  // the names the run gave there: its folders and files
  };

  Status open_root();
  Result<Place> place(std::string_view path, bool look_at_name);
  // Holds the folders of an entry, the first kept of them shared with the last entry's; made gets those made.
  Status enter(std::span<const std::string_view> folders, size_t kept, std::vector<std::string>& made);
  // The folder piece below here (at current, its parent's path), entered or made when missing; current and flush
  // become the folder's own, and made gets it when made.
  Result<platform::File> step_down(const platform::File& here, std::string_view piece, std::string& current,
                                   platform::FlushWay& flush, std::vector<std::string>& made);
  // AlreadyExists "output already exists" when anything stands at name in the last parent. In a folder that
  // this run made, a name the run has not given there yet needs no look-up.
  Status name_is_free(std::string_view name);
  // The folder at path again, checked to be the folder id: "output parent is not a real directory" when not.
  Result<platform::File> open_held(std::string_view path, platform::FileId id);
  // Enters a folder the run uses: one that stood elsewhere at an earlier visit is not the run's any more.
  Status record_use(const std::string& path, platform::FileId id, bool made);
  Status check_root() const;

  std::filesystem::path root_;
  std::string canonical_;  // the canonical output folder, once opened
  platform::Beneath beneath_;
  std::shared_ptr<const HeldFolder> root_folder_;
  std::vector<Level> chain_;                  // the folders below the output folder down to the last parent
  std::shared_ptr<const HeldFolder> parent_;  // the deepest of them, or the output folder
  struct Used {
    platform::FileId id;
    bool made = false;  // by this run
  };
  std::unordered_map<std::string, Used> used_;  // every folder the run entered or made, by path
  // The last batch of links that found a folder in place, by its path; the output folder's apart.
  struct Checked {
    platform::FileId id;
    uint64_t batch = 0;
  };
  std::unordered_map<std::string, Checked> checked_in_;
  uint64_t root_checked_in_ = 0;
};

}  // namespace ixo::pack
