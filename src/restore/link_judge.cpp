#include "restore/link_judge.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "restore/output_path.h"
#include "util/text.h"

namespace ixo::pack {

namespace {

// The folders of path, outermost first, each by its own name: "a", "b" for "a/b/c".
template <typename Visit>
void for_each_folder(std::string_view path, Visit visit) {
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) for_each_piece(path.substr(0, slash), visit);
}

}  // namespace

LinkJudge::LinkJudge(std::span<const LinkToMake> links, LookUp disk, bool to_make, size_t room)
    : links_(links), disk_(std::move(disk)), room_(room) {
  nodes_.push_back(Node{.name = {}, .parent = NONE, .length = 0, .disk = Standing::Folder});
  place_.resize(links.size());
  verdicts_.resize(links.size(), Verdict::Inside);
  verdict_needs_.resize(links.size());
  for (size_t i = 0; i < links.size(); ++i) {
    uint32_t at = 0;
    for_each_folder(links[i].path, [&](std::string_view piece) {
      at = child(at, piece, true);
      nodes_[at].links_below.push_back(static_cast<uint32_t>(i));
      return true;
    });
    place_[i] = child(at, last_piece(links[i].path), true);
    nodes_[place_[i]].links_at.push_back(static_cast<uint32_t>(i));
  }
  if (to_make) plan();
  for (size_t i = 0; i < links.size(); ++i) verdicts_[i] = judge(i);
  // A link that leads outside is not made; whatever relied on its place being taken is refused with it.
  judging_ = true;
  for (size_t i = 0; i < links.size(); ++i) {
    if (verdicts_[i] == Verdict::Outside) pending_.push_back(i);
  }
  settle();
  judging_ = false;
}

uint32_t LinkJudge::child(uint32_t parent, std::string_view name, bool look) {
  if (const auto found = children_.find(Key{parent, name}); found != children_.end()) return found->second;
  if (!look) return NONE;
  const Node& up = nodes_[parent];
  const uint32_t length = up.length + (up.length > 0 ? 1 : 0) + static_cast<uint32_t>(name.size());
  Node node{.name = name, .parent = parent, .length = length, .disk = Standing::Nothing};
  if (up.disk == Standing::Link || up.disk == Standing::Unknown) {
    node.disk = Standing::Unknown;  // the system would not pass there
  } else if (up.disk == Standing::Folder) {
    if (name.size() > MAX_NAME_BYTES || length > room_) {
      node.disk = Standing::Unknown;
    } else {
      Standing standing = disk_(path_of(parent, name));
      node.disk = standing.kind;
      if (standing.kind == Standing::Link) {
        node.disk_target = static_cast<uint32_t>(disk_targets_.size());
        disk_targets_.push_back(std::move(standing.target));
      }
    }
  }
  const auto id = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back(std::move(node));
  children_.emplace(Key{parent, name}, id);
  return id;
}

std::string LinkJudge::path_of(uint32_t node, std::string_view name) const {
  std::vector<std::string_view> pieces{name};
  for (; node != 0; node = nodes_[node].parent) pieces.push_back(nodes_[node].name);
  std::string path;
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    if (!path.empty()) path += '/';
    path.append(*piece);
  }
  return path;
}

bool LinkJudge::fits(std::string_view path, std::string_view target) const {
  if (target.empty() || target.size() > MAX_TARGET_BYTES || path.size() > room_) return false;
  bool fits = true;
  for_each_piece(path, [&](std::string_view piece) { return fits = piece.size() <= MAX_NAME_BYTES; });
  return fits;
}

// Which link each place will hold, and which folders the links will make: made in order, a link is not made
// where anything stands or will stand, nor below anything but a folder, nor where the system refuses it.
void LinkJudge::plan() {
  std::vector<uint32_t> to_make;
  for (size_t i = 0; i < links_.size(); ++i) {
    if (!fits(links_[i].path, links_[i].target)) continue;
    to_make.clear();
    bool made = true;
    uint32_t at = 0;
    for_each_folder(links_[i].path, [&](std::string_view piece) {
      at = child(at, piece, false);
      const Node& folder = nodes_[at];
      if (folder.planned != NONE || (folder.disk != Standing::Folder && folder.disk != Standing::Nothing)) {
        made = false;
      } else if (folder.disk == Standing::Nothing) {
        to_make.push_back(at);
      }
      return made;
    });
    Node& place = nodes_[place_[i]];
    if (!made || place.disk != Standing::Nothing || place.planned != NONE || place.claims > 0) continue;
    place.planned = static_cast<uint32_t>(i);
    for (const uint32_t folder : to_make) ++nodes_[folder].claims;
  }
}

