// One regular file of a run: its place found, its bytes rebuilt from its chunks (and turned back from a transform),
// verified against its digest and handed on, written to a staging file here or made on the maker's thread, to be
// flushed and linked in file order by the files on their way out.
#include <algorithm>
#include <new>

#include "codec/codec.h"
#include "pipeline/chunk.h"
#include "restore/staging.h"
#include "restore/outgoing_files.h"
#include "restore/rebuild_run.h"
#include "platform/faults.h"
#include "transform/quiet.h"
#include "util/blake3.h"
#include "util/blake3_pieces.h"
#include "util/text.h"

namespace ixo::pack {

namespace {

constexpr uint64_t FIRST_RESERVE_CAP = 1ull << 30;

// A per-file failure: its line is printed and counted, and the run goes on.
struct FileFailure {
  Error error;
};
using Rebuilt = std::expected<std::vector<uint8_t>, FileFailure>;

// Assembles the stored form of a transformed file and turns it back. Fatal errors (a chunk that cannot be had)
// are the outer error; the file's own failure is the inner one. Every chunk is read whatever the outcome, as
// the read plan expects, but no more bytes are held than the row allows.
Result<Rebuilt> untransform(RebuildRun& run, BlockFeed& feed, const format::FileEntry& e) {
  const transform::TransformSpec* row = run.options.find_transform(e.transform);
  const uint64_t hold_limit = row ? row->max_stored_len : 0;
  std::vector<uint8_t> stored;
  uint64_t stored_len = 0;
  try {
    stored.reserve(static_cast<size_t>(std::min({e.stored_len, FIRST_RESERVE_CAP, hold_limit})));
    for (uint32_t index : e.chunks) {
      Result<ChunkBytes> bytes = chunk(run.archive, feed, index);
      if (!bytes) return fail(bytes.error());
      stored_len += bytes->size();
      if (stored_len <= hold_limit) stored.insert(stored.end(), bytes->bytes().begin(), bytes->bytes().end());
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::bare(ErrorKind::OutOfMemory));
  }

  auto failure = [](Error e) { return Rebuilt(std::unexpect, FileFailure{std::move(e)}); };
  if (row == nullptr) return failure(codec::invalid("unknown file transform"));
  if (stored_len > row->max_stored_len || e.size > row->max_size || (stored_len > e.size && !row->may_expand) ||
      (stored_len != e.size && row->length_preserving))
    return failure(codec::invalid("transform exceeds limits"));

  bool crashed = false;
  Result<transform::Bytes> decoded = fail(Error::bare(ErrorKind::Other));
  try {
    const transform::QuietScope quiet;
    decoded = row->decode(stored, e.size);
  } catch (...) {
    crashed = true;  // whatever it carries is dropped
  }
  stored = {};
  if (crashed) return failure(codec::invalid(cat(row->name, " decoder crashed while rebuilding a file")));
  if (!decoded) return failure(std::move(decoded.error()));
  if (decoded->size() != e.size) return failure(codec::invalid(cat(row->name, " reconstruction length mismatch")));
  return Rebuilt(std::move(*decoded));
}

// An untransformed file that is exactly one plain chunk, at a version whose chunk digests are checked in all 32
// bytes: the chunk's bytes are the file's bytes.
bool one_verified_chunk(const Archive& archive, const format::FileEntry& e) {
  return e.transform == 0 && format::full_chunk_digests(archive.version) && e.chunks.size() == 1 &&
         archive.chunks[e.chunks[0]].recipe == 0;
}

// The regular file in hand, taken one of three ways: one verified chunk made on the maker's thread, one verified
// chunk written here, or hashed as it is written here. In an extraction it has its place and, unless the maker
// makes it, its staging file.
class RegularFile {
 public:
  RegularFile(RebuildRun& run, BlockFeed& feed, const format::FileEntry& e) : run_(run), feed_(feed), e_(e) {}

  FileStatus rebuild() {
    Status ok = run_.testing() ? Status{} : find_place();
    if (ok) ok = one_verified_chunk(run_.archive, e_) ? one_chunk() : hashed();
    if (!ok) return std::unexpected(FileStop{std::move(ok.error()), std::move(made_)});
    return {};
  }

 private:
  Status find_place() {
    if (run_.outgoing->must_settle(e_.path)) {
      if (Status ok = run_.outgoing->drain(); !ok) return ok;
    }
    platform::faults::pause_point(platform::faults::Call::Place);
    Result<Place> placed = run_.tree->place_file(e_.path);
    if (!placed) return fail(placed.error());
    made_ = placed->made;
    place_.emplace(std::move(*placed));
    return {};
  }

  // The files being made elsewhere are made first, as they use the same staging state.
  Status create() {
    if (Status ok = run_.outgoing->settle(); !ok) return ok;
    Result<platform::StagingFile> made = create_staging(place_->parent, run_.staging);
    if (!made) return fail(made.error());
    staging_.emplace(std::move(*made));
    return {};
  }

  Status write(std::span<const uint8_t> bytes) {
    length_ += bytes.size();
    return staging_ ? staging_->write(bytes) : Status{};
  }

