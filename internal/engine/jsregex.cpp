#include "internal/engine/jsregex.h"

#include <re2/re2.h>

#include <charconv>

#include "internal/base/unicode.h"
#include "internal/engine/regex_accel.h"

namespace engine {
namespace {

// How a translation spells the ECMAScript classes that reach beyond ASCII.
struct jsCharset {
  std::string_view spaceMembers;  // white space and line terminators, as class members
  std::string_view dot;           // "." without the s flag
  std::string_view lineStart;     // "^" with the m flag
  bool asciiOnly;                 // whether the pattern must keep to ASCII
};

constexpr jsCharset kUnicode = {
    "\\t\\n\\x0b\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}",
    "[^\\n\\r\\x{2028}\\x{2029}]", "(?:(?m:^)|[\\r\\x{2028}\\x{2029}])", false};
// The same classes cut to their ASCII members and the bytes that stand for
// the characters beyond ASCII in a narrowText.
constexpr jsCharset kASCII = {"\\t\\n\\x0b\\f\\r \\x81\\x82", "[^\\n\\r\\x82]", "(?:(?m:^)|[\\r\\x82])", true};

// The value of the hex digits, or nothing when one is not a hex digit.
std::optional<unsigned> hexValue(std::string_view digits) {
  unsigned v = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, v, 16);
  if (error != std::errc() || stop != end) return std::nullopt;
  return v;
}

// Whether the escape \e (followed by rest) names a character below 0x80 or an
// ASCII-defined class or assertion: \p and \P, and \x or \u escapes that are
// not plainly ASCII, may name characters beyond it, and \C one byte of one.
bool asciiEscape(char e, std::string_view rest) {
  if (e == 'p' || e == 'P' || e == 'C') return false;
  const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 0;
  if (digits == 0) return true;
  const std::optional<unsigned> v = rest.size() >= digits ? hexValue(rest.substr(0, digits)) : std::nullopt;
  return v && *v < 0x80;
}

base::Result<std::string> translate(std::string_view pattern, std::string_view flags, const jsCharset& set) {
  const bool multiline = flags.find('m') != std::string_view::npos;
  const bool dotAll = flags.find('s') != std::string_view::npos;
  std::string out;
  out.reserve(pattern.size() + 16);
  if (flags.find('i') != std::string_view::npos) out += "(?i)";
  bool inClass = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (set.asciiOnly && static_cast<unsigned char>(c) >= 0x80) return std::unexpected(errUntranslatableRegex());
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return std::unexpected(errUntranslatableRegex());
      char e = pattern[++i];
      if (set.asciiOnly && !asciiEscape(e, pattern.substr(i + 1))) return std::unexpected(errUntranslatableRegex());
      if (e == 's') {
        out += inClass ? std::string(set.spaceMembers) : "[" + std::string(set.spaceMembers) + "]";
      } else if (e == 'S') {
        if (inClass) return std::unexpected(errUntranslatableRegex());
        out += "[^" + std::string(set.spaceMembers) + "]";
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
        out += multiline ? set.lineStart : "^";
        break;
      case '$':
        out += multiline ? "(?m:$)" : "\\z";
        break;
      case '.':
        out += dotAll ? "(?s:.)" : set.dot;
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

}  // namespace

const base::Error& errUntranslatableRegex() {
  static const base::Error err("regex no traducible a RE2");
  return err;
}

base::Result<std::string> translateJSRegex(std::string_view pattern, std::string_view flags) {
  return translate(pattern, flags, kUnicode);
}

std::optional<std::string> translateJSRegexForASCII(std::string_view pattern, std::string_view flags) {
  base::Result<std::string> out = translate(pattern, flags, kASCII);
  if (!out) return std::nullopt;
  return std::move(*out);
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

RE2::Options re2Options(RE2::Options::Encoding encoding = RE2::Options::EncodingUTF8) {
  RE2::Options options;  // Perl-like syntax, leftmost-first
  options.set_encoding(encoding);
  options.set_log_errors(false);
  return options;
}

// The program of text with its leading repeat unrolled, or as written where
// the compiler refuses that; the last failure where it refuses both.
std::shared_ptr<const RE2> compileBuiltin(const std::string& text, RE2::Options::Encoding encoding) {
  auto re = std::make_shared<const RE2>(withLeadingRepeatUnrolled(text), re2Options(encoding));
  if (!re->ok()) re = std::make_shared<const RE2>(text, re2Options(encoding));
  return re;
}

}  // namespace

compiledRE2::compiledRE2(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}

compiledRE2::compiledRE2(std::string re2Text, std::optional<std::string> asciiText, failureFn onFailure)
    : text_(std::move(re2Text)), asciiText_(std::move(asciiText)), onFailure_(onFailure) {}

const re2::RE2& compiledRE2::get() const {
  std::call_once(once_, [this] {
    if (re_) return;
    re_ = compileBuiltin(text_, RE2::Options::EncodingUTF8);
    if (!re_->ok()) onFailure_(text_, re_->error());
  });
  return *re_;
}

const re2::RE2& compiledRE2::getForASCII() const {
  std::call_once(asciiOnce_, [this] {
    if (!asciiText_) return;
    std::shared_ptr<const RE2> re = compileBuiltin(*asciiText_, RE2::Options::EncodingLatin1);
    if (re->ok()) asciiRe_ = std::move(re);
  });
  return asciiRe_ ? *asciiRe_ : get();
}

jsRe::jsRe(std::shared_ptr<const compiledRE2> re, std::vector<int32_t> lits, std::vector<literalReach> reaches,
           std::shared_ptr<const literalCondition> condition)
    : re_(std::move(re)), lits_(std::move(lits)), reaches_(std::move(reaches)), condition_(std::move(condition)) {}

bool jsRe::test(std::string_view text) const {
  const std::string folded = foldSafe(text);
  return testFolded(folded, base::IsASCII(folded));
}

bool jsRe::testFolded(std::string_view folded, bool asciiText) const {
  return RE2::PartialMatch(re2::StringPiece(folded.data(), folded.size()), re(asciiText));
}

base::Result<jsRe> compileRE2(std::string_view re2Text) {
  auto re = std::make_shared<const RE2>(re2::StringPiece(re2Text.data(), re2Text.size()), re2Options());
  if (!re->ok()) return base::Fail(re->error());
  return jsRe(std::make_shared<const compiledRE2>(std::move(re)), {});
}

}  // namespace engine