uint32_t LinkJudge::length_at(Pos pos) const {
  return pos.cell == NONE ? nodes_[pos.node].length : cells_[pos.cell].length;
}

void LinkJudge::note(uint32_t node, uint32_t owner) {
  std::vector<uint32_t>& by = nodes_[node].judged_by;
  if (by.empty() || by.back() != owner) by.push_back(owner);
}

LinkJudge::Verdict LinkJudge::judge(size_t i) {
  const Node& place = nodes_[place_[i]];
  if (place.planned == i && place.resolution.state == Resolution::Known) {
    verdict_needs_[i] = place.needs;
    return place.resolution.outcome == Outcome::Outside ? Verdict::Outside : Verdict::Inside;
  }
  verdict_needs_[i] = {};
  const std::string_view target = links_[i].target;
  if (target.starts_with('/')) return Verdict::Outside;
  const size_t mark = cells_.size();
  const Resolution r = walk(Frame{.link = NONE, .owner = static_cast<uint32_t>(i), .text = target,
                                  .pos = {place.parent, NONE}, .followed = 1});
  // The places below nothing that no resolution holds are dropped: a long target costs no lasting memory.
  cells_.resize(std::max<size_t>(mark, pinned_));
  return r.outcome == Outcome::Outside ? Verdict::Outside : Verdict::Inside;
}

LinkJudge::Resolution LinkJudge::ended(Outcome outcome, uint32_t links) {
  return Resolution{.state = Resolution::Known, .outcome = outcome, .links = static_cast<uint8_t>(links)};
}

void LinkJudge::keep_needs(const Frame& done) {
  const Slice kept{static_cast<uint32_t>(needs_.size()), static_cast<uint32_t>(taken_.size() - done.taken_from)};
  needs_.insert(needs_.end(), taken_.begin() + done.taken_from, taken_.end());
  taken_.resize(done.taken_from);
  (done.owner & RESOLVED ? nodes_[done.owner & ~RESOLVED].needs : verdict_needs_[done.owner]) = kept;
}

// The steps of a walk: each returns whether the frame on top ended there, and where (in end_).
inline bool LinkJudge::step() {
  Frame& frame = frames_.back();
  if (frame.at > frame.text.size()) {
    return finish(Resolution{.state = Resolution::Known, .outcome = Outcome::At,
                             .links = static_cast<uint8_t>(frame.followed), .pos = frame.pos});
  }
  const size_t slash = frame.text.find('/', frame.at);
  const size_t stop = slash == std::string_view::npos ? frame.text.size() : slash;
  const std::string_view piece = frame.text.substr(frame.at, stop - frame.at);
  frame.at = stop + 1;
  ++steps_;
  if (piece.empty() || piece == ".") return false;
  if (piece == "..") return climb(frame.pos);
  return descend(frame, piece);
}

inline bool LinkJudge::climb(Pos& pos) {
  if (pos.cell != NONE) {
    pos.cell = cells_[pos.cell].next;
  } else if (pos.node == 0) {
    return finish(ended(Outcome::Outside));
  } else {
    pos.node = nodes_[pos.node].parent;
  }
  return false;
}

inline bool LinkJudge::descend(Frame& frame, std::string_view piece) {
  Pos& pos = frame.pos;
  const uint32_t here = length_at(pos);
  const uint32_t length = here + (here > 0 ? 1 : 0) + static_cast<uint32_t>(piece.size());
  if (piece.size() > MAX_NAME_BYTES || length > room_) return finish(ended(Outcome::Outside));
  const Standing::Kind up = nodes_[pos.node].disk;
  const uint32_t next = pos.cell != NONE ? NONE : child(pos.node, piece, up == Standing::Folder);
  if (next == NONE && (up == Standing::Link || up == Standing::Unknown) && pos.cell == NONE)
    return finish(ended(Outcome::Outside));  // below what the system would not pass through
  if (next == NONE) {
    // Nothing stands there, nor will: the walk goes on by the text alone.
    cells_.push_back(Cell{pos.cell, length});
    pos.cell = static_cast<uint32_t>(cells_.size() - 1);
    return false;
  }
  return arrive(frame, next);
}

