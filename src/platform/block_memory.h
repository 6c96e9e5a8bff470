// Memory for whole blocks, decoded or stored. A large request is mapped on its own and aligned so that the
// system may back it with huge pages: one fault and one cleared page per 2 MiB instead of per 4 KiB. Elements
// are left uninitialised, since a read or a decoder writes over them next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace ixo::platform {

// Requests of at least this many bytes are mapped on their own.
inline constexpr size_t BLOCK_MAPPING_MIN = size_t{2} << 20;

// At least bytes of readable and writable memory, or nullptr. Released with unmap_block_memory(p, bytes).
void* map_block_memory(size_t bytes) noexcept;
void unmap_block_memory(void* p, size_t bytes) noexcept;

template <class T>
struct BlockAllocator {
  using value_type = T;

  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes < BLOCK_MAPPING_MIN) return static_cast<T*>(::operator new(bytes));
    void* p = map_block_memory(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < BLOCK_MAPPING_MIN) return ::operator delete(p);
    unmap_block_memory(p, bytes);
  }

  // Growing leaves the new elements as they are: no pass that clears what is written next.
  template <class U>
  void construct(U* p) noexcept(noexcept(::new (static_cast<void*>(p)) U)) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }

  friend bool operator==(const BlockAllocator&, const BlockAllocator&) noexcept { return true; }
};

using BlockBytes = std::vector<uint8_t, BlockAllocator<uint8_t>>;

}  // namespace ixo::platform
