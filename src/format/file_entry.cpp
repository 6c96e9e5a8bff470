/*
 * Reads one file entry from the index and validates it against the chunk table and the transform
 * registry. The fixed part holds size, mtime and digest, plus a transform byte and stored length
 * from version 2. Then comes a counted list of chunk indices whose lengths must add up to the
 * stored length, and, when the archive has metadata, kind, mode, nanoseconds and an optional link
 * target. read_file_entry wraps read_file_entry_into; check_metadata is also exported for entries
 * built elsewhere.
 */
#include "format/file_entry.h"

#include <algorithm>

#include "codec/codec.h"
#include "format/try.h"
#include "transform/registry.h"
#include "util/blake3.h"

namespace ixo::format {

namespace {

constexpr uint32_t MAX_MODE = 07777;
constexpr uint32_t NANOS_PER_SECOND = 1'000'000'000;
constexpr size_t MAX_LINK_TARGET = 4096;

// Transform 0 means the stored bytes are the file, so both lengths must agree. Otherwise the
// registry row must exist for this format version and its limits hold; for example a non-expanding
// row rejects size 100 stored as 120.
Status check_transform(const FileEntry& e, uint16_t version) {
  if (e.transform == 0) {
    if (e.size != e.stored_len) return fail(codec::invalid("untransformed file size mismatch"));
    return {};
  }
  const transform::TransformSpec* row = transform::find(e.transform);
  if (row == nullptr || version < row->min_format_version) return fail(codec::invalid("unknown file transform"));
  if (e.size > row->max_size || e.stored_len > row->max_stored_len)
    return fail(codec::invalid("transformed file exceeds resource limits"));
  if (e.stored_len > e.size && !row->may_expand)
    return fail(codec::invalid("transformed file expands a non-expanding transform"));
  if (e.stored_len != e.size && row->length_preserving)
    return fail(codec::invalid("transformed file changes a length-preserving transform"));
  return {};
}

}  // namespace

Result<FileEntry> read_file_entry(Reader& r, uint16_t version, bool has_metadata, std::span<const ChunkRef> chunks) {
  FileEntry e;
  IXO_CHECK(read_file_entry_into(r, version, has_metadata, chunks, e));
  return e;
}

Status read_file_entry_into(Reader& r, uint16_t version, bool has_metadata, std::span<const ChunkRef> chunks,
                            FileEntry& e) {
  IXO_TRY(path, r.str());
  e.path = std::move(*path);
  // Version 1 stores neither a transform nor a stored length: the stored form is the file itself.
  const bool has_transform = version >= 2;
  // One bounds test covers size, mtime, the digest and, from version 2, the transform byte and
  // stored length; the reads below then need no checks.
  IXO_TRY(f, r.fields(8 + 8 + e.digest.size() + (has_transform ? 1 + 8 : 0)));
  e.size = f->u64();
  e.mtime = f->i64();
  const std::span<const uint8_t> digest = f->take(e.digest.size());
  std::copy(digest.begin(), digest.end(), e.digest.begin());
  if (has_transform) {
    e.transform = f->u8();
    e.stored_len = f->u64();
  } else {
    e.stored_len = e.size;
  }
  IXO_CHECK(check_transform(e, version));

  IXO_TRY(count, r.u32());
  uint64_t sum = 0;  // at most 2^32 lengths of at most 2^32 - 1: cannot wrap
  // The multiply is done in 64 bits so a count near 2^32 cannot wrap the byte test.
  if (uint64_t{*count} * 4 <= r.remaining()) {
    // Every index is there: one test for the list, then each index against the chunk table.
    e.chunks.resize(*count);
    // value() cannot fail here: the test above proved count * 4 bytes remain.
    Fields list = r.fields(uint64_t{*count} * 4).value();
    for (uint32_t& index : e.chunks) {
      index = list.u32();
      if (index >= chunks.size()) return fail(codec::invalid("file refers to a missing chunk"));
      sum += chunks[index].length;
    }
  } else {
    // A list cut short still reports a missing chunk read before its end.
    for (uint32_t i = 0; i < *count; ++i) {
      // This branch only runs when the bytes end before count indices, so some read here fails as
      // truncated unless a bad index is met first.
      IXO_TRY(index, r.u32());
      if (*index >= chunks.size()) return fail(codec::invalid("file refers to a missing chunk"));
      sum += chunks[*index].length;
    }
    return fail(truncated());
  }
  // Chunk lengths, not the file size, must match: a transformed file's chunks hold its stored
  // form.
  if (sum != e.stored_len) return fail(codec::invalid("file size does not match its chunks"));

  if (!has_metadata) return {};
  IXO_TRY(m, r.fields(1 + 4 + 4));
  e.kind = m->u8();
  e.mode = m->u32();
  e.mtime_nanos = m->u32();
  // Only links carry a target string; regular files and directories end after the fixed metadata.
  if (e.kind == Symlink || e.kind == HardLink) {
    IXO_TRY(target, r.str());
    e.link_target = std::move(*target);
  }
  return check_metadata(e);
}

// An entry kind above HardLink is unknown. Mode is at most 07777 unless it is the NO_MODE marker,
// and nanoseconds stay below one second. Directories and links must have zero lengths, no
// transform and the empty-input digest. Link targets must be non-empty, at most 4096 bytes and
// free of NUL.
Status check_metadata(const FileEntry& e) {
  if (e.kind > HardLink) return fail(codec::invalid("unknown entry kind"));
  if (e.mode > MAX_MODE && e.mode != NO_MODE) return fail(codec::invalid("invalid permission bits"));
  if (e.mtime_nanos >= NANOS_PER_SECOND) return fail(codec::invalid("invalid sub-second timestamp"));
  if (e.kind == Regular) return {};
  if (e.size != 0 || e.stored_len != 0 || e.transform != 0 || e.digest != blake3::empty_digest())
    return fail(codec::invalid("directories and links carry no data"));
  if (e.kind == Directory) return {};
  if (e.link_target.empty() || e.link_target.size() > MAX_LINK_TARGET ||
      e.link_target.find('\0') != std::string::npos)
    return fail(codec::invalid("invalid link target"));
  return {};
}

}  // namespace ixo::format
