/*
 * Runs and inspects segment byte code. Three decoders read the same layout, an op byte followed by
 * its operands: verify compares a program with file bytes, walkProgram measures it and hands out
 * its literal runs, and matchBytes turns it into one byte set per offset. Each checks that the
 * operands fit before it reads them and stops at an op it does not know. A change to an op has to
 * be made in all three, or the sets could leave out bytes that verify accepts.
 */
#include "internal/clamav/program.h"

namespace clamav {

// Writes seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes
// AC 02. Zero still takes one byte.
void appendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

namespace {

// Reads a varint at program[i]; false when it runs off the end or past 32 bits.
inline bool readVarint(std::string_view program, size_t& i, uint32_t& value) {
  uint64_t v = 0;
  // Five bytes carry 35 bits, so a value can exceed 32 bits within the loop; v is wide enough to
  // hold it for the check below.
  for (int shift = 0; shift < 35; shift += 7) {
    if (i >= program.size()) return false;
    uint8_t b = static_cast<uint8_t>(program[i++]);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) {
      if (v > UINT32_MAX) return false;
      value = static_cast<uint32_t>(v);
      return true;
    }
  }
  return false;
}

inline bool equalFolded(const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

}  // namespace

bool verify(std::string_view program, std::string_view data, uint64_t start, bool caseInsensitive) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  uint64_t pos = start;
  size_t i = 0;
  while (i < program.size()) {
    uint8_t op = static_cast<uint8_t>(program[i++]);
    switch (op) {
      case kOpLiteral: {
        uint32_t count;
        // A skip can carry pos past the end of data, so pos is compared with the size before the
        // unsigned subtraction, which would otherwise wrap to a huge number.
        if (!readVarint(program, i, count) || program.size() - i < count || data.size() < pos ||
            data.size() - pos < count)
          return false;
        const auto* lit = reinterpret_cast<const uint8_t*>(program.data() + i);
        if (caseInsensitive ? !equalFolded(bytes + pos, lit, count)
                            : std::string_view(data.data() + pos, count) != program.substr(i, count))
          return false;
        i += count;
        pos += count;
        break;
      }
      case kOpNibble: {
        if (program.size() - i < 2 || pos >= data.size()) return false;
        uint8_t value = static_cast<uint8_t>(program[i]), mask = static_cast<uint8_t>(program[i + 1]);
        // The value must have no bits outside the mask, or no byte could equal it. Value 0x40 with
        // mask 0xF0 accepts 0x40 to 0x4F. Case folding does not apply here.
        if ((bytes[pos] & mask) != value) return false;
        i += 2;
        pos += 1;
        break;
      }
      case kOpSkip: {
        uint32_t count;
        if (!readVarint(program, i, count)) return false;
        pos += count;
        break;
      }
      case kOpAlternatives: {
        if (program.size() - i < 3) return false;
        bool neg = program[i] != 0;
        size_t count = static_cast<uint8_t>(program[i + 1]), width = static_cast<uint8_t>(program[i + 2]);
        i += 3;
        if (program.size() - i < count * width || data.size() < pos || data.size() - pos < width) return false;
        bool any = false;
        for (size_t k = 0; k < count && !any; ++k) {
          const auto* alt = reinterpret_cast<const uint8_t*>(program.data() + i + k * width);
          any = caseInsensitive ? equalFolded(bytes + pos, alt, width)
                                : std::string_view(data.data() + pos, width) ==
                                      program.substr(i + k * width, width);
        }
        // Fails on a hit in a negated choice and on a miss in a plain one. With a count of zero,
        // any stays false, so the plain form fails and the negated form passes.
        if (any == neg) return false;
        i += count * width;
        pos += width;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

namespace {

// Decodes the program instruction by instruction, handing each literal run
// with its offset in the match to literal (when given). The length a match
// covers, or nullopt for a program that does not decode; runs before the
// fault have been handed over.
std::optional<uint64_t> walkProgram(std::string_view program, const literalVisitor* literal) {
  uint64_t length = 0;
  size_t i = 0;
  while (i < program.size()) {
    uint8_t op = static_cast<uint8_t>(program[i++]);
    uint32_t count;
    switch (op) {
      case kOpLiteral:
        if (!readVarint(program, i, count) || program.size() - i < count) return std::nullopt;
        if (literal) (*literal)(static_cast<uint32_t>(length), program.substr(i, count));
        i += count;
        length += count;
        break;
      case kOpNibble:
        if (program.size() - i < 2) return std::nullopt;
        i += 2;
        length += 1;
        break;
      case kOpSkip:
        if (!readVarint(program, i, count)) return std::nullopt;
        length += count;
        break;
      case kOpAlternatives: {
        if (program.size() - i < 3) return std::nullopt;
        size_t n = static_cast<uint8_t>(program[i + 1]), width = static_cast<uint8_t>(program[i + 2]);
        i += 3;
        if (program.size() - i < n * width) return std::nullopt;
        i += n * width;
        length += width;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return length;
}

}  // namespace

std::optional<uint64_t> programLength(std::string_view program) { return walkProgram(program, nullptr); }

void forLiterals(std::string_view program, literalVisitor visit) {
  (void)walkProgram(program, &visit);
}

namespace {

// Adds b, and under caseInsensitive every byte that lower() makes the same.
void addByte(byteSet& set, uint8_t b, bool caseInsensitive) {
  set.add(b);
  // verify folds both sides, so a letter of either case must admit both: 0x41 and 0x61 each yield
  // the pair.
  if (caseInsensitive && lower(b) != b) set.add(lower(b));
  if (caseInsensitive && b >= 'a' && b <= 'z') set.add(static_cast<uint8_t>(b - 0x20));
}

}  // namespace

std::vector<byteSet> matchBytes(std::string_view program, bool caseInsensitive, uint64_t limit) {
  std::vector<byteSet> out;
  auto bounded = [&] { return out.size() >= limit; };
  size_t i = 0;
  while (i < program.size() && !bounded()) {
    const uint8_t op = static_cast<uint8_t>(program[i++]);
    uint32_t count;
    switch (op) {
      case kOpLiteral:
        if (!readVarint(program, i, count) || program.size() - i < count) return out;
        for (uint32_t k = 0; k < count && !bounded(); ++k) {
          out.emplace_back();
          addByte(out.back(), static_cast<uint8_t>(program[i + k]), caseInsensitive);
        }
        i += count;
        break;
      case kOpNibble: {
        if (program.size() - i < 2) return out;
        const uint8_t value = static_cast<uint8_t>(program[i]), mask = static_cast<uint8_t>(program[i + 1]);
        byteSet& set = out.emplace_back();
        for (int b = 0; b < 256; ++b) {
          if ((b & mask) == value) set.add(static_cast<uint8_t>(b));
        }
        i += 2;
        break;
      }
      case kOpSkip:
        if (!readVarint(program, i, count)) return out;
        // The limit also stops this loop, so a huge count adds no more sets than the caller asked
        // for.
        for (uint32_t k = 0; k < count && !bounded(); ++k) out.push_back(byteSet::all());
        break;
      case kOpAlternatives: {
        if (program.size() - i < 3) return out;
        const bool neg = program[i] != 0;
        const size_t n = static_cast<uint8_t>(program[i + 1]), width = static_cast<uint8_t>(program[i + 2]);
        i += 3;
        if (program.size() - i < n * width) return out;
        for (size_t at = 0; at < width && !bounded(); ++at) {
          byteSet& set = out.emplace_back();
          // A negated choice of several bytes bounds no single byte of it.
          if (neg && width > 1) {
            // With 4344 and 4546 refused, 43 followed by 46 still passes, so 43 remains possible
            // at the first byte.
            set = byteSet::all();
            continue;
          }
          // Each offset is collected on its own: 4344 and 4546 give 44 and 46 at the second byte.
          // The mix 4346 is therefore admitted too, which keeps the result a superset.
          for (size_t k = 0; k < n; ++k) addByte(set, static_cast<uint8_t>(program[i + k * width + at]), caseInsensitive);
          if (neg) {
            // Inverting has to wait until every alternative is in, with its other case: refusing
            // 43 regardless of case leaves out both 43 and 63.
            for (uint64_t& word : set.words) word = ~word;
          }
        }
        i += n * width;
        break;
      }
      default:
        return out;
    }
  }
  return out;
}

byteSet bytesAt(std::string_view program, uint64_t at, bool caseInsensitive) {
  // Decoding stops soon after the set for this offset exists. A shorter vector means that the
  // offset lies past the match or behind a fault, and both count as unbounded.
  const std::vector<byteSet> bytes = matchBytes(program, caseInsensitive, at + 1);
  return at < bytes.size() ? bytes[at] : byteSet::all();
}

}  // namespace clamav
