#include "internal/engine/read_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>

namespace engine {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Below this a heap block is as cheap, and a huge page would mostly be waste.
constexpr size_t kMappedFrom = size_t{1} << 20;

size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// length bytes (a multiple of kHugePage) at an address aligned to kHugePage,
// the alignment the system needs to back them with huge pages.
char* mapAligned(size_t length) {
  void* p = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = roundUp(start, kHugePage);
  if (aligned > start) ::munmap(p, aligned - start);
  const uintptr_t end = start + length + kHugePage;
  if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
#if defined(MADV_HUGEPAGE)
  // Advice only: without huge pages the memory works the same.
  ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<char*>(aligned);
}

}  // namespace

readBuffer::readBuffer(size_t capacity) : capacity_(capacity) {
  if (capacity >= kMappedFrom) {
    mapped_ = roundUp(capacity, kHugePage);
    data_ = mapAligned(mapped_);
  } else {
    heap_.reset(new char[capacity == 0 ? 1 : capacity]);
    data_ = heap_.get();
  }
}

readBuffer::~readBuffer() { release(); }

readBuffer::readBuffer(readBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      heap_(std::move(other.heap_)) {}

readBuffer& readBuffer::operator=(readBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    heap_ = std::move(other.heap_);
  }
  return *this;
}

void readBuffer::setSize(size_t n) { size_ = n <= capacity_ ? n : capacity_; }

void readBuffer::release() {
  if (mapped_ > 0) ::munmap(data_, mapped_);
  heap_.reset();
  data_ = nullptr;
  size_ = capacity_ = mapped_ = 0;
}

}  // namespace engine
