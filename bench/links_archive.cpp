// Writes an archive of crafted symbolic links, for bench/links.sh:  links_archive SHAPE COUNT OUT.ixo
//   deep:    COUNT links d0/l, d1/l, ..., each to 2,047 pieces a/a/.../a that stand nowhere;
//   through: y -> a/.../a/../...(800 of each)/., then COUNT links lK -> y/y/...(40)/f (41 links to follow: refused);
//   made:    the same with 39 passes through y, so that every link is made and followed again once made;
//   refused: COUNT groups pK -> q/r/./.../. (4,096 bytes, which the system refuses), pK/m -> .., nK -> pK/m/../x.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/writer/archive_writer.h"

namespace {

using ixo::test::ArchiveBuilder;

std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) {
    if (i > 0) text += '/';
    text += piece;
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: links_archive deep|through|made|refused COUNT OUT.ixo\n");
    return 2;
  }
  const std::string_view shape = argv[1];
  const int count = std::atoi(argv[2]);
  ArchiveBuilder b({.version = 7, .codec = ixo::test::Codec::Zstd});
  if (shape == "deep") {
    const std::string target = repeat("a", 2047);
    for (int i = 0; i < count; ++i) b.add(ArchiveBuilder::symlink("d" + std::to_string(i) + "/l", target));
  } else if (shape == "through" || shape == "made") {
    b.add(ArchiveBuilder::symlink("y", repeat("a", 800) + "/" + repeat("..", 800) + "/."));
    const std::string target = repeat("y", shape == "made" ? 39 : 40) + "/f";
    for (int i = 0; i < count; ++i) b.add(ArchiveBuilder::symlink("l" + std::to_string(i), target));
  } else if (shape == "refused") {
    std::string over = "q/r/";
    while (over.size() < 4096) over += "./";
    for (int i = 0; i < count; ++i) {
      const std::string p = "p" + std::to_string(i);
      b.add(ArchiveBuilder::symlink(p, over));
      b.add(ArchiveBuilder::symlink(p + "/m", ".."));
      b.add(ArchiveBuilder::symlink("n" + std::to_string(i), p + "/m/../x"));
    }
  } else {
    std::fprintf(stderr, "links_archive: no shape %s\n", argv[1]);
    return 2;
  }
  b.snapshot(1);
  b.commit();
  if (ixo::Status ok = b.save(argv[3]); !ok) {
    std::fprintf(stderr, "links_archive: %s\n", ok.error().to_string().c_str());
    return 1;
  }
  return 0;
}
