/*
 * Reports how many bytes of file data wait to reach the disk: the Dirty and Writeback lines of
 * /proc/meminfo, given in kB, summed as bytes.
 */
#include "platform/memory_state.h"

#include <cstdio>
#include <cstring>

#include "platform/faults.h"

namespace ixo::platform {

uint64_t unwritten_file_bytes() {
  if (const int mib = faults::injected(faults::Call::Unwritten); mib > 0) return static_cast<uint64_t>(mib) << 20;
  std::FILE* file = std::fopen("/proc/meminfo", "re");
  // Without /proc/meminfo nothing is reported as waiting.
  if (file == nullptr) return 0;
  uint64_t total = 0;
  char line[128];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long kib = 0;
    if (std::sscanf(line, "Dirty: %llu kB", &kib) == 1 || std::sscanf(line, "Writeback: %llu kB", &kib) == 1)
      total += static_cast<uint64_t>(kib) << 10;
  }
  std::fclose(file);
  return total;
}

}  // namespace ixo::platform
