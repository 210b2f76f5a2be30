/*
 * Reads one line of JSON from left to right straight into an esMessage and gives up at the first
 * thing it does not accept. The entry point starts a scanner on the line and passes it down
 * through one function per nested object. Each function names the members it wants and is called
 * back with the index of the one found, while the scanner checks and skips the rest. They share
 * the scanner's single read position, which only moves forward, so a false return ends the whole
 * scan.
 */
#include "internal/telemetry/es_scan.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace telemetry {
namespace {

// The outermost object is level 1, so a container at level 64 is still read and one at level 65 is
// refused. This also bounds the recursion, and with it the stack one line can use.
constexpr int kMaxDepth = 64;
// Eighteen nines stay below the int64 limit of about 9.22e18, so the digits can be summed without
// an overflow check.
constexpr size_t kMaxIntegerDigits = 18;  // always within int64, never read as a float
constexpr size_t kMaxNumberDigits = 19;   // a skipped unsigned number that fits 64 bits

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that stand for themselves inside a text: printable ASCII but the
// quote and the backslash.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  // 0x7f is in the range and counts as plain, as it does in notPlain. The two must agree, because
  // plainRun uses one for whole words and the other for the tail.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

bool plainByte(char c) { return kPlainByte[static_cast<unsigned char>(c)]; }

// The bytes of word that are not plain (below 0x20, above 0x7f, a quote or a
// backslash), each marked by its top bit. Exact per byte: no sum carries from
// one byte into the next.
uint64_t notPlain(uint64_t word) {
  // kLow7 is 0x7f in each byte. Masking with it leaves room for the additions below: the largest
  // sum, 0x7f + 0x7f = 0xfe, still fits its byte.
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080, kLow7 = kHigh - kOnes;
  auto equal = [](uint64_t w, char c) {
    const uint64_t x = w ^ (kOnes * static_cast<unsigned char>(c));
    // A zero byte sums to 0x7f, whose clear top bit the inversion sets. Other low bits push the
    // sum to 0x80 or more, and or-ing x back in covers the byte 0x80 itself.
    return ~(((x & kLow7) + kLow7) | x) & kHigh;  // the zero bytes of x
  };
  // 0x1f + 0x60 = 0x7f is marked, 0x20 + 0x60 = 0x80 is not. Bytes above 0x7f are left to the next
  // line.
  const uint64_t control = ~(((word & kLow7) + kOnes * 0x60) | word) & kHigh;  // below 0x20
  return (word & kHigh) | control | equal(word, '"') | equal(word, '\\');
}

// The end of the run of plain bytes that starts at p, found 8 bytes a step
// where the byte order allows.
const char* plainRun(const char* p, const char* end) {
  // In little-endian order the first byte in memory is the lowest of the word, so the lowest mark
  // is the earliest stop. Elsewhere the byte loop does the work alone.
  if constexpr (std::endian::native == std::endian::little) {
    for (uint64_t word; end - p >= 8; p += 8) {
      std::memcpy(&word, p, sizeof word);
      // The mark of byte i is bit 8 * i + 7: a stop in byte 3 gives 31 trailing zeros, and 31 / 8
      // = 3.
      if (const uint64_t stops = notPlain(word)) return p + std::countr_zero(stops) / 8;
    }
  }
  while (p < end && plainByte(*p)) ++p;
  return p;
}

char foldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foldASCII(a[i]) != foldASCII(b[i])) return false;
  }
  return true;
}

// Each step returns false when the text is not one it vouches for.
class scanner {
 public:
  // Keeps pointers into the text, so the text must outlive the scanner and the key views taken
  // from it.
  explicit scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool atEnd() {
    space();
    return p_ == end_;
  }

