// The bounds-checked cursor through which every index byte becomes a number.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "error.h"

namespace ixo::format {

Error truncated();
bool is_utf8(std::span<const uint8_t> bytes);

// Little-endian numbers from bytes already known to be there.
template <class T>
inline T load_le(const uint8_t* p) {
  T v;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    v = 0;
    for (size_t i = sizeof v; i-- > 0;) v = static_cast<T>((v << 8) | p[i]);
  }
  return v;
}

// A run of fixed-width fields whose bytes were checked once, as a whole: the records of the index check the
// length of their fixed part in one test and read its fields without one test each.
class Fields {
 public:
  explicit Fields(const uint8_t* p) : p_(p) {}

  uint8_t u8() { return *p_++; }
  uint32_t u32() { return next<uint32_t>(); }
  uint64_t u64() { return next<uint64_t>(); }
  int64_t i64() { return static_cast<int64_t>(next<uint64_t>()); }
  std::span<const uint8_t> take(size_t n) {
    const std::span<const uint8_t> view(p_, n);
    p_ += n;
    return view;
  }

 private:
  template <class T>
  T next() {
    const T v = load_le<T>(p_);
    p_ += sizeof(T);
    return v;
  }

  const uint8_t* p_;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  Result<uint8_t> u8() {
    if (remaining() < 1) return fail(truncated());
    return data_[pos_++];
  }
  Result<uint32_t> u32() { return number<uint32_t>(); }
  Result<uint64_t> u64() { return number<uint64_t>(); }
  Result<int64_t> i64() {
    auto v = number<uint64_t>();
    if (!v) return fail(std::move(v.error()));
    return static_cast<int64_t>(*v);
  }
  Result<std::span<const uint8_t>> take(uint64_t n) {
    if (n > remaining()) return fail(truncated());
    auto view = data_.subspan(pos_, n);
    pos_ += n;
    return view;
  }
  // The next n bytes as fields read without further checks; fails as the first of their reads would.
  Result<Fields> fields(uint64_t n) {
    if (n > remaining()) return fail(truncated());
    const Fields f(data_.data() + pos_);
    pos_ += n;
    return f;
  }
  // A u32 length and that many UTF-8 bytes.
  Result<std::string> str();

  uint64_t pos() const { return pos_; }
  uint64_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  template <class T>
  Result<T> number() {
    if (remaining() < sizeof(T)) return fail(truncated());
    const T v = load_le<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }

  std::span<const uint8_t> data_;
  uint64_t pos_ = 0;
};

}  // namespace ixo::format