// The text of each frame is followed piece by piece from where it stands; a link on the way is resolved once,
// in a frame of its own, and its resolution is taken by every walk that passes through it. A link met again
// while it is being resolved is a loop.
LinkJudge::Resolution LinkJudge::walk(Frame first) {
  frames_.clear();
  taken_.clear();
  frames_.push_back(first);
  for (;;) {
    if (!step()) continue;
    // A frame that ended hands its resolution to the frame below it, which may end there in turn.
    for (bool ends = true; ends;) {
      const Resolution end = end_;
      const Frame done = frames_.back();
      frames_.pop_back();
      keep_needs(done);
      if (done.link != NONE) {
        nodes_[done.link].resolution = end;
        if (end.outcome == Outcome::At && end.pos.cell != NONE) pinned_ = std::max(pinned_, end.pos.cell + 1);
      }
      if (frames_.empty()) return end;
      ends = take(frames_.back(), done.link, end);
    }
  }
}

bool LinkJudge::arrive(Frame& frame, uint32_t next) {
  note(next, frame.owner);
  const Node& node = nodes_[next];
  switch (node.planned != NONE ? Standing::Link : node.disk) {
    // Past a file the system goes no further; the walk goes on by the text, as past a name that stands nowhere,
    // since what stands there may yet become a folder.
    case Standing::Other:
    case Standing::Folder:
    case Standing::Nothing:
      frame.pos = {next, NONE};
      return false;
    case Standing::Unknown:
      return finish(ended(Outcome::Outside));
    case Standing::Link:
      break;
  }
  return follow(frame, next);
}

bool LinkJudge::follow(Frame& frame, uint32_t link) {
  Node& node = nodes_[link];
  if (node.resolution.state == Resolution::Busy) return finish(ended(Outcome::Outside));
  if (node.resolution.state == Resolution::Known) return take(frame, link, node.resolution);
  const std::string_view target =
      node.planned != NONE ? links_[node.planned].target : std::string_view(disk_targets_[node.disk_target]);
  if (target.empty()) {
    node.resolution = ended(Outcome::End, 1);
    return take(frame, link, node.resolution);
  }
  if (target.starts_with('/')) {
    node.resolution = ended(Outcome::Outside);
    return take(frame, link, node.resolution);
  }
  node.resolution.state = Resolution::Busy;
  node.needs = {};
  node.needs_told = false;
  // The frame below is not touched again until this one ends.
  frames_.push_back(Frame{.link = link, .owner = link | RESOLVED, .text = target, .pos = {node.parent, NONE},
                          .followed = 1, .taken_from = static_cast<uint32_t>(taken_.size())});
  return false;
}

bool LinkJudge::take(Frame& frame, uint32_t link, const Resolution& r) {
  if (r.outcome == Outcome::Outside) return finish(ended(Outcome::Outside));
  if (frame.followed + r.links > MAX_LINKS_FOLLOWED) return finish(ended(Outcome::Outside));
  if (taken_.size() == frame.taken_from || taken_.back() != link) taken_.push_back(link);
  if (r.outcome == Outcome::End) return finish(ended(Outcome::End, frame.followed + r.links));
  frame.pos = r.pos;
  frame.followed += r.links;
  return false;
}

void LinkJudge::changed(uint32_t node, bool refuse_now) {
  std::vector<uint32_t> todo{node};
  while (!todo.empty()) {
    const uint32_t at = todo.back();
    todo.pop_back();
    const std::vector<uint32_t> by = std::exchange(nodes_[at].judged_by, {});
    for (const uint32_t owner : by) {
      if (owner & RESOLVED) {
        Resolution& r = nodes_[owner & ~RESOLVED].resolution;
        if (r.state != Resolution::Known) continue;
        r.state = Resolution::Unknown;
        todo.push_back(owner & ~RESOLVED);
      } else if (verdicts_[owner] == Verdict::Inside) {
        if (refuse_now) {
          refuse(owner);
        } else {
          verdicts_[owner] = Verdict::Again;
          again_.push_back(owner);
        }
      }
    }
  }
}

