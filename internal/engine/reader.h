// Bounded reads of binary fields. Every read is checked against the buffer;
// a refused read raises parseError naming the region being read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/engine/parse_error.h"

namespace engine {

// Largest integer a double holds exactly; 64-bit fields are capped to it so
// that the facts document never carries a rounded value.
inline constexpr int64_t kMaxSafeInteger = 9007199254740991;

class reader {
 public:
  reader(std::string_view data, bool bigEndian, std::string_view region)
      : data_(data), bigEndian_(bigEndian), region_(region) {}

  std::string_view data() const { return data_; }
  int64_t size() const { return static_cast<int64_t>(data_.size()); }
  bool bigEndian() const { return bigEndian_; }
  std::string_view region() const { return region_; }
  // The same bytes read under another region label or byte order.
  reader withRegion(std::string_view region) const { return reader(data_, bigEndian_, region); }
  reader withOrder(bool bigEndian) const { return reader(data_, bigEndian, region_); }

  uint8_t u8(int64_t offset) const { return static_cast<uint8_t>(at(offset, 1)[0]); }
  uint16_t u16(int64_t offset) const { return static_cast<uint16_t>(unsignedAt(offset, 2)); }
  uint32_t u32(int64_t offset) const { return static_cast<uint32_t>(unsignedAt(offset, 4)); }
  // Capped to kMaxSafeInteger when the unsigned value is 2^53 or more.
  int64_t u64(int64_t offset) const {
    uint64_t v = unsignedAt(offset, 8);
    return v > static_cast<uint64_t>(kMaxSafeInteger) ? kMaxSafeInteger : static_cast<int64_t>(v);
  }
  // The raw 64-bit value, for fields where every bit counts (flags, addresses compared exactly).
  uint64_t u64raw(int64_t offset) const { return unsignedAt(offset, 8); }
  // The bytes [offset, offset+length).
  std::string_view slice(int64_t offset, int64_t length) const {
    if (length < 0) fail();
    return at(offset, length);
  }
  // Text up to the first NUL, the end, or max bytes, decoded as Latin-1.
  std::string cstring(int64_t offset, int64_t max) const;

  // True when [offset, offset+length) lies inside the buffer; never overflows.
  bool fits(int64_t offset, int64_t length) const {
    return offset >= 0 && length >= 0 && offset <= size() && length <= size() - offset;
  }

  [[noreturn]] void fail() const;

 private:
  std::string_view at(int64_t offset, int64_t length) const {
    if (!fits(offset, length)) fail();
    return data_.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
  }
  uint64_t unsignedAt(int64_t offset, int width) const {
    std::string_view b = at(offset, width);
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
      uint64_t byte = static_cast<uint8_t>(b[bigEndian_ ? i : width - 1 - i]);
      v = (v << 8) | byte;
    }
    return v;
  }

  std::string_view data_;
  bool bigEndian_;
  std::string_view region_;
};

}  // namespace engine
