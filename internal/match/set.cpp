#include "internal/match/set.h"

#include <re2/re2.h>

#include "internal/base/unicode.h"

namespace match {
namespace {

std::string translate(std::string_view pattern) {
  std::string expression = "^";
  while (!pattern.empty()) {
    if (pattern.starts_with("**/")) {
      expression += "(?:.*/)?";
      pattern.remove_prefix(3);
    } else if (pattern.starts_with("**")) {
      expression += ".*";
      pattern.remove_prefix(2);
    } else if (pattern.starts_with('*')) {
      expression += "[^/]*";
      pattern.remove_prefix(1);
    } else if (pattern.starts_with('?')) {
      expression += "[^/]";
      pattern.remove_prefix(1);
    } else {
      size_t end = std::min(pattern.find_first_of("*?"), pattern.size());
      expression += RE2::QuoteMeta(pattern.substr(0, end));
      pattern.remove_prefix(end);
    }
  }
  return expression + "$";
}

std::unique_ptr<RE2> compile(const std::string& expression) {
  RE2::Options options;  // UTF-8, leftmost-first, case-sensitive, "." stops at a line feed
  options.set_log_errors(false);
  auto compiled = std::make_unique<RE2>(expression, options);
  if (!compiled->ok()) return nullptr;
  return compiled;
}

// Paths are bytes; each byte that is not part of valid UTF-8 becomes U+FFFD,
// so that "*" and "?" still take it as one character of a path element.
std::string validUTF8(std::string_view path) {
  if (base::IsValidUTF8(path)) return std::string(path);
  std::string out;
  for (size_t pos = 0; pos < path.size();) {
    base::DecodedRune rune = base::DecodeRune(path, pos);
    if (rune.valid) {
      out.append(path.substr(pos, rune.size));
      pos += rune.size;
    } else {
      base::AppendUTF8(out, base::kReplacementChar);
      pos += 1;
    }
  }
  return out;
}

bool anyMatches(const std::vector<std::unique_ptr<RE2>>& patterns, std::string_view text) {
  for (const auto& pattern : patterns) {
    if (RE2::PartialMatch(text, *pattern)) return true;
  }
  return false;
}

}  // namespace

Set::Patterns::~Patterns() = default;

Set Compile(const std::vector<std::string>& patterns) {
  auto compiled = std::make_shared<Set::Patterns>();
  for (std::string pattern : patterns) {
    if (pattern.ends_with('/')) pattern += "**";
    auto expression = compile(translate(pattern));
    if (!expression) continue;
    auto& list = pattern.find('/') == std::string::npos ? compiled->base : compiled->full;
    list.push_back(std::move(expression));
  }
  return Set(std::move(compiled));
}

bool Set::Match(std::string_view path) const {
  if (!patterns_) return false;
  const std::string text = validUTF8(path);
  std::string_view whole = text;
  // The base name is the last element, also when the path ends in "/"; a
  // path of slashes only has an empty one.
  std::string_view trimmed = whole.substr(0, whole.find_last_not_of('/') + 1);
  std::string_view baseName = trimmed.substr(trimmed.rfind('/') + 1);
  return anyMatches(patterns_->base, baseName) || anyMatches(patterns_->full, whole);
}

}  // namespace match
