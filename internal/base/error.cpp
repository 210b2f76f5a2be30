/*
 * Errors are shared pointers to constant nodes, so copies of an error keep its identity. Wrapping
 * and joining store the causes in a new node, which forms a tree that Walk searches for Is and As.
 */
#include "internal/base/error.h"

namespace base {

struct Error::Node {
  std::string message;
  std::shared_ptr<const ErrorDetail> detail;
  std::vector<Error> causes;  // one for a wrap, several for a join
};

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

Error::Error(std::string message) : Error(std::string(std::move(message)), nullptr) {}

Error::Error(std::string message, std::shared_ptr<const ErrorDetail> detail)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(detail), {}})) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string message(prefix);
  message += ": ";
  message += cause.message();
  return WithCause(std::move(message), cause);
}

// The new node has no detail of its own, so As goes on to the cause.
Error Error::WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, {cause}}));
}

Error Error::Join(const std::vector<Error>& errors, std::string_view separator) {
  std::string message;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) message += separator;
    message += errors[i].message();
  }
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, errors}));
}

const std::string& Error::message() const { return node_->message; }

const ErrorDetail* Error::detail() const { return node_->detail.get(); }

// The error itself is visited before its causes, so an outer detail wins over an inner one.
bool Error::Walk(const std::function<bool(const Error&)>& visit) const {
  if (visit(*this)) return true;
  for (const Error& cause : node_->causes) {
    if (cause.Walk(visit)) return true;
  }
  return false;
}

bool Error::Is(const Error& target) const {
  // Equality compares node pointers: two errors created separately with the same text do not
  // match.
  return Walk([&](const Error& e) { return e == target; });
}

}  // namespace base
