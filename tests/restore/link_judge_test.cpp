// The link judge over a tree described by a table: verdicts on chains, loops and crafted shapes, links that the
// system will refuse, links that are not made after all, and a bound on the judge's work.
#include "restore/link_judge.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using ixo::pack::LinkJudge;
using ixo::pack::LinkToMake;
using ixo::pack::LookUp;
using ixo::pack::Standing;

// What stands in the output folder before the links are made: folders, files ("=" as target) and links.
struct Disk {
  std::map<std::string, std::string> entries;  // path -> "/" folder, "=" file, otherwise a link's target
  int look_ups = 0;

  LookUp look_up() {
    return [this](std::string_view path) -> Standing {
      ++look_ups;
      const auto found = entries.find(std::string(path));
      if (found == entries.end()) return {};
      if (found->second == "/") return {Standing::Folder};
      if (found->second == "=") return {Standing::Other};
      return {Standing::Link, found->second};
    };
  }
};

std::string repeat(std::string_view piece, int times, std::string_view between = "/") {
  std::string text;
  for (int i = 0; i < times; ++i) {
    if (i > 0) text += between;
    text += piece;
  }
  return text;
}

struct Shape {
  std::string name;
  std::vector<std::pair<std::string, std::string>> links;  // path, target, in the order they are made
  std::set<std::string> refused;
  std::map<std::string, std::string> disk{};
};

std::vector<bool> verdicts(const Shape& shape) {
  Disk disk{shape.disk};
  std::vector<LinkToMake> links;
  for (const auto& [path, target] : shape.links) links.push_back({path, target});
  return ixo::pack::links_leading_inside(links, disk.look_up());
}

// A chain of n links, c1 -> c2 -> ... -> cn -> x: opening c1 follows n links.
std::vector<std::pair<std::string, std::string>> chain(int n) {
  std::vector<std::pair<std::string, std::string>> links;
  for (int i = 1; i <= n; ++i) links.emplace_back("c" + std::to_string(i), i == n ? "x" : "c" + std::to_string(i + 1));
  return links;
}

TEST(LinkJudge, VerdictsOnShapes) {
  const std::string y_target = repeat("a", 800) + "/" + repeat("..", 800) + "/.";
  const Shape shapes[] = {
      {"a chain of 39 links", chain(39), {}},
      {"a chain of 40 links", chain(40), {}},
      {"a chain of 41 links leads nowhere: the first is refused", chain(41), {"c1"}},
      {"links in a loop", {{"l", "m"}, {"m", "l"}, {"self", "self"}, {"x", "x/a"}, {"n", "l/b"}},
       {"l", "m", "self", "x", "n"}},
      {"a link through one that climbs to the root climbs out",
       {{"a/b/u", "../.."}, {"a/b/p", "u/../secret"}, {"a/b/q", "u/a/b/../../x"}},
       {"a/b/p"}},
      // Read by its text, d/e/../.. is the output folder itself.
      {"'..' after a link is taken from where the link led", {{"d/e", "."}, {"d/f", "e/../x"}, {"g", "d/e/../../x"}},
       {"g"}},
      {"a link to its own folder", {{"u", "."}, {"e", "u/../outside"}}, {"e"}},
      {"a piece that stands nowhere is walked by its text",
       {{"d/l", "no/such/../../x"}, {"d/m", "no/../../../x"}}, {"d/m"}},
      // Past a file the walk goes on by the text: the file may yet become a folder.
      {"links that stand in the output folder are followed, and a file is passed by the text",
       {{"s", "up/secret"}, {"t", "abs/x"}, {"ok", "in/x"}, {"f", "file/../../x"}, {"g", "file/../x"}},
       {"s", "t", "f"},
       {{"up", ".."}, {"abs", "/tmp"}, {"in", "."}, {"file", "="}}},
      {"a link where a file stands is not made, and leaves the file's place to the file",
       {{"file", ".."}, {"n", "file/x"}}, {"file"}, {{"file", "="}}},
      {"a link that would take the place of a refused one is refused too",
       {{"u", "."}, {"s", "u/.."}, {"s", "f"}, {"fine", "f"}}, {"s"}},
      {"one link passed through 40 times after its own",
       {{"y", y_target}, {"k", repeat("y", 39) + "/f"}, {"j", repeat("y", 40) + "/f"}}, {"j"}},
      {"targets deeper than a path the system takes lead nowhere",
       {{"d0/l", repeat("a", 2047)}, {"d1/l", repeat("a", 1000)}, {"d2/l", repeat("a/..", 2047)}},
       {"d0/l"}},
      {"a name longer than the system takes", {{"n", std::string(256, 'n')}, {"m", std::string(255, 'm')}}, {"n"}},
      // The system refuses p's target, so p/m is made and p becomes a folder: n climbs out through it.
      {"a link the system refuses is absent from the tree",
       {{"p", "q/r/" + repeat(".", 2046) + "/"}, {"p/m", ".."}, {"n", "p/m/../secret"}},
       {"n"}},
      {"the same target within the system's bound",
       {{"p", "q/r/" + repeat(".", 2046)}, {"p/m", ".."}, {"n", "p/m/../secret"}},
       {}},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::vector<bool> inside = verdicts(shape);
    for (size_t i = 0; i < shape.links.size(); ++i) {
      const auto& [path, target] = shape.links[i];
      EXPECT_EQ(inside[i], !shape.refused.contains(path)) << path << " -> " << target.substr(0, 60);
    }
  }
}

