// Verified files made on a thread of their own while the run goes on with the next ones: a file's staging file
// is created in its held folder, its bytes written and its time and mode set there, and the made files come back
// in the order they were given, each with its staging file or the error that stopped it. Creating and writing a
// small file costs the system more than everything else the run does for it; on its own thread that work runs
// beside the verifying and linking of the files around it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "error.h"
#include "platform/file_time.h"
#include "platform/staging_file.h"
#include "platform/thread.h"
#include "restore/output_tree.h"
#include "restore/staging.h"

namespace ixo::pack {

class FileMaker {
 public:
  struct Job {
    std::shared_ptr<const HeldFolder> folder;
    std::vector<uint8_t> bytes;  // the whole verified file
    std::optional<platform::FileTime> time;
    std::optional<uint32_t> mode;
  };

  // Makes its staging files with state, which nobody else may use while a job is outstanding; at most capacity
  // jobs are outstanding at once.
  FileMaker(StagingState& state, size_t capacity);
  FileMaker(const FileMaker&) = delete;
  FileMaker& operator=(const FileMaker&) = delete;
  // Stops after the job in hand; files made and not taken are removed with their staging files.
  ~FileMaker();

  // Starts the thread: false when the system refuses it or there is no memory for its slots, and the run makes
  // its files itself.
  bool start();
  // Hands over a job; the thread must have started, and fewer than capacity jobs be outstanding. A thread that
  // waits for work is woken once a few jobs are there (half the capacity at most), or once the caller waits.
  void give(Job job);
  // The oldest job's file once it is made; none when no job is outstanding or it is not made yet.
  std::optional<Result<platform::StagingFile>> take();
  // Waits until at most at_most of the jobs given are still to be made.
  void wait_until(size_t at_most);

  size_t capacity() const { return capacity_; }
  size_t outstanding() const { return given_ - taken_; }
  uint64_t outstanding_bytes() const { return outstanding_bytes_; }

 private:
  void work() noexcept;
  Result<platform::StagingFile> make(const Job& job);

  // The owner is the thread that made the maker and calls its members; the maker's thread only runs work().
  // Fixed before the thread starts: the thread uses state_ only while a job is outstanding.
  StagingState& state_;
  const size_t capacity_;
  const uint64_t wake_after_;  // jobs outstanding that wake a waiting thread
  // The owner's alone.
  std::vector<uint64_t> sizes_;     // the bytes of each slot's job
  uint64_t taken_ = 0;              // files taken back
  uint64_t outstanding_bytes_ = 0;  // of the jobs given and not taken back
  // Guarded by mutex_, a leaf lock held across no call out. The slots are sized before the thread starts; a job's
  // slot is filled by the owner and emptied by the thread, a file's the other way round. given_ is written by the
  // owner alone, which may read it without the lock.
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable made_;
  // Slots for the outstanding jobs, by their number modulo capacity: no allocation while the thread works.
  std::vector<std::optional<Job>> jobs_;
  std::vector<std::optional<Result<platform::StagingFile>>> files_;
  uint64_t given_ = 0;         // jobs handed over
  uint64_t made_count_ = 0;    // files made
  bool idle_ = false;          // the thread waits for a job
  uint64_t wake_at_made_ = 0;  // the owner waits until this many files are made; 0 when it does not wait
  bool stop_ = false;
  std::optional<platform::Thread> thread_;  // last: joined before the rest goes
};

}  // namespace ixo::pack
