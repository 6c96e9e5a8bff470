// Test seam: failures injected into the platform's calls, so that tests can make a flush or a link fail in the
// middle of a run, the system refuse io_uring, a thread or the fork of a decoder's child, a disk's class and its
// backlog be what the test needs, and a moment at which a test can act as a second writer of the output tree.
// Nothing is injected unless a test installs a hook. The fork server is a fork of the client (fork_server.h): it
// consults the hook that was installed when it was made.
#pragma once

namespace ixo::platform::faults {

// Place: an entry is about to be placed in the output tree (nothing fails there). Write: a staging file's bytes
// are written out (not where a failed file's bytes are dropped). SyncFs: the flush of a whole file system for a
// group of files. ForkChild, ReadStatus: the fork server's fork of a child and its reading of a process's status
// in /proc. Thread: the start of a thread of the program's own.
// Two answer with a figure rather than an error: Classify, the class of any file system (one of the CLASS_ values
// below), and Unwritten, the data waiting for the disk (that many MiB).
enum class Call { Flush, Link, Unnamed, Ring, Place, SyncFs, Classify, ForkChild, ReadStatus, Write, Unwritten, Thread };
inline constexpr int CALLS = static_cast<int>(Call::Thread) + 1;

// Answers to Classify: a file system whose files are each flushed by themselves, or one whose syncfs flushes
// everything and reports errors.
inline constexpr int CLASS_EACH = 1;
inline constexpr int CLASS_GROUP = 2;

// Consulted before each such call, on the thread that makes it; a non-zero error number makes the call fail
// as if the system had refused it with that number, a non-zero figure stands for what the system would tell.
using Hook = int (*)(Call call);

void set_hook(Hook hook);
// The answer the hook gives for call, 0 (nothing injected) when none is installed.
int injected(Call call);
// A moment at which a test's hook may act (Place); nothing can fail there, so its answer is not asked for.
inline void pause_point(Call call) { (void)injected(call); }

}  // namespace ixo::platform::faults
