// Path patterns of policies (scan and on-access exclusions) compiled into a
// set that tells whether a path is covered.
//
// "**/" stands for any number of folders (or none), "**" for anything,
// "*" for anything within one path element, "?" for one character other
// than "/"; a pattern ending in "/" covers everything below that folder.
// Patterns without a "/" are matched against the base name, the others
// against the whole path.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace match {

// Immutable once compiled and cheap to copy: copies share the compiled
// patterns, so one set may serve several tasks without a lock. A
// default-constructed set matches nothing.
class Set {
 public:
  Set() = default;
  bool Match(std::string_view path) const;

 private:
  struct Patterns {
    std::vector<std::unique_ptr<re2::RE2>> full;  // against the whole path
    std::vector<std::unique_ptr<re2::RE2>> base;  // against the base name
    ~Patterns();
  };
  explicit Set(std::shared_ptr<const Patterns> patterns) : patterns_(std::move(patterns)) {}
  friend Set Compile(const std::vector<std::string>& patterns);

  std::shared_ptr<const Patterns> patterns_;
};

// Never fails: a pattern that cannot be compiled (one that is not valid
// UTF-8) is left out.
Set Compile(const std::vector<std::string>& patterns);

}  // namespace match
