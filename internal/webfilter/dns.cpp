/*
 * Turns DNS bytes into a header and first question, and turns those back into whole messages.
 * Parse reads the header and lets parseQuestion walk the name from the byte after it. The question
 * then holds the name twice: folded text in Name and uncompressed bytes in Wire, which answers
 * echo. blockAnswer and formErr only choose the code and records and leave the byte layout to
 * buildResponse; BuildQuery lays out its own message around encodeName.
 */
#include "internal/webfilter/dns.h"

namespace webfilter {
namespace {

constexpr size_t kMaxWireName = 255;
constexpr int kMaxPointers = 17;
constexpr uint32_t kBlockTTL = 60;

// Reads big-endian without a bounds check, so the caller must know that at + 1 lies inside m. The
// casts to uint8_t stop a byte of 0x80 or more from sign-extending into the high half where char
// is signed.
uint16_t get16(std::string_view m, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(m[at]) << 8 | static_cast<uint8_t>(m[at + 1]));
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

dnsHeader readHeader(std::string_view m) {
  return {get16(m, 0), get16(m, 2), get16(m, 4), get16(m, 6), get16(m, 8), get16(m, 10)};
}

}  // namespace

// Each error object is built on its first use and lives until the program ends, so the returned
// reference stays valid.
const base::Error& errTruncated() {
  static const base::Error e("dns: mensaje truncado");
  return e;
}
const base::Error& errBadName() {
  static const base::Error e("dns: nombre no válido");
  return e;
}
const base::Error& errNoQuestion() {
  static const base::Error e("dns: sin pregunta");
  return e;
}

base::Status Parse(std::string_view message, dnsMessage& out) {
  out = {};
  if (message.size() < kHeaderLen) return base::Fail(errTruncated());
  out.Header = readHeader(message);
  if (out.Header.QDCount == 0) return base::Fail(errNoQuestion());
  return parseQuestion(message, kHeaderLen, out.Question);
}

base::Status parseQuestion(std::string_view m, size_t offset, dnsQuestion& out) {
  out = {};
  std::string wire, name;
  wire.reserve(kMaxWireName + 1);
  name.reserve(kMaxWireName);
  size_t pos = offset;
  size_t end = 0;
  bool jumped = false;
  int pointers = 0;
  for (;;) {
    if (pos >= m.size()) return base::Fail(errTruncated());
    const auto len = static_cast<uint8_t>(m[pos]);
    const uint8_t kind = len & 0xC0;
    if (kind == 0x40 || kind == 0x80) return base::Fail(errBadName());
    if (kind == 0xC0) {
      if (pos + 1 >= m.size()) return base::Fail(errTruncated());
      // The low 14 bits are the offset: C0 0C leads to 12. A target must lie before its pointer,
      // yet labels read after a jump can run forward into the same pointer again; the pointer
      // count and the name length limit end such a loop.
      const size_t target = get16(m, pos) & 0x3FFF;
      if (target >= pos || ++pointers > kMaxPointers) return base::Fail(errBadName());
      // The type follows the first pointer, not the place it leads to, so end is set once: a
      // pointer at 30 gives 32, whatever jumps come later.
      if (!jumped) end = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if (len == 0) {
      if (!jumped) end = pos + 1;
      break;
    }
    if (pos + 1 + len > m.size()) return base::Fail(errTruncated());
    // The last 1 reserves the closing zero. With 190 bytes in wire a label of 63 gives 255 and
    // passes; with 191 it is refused.
    if (wire.size() + 1 + len + 1 > kMaxWireName) return base::Fail(errBadName());
    std::string_view label = m.substr(pos + 1, len);
    // A dot inside a label would make Name ambiguous: the one label "a.b" and the two labels "a"
    // and "b" would read the same.
    if (label.find('.') != std::string_view::npos) return base::Fail(errBadName());
    if (!wire.empty()) name.push_back('.');
    wire.push_back(static_cast<char>(len));
    wire.append(label);
    for (char c : label) name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
    pos += 1 + len;
  }
  wire.push_back('\0');
  // Covers the four bytes of type and class that the get16 calls below read unchecked. Fields of
  // out are set only after this, so a failed call leaves it blank.
  if (end + 4 > m.size()) return base::Fail(errTruncated());
  out.Name = std::move(name);
  out.Wire = std::move(wire);
  out.Type = get16(m, end);
  out.Class = get16(m, end + 2);
  out.End = end + 4;
  return {};
}

std::string buildResponse(uint8_t rcode, const std::vector<record>& records, const dnsHeader& header,
                          const dnsQuestion& question) {
  std::string out;
  size_t size = kHeaderLen + question.Wire.size() + 16;
  for (const record& r : records) size += 32 + r.RData.size();
  out.reserve(size);
  put16(out, header.ID);
  // 0x7900 keeps Opcode and RD from the request; 0x8080 adds QR and RA. Flags 0x0100 with rcode 2
  // become 0x8182.
  put16(out, static_cast<uint16_t>((header.Flags & 0x7900) | 0x8080 | (rcode & 0x0F)));
  // The eight zero bytes are the four counts, and records are dropped because they would have no
  // name to point at. The root name does not end here: its Wire holds one zero byte.
  if (question.Wire.empty()) {
    out.append(8, '\0');
    return out;
  }
  put16(out, 1);
  put16(out, static_cast<uint16_t>(records.size()));
  put16(out, 0);
  put16(out, 0);
  out.append(question.Wire);
  put16(out, question.Type);
  put16(out, question.Class);
  for (const record& r : records) {
    // A pointer to offset 12, where the question name starts right after the header. It is correct
    // only while the question is written first.
    put16(out, 0xC00C);
    put16(out, r.Type);
    put16(out, kClassIN);
    put32(out, r.TTL);
    put16(out, static_cast<uint16_t>(r.RData.size()));
    out.append(r.RData);
  }
  return out;
}

// Works on raw bytes, so it can answer a request whose question Parse refused.
std::string formErr(std::string_view request) {
  if (request.size() < kHeaderLen) return {};
  return buildResponse(kRcodeFormErr, {}, readHeader(request), {});
}

std::string blockAnswer(const IP& blockIPv4, const IP& blockIPv6, const dnsHeader& header,
                        const dnsQuestion& question) {
  std::vector<record> records;
  if (question.Type == kTypeA && blockIPv4.Is4()) {
    records.push_back({kTypeA, kBlockTTL, std::string(reinterpret_cast<const char*>(blockIPv4.V4Bytes()), 4)});
  } else if (question.Type == kTypeAAAA && blockIPv6.Is6()) {
    records.push_back({kTypeAAAA, kBlockTTL, std::string(reinterpret_cast<const char*>(blockIPv6.bytes.data()), 16)});
  }
  return buildResponse(0, records, header, question);
}

// Puts a length before each label: "a.bc" becomes 1 a 2 b c 0. The empty name is the root and
// gives a single zero. A trailing or doubled dot leaves an empty label and is an error.
base::Result<std::string> encodeName(std::string_view name) {
  std::string out;
  if (!name.empty()) {
    size_t start = 0;
    for (;;) {
      size_t dot = name.find('.', start);
      std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (label.empty() || label.size() > 63) return base::Fail(errBadName());
      out.push_back(static_cast<char>(label.size()));
      out.append(label);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  out.push_back('\0');
  if (out.size() > kMaxWireName) return base::Fail(errBadName());
  return out;
}

base::Result<std::string> BuildQuery(uint16_t id, std::string_view name, uint16_t qtype) {
  auto wire = encodeName(name);
  if (!wire) return base::Fail(wire.error());
  std::string out;
  put16(out, id);
  put16(out, 0x0100);
  put16(out, 1);
  // Zero for the answer, authority and additional counts.
  out.append(6, '\0');
  out.append(*wire);
  put16(out, qtype);
  put16(out, kClassIN);
  return out;
}

std::string qtypeName(uint16_t qtype) {
  switch (qtype) {
    case 1:
      return "A";
    case 2:
      return "NS";
    case 5:
      return "CNAME";
    case 6:
      return "SOA";
    case 12:
      return "PTR";
    case 15:
      return "MX";
    case 16:
      return "TXT";
    case 28:
      return "AAAA";
    case 33:
      return "SRV";
    case 64:
      return "SVCB";
    case 65:
      return "HTTPS";
    case 255:
      return "ANY";
    default:
      return "TYPE" + std::to_string(qtype);
  }
}

}  // namespace webfilter
