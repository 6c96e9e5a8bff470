/*
 * Turns length-prefixed index strings into std::string, accepting only well-formed UTF-8, and
 * supplies the truncation error every Reader read fails with. str reads a u32 length, takes that
 * many bytes through the bounds-checked take, and only then validates them.
 */
#include "format/reader.h"

#include "codec/codec.h"

namespace ixo::format {

Error truncated() { return codec::invalid("archive metadata is truncated"); }

Result<std::string> Reader::str() {
  auto len = u32();
  if (!len) return fail(len.error());
  auto bytes = take(*len);
  if (!bytes) return fail(bytes.error());
  if (!is_utf8(*bytes)) return fail(codec::invalid("file name is not UTF-8"));
  return std::string(bytes->begin(), bytes->end());
}

bool is_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    // Paths are mostly ASCII: pass eight such bytes at a time.
    if (s.size() - i >= 8 && (load_le<uint64_t>(s.data() + i) & 0x8080808080808080) == 0) {
      i += 8;
      continue;
    }
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    // The lead byte fixes n, the number of continuation bytes, and its own payload bits; a stray
    // continuation byte or any byte of 0xF8 and above reaches the else and fails.
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte is at i + n, so it must be below s.size(); a two-byte lead in the
    // final position (i + 1 == size) fails here.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace ixo::format
