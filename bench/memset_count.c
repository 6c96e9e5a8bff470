// Counts the memset calls of a process and the bytes they clear, printed to standard error at its end; loaded
// with LD_PRELOAD by bench/faults.sh. Every call that goes through the dynamic linker is counted.
#define _GNU_SOURCE
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

static atomic_ulong calls, bytes, large_calls, large_bytes;

void* memset(void* s, int c, size_t n) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  atomic_fetch_add_explicit(&bytes, n, memory_order_relaxed);
  if (n >= 65536) {
    atomic_fetch_add_explicit(&large_calls, 1, memory_order_relaxed);
    atomic_fetch_add_explicit(&large_bytes, n, memory_order_relaxed);
  }
  // Byte by byte through a volatile pointer, so that the compiler does not turn the loop back into a memset.
  volatile unsigned char* p = s;
  for (size_t i = 0; i < n; i++) p[i] = (unsigned char)c;
  return s;
}

__attribute__((destructor)) static void report(void) {
  char line[160];
  const int len = snprintf(line, sizeof line, "memset: %lu calls, %.1f MB; %lu of 64 KiB or more, %.1f MB\n",
                           (unsigned long)calls, (double)bytes / 1e6, (unsigned long)large_calls,
                           (double)large_bytes / 1e6);
  if (len > 0) (void)!write(2, line, (size_t)len);
}
