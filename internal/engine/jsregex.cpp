#include "internal/engine/jsregex.h"

#include <re2/re2.h>

#include "internal/base/unicode.h"
#include "internal/engine/regex_accel.h"

namespace engine {
namespace {

// ECMAScript white space and line terminators, as class members.
constexpr std::string_view kJSSpaceMembers =
    "\\t\\n\\x0b\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}";

}  // namespace

const base::Error& errUntranslatableRegex() {
  static const base::Error err("regex no traducible a RE2");
  return err;
}

base::Result<std::string> translateJSRegex(std::string_view pattern, std::string_view flags) {
  const bool multiline = flags.find('m') != std::string_view::npos;
  const bool dotAll = flags.find('s') != std::string_view::npos;
  std::string out;
  out.reserve(pattern.size() + 16);
  if (flags.find('i') != std::string_view::npos) out += "(?i)";
  bool inClass = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return std::unexpected(errUntranslatableRegex());
      char e = pattern[++i];
      if (e == 's') {
        out += inClass ? std::string(kJSSpaceMembers) : "[" + std::string(kJSSpaceMembers) + "]";
      } else if (e == 'S') {
        if (inClass) return std::unexpected(errUntranslatableRegex());
        out += "[^" + std::string(kJSSpaceMembers) + "]";
      } else if (e == 'u' && i + 4 < pattern.size()) {
        out += "\\x{";
        out += pattern.substr(i + 1, 4);
        out += "}";
        i += 4;
      } else if (e == '/') {
        out += '/';
      } else if (e >= '1' && e <= '9') {
        return std::unexpected(errUntranslatableRegex());
      } else {
        out += '\\';
        out += e;
      }
      continue;
    }
    if (inClass) {
      if (c == '[') {
        out += "\\[";
      } else {
        out += c;
        if (c == ']') inClass = false;
      }
      continue;
    }
    switch (c) {
      case '^':
        out += multiline ? "(?:(?m:^)|[\\r\\x{2028}\\x{2029}])" : "^";
        break;
      case '$':
        out += multiline ? "(?m:$)" : "\\z";
        break;
      case '.':
        out += dotAll ? "(?s:.)" : "[^\\n\\r\\x{2028}\\x{2029}]";
        break;
      case '[':
        out += '[';
        inClass = true;
        if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
        break;
      case '(':
        out += '(';
        // RE2 spells a named group "(?P<name>"; lookbehinds "(?<=" and "(?<!" stay for the compiler to refuse.
        if (pattern.substr(i + 1, 2) == "?<" && i + 3 < pattern.size() && pattern[i + 3] != '=' &&
            pattern[i + 3] != '!') {
          out += "?P<";
          i += 2;
        }
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// foldSafe one character at a time, for a text that holds ill-formed UTF-8 or
// one of the two letters.
std::string foldEachCharacter(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    base::DecodedRune r = base::DecodeRune(text, i);
    if (!r.valid || r.rune == 0x212A || r.rune == 0x17F) {
      base::AppendUTF8(out, base::kReplacementChar);
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace

std::string foldSafe(std::string_view text) {
  return base::IsValidUTF8(text) ? foldValidUTF8(text) : foldEachCharacter(text);
}

std::string foldValidUTF8(std::string_view text) {
  static constexpr std::string_view kKelvin = "\xE2\x84\xAA", kLongS = "\xC5\xBF";
  if (text.find(kKelvin) == std::string_view::npos && text.find(kLongS) == std::string_view::npos)
    return std::string(text);
  return foldEachCharacter(text);
}

namespace {

RE2::Options re2Options() {
  RE2::Options options;  // Perl-like syntax, UTF-8, leftmost-first
  options.set_log_errors(false);
  return options;
}

}  // namespace

compiledRE2::compiledRE2(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}

compiledRE2::compiledRE2(std::string re2Text, failureFn onFailure) : text_(std::move(re2Text)), onFailure_(onFailure) {}

const re2::RE2& compiledRE2::get() const {
  std::call_once(once_, [this] {
    if (re_) return;
    re_ = std::make_shared<const RE2>(withLeadingRepeatUnrolled(text_), re2Options());
    // A pattern refused is compiled and reported as written.
    if (!re_->ok()) re_ = std::make_shared<const RE2>(text_, re2Options());
    if (!re_->ok()) onFailure_(text_, re_->error());
  });
  return *re_;
}

jsRe::jsRe(std::shared_ptr<const compiledRE2> re, std::vector<int32_t> lits, std::vector<literalReach> reaches,
           std::shared_ptr<const literalCondition> condition)
    : re_(std::move(re)), lits_(std::move(lits)), reaches_(std::move(reaches)), condition_(std::move(condition)) {}

bool jsRe::test(std::string_view text) const { return testFolded(foldSafe(text)); }

bool jsRe::testFolded(std::string_view folded) const {
  return RE2::PartialMatch(re2::StringPiece(folded.data(), folded.size()), re());
}

base::Result<jsRe> compileRE2(std::string_view re2Text) {
  auto re = std::make_shared<const RE2>(re2::StringPiece(re2Text.data(), re2Text.size()), re2Options());
  if (!re->ok()) return base::Fail(re->error());
  return jsRe(std::make_shared<const compiledRE2>(std::move(re)), {});
}

}  // namespace engine
