// Error values: a Spanish message, an optional wrapped cause, joined errors,
// sentinels compared by identity through any wrapping, and typed details.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Typed information carried by an error, found again with Error::As<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A new error with its own identity; use it for sentinels too.
  explicit Error(std::string message);
  // An error that carries a typed detail besides its message.
  Error(std::string message, std::shared_ptr<const ErrorDetail> detail);

  // "prefix: cause".
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A message written by the caller that still unwraps to cause.
  static Error WithCause(std::string message, const Error& cause);
  // Independent failures; the message joins theirs with separator.
  static Error Join(const std::vector<Error>& errors, std::string_view separator = "\n");

  const std::string& message() const;
  // True when this error or anything it wraps or joins is target itself.
  bool Is(const Error& target) const;
  // The first detail of type T along the chain, or null.
  template <class T>
  const T* As() const {
    const T* found = nullptr;
    Walk([&](const Error& e) {
      if (auto* d = dynamic_cast<const T*>(e.detail())) found = d;
      return found != nullptr;
    });
    return found;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node);
  const ErrorDetail* detail() const;
  // Visits this error, its cause and joined errors depth-first until visit returns true.
  bool Walk(const std::function<bool(const Error&)>& visit) const;

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(const Error& error) { return std::unexpected(error); }

}  // namespace base
