// Memory for the bytes of one analysed input. Large inputs get memory of
// their own from the system, in 2 MiB pages where the system offers them, so
// that reading tens of megabytes costs a few page faults, not thousands.
// Owned by one analysis; not shared between threads while it is written.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace engine {

class readBuffer {
 public:
  // Room for capacity bytes, none of them set yet. Throws std::bad_alloc
  // when the memory cannot be had.
  explicit readBuffer(size_t capacity);
  ~readBuffer();
  readBuffer(readBuffer&& other) noexcept;
  readBuffer& operator=(readBuffer&& other) noexcept;
  readBuffer(const readBuffer&) = delete;
  readBuffer& operator=(const readBuffer&) = delete;

  char* data() { return data_; }
  size_t capacity() const { return capacity_; }
  // The first n bytes hold the input; n is at most capacity.
  void setSize(size_t n);
  std::string_view view() const { return {data_, size_}; }

 private:
  void release();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t mapped_ = 0;  // length of the mapping at data_; 0 for heap memory
  std::unique_ptr<char[]> heap_;
};

}  // namespace engine
