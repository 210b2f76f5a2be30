/*
 * Turns parsed JSON into facts and gives them conversions to number, text and truth value,
 * equality, containment and short texts for citing. The functions that take a pointer treat null
 * as undefined and test for it before they look at the type. jsString does much of the work:
 * toNumber reads lists through it, includes compares its results, and both evidence functions
 * print with it. strictEqual and deepEqual call each other, so lists compare by contents while two
 * objects are equal only under deepEqual. formatEvidence joins paths and values into lines, then
 * redacts them.
 */
#include "internal/engine/js_value.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "internal/base/json.h"
#include "internal/base/unicode.h"
#include "internal/engine/redact.h"
#include "internal/engine/text.h"
#include "internal/engine/truncate_units.h"

namespace engine {

// Keeps only the address, so the fact must stay in place for as long as this value is read.
jsValue jsValue::borrow(const Fact& fact) {
  jsValue v;
  v.ref_ = &fact;
  return v;
}

// get() then points inside this object, so the pointer it returns must not outlive the jsValue.
jsValue jsValue::own(Fact fact) {
  jsValue v;
  v.own_ = std::move(fact);
  return v;
}

// Recurses into lists and objects, so stack use grows with the nesting of the document.
Fact factFromJSON(const base::json::Value& value) {
  using Type = base::json::Value::Type;
  switch (value.type()) {
    case Type::Null:
      return Fact();
    case Type::Bool:
      return Fact(value.asBool());
    case Type::Number:
      // A JSON number is a decimal literal, which Number() reads exactly as JSON does.
      return Fact(jsNumber(value.text()));
    case Type::String:
      return Fact(value.text());
    case Type::Array: {
      FactList items;
      items.reserve(value.array().size());
      for (const auto& item : value.array()) items.push_back(factFromJSON(item));
      return Fact(std::move(items));
    }
    case Type::Object: {
      // A repeated key keeps its first place and takes the last value, as a
      // JSON reader into a table does; the index keeps that linear.
      FactObject members;
      // Holds positions rather than pointers, since members may move its elements as it grows; the
      // views refer to the keys being read, not to the copies.
      std::unordered_map<std::string_view, size_t> at;
      for (const auto& [key, item] : value.object()) {
        // For {"a":1,"b":2,"a":3}, a gets position 0 and b position 1; the second a finds 0 and
        // overwrites it, giving {"a":3,"b":2}.
        auto [it, added] = at.try_emplace(key, members.size());
        if (added) {
          members.emplace_back(key, factFromJSON(item));
        } else {
          members[it->second].second = factFromJSON(item);
        }
      }
      return Fact(std::move(members));
    }
  }
  return Fact();
}

bool truthy(const Fact* v) {
  if (v == nullptr || v->isNull()) return false;
  if (v->isBool()) return v->asBool();
  if (v->isInt()) return v->asInt() != 0;
  // NaN != 0 holds in C++, so NaN needs its own test to come out false.
  if (v->isDouble()) return v->asDouble() != 0 && !std::isnan(v->asDouble());
  if (v->isString()) return !v->asString().empty();
  return true;  // lists and objects
}

namespace {

// Steps by whole decoded characters, so a multi-byte space such as U+00A0 counts; an empty text is
// blank.
bool isBlank(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    base::DecodedRune r = base::DecodeRune(text, pos);
    if (!isJSSpace(r.rune)) return false;
    pos += r.size;
  }
  return true;
}

// The shortest decimal digits that read back as the same float, written
// positionally, never in exponent form: 1e21 is a 1 and 21 zeros.
std::string formatNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Must come before the digits are split, or -0 would keep its sign.
  if (d == 0) return "0";  // also -0, as ECMAScript prints it
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, end);  // "-1.2345e+21"
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view expText = sci.substr(e + 1);
  // std::from_chars accepts a leading minus but not a plus.
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
  // Digits before the decimal point.
  int whole = exponent + 1;
  int n = static_cast<int>(digits.size());
  if (whole <= 0) {
    // 1.5e-10 has digits "15" and whole = -9, so nine zeros follow the point: 0.00000000015.
    out += "0." + std::string(static_cast<size_t>(-whole), '0') + digits;
  } else if (whole >= n) {
    // 1.5e300 has whole = 301 and two digits, so 299 zeros follow; 5 has whole = n = 1 and gets
    // none.
    out += digits + std::string(static_cast<size_t>(whole - n), '0');
  } else {
    // 12.5 arrives as 1.25e+01: digits "125" with whole = 2 split into "12" and "5".
    out += digits.substr(0, static_cast<size_t>(whole)) + "." + digits.substr(static_cast<size_t>(whole));
  }
  return out;
}

}  // namespace

