// Readers over bytes in memory for the Authenticode tests and fuzz target.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/appcontrol/authenticode.h"

namespace appcontrol::testing {

class StringReader : public ReaderAt {
 public:
  explicit StringReader(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<size_t> ReadAt(std::span<char> buffer, int64_t offset) const override {
    if (offset < 0) return base::Fail("posición negativa");
    if (static_cast<uint64_t>(offset) >= bytes_.size()) return size_t{0};
    // The check above keeps this subtraction from wrapping. With 10 bytes held, offset 8 and a
    // 4-byte buffer, min(4, 2) copies 2 bytes: the short count that tells a ReaderAt caller the
    // data has ended.
    size_t n = std::min(buffer.size(), bytes_.size() - static_cast<size_t>(offset));
    std::memcpy(buffer.data(), bytes_.data() + offset, n);
    return n;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace appcontrol::testing
