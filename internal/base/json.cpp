/*
 * Turns JSON text into a tree of values and back into text, and holds the decoding steps that need
 * more than a template. Parsing is event driven: the library reports each token, and a builder
 * with a stack of open containers assembles the tree. Writing appends to one string, with a
 * counter for each open container deciding commas and line breaks, so begin and end calls must
 * pair up and each key must be followed by one value. Raw text is rewritten by passing through
 * both halves, and decoding reports failures through the returned status.
 */
#include "internal/base/json.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/base/excerpt.h"

namespace base::json {

// ---- Value ----

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string text) {
  Value v;
  v.type_ = Type::Number;
  v.text_ = std::move(text);
  return v;
}

Value Value::Int(int64_t n) { return Number(std::to_string(n)); }
Value Value::Uint(uint64_t n) { return Number(std::to_string(n)); }

// Goes through Writer so that a number built here has the same spelling as one written directly.
// The writer spells NaN and infinities as null, and those become a Null value, since a Number must
// hold number text.
Value Value::Double(double d) {
  Writer w;
  w.Double(d);
  std::string text = w.Take();
  return text == "null" ? Value() : Number(std::move(text));
}

Value Value::String(std::string s) {
  Value v;
  v.type_ = Type::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::MakeArray(Array items) {
  Value v;
  v.type_ = Type::Array;
  v.array_ = std::move(items);
  return v;
}

Value Value::MakeObject(Object members) {
  Value v;
  v.type_ = Type::Object;
  v.object_ = std::move(members);
  return v;
}

// Scans to the end rather than stopping at the first hit, so for {"a":1,"a":2} the result is the
// member holding 2. Values that are not objects have no members and give null. The pointer refers
// into object_ and is invalidated when members are added or removed.
const Value* Value::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& [k, v] : object_)
    if (k == key) found = &v;
  return found;
}

// ---- Parse ----

namespace {

// Nesting deeper than this is refused rather than risking the stack in the
// recursive parts of the codec.
constexpr size_t kMaxDepth = 10000;

// Receives the parser's events. A container stays on stack_ while it is open and moves into its
// parent when it closes; a callback that returns false stops the parse.
class DomBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(Value()); }
  bool boolean(bool b) override { return add(Value::Bool(b)); }
  bool number_integer(number_integer_t n) override { return add(Value::Int(n)); }
  bool number_unsigned(number_unsigned_t n) override { return add(Value::Uint(n)); }
  // Uses the source text instead of the converted double, so 1.10 stays 1.10. Integers too large
  // for 64 bits also arrive here and keep all their digits.
  bool number_float(number_float_t, const string_t& text) override { return add(Value::Number(text)); }
  bool string(string_t& s) override { return add(Value::String(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::MakeObject()); }
  bool key(string_t& k) override {
    // The innermost open container is the object this key belongs to. The key waits in that
    // object's slot until its value is complete, which may be after many nested containers have
    // opened and closed.
    pendingKeys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::MakeArray()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); close != std::string::npos && what.starts_with("[")) what = what.substr(close + 2);
    // The library quotes the whole token it read, as long as the input made it.
    if (token.size() > kExcerptBytes) {
      // Replaces the token inside the library's message with its excerpt, so a huge string in the
      // input does not produce an equally huge error.
      if (auto at = what.find(token); at != std::string::npos) what.replace(at, token.size(), Excerpt(token));
    }
    error_ = "JSON inválido en la posición " + std::to_string(position) + ": " + what;
    return false;
  }

  std::optional<Value> result;
  std::string error_;

 private:
  // With no container open, the value is the document itself. Otherwise it goes into the innermost
  // container: appended to an array, or paired with the waiting key in an object. Duplicate keys
  // are all kept here; later code picks the last.
  bool add(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.type() == Value::Type::Array) {
      top.array().push_back(std::move(v));
    } else {
      top.object().emplace_back(std::move(pendingKeys_.back()), std::move(v));
    }
    return true;
  }
  bool open(Value container) {
    // The check comes before the push, so 10000 nested containers are accepted and the next one is
    // refused. The message is set here because stopping from a callback does not lead to
    // parse_error.
    if (stack_.size() >= kMaxDepth) {
      error_ = "JSON inválido: anidamiento demasiado profundo";
      return false;
    }
    stack_.push_back(std::move(container));
    // Arrays get a slot too, though they never use it, so both vectors keep the same length and
    // back() refers to the same container in each.
    pendingKeys_.emplace_back();
    return true;
  }
  // The finished container must leave the stack before add runs, because add looks at the top to
  // find the parent. For [{"a":1}], closing the object exposes the array, which receives it;
  // closing the array empties the stack and sets the result.
  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    pendingKeys_.pop_back();
    return add(std::move(done));
  }

  std::vector<Value> stack_;
  std::vector<std::string> pendingKeys_;
};

}  // namespace