  // An object whose members named in names are read by read(index) and whose
  // other members are skipped.
  template <class Read>
  bool object(int depth, std::initializer_list<std::string_view> names, Read&& read) {
    if (depth > kMaxDepth || !eat('{')) return false;
    if (eat('}')) return true;
    // One flag per entry of names, so a list may hold at most eight; the longest here has six.
    std::array<bool, 8> seen{};
    do {
      std::string_view key;
      if (!plainString(key) || !eat(':')) return false;
      size_t index = 0;
      // Leaves index at the key's place in names, or at names.size() when the key is not listed.
      for (std::string_view name : names) {
        if (name.size() == key.size()) {
          if (name == key) break;
          if (equalFoldASCII(name, key)) return false;
        }
        ++index;
      }
      if (index == names.size()) {
        if (!skip(depth + 1)) return false;
        // In a do-while, continue jumps to the condition, so the comma is still eaten before the
        // next key.
        continue;
      }
      // Only members that are read are tracked; a repeated key among the skipped ones passes.
      if (seen[index]) return false;
      seen[index] = true;
      if (!read(index)) return false;
    } while (eat(','));
    return eat('}');
  }

  // A string, with its simple escapes decoded.
  bool text(std::string& out) {
    space();
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    out.clear();
    for (;;) {
      const char* run = p_;
      p_ = plainRun(p_, end_);
      out.append(run, p_);
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\' || p_ + 1 == end_) return false;
      const char decoded = unescaped(p_[1]);
      // Zero can mean refusal because no accepted escape decodes to it.
      if (decoded == 0) return false;
      out.push_back(decoded);
      p_ += 2;
    }
  }

  // Collects the digits first and judges them afterwards. Of what follows, only a fraction or
  // exponent is refused here; "12x" fails at the caller, which next expects a comma or a closing
  // brace.
  bool integer(int64_t& out) {
    space();
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ < end_ && isDigit(*p_)) ++p_;
    const size_t count = static_cast<size_t>(p_ - digits);
    // "0" passes, "07" does not, as JSON allows no leading zero.
    if (count == 0 || count > kMaxIntegerDigits || (count > 1 && digits[0] == '0')) return false;
    if (negative && count == 1 && digits[0] == '0') return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    int64_t value = 0;
    for (const char* d = digits; d < p_; ++d) value = value * 10 + (*d - '0');
    out = negative ? -value : value;
    return true;
  }

  // read takes one element and must leave the position behind it, where the comma or bracket is
  // looked for.
  template <class Read>
  bool array(int depth, Read&& read) {
    if (depth > kMaxDepth || !eat('[')) return false;
    if (eat(']')) return true;
    do {
      if (!read()) return false;
    } while (eat(','));
    return eat(']');
  }

  // Any value, checked and passed over.
  bool skip(int depth) {
    // Scalars are checked as well, so a skipped number inside a container at level 64 counts as
    // level 65 and is refused.
    if (depth > kMaxDepth) return false;
    space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        // With no names, index 0 equals names.size() for every key, so each member goes back
        // through skip one level deeper and the lambda is not called.
        return object(depth, {}, [](size_t) { return false; });
      case '[':
        return array(depth, [&] { return skip(depth + 1); });
      case '"':
        return skipString();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

 private:
  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool eat(char c) {
    space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  static char unescaped(char c) {
    switch (c) {
      case '"':
        return '"';
      case '\\':
        return '\\';
      case '/':
        return '/';
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      default:
        return 0;  // \u and anything else
    }
  }

  // A key: printable ASCII without escapes.
  bool plainString(std::string_view& out) {
    space();
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    p_ = plainRun(p_, end_);
    if (p_ == end_ || *p_ != '"') return false;
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }

  bool skipString() {
    ++p_;
    for (;;) {
      p_ = plainRun(p_, end_);
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\' || p_ + 1 == end_ || unescaped(p_[1]) == 0) return false;
      p_ += 2;
    }
  }

  bool word(std::string_view w) {
    // The length is compared first so that the view cannot reach past the end of the line.
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)? with a bounded number of digits.
  bool number() {
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ < end_ && isDigit(*p_)) ++p_;
    const size_t count = static_cast<size_t>(p_ - digits);
    if (count == 0 || (count > 1 && digits[0] == '0')) return false;
    // Unlike integer, this takes 19 digits when there is no sign and lets "-0" pass; the value
    // itself is dropped.
    if (count > (negative ? kMaxIntegerDigits : kMaxNumberDigits)) return false;
    if (p_ < end_ && *p_ == '.') {
      const char* fraction = ++p_;
      while (p_ < end_ && isDigit(*p_)) ++p_;
      if (p_ == fraction || p_ - fraction > static_cast<ptrdiff_t>(kMaxNumberDigits)) return false;
    }
    return p_ == end_ || (*p_ != 'e' && *p_ != 'E');
  }

  const char* p_;
  const char* end_;
};