std::optional<double> numeric(const Fact* v) {
  if (v == nullptr) return std::nullopt;
  if (v->isBool()) return v->asBool() ? 1.0 : 0.0;
  if (v->isNumber()) {
    double d = v->asNumber();
    if (std::isfinite(d)) return d;
    return std::nullopt;
  }
  // jsNumber reads a blank text as 0, so without the blank test an empty text would compare like a
  // zero.
  if (v->isString() && !isBlank(v->asString())) {
    double d = jsNumber(v->asString());
    if (std::isfinite(d)) return d;
  }
  return std::nullopt;
}

double toNumber(const Fact* v) {
  if (v == nullptr) return std::numeric_limits<double>::quiet_NaN();
  if (v->isNull()) return 0;
  if (v->isBool()) return v->asBool() ? 1 : 0;
  if (v->isNumber()) return v->asNumber();
  if (v->isString()) return jsNumber(v->asString());
  // A list reads as its String(): empty is 0, one element that element's
  // text, and more elements hold a comma, which never reads as a number.
  if (v->isList()) return jsNumber(jsString(v));
  // What is left is an object, whose String() is "[object Object]" and never a number.
  return std::numeric_limits<double>::quiet_NaN();
}

// Values of different types fall through to false, and so do two objects, even when both pointers
// are the same.
bool strictEqual(const Fact* a, const Fact* b) {
  if (a == nullptr || b == nullptr) return false;
  if (a->isList() || b->isList()) return a->isList() && b->isList() && deepEqual(a, b);
  // An integer and a float meet as asNumber(), so 1 equals 1.0; NaN equals nothing, itself
  // included.
  if (a->isNumber() && b->isNumber()) return a->asNumber() == b->asNumber();
  if (a->isNull() || b->isNull()) return a->isNull() && b->isNull();
  if (a->isString() && b->isString()) return a->asString() == b->asString();
  if (a->isBool() && b->isBool()) return a->asBool() == b->asBool();
  return false;
}

bool deepEqual(const Fact* a, const Fact* b) {
  if (a != nullptr && b != nullptr && a->isObject() && b->isObject()) {
    const FactObject& x = a->asObject();
    if (x.size() != b->asObject().size()) return false;
    // Order does not matter: with equal sizes and no repeated keys, finding every key of x in b is
    // enough. A missing key differs from a null member.
    for (const auto& [key, value] : x) {
      const Fact* other = b->get(key);
      if (other == nullptr || !deepEqual(&value, other)) return false;
    }
    return true;
  }
  if (a != nullptr && b != nullptr && a->isList() && b->isList()) {
    const FactList& x = a->asList();
    const FactList& y = b->asList();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!deepEqual(&x[i], &y[i])) return false;
    return true;
  }
  // This cannot loop: strictEqual comes back here only for two lists, which were handled above.
  return strictEqual(a, b);
}

std::string jsString(const Fact* v) {
  if (v == nullptr) return "undefined";
  if (v->isNull()) return "null";
  if (v->isBool()) return v->asBool() ? "true" : "false";
  // Integers skip formatNumber, so digits a double cannot hold survive, as in 9007199254740993.
  if (v->isInt()) return std::to_string(v->asInt());
  if (v->isDouble()) return formatNumber(v->asDouble());
  if (v->isString()) return v->asString();
  if (v->isObject()) return "[object Object]";
  std::string out;
  bool first = true;
  for (const Fact& item : v->asList()) {
    if (!first) out += ',';
    first = false;
    // A null element leaves an empty place, so [1, null, true] gives "1,,true"; a nested list adds
    // its own commas without brackets.
    if (!item.isNull()) out += jsString(&item);
  }
  return out;
}