void LinkJudge::refuse(size_t i) {
  if (verdicts_[i] == Verdict::Outside) return;
  verdicts_[i] = Verdict::Outside;
  pending_.push_back(i);
}

void LinkJudge::settle() {
  while (!pending_.empty()) {
    const size_t i = pending_.back();
    pending_.pop_back();
    leave(i);
  }
}

// Link i will not stand at its place. While judging, everything that relied on it is refused with it; once the
// run makes links, what looked through its place is judged again, and a later link that could now be made at or
// below its place, which no verdict foresaw, is refused.
void LinkJudge::leave(size_t i) {
  const uint32_t place = place_[i];
  if (nodes_[place].planned != i) return;
  nodes_[place].planned = NONE;
  nodes_[place].resolution.state = Resolution::Unknown;
  changed(place, judging_);
  auto refuse_later = [&](const std::vector<uint32_t>& which) {
    for (const uint32_t j : which) {
      if (j != i && (judging_ || j > i)) refuse(j);
    }
  };
  refuse_later(nodes_[place].links_at);
  refuse_later(nodes_[place].links_below);
  if (!judging_) return;  // the folders it needed may have been made already
  uint32_t at = 0;
  for_each_folder(links_[i].path, [&](std::string_view piece) {
    at = child(at, piece, false);
    if (nodes_[at].disk != Standing::Nothing) return true;
    // A later link at the place of a folder that i was to make was not planned there; without i it may be made.
    for (const uint32_t j : nodes_[at].links_at) {
      if (j > i) refuse(j);
    }
    if (--nodes_[at].claims > 0) return true;
    changed(at, true);
    refuse_later(nodes_[at].links_at);
    refuse_later(nodes_[at].links_below);
    return true;
  });
}

bool LinkJudge::inside(size_t i) {
  if (verdicts_[i] == Verdict::Again) {
    verdicts_[i] = judge(i);
    if (verdicts_[i] == Verdict::Outside) {
      verdicts_[i] = Verdict::Inside;
      refuse(i);
      settle();
    }
  }
  return verdicts_[i] == Verdict::Inside;
}

void LinkJudge::not_made(size_t i) {
  leave(i);
  settle();
}

void LinkJudge::taken_away(size_t i) {
  Node& place = nodes_[place_[i]];
  place.disk = Standing::Nothing;
  place.resolution.state = Resolution::Unknown;
  changed(place_[i], false);
}

std::vector<size_t> LinkJudge::take_changed() {
  std::vector<size_t> changed = std::exchange(again_, {});
  std::erase_if(changed, [&](size_t i) { return verdicts_[i] != Verdict::Again; });
  return changed;
}

std::vector<size_t> LinkJudge::made_before(size_t i) {
  std::vector<size_t> first;
  auto needs = [&](Slice slice) { return std::span(needs_).subspan(slice.at, slice.count); };
  std::vector<uint32_t> todo(needs(verdict_needs_[i]).begin(), needs(verdict_needs_[i]).end());
  while (!todo.empty()) {
    Node& node = nodes_[todo.back()];
    todo.pop_back();
    if (node.planned != NONE) {
      first.push_back(node.planned);
    } else if (!node.needs_told && node.resolution.state == Resolution::Known) {
      // Once told, its planned links are made or, not made, have its resolution worked out again.
      node.needs_told = true;
      const std::span<const uint32_t> more = needs(node.needs);
      todo.insert(todo.end(), more.begin(), more.end());
    }
  }
  return first;
}

std::vector<bool> links_leading_inside(std::span<const LinkToMake> links, const LookUp& disk) {
  LinkJudge judge(links, disk, true);
  std::vector<bool> inside(links.size());
  for (size_t i = 0; i < links.size(); ++i) inside[i] = judge.inside(i);
  return inside;
}

}  // namespace ixo::pack
