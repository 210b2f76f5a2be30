// Command-line flags with the conventions administrators know from the
// program's earlier releases: one or two leading dashes, "-name value" or
// "-name=value", booleans as "-name" or "-name=false", parsing stops at the
// first argument that is not a flag or after "--".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The flag's variable must outlive the set; it holds the default on entry.
  void String(std::string_view name, std::string* value, std::string_view usage);
  void Bool(std::string_view name, bool* value, std::string_view usage);
  void Int(std::string_view name, long long* value, std::string_view usage);

  enum class Outcome { kOk, kHelp, kError };
  // On kError, message() says what was wrong; remaining() holds the arguments
  // after the flags.
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& message() const { return message_; }
  const std::vector<std::string>& remaining() const { return remaining_; }

  // Parses as Parse does; when the command must end there, writes the
  // message and the flag list (or the list alone for a help request) on
  // standard error and returns the exit status (2, or 0 for help).
  std::optional<int> ParseOrStatus(const std::vector<std::string>& args);

  // "Usage of NAME:" and every flag with its usage and default, sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    Kind kind;
    void* value;
    std::string usage;
    std::string defaultText;
  };
  bool Set(Flag& flag, std::string_view name, std::string_view text);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> remaining_;
  std::string message_;
};

}  // namespace base
