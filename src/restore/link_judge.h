// Where symbolic links lead: each target followed as the system follows it, through the links that stand in the
// output folder and those that the run is about to make, judged against the output folder's bounds. Every link
// is judged against one model of the tree the run will leave, and each link's own resolution is worked out once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ixo::pack {

// What stands at a path below the output folder.
struct Standing {
  enum Kind : uint8_t { Nothing, Folder, Link, Other, Unknown } kind = Nothing;
  std::string target{};  // of a Link
};

// Answers for a path below the output folder ('/'-separated plain names).
using LookUp = std::function<Standing(std::string_view path)>;

// The system's bounds: links followed in one walk, bytes of a link's target, of a path (with its NUL) and of
// one name. A walk past any of them leads nowhere the system would go, and so counts as leading outside.
inline constexpr int MAX_LINKS_FOLLOWED = 40;
inline constexpr size_t MAX_TARGET_BYTES = 4095;
inline constexpr size_t MAX_PATH_BYTES = 4096;
inline constexpr size_t MAX_NAME_BYTES = 255;

struct LinkToMake {
  std::string_view path;
  std::string_view target;
};

// The verdicts on links: whether each, once followed, leads inside the output folder. Made in order, a link is
// not made where anything stands or will stand, below anything but a folder, or where the system will refuse
// its target, a name or its path; a link refused, or not made, leaves its place as the disk has it.
class LinkJudge {
 public:
  // to_make: the links are still to be made, in this order, into the tree that disk describes; otherwise they
  // stand there already. room: the bytes a path below the output folder may hold (the system's bound less the
  // output folder's own path and its '/'). links and what they view must outlive the judge.
  LinkJudge(std::span<const LinkToMake> links, LookUp disk, bool to_make, size_t room = MAX_PATH_BYTES - 1);
  LinkJudge(const LinkJudge&) = delete;
  LinkJudge& operator=(const LinkJudge&) = delete;

  // Whether link i leads inside. A link that leads outside, or whose verdict looked through one that does, is
  // refused and stays refused; one whose verdict looked where the tree changed since is judged again first.
  bool inside(size_t i);
  // Link i, to be made, was not: what was judged through its place is judged again, and the later links at its
  // place or below it, which the model did not foresee there, are refused.
  void not_made(size_t i);
  // Link i, standing, was taken away: what was judged through its place is judged again.
  void taken_away(size_t i);
  // The links whose verdicts are to be judged again since the last call.
  std::vector<size_t> take_changed();
  // The planned links that the verdict on link i passed through, directly or through links standing on disk
  // (the links these pass through are in their own lists). Made first, link i leads where it was judged to
  // from the moment it stands: a planned link's place and folders are free of every other planned link, so
  // making it early changes no other verdict. A link standing on disk is looked through once for all verdicts.
  std::vector<size_t> made_before(size_t i);

  // Pieces of text walked so far, for tests that bound the judge's work.
  uint64_t steps() const { return steps_; }

 private:
  static constexpr uint32_t NONE = UINT32_MAX;
  enum class Verdict : uint8_t { Inside, Outside, Again };
  enum class Outcome : uint8_t { At, End, Outside };