Result<Value> Parse(std::string_view text) {
  DomBuilder builder;
  // The last argument demands that the whole input be consumed, so anything but white space after
  // the first value is an error. Callers with trailing data cut the text with FirstValue first.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  if (!ok || !builder.result) {
    return Fail(builder.error_.empty() ? "JSON inválido" : builder.error_);
  }
  return std::move(*builder.result);
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNumberByte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// From the opening quote at start: just past the closing quote, or text.size().
size_t stringEnd(std::string_view text, size_t start) {
  for (size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// From the opening bracket at start: just past its matching bracket, or
// text.size(). Mismatched brackets end it too; the parse then refuses them.
size_t containerEnd(std::string_view text, size_t start) {
  size_t depth = 0;
  for (size_t i = start; i < text.size(); ++i) {
    switch (text[i]) {
      // Strings are jumped over so that brackets inside them do not count: in {"a":"}"} the first
      // closing brace is ignored. The minus one leaves i on the closing quote, and the loop's own
      // increment steps past it.
      case '"': i = stringEnd(text, i) - 1; break;
      case '{':
      case '[': ++depth; break;
      case '}':
      case ']':
        // The text at start is an opening bracket, so depth is at least 1 whenever a closing one
        // is reached and the subtraction cannot wrap.
        if (--depth == 0) return i + 1;
        break;
      default: break;
    }
  }
  return text.size();
}

// Chooses the scan by the first byte after white space. For "  12 34" it returns 4, the end of 12.
// Number bytes are gathered without checking their order, and a start that fits no kind yields the
// whole text, leaving the refusal to the parse.
size_t firstValueEnd(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  if (start == text.size()) return text.size();
  char first = text[start];
  if (first == '{' || first == '[') return containerEnd(text, start);
  if (first == '"') return stringEnd(text, start);
  for (std::string_view literal : {"true", "false", "null"}) {
    if (text.substr(start).starts_with(literal)) return start + literal.size();
  }
  size_t end = start;
  while (end < text.size() && isNumberByte(text[end])) ++end;
  return end > start ? end : text.size();
}

}  // namespace

std::string_view FirstValue(std::string_view text) { return text.substr(0, firstValueEnd(text)); }

// ---- Writer ----

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms and surrogates are invalid).
size_t ValidSequence(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t need;
  // Range allowed for the next continuation byte. Some lead bytes narrow it for the first one: E0
  // and F0 to exclude overlong forms, ED to exclude surrogates, F4 to stay at or below U+10FFFF.
  // The loop then restores the full range for the rest.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
  // bounds.
  if (i + need >= s.size()) return 0;
  for (size_t k = 1; k <= need; ++k) {
    unsigned char b = byte(i + k);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// ASCII bytes written as they are: printable, and none of " \ < > &.
constexpr std::array<bool, 256> kVerbatim = [] {
  std::array<bool, 256> verbatim{};
  // Entries from 0x80 up stay false, so multi-byte text leaves the fast copy in AppendQuoted and
  // has its UTF-8 checked.
  for (int c = 0x20; c < 0x80; ++c) verbatim[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return verbatim;
}();

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Runs of bytes that need no escape are copied at once.
    const size_t run = i;
    while (i < s.size() && kVerbatim[static_cast<unsigned char>(s[i])]) ++i;
    out.append(s.data() + run, i - run);
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = ValidSequence(s, i);
    if (n == 0) {
      // Only one byte is skipped, so each invalid byte gives its own replacement and a valid
      // sequence right after it is still recognised.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; keep them escaped.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The two characters are E2 80 A8 and E2 80 A9. Masking the lowest bit of the last byte lets
      // one test accept both, and this line tells them apart.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Walks both strings with separate indexes, because one field letter may match two or three bytes
// of the key. Their lengths can therefore differ, and the final test makes sure neither has
// anything left over.
bool FieldKeyFolds(std::string_view field, std::string_view key) {
  // The only characters outside ASCII whose simple case folding reaches an ASCII letter.
  constexpr std::string_view kKelvin = "\xe2\x84\xaa", kLongS = "\xc5\xbf";
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  size_t i = 0, j = 0;
  for (; i < field.size() && j < key.size(); ++i) {
    char want = lower(field[i]);
    std::string_view rest = key.substr(j);
    if (want == 'k' && rest.starts_with(kKelvin)) {
      j += kKelvin.size();
    } else if (want == 's' && rest.starts_with(kLongS)) {
      j += kLongS.size();
    } else if (lower(key[j]) == want) {
      ++j;
    } else {
      return false;
    }
  }
  return i == field.size() && j == key.size();
}

// The indent setting survives, and so does the string's capacity on usual implementations.
void Writer::Clear() {
  out_.clear();
  counts_.clear();
  afterKey_ = false;
}

// Indents by the number of containers open at this moment, so callers must push or pop counts_
// before or after this call with care.
void Writer::Newline() {
  out_.push_back('\n');
  out_.append(counts_.size() * 2, ' ');
}

// Runs before every value to place the separator. After a key there is nothing to add, since Key
// already counted the member and wrote the comma; a top-level value has no container to count in.
void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (indent_) Newline();
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Int(int64_t n) {
  BeforeValue();
  out_ += std::to_string(n);
}

void Writer::Uint(uint64_t n) {
  BeforeValue();
  out_ += std::to_string(n);
}

void Writer::Double(double d) {
  BeforeValue();
  if (!std::isfinite(d)) {
    out_ += "null";  // JSON has no spelling for NaN or infinities
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  // Plain notation covers 1e-6 up to but not including 1e21, so 1e20 is written with all its
  // digits and 1e21 as 1e+21. Zero is excluded because it is below the lower limit yet must be
  // written plainly.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars gives the shortest digits that read back as the same double, and
  // it ignores the locale. The limits above keep the plain form well within the buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, end);
  if (exponent) {
    // "1e-07" is written "1e-7".
    size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  out_ += text;
}

// The text is appended unquoted and unchecked, so it must already be a JSON number.
void Writer::NumberText(std::string_view text) {
  BeforeValue();
  out_ += text;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Writer::BeginObject() {
  // Must come before the push: the new container counts as an element of its parent, while its own
  // count starts at zero.
  BeforeValue();
  out_.push_back('{');
  counts_.push_back(0);
}

void Writer::Key(std::string_view key) {
  if (counts_.back()++ > 0) out_.push_back(',');
  if (indent_) Newline();
  AppendQuoted(out_, key);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
}

void Writer::Close(char bracket) {
  int n = counts_.back();
  // Popped before the line break so that the closing bracket lines up with the parent's level. An
  // empty container gets no break and stays {} or [].
  counts_.pop_back();
  if (n > 0 && indent_) Newline();
  out_.push_back(bracket);
}

void Writer::EndObject() { Close('}'); }

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  counts_.push_back(0);
}

void Writer::EndArray() { Close(']'); }

void Writer::WriteValueInOrder(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: Null(); break;
    case Value::Type::Bool: Bool(v.asBool()); break;
    case Value::Type::Number: NumberText(v.text()); break;
    case Value::Type::String: String(v.text()); break;
    case Value::Type::Array:
      BeginArray();
      for (const Value& item : v.array()) WriteValueInOrder(item);
      EndArray();
      break;
    case Value::Type::Object:
      BeginObject();
      for (const auto& [k, item] : v.object()) {
        Key(k);
        WriteValueInOrder(item);
      }
      EndObject();
      break;
  }
}

// Arrays recurse through this method rather than WriteValueInOrder, so objects nested inside them
// are sorted too.
void Writer::WriteValue(const Value& v) {
  if (v.type() == Value::Type::Array) {
    BeginArray();
    for (const Value& item : v.array()) WriteValue(item);
    EndArray();
    return;
  }
  if (v.type() != Value::Type::Object) {
    WriteValueInOrder(v);
    return;
  }
  // A table: keys sorted, the last of duplicate keys wins.
  std::vector<const Value::Member*> members;
  for (const auto& m : v.object()) members.push_back(&m);
  // Stability matters: equal keys keep their input order, so the last of each group is the last
  // one read. {"b":1,"a":2,"b":3} is written as {"a":2,"b":3}.
  std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
  BeginObject();
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
    Key(members[i]->first);
    WriteValue(members[i]->second);
  }
  EndObject();
}

// Parsing and writing again drops the white space between tokens and applies this writer's
// escapes, while member order and duplicate keys are kept.
void Writer::WriteRaw(std::string_view raw) {
  auto parsed = Parse(raw);
  if (!parsed) {
    Null();
    return;
  }
  WriteValueInOrder(*parsed);
}

std::string CompactRaw(const Value& v) {
  Writer w;
  w.WriteValueInOrder(v);
  return w.Take();
}

// ---- decoding helpers ----

namespace {

std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "bool";
    case Value::Type::Number: return "number";
    case Value::Type::String: return "string";
    case Value::Type::Array: return "array";
    case Value::Type::Object: return "object";
  }
  return "value";
}

}  // namespace

// A number is shown by its text, shortened if long, because its value is often the reason for the
// refusal, such as 1.5 for an integer. Other kinds are named without their contents.
Error TypeError(const Value& v, std::string_view expected, const DecodeState& st) {
  std::string shown = v.type() == Value::Type::Number ? "number " + Excerpt(v.text()) : std::string(KindName(v));
  return Error("json: no se puede leer " + shown + " como " + std::string(expected) +
               (st.path.empty() ? std::string() : " en el campo " + Quote(st.path)));
}

Error UnknownFieldError(std::string_view key) { return Error("json: unknown field " + Quote(Excerpt(key))); }

namespace {

// For a JSON number that a double cannot hold: whether it is too close to zero
// (Go reads such a number as zero) rather than too large (refused). The first
// significant digit's decimal place decides; the exponent is saturated.
bool BelowDoubleRange(std::string_view t) {
  if (t.starts_with('-')) t.remove_prefix(1);
  int64_t exponent = 0;
  if (size_t e = t.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view digits = t.substr(e + 1);
    bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    // Capping at each step keeps the sum far inside 64 bits however many exponent digits the input
    // has.
    for (char c : digits) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), 1000000000);
    if (negative) exponent = -exponent;
    t = t.substr(0, e);
  }
  size_t dot = t.find('.');
  std::string_view whole = t.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
  if (size_t first = whole.find_first_not_of('0'); first != std::string_view::npos)
    return static_cast<int64_t>(whole.size() - first) + exponent <= 0;
  size_t zeros = fraction.find_first_not_of('0');
  // Counts the zeros after the point: 0.001e-400 has two, giving -402, so it is below range. In
  // 1e400 the whole part decides instead, with 1 + 400 = 401, so it is too large.
  return zeros == std::string_view::npos || exponent - static_cast<int64_t>(zeros) <= 0;
}

}  // namespace

Status Codec<double>::Decode(const Value& v, double& out, DecodeState& st) {
  // Null leaves the target as it was, so a default set beforehand survives.
  if (v.isNull()) return {};
  if (v.type() != Value::Type::Number) return Fail(TypeError(v, "number", st));
  const std::string& t = v.text();
  double parsed = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
  // from_chars reports the same error for too large and too small. A tiny value such as -1e-400
  // becomes zero with its sign kept, while 1e400 falls through to the refusal.
  if (ec == std::errc::result_out_of_range && BelowDoubleRange(t)) {
    parsed = t.starts_with('-') ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != t.data() + t.size()) {
    return Fail(TypeError(v, "number", st));
  }
  out = parsed;
  return {};
}

Status Codec<Time>::Decode(const Value& v, Time& out, DecodeState& st) {
  if (v.isNull()) return {};
  if (v.type() != Value::Type::String) return Fail(TypeError(v, "time", st));
  auto parsed = Time::Parse(v.text());
  // The time parser's own error is passed on, without the field path that TypeError adds.
  if (!parsed) return Fail(parsed.error());
  out = *parsed;
  return {};
}

}  // namespace base::json
