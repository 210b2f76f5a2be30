// The bytes a scan reads: a buffer in memory, a file read window by window, or
// the normalised text of another source. The matcher holds one window of a
// source at a time, so a large file never sits in memory whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace clamav {

class byteSource {
 public:
  virtual ~byteSource() = default;
  virtual int64_t size() const = 0;
  // Bytes [at, at + len), clipped to the size. The view points into memory
  // the source owns or into scratch, and stays valid until either changes.
  // Reading never fails here: a file source keeps its first error for the
  // caller (see fileSource::error) and hands out zero bytes in its place.
  virtual std::string_view read(int64_t at, size_t len, std::string& scratch) = 0;
};

// A buffer the caller keeps alive; reads are views into it, without copies.
class memorySource final : public byteSource {
 public:
  explicit memorySource(std::string_view data) : data_(data) {}
  int64_t size() const override { return static_cast<int64_t>(data_.size()); }
  std::string_view read(int64_t at, size_t len, std::string& scratch) override;

 private:
  std::string_view data_;
};

// The first size bytes of an open file, read with pread; the caller owns the
// descriptor. A read error, or a file that shrank below size while it was
// scanned, is kept as the source's error.
class fileSource final : public byteSource {
 public:
  fileSource(int fd, int64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  int64_t size() const override { return size_; }
  std::string_view read(int64_t at, size_t len, std::string& scratch) override;
  const std::optional<base::Error>& error() const { return error_; }

 private:
  int fd_;
  int64_t size_;
  std::string path_;
  std::optional<base::Error> error_;
};

// The normalised text of a raw source (see normalize in matcher.h). A raw
// source of one chunk or less is normalised once and held; for a larger one
// the length is counted on construction, and checkpoints every 64 KiB of raw
// bytes let a read start near where it is asked for.
class normalizedSource final : public byteSource {
 public:
  // chunk bounds each raw read while counting and reading.
  normalizedSource(byteSource& raw, size_t chunk);
  int64_t size() const override { return size_; }
  std::string_view read(int64_t at, size_t len, std::string& scratch) override;

 private:
  struct checkpoint {
    int64_t raw = 0;   // raw offset
    int64_t text = 0;  // normalised offset of the same point
    bool inSpace = false;
  };
  byteSource& raw_;
  size_t chunk_;
  int64_t size_ = 0;
  std::vector<checkpoint> checkpoints_;
  std::string rawScratch_;
  bool held_ = false;
  std::string whole_;
};

// Appends the normalised form of bytes to out (when out is not null) and
// returns how many bytes that form has; inSpace carries the whitespace run
// across calls.
size_t normalizeInto(std::string_view bytes, bool& inSpace, std::string* out);

}  // namespace clamav