bool includes(const Fact* v, const Fact* operand, bool ignoreCase) {
  if (v == nullptr) return false;
  if (v->isList()) {
    if (!ignoreCase) {
      for (const Fact& item : v->asList())
        if (strictEqual(&item, operand)) return true;
      return false;
    }
    // Comparing String() forms drops the type as well as the case, so the number 3 matches the
    // text "3" here but not in the strict branch above.
    std::string wanted = base::ToLower(jsString(operand));
    for (const Fact& item : v->asList())
      if (base::ToLower(jsString(&item)) == wanted) return true;
    return false;
  }
  if (v->isString()) {
    // A number operand is searched for as text, so 12 is found in "version 12"; an empty operand
    // is found in every text.
    if (!ignoreCase) return v->asString().find(jsString(operand)) != std::string::npos;
    return base::ToLower(v->asString()).find(base::ToLower(jsString(operand))) != std::string::npos;
  }
  return false;
}

jsValue evidenceValue(const Fact* v) {
  if (v == nullptr) return jsValue();
  if (v->isObject()) return jsValue::own(Fact("[objeto]"));
  if (v->isList()) {
    constexpr size_t kShownItems = 6;
    std::string text;
    const FactList& items = v->asList();
    for (size_t i = 0; i < items.size() && i < kShownItems; ++i) {
      if (i > 0) text += ", ";
      // Six items of 60 units with five separators come to 370, so the joined text needs its own
      // cut below.
      text += truncateUnits(jsString(&items[i]), 60);
    }
    return jsValue::own(Fact(truncateUnits(text, 240)));
  }
  if (v->isString()) return jsValue::own(Fact(truncateUnits(v->asString(), 160)));
  return jsValue::own(*v);
}

namespace {

// "sección NAME: " when path points into a named section or segment of the
// facts document, else empty.
std::string sectionLabel(const Fact& facts, std::string_view path) {
  static const RE2 kIndexed(R"((?:pe\.sections|elf\.sections|macho\.segments)\[([0-9]+)\])");
  std::string digits;
  if (!RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), kIndexed, &digits)) return {};
  uint64_t n = 0;
  // An index too large for 64 bits reports an error here and gets no label instead of wrapping
  // round to some other section.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc()) return {};

  const Fact* list = nullptr;
  if (path.starts_with("pe.")) {
    if (const Fact* pe = facts.get("pe")) list = pe->get("sections");
  } else if (path.starts_with("elf.")) {
    if (const Fact* elf = facts.get("elf")) list = elf->get("sections");
  } else if (const Fact* macho = facts.get("macho")) {
    list = macho->get("segments");
  }
  // The bounds test must precede the indexing below, because n comes from the path and need not
  // exist in this document.
  if (list == nullptr || !list->isList() || list->asList().size() <= n) return {};
  const Fact* name = list->asList()[n].get("name");
  if (name == nullptr || !name->isString() || name->asString().empty()) return {};
  return "sección " + name->asString() + ": ";
}

}  // namespace

std::vector<std::string> formatEvidence(const Fact& facts, const std::vector<evidence>& entries) {
  constexpr size_t kMaxLines = 5;
  std::vector<std::string> lines;
  for (size_t i = 0; i < entries.size() && i < kMaxLines; ++i) {
    std::string_view path = entries[i].path;
    if (path.starts_with("$root.")) path.remove_prefix(6);
    std::string line = sectionLabel(facts, path) + std::string(path) + " = " + jsString(entries[i].value.get());
    // Redacting the finished line covers the section name and the path as well as the value.
    lines.push_back(redactText(line, 220));
  }
  return lines;
}

}  // namespace engine