TEST(LinkJudge, ALinkNotMadeIsJudgedThroughAgain) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;
    std::string failing;
    std::set<std::string> refused_after;  // among the links after the failing one
  };
  const Case cases[] = {
      {"a link judged through it climbs out once it is absent", {{"p", "a/b"}, {"n", "p/../../x"}, {"o", "p/x"}}, "p",
       {"n"}},
      {"a link below its place, which the verdicts did not foresee, is not made",
       {{"p", "d/e"}, {"p/m", ".."}, {"n", "p/m/../x"}, {"p", "."}}, "p", {"p/m", "p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk disk;
    std::vector<LinkToMake> links;
    for (const auto& [path, target] : c.links) links.push_back({path, target});
    LinkJudge judge(links, disk.look_up(), true);
    size_t failing = 0;
    while (c.links[failing].first != c.failing) ++failing;
    for (size_t i = 0; i <= failing; ++i) EXPECT_TRUE(judge.inside(i)) << c.links[i].first;
    judge.not_made(failing);
    for (size_t i = failing + 1; i < links.size(); ++i) {
      EXPECT_EQ(judge.inside(i), !c.refused_after.contains(c.links[i].first)) << c.links[i].first;
    }
  }
}

TEST(LinkJudge, ALinkTakenAwayIsJudgedThroughAgain) {
  // The links stand already: u climbs to the root, and p goes through u.
  Disk disk{{{"a", "/"}, {"a/u", ".."}, {"a/p", "u/a/x"}, {"a/q", "u/../x"}}};
  const std::vector<LinkToMake> links{{"a/u", ".."}, {"a/p", "u/a/x"}, {"a/q", "u/../x"}};
  LinkJudge judge(links, disk.look_up(), false);
  EXPECT_TRUE(judge.inside(0));
  EXPECT_TRUE(judge.inside(1));
  EXPECT_FALSE(judge.inside(2));
  EXPECT_TRUE(judge.take_changed().empty());
  disk.entries.erase("a/u");
  judge.taken_away(0);
  const std::vector<size_t> again = judge.take_changed();
  EXPECT_EQ(again, (std::vector<size_t>{1}));
  EXPECT_TRUE(judge.inside(1));  // a/u/a/x: u stands nowhere now
}

// The planned links a verdict passed through, which are to be made before it: directly, or through a link on disk.
TEST(LinkJudge, APlannedLinkPassedThroughIsMadeFirst) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;
    std::map<std::string, std::string> disk;
    std::vector<std::set<std::string>> first;  // of each link, by path
  };
  const Case cases[] = {
      // x, made before c, would lead lexically past c and outside.
      {"through two planned links, one of them later",
       {{"a/b/u", "../.."}, {"a/b/x", "u/c/../../../secret"}, {"c", "d/e/f"}},
       {{"d", "/"}, {"d/e", "/"}, {"d/e/f", "/"}},
       {{}, {"a/b/u", "c"}, {}}},
      {"a chain: each link waits for the next alone", {{"l1", "l2/x"}, {"l2", "l3"}, {"l3", "d"}}, {{"d", "/"}},
       {{"l2"}, {"l3"}, {}}},
      // s stands on disk and leads through c: looked through once, for the first verdict that passes it.
      {"through a link standing on disk", {{"x", "s/z"}, {"y", "s/w"}, {"c", "d"}}, {{"s", "c"}, {"d", "/"}},
       {{"c"}, {}, {}}},
      {"a link that leads outside waits for nothing", {{"u", ".."}, {"x", "u/y"}}, {}, {{}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk disk{c.disk};
    std::vector<LinkToMake> links;
    for (const auto& [path, target] : c.links) links.push_back({path, target});
    LinkJudge judge(links, disk.look_up(), true);
    for (size_t i = 0; i < links.size(); ++i) {
      std::set<std::string> first;
      if (judge.inside(i)) {
        for (const size_t j : judge.made_before(i)) first.insert(c.links[j].first);
      }
      EXPECT_EQ(first, c.first[i]) << c.links[i].first;
    }
  }
}

// The judge's work grows with the text of the links, whatever their shape: each piece walked a few times at most.
TEST(LinkJudge, WorkIsBoundedByTheTextOfTheLinks) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;
  };
  std::vector<Case> cases(4);
  cases[0].name = "long targets that stand nowhere, each in its own folder";
  for (int i = 0; i < 300; ++i) cases[0].links.emplace_back("d" + std::to_string(i) + "/l", repeat("a", 2000));
  cases[1].name = "one deep link passed through 40 times by each";
  cases[1].links.emplace_back("y", repeat("a", 800) + "/" + repeat("..", 800) + "/.");
  for (int i = 0; i < 1000; ++i) cases[1].links.emplace_back("l" + std::to_string(i), repeat("y", 40) + "/f");
  cases[2].name = "a chain of links, each judged through the rest";
  for (int i = 0; i < 2000; ++i)
    cases[2].links.emplace_back("c" + std::to_string(i), "c" + std::to_string(i + 1) + "/x/..");
  cases[3].name = "links that lead deep below nothing, passed through by many";
  cases[3].links.emplace_back("deep", repeat("a", 1500));
  for (int i = 0; i < 1000; ++i)
    cases[3].links.emplace_back("m" + std::to_string(i), "deep/" + repeat("..", 1500) + "/x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk disk;
    std::vector<LinkToMake> links;
    uint64_t text = 0;
    for (const auto& [path, target] : c.links) {
      links.push_back({path, target});
      text += path.size() + target.size() + 2;
    }
    LinkJudge judge(links, disk.look_up(), true);
    for (size_t i = 0; i < links.size(); ++i) (void)judge.inside(i);
    EXPECT_LE(judge.steps(), 2 * text);
    EXPECT_LE(static_cast<uint64_t>(disk.look_ups), 2 * links.size() + 1);
  }
}

}  // namespace