  // The chunk's digest, checked in full over exactly these bytes, is the digest of the whole file: the verdict
  // is known before anything is written, so a file that passes goes out in one piece, without a copy, or, when
  // small, is made on the maker's thread.
  Status one_chunk() {
    const bool may_make = place_ && run_.outgoing->goes_to_maker(e_.size);
    if (place_ && !may_make) {
      if (Status ok = create(); !ok) return ok;
    }
    Result<ChunkBytes> bytes = chunk(run_.archive, feed_, e_.chunks[0]);
    const auto& digest = run_.archive.chunks[e_.chunks[0]].digest;
    const bool passes = bytes && bytes->size() == e_.size && digest == e_.digest;
    if (may_make && passes) {
      if (Result<std::optional<platform::FileTime>> time = entry_time(e_)) return through_maker(bytes->bytes(), *time);
    }
    // Otherwise the staging file comes first, as its errors would have.
    if (may_make) {
      if (Status ok = create(); !ok) return ok;
    }
    if (!bytes) return fail(bytes.error());
    length_ += bytes->size();
    if (staging_) {
      Status ok = passes ? staging_->write_through(bytes->bytes()) : staging_->write(bytes->bytes());
      if (!ok) return ok;
    }
    return conclude(digest);
  }

  Status through_maker(std::span<const uint8_t> bytes, std::optional<platform::FileTime> time) {
    FileMaker::Job job{.folder = place_->parent, .bytes = {}, .time = time, .mode = entry_mode(e_)};
    try {
      job.bytes.assign(bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
      return fail(Error::bare(ErrorKind::OutOfMemory));
    }
    return run_.outgoing->make(e_, std::move(*place_), std::move(job));
  }

  Status hashed() {
    if (place_) {
      run_.outgoing->in_hand();
      if (Status ok = create(); !ok) return ok;
    }
    // A file of no chunk has no read of its own: the next file's first read would answer for it.
    if (e_.transform == 0 && e_.chunks.size() >= 2 && feed_.joins(feed_.next_read())) return joined();
    blake3::Hasher hasher;
    if (!hasher.ok()) return fail(Error::bare(ErrorKind::OutOfMemory));
    auto take = [&](std::span<const uint8_t> bytes) -> Status {
      hasher.update(bytes);
      return write(bytes);
    };
    if (e_.transform == 0) {
      for (uint32_t index : e_.chunks) {
        Result<ChunkBytes> bytes = chunk(run_.archive, feed_, index);
        if (!bytes) return fail(bytes.error());
        if (Status ok = take(bytes->bytes()); !ok) return ok;
      }
    } else {
      Result<Rebuilt> rebuilt = untransform(run_, feed_, e_);
      if (!rebuilt) return fail(rebuilt.error());
      if (!*rebuilt) return ended(Failed{std::move(rebuilt->error().error)});
      if (Status ok = take(**rebuilt); !ok) return ok;
    }
    return conclude(hasher.finalize());
  }

  // The workers hashed the file's chunks as pieces of it while they checked them: the bytes only go out here,
  // and the pieces give the file's digest.
  Status joined() {
    std::vector<blake3::Digest> pieces;
    try {
      pieces.reserve(e_.chunks.size());
    } catch (const std::bad_alloc&) {
      return fail(Error::bare(ErrorKind::OutOfMemory));
    }
    for (uint32_t index : e_.chunks) {
      const uint64_t read = feed_.next_read();
      Result<ChunkBytes> bytes = chunk(run_.archive, feed_, index);
      if (!bytes) return fail(bytes.error());
      pieces.push_back(feed_.piece(read));
      if (Status ok = write(bytes->bytes()); !ok) return ok;
    }
    const uint64_t piece_length = run_.archive.chunks[e_.chunks[0]].length;
    const std::optional<blake3::Digest> digest = blake3::digest_of_pieces(pieces, piece_length, length_);
    if (!digest) return ended(Mismatch{});
    return conclude(*digest);
  }

  // All bytes are in: the file is verified and goes on to its flush, or ends here.
  Status conclude(const blake3::Digest& digest) {
    if (length_ != e_.size || digest != e_.digest) return ended(Mismatch{});
    if (!staging_) return ended(Verified{});
    if (Status ok = finish_before_flush(*staging_, e_); !ok) return ok;
    return run_.outgoing->add(e_, std::move(*staging_), std::move(*place_));
  }

  Status ended(FileOutcome outcome) {
    // The staging file goes now; the line waits for the files before it.
    staging_.reset();
    return run_.outgoing->add_ended(e_, std::move(outcome), place_ ? std::move(place_->made) : std::vector<std::string>{});
  }

  RebuildRun& run_;
  BlockFeed& feed_;
  const format::FileEntry& e_;
  std::optional<Place> place_{};                    // in an extraction
  std::vector<std::string> made_{};                 // the folders made for the file, for its fatal error
  std::optional<platform::StagingFile> staging_{};  // unless the maker makes the file
  uint64_t length_ = 0;                             // of the bytes taken so far
};

}  // namespace

FileStatus rebuild_regular(RebuildRun& run, BlockFeed& feed, const format::FileEntry& e) {
  return RegularFile(run, feed, e).rebuild();
}

}  // namespace ixo::pack