bool file(scanner& s, int depth, esFile& out) {
  return s.object(depth, {"path"}, [&](size_t) { return s.text(out.path); });
}

bool process(scanner& s, int depth, esProcess& out) {
  // The index follows the order of the names, so the list and the cases must change together; the
  // default case is start_time.
  return s.object(depth, {"audit_token", "ppid", "executable", "start_time"}, [&](size_t i) {
    switch (i) {
      case 0:
        return s.object(depth + 1, {"pid"}, [&](size_t) { return s.integer(out.audit_token.pid); });
      case 1:
        return s.integer(out.ppid);
      case 2:
        return file(s, depth + 1, out.executable);
      default:
        return s.text(out.start_time);
    }
  });
}

bool destination(scanner& s, int depth, esDestination& out) {
  return s.object(depth, {"existing_file", "new_path"}, [&](size_t i) {
    // The emplace comes before the reading, so a member given as an empty object still shows up as
    // set.
    if (i == 0) return file(s, depth + 1, out.existing_file.emplace());
    esNewPath& path = out.new_path.emplace();
    return s.object(depth + 1, {"dir", "filename"},
                    [&](size_t j) { return j == 0 ? file(s, depth + 2, path.dir) : s.text(path.filename); });
  });
}

bool events(scanner& s, int depth, esEvents& out) {
  return s.object(depth, {"exec", "fork", "exit", "rename", "unlink", "create"}, [&](size_t i) {
    const int inner = depth + 1;
    switch (i) {
      case 0: {
        esExec& exec = out.exec.emplace();
        return s.object(inner, {"target", "args"}, [&](size_t j) {
          if (j == 0) return process(s, inner + 1, exec.target);
          return s.array(inner + 1, [&] { return s.text(exec.args.emplace_back()); });
        });
      }
      case 1: {
        esFork& fork = out.fork.emplace();
        return s.object(inner, {"child"}, [&](size_t) { return process(s, inner + 1, fork.child); });
      }
      case 2:
        out.exit.emplace();
        // Nothing inside this event is read, only checked; the emplace above is what records it.
        return s.object(inner, {}, [](size_t) { return false; });
      case 3: {
        esRename& rename = out.rename.emplace();
        return s.object(inner, {"source", "destination"}, [&](size_t j) {
          return j == 0 ? file(s, inner + 1, rename.source) : destination(s, inner + 1, rename.destination);
        });
      }
      case 4: {
        esUnlink& unlink = out.unlink.emplace();
        return s.object(inner, {"target"}, [&](size_t) { return file(s, inner + 1, unlink.target); });
      }
      default: {
        esCreate& create = out.create.emplace();
        return s.object(inner, {"destination"}, [&](size_t) { return destination(s, inner + 1, create.destination); });
      }
    }
  });
}

}  // namespace

// out is not cleared first: members the line lacks keep what they held, so each line needs a fresh
// esMessage.
bool scanES(std::string_view line, esMessage& out) {
  scanner s(line);
  const bool read = s.object(1, {"time", "process", "event"}, [&](size_t i) {
    switch (i) {
      case 0:
        return s.text(out.time);
      case 1:
        return process(s, 2, out.process);
      default:
        return events(s, 2, out.event);
    }
  });
  // Blanks may follow the object; any other byte refuses the line, although out is already filled
  // by then.
  return read && s.atEnd();
}

}  // namespace telemetry
