#include "platform/block_memory.h"

#include <sys/mman.h>

namespace ixo::platform {
namespace {

constexpr size_t HUGE_PAGE = size_t{2} << 20;
constexpr size_t PAGE = 4096;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

void* map_block_memory(size_t bytes) noexcept {
  const size_t length = round_up(bytes, PAGE);
  if (length < bytes || length > SIZE_MAX - HUGE_PAGE) return nullptr;
  // Mapped with room to spare, then trimmed to a start on a huge-page boundary.
  void* raw = mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = round_up(at, HUGE_PAGE);
  if (start > at) munmap(raw, start - at);
  if (const size_t tail = at + length + HUGE_PAGE - (start + length); tail > 0)
    munmap(reinterpret_cast<void*>(start + length), tail);
  // Only whole huge pages: a decoder that writes just past the block's end (into the spare byte that tells a
  // longer block) then touches one small page, not 2 MiB more. Without the advice the memory works the same.
  if (const size_t whole = bytes / HUGE_PAGE * HUGE_PAGE; whole > 0)
    (void)madvise(reinterpret_cast<void*>(start), whole, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

void unmap_block_memory(void* p, size_t bytes) noexcept {
  if (p != nullptr) munmap(p, round_up(bytes, PAGE));
}

}  // namespace ixo::platform
