/*
 * Produces the inputs for the transform tests: bytes read from the sample folder, a PPM picture
 * and text-like bytes that depend only on their arguments because each seeds its own std::mt19937,
 * a JPEG made by running the external cjpeg in a scratch TempFolder, and gzip or zlib streams
 * compressed in memory by zlib. Nothing here keeps state between calls. A generated PPM can be fed
 * straight to cjpeg, and text_like output is what gzip_of is usually given in the tests.
 */
#include "sample_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace ixo::test {

namespace fs = std::filesystem;

Bytes sample(std::string_view name) {
  const fs::path path = fs::path(IXO_TRANSFORM_DATA) / name;
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable sample fails the test but does not stop it, and the function then
  // returns empty bytes.
  EXPECT_TRUE(in) << "missing sample " << path;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes ppm_picture(int width, int height, uint32_t seed) {
  std::mt19937 rng(seed);
  // The binary PPM header: magic, size and a maximum sample value of 255. For example, 2 by 1
  // gives "P6\n2 1\n255\n", followed by 6 bytes of samples.
  std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  Bytes out(head.begin(), head.end());
  out.reserve(out.size() + size_t(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Noise runs from 0 to 23 and is added to all three channels of the pixel.
      const int noise = int(rng() % 24);
      // Red ramps from 0 at the left edge to 255 at the right. std::max keeps a width of 1 from
      // dividing by zero, and the mask lets ramp plus noise wrap: 255 + 5 gives 4.
      out.push_back(uint8_t((x * 255 / std::max(1, width - 1) + noise) & 0xFF));
      out.push_back(uint8_t((y * 255 / std::max(1, height - 1) + noise) & 0xFF));
      // The third channel is at most 127 + 23 = 150, so it never wraps.
      out.push_back(uint8_t(((x ^ y) & 0x7F) + noise));
    }
  return out;
}

namespace {

bool write_file(const fs::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return bool(out);
}

// A missing PATH falls back to "/usr/bin:/bin". The `<=` bound also checks the empty entry after a
// trailing colon, and an empty entry looks for the program relative to the working folder.
bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    if (access((fs::path(dirs.substr(start, end - start)) / program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// Returns nothing when cjpeg is not on PATH, the input cannot be written, fork fails, or cjpeg
// does not exit with status 0.
std::optional<Bytes> cjpeg(const Bytes& ppm, const std::vector<std::string>& options) {
  if (!on_path("cjpeg")) return std::nullopt;
  TempFolder dir;
  const fs::path in = dir.path() / "in.ppm", out = dir.path() / "out.jpg";
  if (!write_file(in, ppm)) return std::nullopt;
  std::vector<std::string> args = {"cjpeg"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"-outfile", out.string(), in.string()});
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("cjpeg", argv.data());
    // Reached only if exec fails. _exit leaves the child without unwinding, so the child never
    // runs the TempFolder destructor that would remove the parent's folder.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  std::ifstream f(out, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Words are joined by a newline about one time in eleven and by a space otherwise. The output is
// exactly length bytes, so the last word may be cut short.
Bytes text_like(size_t length, uint32_t seed) {
  static const char* const words[] = {"archive", "restore", "the",  "of",    "block",  "chunk", "digest",
                                      "file",    "stream",  "and",  "every", "folder", "index", "snapshot",
                                      "a",       "deflate", "byte", "to",    "JPEG",   "in"};
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(length);
  while (out.size() < length) {
    const char* w = words[rng() % std::size(words)];
    while (*w && out.size() < length) out.push_back(uint8_t(*w++));
    if (out.size() < length) out.push_back(rng() % 11 == 0 ? '\n' : ' ');
  }
  return out;
}

Bytes gzip_of(const Bytes& data, int level) {
  z_stream z{};
  // Window bits of 15 + 16 make zlib write a gzip header and trailer around the deflate stream.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The buffer is sized from deflateBound plus 32 bytes, so a single Z_FINISH call should end the
  // stream without needing more output room.
  Bytes out(deflateBound(&z, uLong(data.size())) + 32);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // total_out is the real compressed length; the unused tail of the buffer is dropped.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes zlib_of(const Bytes& data) {
  uLongf len = compressBound(uLong(data.size()));
  Bytes out(len);
  // compress2 at level 6 writes the zlib header and Adler-32 trailer. On return, len holds the
  // actual length.
  EXPECT_EQ(compress2(out.data(), &len, data.data(), uLong(data.size()), 6), Z_OK);
  out.resize(len);
  return out;
}

}  // namespace ixo::test
