#include "restore/file_flushes.h"

#include <utility>

#include "platform/memory_state.h"

namespace ixo::pack {

namespace {

// A group is flushed once it holds this many files or bytes, or its first file has waited this long; a file
// larger than LARGE_FILE takes a flush of its own.
constexpr uint64_t GROUP_BYTES = 64 << 20;
constexpr std::chrono::milliseconds GROUP_AGE{100};
constexpr uint64_t LARGE_FILE = 16 << 20;
// A flush of the whole file system writes out what others wait to write as well: for fewer files than this it
// costs more than a flush of each file.
constexpr size_t FEWEST_GROUPED = 3;
// What a group's flush may take before the file system is judged busy with others' data, which syncfs waits for
// as well: a fixed part and the time the group's own bytes need at a slow disk's pace.
constexpr std::chrono::milliseconds BUSY_BASE{250};
constexpr uint64_t BUSY_BYTES_PER_SECOND = 32 << 20;
// Data of others waiting for the disk when the first group starts, past which the disk is judged busy.
constexpr uint64_t BUSY_UNWRITTEN = 1ull << 30;

// One file flushed by itself, as the flusher would.
Status flush_alone(const platform::StagingFile& staging) { return platform::Flusher::flush_alone(staging.file()); }

}  // namespace

FileFlushes::FileFlushes(FileLine& line, unsigned flushes_in_flight, size_t group_files)
    : line_(line), group_files_(group_files), flusher_(flushes_in_flight) {}

FileFlushes::~FileFlushes() {
  if (side_.outstanding()) (void)side_.wait();
  while (flusher_.reap(true)) {
  }
}

bool FileFlushes::joins_group(const Place& place, uint64_t size) {
  if (!grouping_ || group_files_ < FEWEST_GROUPED || place.parent->flush != platform::FlushWay::Group ||
      size > LARGE_FILE)
    return false;
  look_at_unwritten_once();
  return grouping_;
}

void FileFlushes::look_at_unwritten_once() {
  if (looked_at_cache_) return;
  looked_at_cache_ = true;
  // syncfs would wait for what others have yet to write: with much of it about, each file is flushed alone.
  if (platform::unwritten_file_bytes() > BUSY_UNWRITTEN) grouping_ = false;
}

void FileFlushes::ask(bool grouped) {
  OutgoingFile& file = line_.files.back();
  const HeldFolder& folder = *file.place.parent;
  if (!grouped) {
    file.flush_asked(0);
    flusher_.submit(file.staging->file().fd(), line_.last_token(), folder.flush == platform::FlushWay::Free);
    return;
  }
  if (group_.files > 0 && group_.device != folder.id.device) flush_group();  // one file system a group
  if (group_.files++ == 0) group_ = {++groups_started_, 1, 0, folder.id.device, std::chrono::steady_clock::now()};
  file.flush_asked(group_.number);
  group_.bytes += file.staging->size();
  if (group_.files >= group_files_ || group_.bytes >= GROUP_BYTES ||
      std::chrono::steady_clock::now() - group_.started >= GROUP_AGE)
    flush_group();
}

void FileFlushes::flush_group() {
  if (group_.files == 0) return;
  if (side_.outstanding()) group_flushed(side_.wait());
  const platform::StagingFile* any = nullptr;
  for (const OutgoingFile& file : line_.files) {
    if (file.group == group_.number && file.flushing()) {
      any = &*file.staging;
      break;
    }
  }
  const Group group = std::exchange(group_, Group{});
  if (any == nullptr) return;  // nothing of the group is left to flush
  syncing_ = group;
  // The file stays open until the flush has returned: it is the group's, and the group's files wait for it. The
  // flush times itself, as the run may look for its end only later.
  const platform::File& file = any->file();
  side_.start([&file, &took = sync_took_] {
    const auto started = std::chrono::steady_clock::now();
    Status synced = file.sync_file_system();
    took = std::chrono::steady_clock::now() - started;
    return synced;
  });
}

void FileFlushes::group_flushed(Status synced) {
  const Group group = std::exchange(syncing_, Group{});
  bool failed = false;
  for (OutgoingFile& file : line_.files) {
    if (file.group != group.number || !file.flushing()) continue;
    // The error names no file: each is flushed alone, so that the failure and the files before it are those of
    // one flush per file. Those after the failure are never published.
    if (synced || failed) {
      file.flush_returned({});
      continue;
    }
    Status alone = flush_alone(*file.staging);
    failed = !alone;
    failed_ = failed_ || failed;
    file.flush_returned(std::move(alone));
  }
  const auto needs = BUSY_BASE + std::chrono::milliseconds(group.bytes * 1000 / BUSY_BYTES_PER_SECOND);
  if (sync_took_ > needs) grouping_ = false;
}

void FileFlushes::finished(platform::Flusher::Done done) {
  if (!done.result) failed_ = true;
  line_.at(done.token).flush_returned(std::move(done.result));
}

void FileFlushes::collect() {
  while (std::optional<platform::Flusher::Done> done = flusher_.reap(false)) finished(std::move(*done));
  if (std::optional<Status> synced = side_.poll()) group_flushed(std::move(*synced));
}

void FileFlushes::wait_for(OutgoingFile& file) {
  if (file.flushing() && file.group != 0) {
    if (file.group == group_.number) flush_group();
    if (side_.outstanding() && file.group == syncing_.number) group_flushed(side_.wait());
  }
  while (file.flushing()) {
    std::optional<platform::Flusher::Done> done = flusher_.reap(true);
    if (!done) {
      // Cannot happen while a flush is outstanding; were it lost, waiting would never end.
      file.flush_returned(fail(Error::message(ErrorKind::Other, "a flush request was lost")));
      break;
    }
    finished(std::move(*done));
  }
}

void FileFlushes::stop() {
  while (std::optional<platform::Flusher::Done> done = flusher_.reap(true)) finished(std::move(*done));
  if (side_.outstanding()) (void)side_.wait();
  syncing_ = {};
  group_ = {};
}

}  // namespace ixo::pack
