// One table of a compiled database. While a Builder fills it the table owns
// its elements; a database opened from a cache file views the mapped bytes
// instead. Readers see one pointer and a length either way, so a mapped
// database scans exactly as fast as a built one and needs no copy.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace clamav {

template <class T>
class table {
  static_assert(std::is_trivially_copyable_v<T>, "tables are stored as raw bytes");

 public:
  table() = default;
  table(table&& other) noexcept { *this = std::move(other); }
  table& operator=(table&& other) noexcept {
    own_ = std::move(other.own_);
    viewing_ = other.viewing_;
    data_ = viewing_ ? other.data_ : own_.data();
    size_ = viewing_ ? other.size_ : own_.size();
    other.data_ = nullptr;
    other.size_ = 0;
    other.viewing_ = false;
    return *this;
  }
  table(const table&) = delete;
  table& operator=(const table&) = delete;

  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](size_t i) const { return data_[i]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  operator std::span<const T>() const { return {data_, size_}; }
  // The elements as the cache file stores them.
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data_), size_ * sizeof(T)}; }
  std::string_view str() const
    requires std::is_same_v<T, char>
  {
    return {data_, size_};
  }

  // Building: these change the owned elements of a table that views nothing.
  void push_back(const T& value) {
    own_.push_back(value);
    sync();
  }
  void append(std::span<const T> items) {
    own_.insert(own_.end(), items.begin(), items.end());
    sync();
  }
  void resize(size_t n) {
    own_.resize(n);
    sync();
  }
  void assign(std::vector<T> elements) {
    own_ = std::move(elements);
    sync();
  }
  void shrink_to_fit() {
    own_.shrink_to_fit();
    sync();
  }
  // The owned elements in place, for passes that rewrite them without changing their count.
  std::span<T> mut() { return own_; }

  // Makes the table a view of bytes, which must stay valid and be aligned for
  // T; a trailing part shorter than one element is left out.
  void view(std::string_view raw) {
    own_ = {};
    viewing_ = true;
    data_ = reinterpret_cast<const T*>(raw.data());
    size_ = raw.size() / sizeof(T);
  }

 private:
  void sync() {
    viewing_ = false;
    data_ = own_.data();
    size_ = own_.size();
  }

  std::vector<T> own_;
  const T* data_ = nullptr;
  size_t size_ = 0;
  bool viewing_ = false;
};

}  // namespace clamav