  // Where a walk stands: a node of the model, or a place below it that stands nowhere (cell: the top of a chain
  // of such places, each one piece deeper; NONE at the node itself).
  struct Pos {
    uint32_t node = 0;
    uint32_t cell = NONE;
  };
  struct Cell {
    uint32_t next;    // the place one piece up, or NONE for the node itself
    uint32_t length;  // bytes of the path to here
  };
  // Where following a link leads, and how many links that took (itself included).
  struct Resolution {
    enum State : uint8_t { Unknown, Busy, Known } state = Unknown;
    Outcome outcome = Outcome::At;
    uint8_t links = 0;
    Pos pos{};
  };
  // Of needs_: the links a verdict or a resolution took, as nodes.
  struct Slice {
    uint32_t at = 0;
    uint32_t count = 0;
  };
  struct Node {
    std::string_view name;
    uint32_t parent;
    uint32_t length;             // bytes of its path below the output folder
    Standing::Kind disk;         // what stands there before the links are made (Nothing below anything but a folder)
    uint32_t disk_target = NONE;  // of a link on disk, in disk_targets_
    uint32_t planned = NONE;      // the link the run will make there
    uint32_t claims = 0;          // planned links that need it as a folder
    Resolution resolution{};
    bool needs_told = false;            // its resolution's needs were handed out by made_before
    Slice needs{};                      // the links its resolution took
    std::vector<uint32_t> judged_by{};  // verdicts and resolutions that looked at it (resolutions with RESOLVED)
    std::vector<uint32_t> links_at{};   // every link whose place it is
    std::vector<uint32_t> links_below{};  // every link below it
  };
  struct Key {
    uint32_t parent;
    std::string_view name;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string_view>()(k.name) ^ (static_cast<size_t>(k.parent) * 0x9E3779B97F4A7C15ull);
    }
  };
  struct Frame {
    uint32_t link;   // the node whose link this walk resolves; NONE for a link's verdict
    uint32_t owner;  // who the places looked at are noted for
    std::string_view text;
    size_t at = 0;
    Pos pos{};
    uint32_t followed = 0;
    uint32_t taken_from = 0;  // where its links taken start in taken_
  };
  static constexpr uint32_t RESOLVED = 1u << 31;

  uint32_t child(uint32_t parent, std::string_view name, bool look);
  std::string path_of(uint32_t node, std::string_view name) const;
  void plan();
  bool fits(std::string_view path, std::string_view target) const;
  uint32_t length_at(Pos pos) const;
  Verdict judge(size_t i);
  Resolution walk(Frame first);
  // The steps of a walk: whether the frame on top ends there, its end then in end_.
  bool step();
  bool climb(Pos& pos);
  bool descend(Frame& frame, std::string_view piece);
  bool arrive(Frame& frame, uint32_t next);
  bool follow(Frame& frame, uint32_t link);
  // Takes the resolution of the link at node link into frame.
  bool take(Frame& frame, uint32_t link, const Resolution& r);
  bool finish(const Resolution& end) {
    end_ = end;
    return true;
  }
  static Resolution ended(Outcome outcome, uint32_t links = 0);
  // The links the frame that ended took, kept as its owner's.
  void keep_needs(const Frame& done);
  void note(uint32_t node, uint32_t owner);
  // What was judged through node is to be judged again (refuse: refused at once instead).
  void changed(uint32_t node, bool refuse);
  void refuse(size_t i);
  void settle();
  void leave(size_t i);

  std::span<const LinkToMake> links_;
  LookUp disk_;
  size_t room_;
  std::vector<Node> nodes_;
  std::unordered_map<Key, uint32_t, KeyHash> children_;
  std::deque<std::string> disk_targets_;
  std::vector<Cell> cells_;
  uint32_t pinned_ = 0;  // cells below this are held by resolutions
  std::vector<uint32_t> place_;  // of each link
  std::vector<Verdict> verdicts_;
  std::vector<Slice> verdict_needs_;
  std::vector<uint32_t> needs_;  // the slices; one judged again adds a new one, so it grows with the work done
  std::vector<uint32_t> taken_;  // the links taken by the frames of the walk under way, by frame
  std::vector<size_t> again_;
  std::vector<size_t> pending_;  // refused links still to leave their places
  std::vector<Frame> frames_;
  Resolution end_{};  // where the frame on top ended
  bool judging_ = false;  // while the first verdicts settle
  uint64_t steps_ = 0;
};

// The verdicts on links still to be made into the tree that disk describes.
std::vector<bool> links_leading_inside(std::span<const LinkToMake> links, const LookUp& disk);

}  // namespace ixo::pack
