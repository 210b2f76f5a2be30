/*
 * Turns command-line arguments into values written straight into variables that the caller
 * registered. String, Bool and Int record a pointer, its kind, the usage text and the current
 * value as the default; Parse then walks the arguments, looks up the name and lets Set convert the
 * text according to the kind. Error texts travel in message_, which ParseOrStatus prints together
 * with Usage. Flags must be registered before Parse runs, and values written before a failing
 * argument stay written.
 */
#include "internal/base/flags.h"

#include <charconv>
#include <cstdio>

#include "internal/base/gofmt.h"

namespace base {

void FlagSet::String(std::string_view name, std::string* value, std::string_view usage) {
  // The default is saved as text here, so Usage still shows it after Parse has overwritten the
  // variable. Registering a name again replaces its earlier entry.
  flags_[std::string(name)] = {Kind::kString, value, std::string(usage), *value};
}

void FlagSet::Bool(std::string_view name, bool* value, std::string_view usage) {
  flags_[std::string(name)] = {Kind::kBool, value, std::string(usage), *value ? "true" : "false"};
}

void FlagSet::Int(std::string_view name, long long* value, std::string_view usage) {
  flags_[std::string(name)] = {Kind::kInt, value, std::string(usage), std::to_string(*value)};
}

bool FlagSet::Set(Flag& flag, std::string_view name, std::string_view text) {
  // The kind is what tells the real type behind the void pointer, so a new kind needs both a
  // registering method and a case here.
  switch (flag.kind) {
    case Kind::kString:
      *static_cast<std::string*>(flag.value) = std::string(text);
      return true;
    case Kind::kBool: {
      static const std::map<std::string_view, bool> kWords = {
          {"1", true}, {"t", true}, {"T", true}, {"true", true}, {"TRUE", true}, {"True", true},
          {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false}};
      auto it = kWords.find(text);
      if (it == kWords.end()) {
        message_ = "invalid boolean value " + Quote(text) + " for -" + std::string(name) + ": parse error";
        return false;
      }
      *static_cast<bool*>(flag.value) = it->second;
      return true;
    }
    case Kind::kInt: {
      long long v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // from_chars stops at the first character it cannot use, so the end check is what rejects
      // "5x". A number too large for long long sets ec and gets the same message.
      if (ec != std::errc() || end != text.data() + text.size()) {
        message_ = "invalid value " + Quote(text) + " for flag -" + std::string(name) + ": parse error";
        return false;
      }
      *static_cast<long long*>(flag.value) = v;
      return true;
    }
  }
  return false;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  remaining_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or an empty string counts as the first ordinary argument and ends the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    int dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      message_ = "bad flag syntax: " + std::string(arg);
      return Outcome::kError;
    }
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    // The split is at the first equals sign: "-state=a=b" gives the value "a=b", and "-state="
    // gives an empty value that still counts as present.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is recognised after the lookup has failed, so a program can register its own "h" or
      // "help".
      if (name == "help" || name == "h") return Outcome::kHelp;
      message_ = "flag provided but not defined: -" + std::string(name);
      return Outcome::kError;
    }
    Flag& flag = it->second;
    // A bare boolean does not take the next argument: "-dry-run false" sets true, and "false" then
    // ends the flags.
    if (flag.kind == Kind::kBool && !hasValue) {
      *static_cast<bool*>(flag.value) = true;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        message_ = "flag needs an argument: -" + std::string(name);
        return Outcome::kError;
      }
      // The next argument is taken whatever it looks like, so "-mode -state" sets mode to
      // "-state".
      value = args[++i];
    }
    if (!Set(flag, name, value)) return Outcome::kError;
  }
  // Here i is the index of the first argument not consumed. After an error or a help request
  // remaining_ stays empty, because it was cleared at the start.
  remaining_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::kOk;
}

std::optional<int> FlagSet::ParseOrStatus(const std::vector<std::string>& args) {
  switch (Parse(args)) {
    case Outcome::kOk:
      return std::nullopt;
    case Outcome::kHelp:
      std::fputs(Usage().c_str(), stderr);
      return 0;
    case Outcome::kError:
      std::fprintf(stderr, "%s\n%s", message_.c_str(), Usage().c_str());
      return 2;
  }
  return 2;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (flag.kind == Kind::kString) line += " string";
    if (flag.kind == Kind::kInt) line += " int";
    // A one-letter boolean keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += flag.usage;
    bool zero = flag.defaultText.empty() || flag.defaultText == "false" || flag.defaultText == "0";
    if (!zero) line += " (default " + (flag.kind == Kind::kString ? Quote(flag.defaultText) : flag.defaultText) + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace base
