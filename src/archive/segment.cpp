#include "archive/segment.h"

#include <algorithm>

#include "codec/codec.h"
#include "format/reader.h"
#include "format/try.h"
#include "format/versions.h"
#include "util/blake3.h"

namespace ixo::pack {

Footer Footer::decode(const std::array<uint8_t, FOOTER_BYTES>& b) {
  // The 44 bytes hold every field, so no read runs short.
  format::Reader r(b);
  Footer f;
  f.index_offset = r.u64().value();
  f.stored_len = r.u64().value();
  f.raw_len = r.u64().value();
  const std::span<const uint8_t> digest = r.take(f.digest.size()).value();
  std::copy(digest.begin(), digest.end(), f.digest.begin());
  const std::span<const uint8_t> magic = r.take(f.magic.size()).value();
  std::copy(magic.begin(), magic.end(), f.magic.begin());
  return f;
}

std::optional<uint16_t> segment_version(uint16_t header_version, const std::array<uint8_t, 4>& magic) {
  const std::optional<uint16_t> named = format::footer_magic_version(magic.data());
  if (!named) return std::nullopt;
  // From SEGMENT_OWN_VERSION on a segment has the header's version; older headers take segments of
  // SEGMENT_SHARED_VERSION, and those of the oldest magic's versions their own version under that magic.
  if (header_version >= format::SEGMENT_OWN_VERSION) {
    if (*named == header_version) return named;
    return std::nullopt;
  }
  if (*named == format::SEGMENT_SHARED_VERSION) return named;
  if (*named == format::OLDEST_MAGIC_VERSION && header_version >= format::MIN_VERSION &&
      header_version <= format::OLDEST_MAGIC_VERSION)
    return header_version;
  return std::nullopt;
}

bool index_location_ok(const Footer& f, uint64_t end) {
  return f.index_offset <= UINT64_MAX - f.stored_len && f.stored_len <= MAX_SEGMENT_LEN &&
         f.index_offset >= HEADER_BYTES && end >= FOOTER_BYTES && f.index_offset + f.stored_len <= end - FOOTER_BYTES &&
         f.raw_len <= MAX_SEGMENT_LEN;
}

Result<Footer> read_footer(const platform::File& file, uint64_t end) {
  if (end < MIN_ARCHIVE_BYTES) return fail(codec::invalid("archive footer is damaged"));
  std::array<uint8_t, FOOTER_BYTES> raw{};
  IXO_CHECK(file.read_exact_at(end - FOOTER_BYTES, raw));
  return Footer::decode(raw);
}

namespace {

// From this size on a buffer takes whole huge pages, where the system gives them: one fault per 2 MiB instead of
// one per 4 KiB, for at most twice the room.
constexpr uint64_t HUGE_ROOM_MIN = uint64_t{1} << 20;

uint64_t huge_room(uint64_t n) {
  if (n < HUGE_ROOM_MIN) return n;
  return (n + platform::BLOCK_MAPPING_MIN - 1) / platform::BLOCK_MAPPING_MIN * platform::BLOCK_MAPPING_MIN;
}

}  // namespace

Result<Segment> decode_segment(const Footer& f, uint16_t version, std::span<const uint8_t> stored) {
  // Decoded into memory that is not cleared first: the decoder writes every byte that is kept. The decoder's
  // first buffer (and the spare byte that tells a longer index) is taken in whole huge pages.
  Segment segment{{}, f.index_offset, version};
  segment.data.reserve(static_cast<size_t>(huge_room(codec::zstd_first_room(stored.size(), f.raw_len) + 1)));
  IXO_CHECK(codec::zstd_frame_into(stored, f.raw_len, segment.data));
  if (segment.data.size() != f.raw_len) return fail(codec::invalid("archive index size mismatch"));
  return segment;
}

Result<Segment> read_segment(const platform::File& file, uint64_t end, uint16_t header_version) {
  IXO_TRY(f, read_footer(file, end));
  const auto version = segment_version(header_version, f->magic);
  if (!version) return fail(codec::invalid("archive footer is damaged"));

  if (!index_location_ok(*f, end)) return fail(codec::invalid("bad index location"));

  platform::BlockBytes stored;  // not cleared: the read fills it
  stored.reserve(static_cast<size_t>(huge_room(f->stored_len)));
  stored.resize(f->stored_len);
  IXO_CHECK(file.read_exact_at(f->index_offset, stored));
  const blake3::Digest digest = blake3::hash(stored);
  if (!std::equal(f->digest.begin(), f->digest.end(), digest.begin()))
    return fail(codec::invalid("archive index checksum mismatch"));
  return decode_segment(*f, *version, stored);
}

}  // namespace ixo::pack
