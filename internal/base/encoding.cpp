/*
 * Converts bytes to and from hex and two forms of base64: the standard alphabet with padding and
 * the URL alphabet without. Both base64 forms share Encode and Decode, and a Base64Codec supplies
 * the alphabet, its reverse table and the padding rule. Decoders return either the whole result or
 * an error that names the offending byte or its offset, never partial output.
 */
#include "internal/base/encoding.h"

#include <array>
#include <cstdint>

#include "fmt/format.h"

namespace base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Lies outside the valid values 0 to 63, so one lookup both translates a character and rejects it.
constexpr uint8_t kInvalid = 0xff;

// The constructor is constexpr, so the reverse tables of the constants below are built at compile
// time. The alphabet is only a view and must outlive the codec.
struct Base64Codec {
  std::string_view alphabet;
  bool padded;
  std::array<uint8_t, 256> values{};

  constexpr Base64Codec(std::string_view alphabet, bool padded) : alphabet(alphabet), padded(padded) {
    values.fill(kInvalid);
    for (size_t i = 0; i < alphabet.size(); ++i) values[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  }
};

constexpr Base64Codec kStd(kStdAlphabet, true);
constexpr Base64Codec kRawUrl(kUrlAlphabet, false);

std::string Encode(const Base64Codec& codec, std::string_view data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Without padding this
  // is slightly more than needed.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Packs three bytes into 24 bits and reads them back as four 6-bit indexes: "Man" is 0x4d616e,
    // giving 19, 22, 5, 46 and so "TWFu". The casts keep bytes from 0x80 up from being
    // sign-extended over their neighbours.
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    out += codec.alphabet[v >> 18 & 63];
    out += codec.alphabet[v >> 12 & 63];
    out += codec.alphabet[v >> 6 & 63];
    out += codec.alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One leftover byte fills two characters and two fill three, with zero bits at the end: "M"
  // gives 19 and 16, so "TQ", then "==" if the codec pads.
  uint32_t v = static_cast<uint8_t>(data[i]) << 16;
  if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
  out += codec.alphabet[v >> 18 & 63];
  out += codec.alphabet[v >> 12 & 63];
  if (rest == 2) out += codec.alphabet[v >> 6 & 63];
  if (codec.padded) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

Error CorruptInput(size_t offset) {
  return Error(fmt::format("datos base64 no válidos en el byte {}", offset));
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// Decodes quantum by quantum with the rules of Go's encoding/base64 decoder:
// newlines anywhere are skipped, padding may only close the last quantum and
// nothing but newlines may follow it, and a lone character is never a quantum.
Result<std::string> Decode(const Base64Codec& codec, std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  bool done = false;
  while (!done) {
    uint8_t quantum[4] = {0, 0, 0, 0};
    size_t filled = 0;
    for (; filled < 4; ++filled) {
      // Skip newlines before reading this character.
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si == src.size()) {
        // Input that ends between quanta is complete, which includes empty input.
        if (filled == 0) return out;
        // One character carries 6 bits, less than a byte. Without padding, 2 or 3 characters may
        // end the data; a padded codec needs its '=' instead.
        if (filled == 1 || codec.padded) return Fail(CorruptInput(si - filled));
        done = true;
        break;
      }
      char in = src[si++];
      uint8_t value = codec.values[static_cast<uint8_t>(in)];
      if (value != kInvalid) {
        quantum[filled] = value;
        continue;
      }
      if (!codec.padded || in != '=') return Fail(CorruptInput(si - 1));
      // Padding ends the data; it must complete a quantum of 2 or 3 characters.
      if (filled < 2) return Fail(CorruptInput(si - 1));
      // After two characters a second '=' is required, possibly behind newlines; after three, the
      // one already read is enough.
      if (filled == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Fail(CorruptInput(src.size()));
        if (src[si] != '=') return Fail(CorruptInput(si - 1));
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) return Fail(CorruptInput(si));
      done = true;
      break;
    }
    uint32_t v = uint32_t{quantum[0]} << 18 | uint32_t{quantum[1]} << 12 | uint32_t{quantum[2]} << 6 | quantum[3];
    // 2, 3 or 4 characters give 1, 2 or 3 bytes. Spare low bits are dropped unchecked, so "TQ=="
    // and "TR==" both decode to "M".
    size_t bytes = filled == 4 ? 3 : filled - 1;
    const char decoded[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    out.append(decoded, bytes);
  }
  return out;
}

}  // namespace

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // Stops before an unpaired last character, which is judged below: "abc" fails for its odd
  // length, "abz" for the byte 0x7a.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int high = HexValue(text[i]);
    if (high < 0) return Fail(fmt::format("byte no válido en hex: {:#04x}", static_cast<uint8_t>(text[i])));
    int low = HexValue(text[i + 1]);
    if (low < 0) return Fail(fmt::format("byte no válido en hex: {:#04x}", static_cast<uint8_t>(text[i + 1])));
    out += static_cast<char>(high << 4 | low);
  }
  // Like Go, a bad character before the end is reported ahead of an odd length.
  if (text.size() % 2 != 0) {
    if (HexValue(text.back()) < 0) {
      return Fail(fmt::format("byte no válido en hex: {:#04x}", static_cast<uint8_t>(text.back())));
    }
    return Fail("hex de longitud impar");
  }
  return out;
}

std::string Base64Encode(std::string_view data) { return Encode(kStd, data); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(kStd, text); }
std::string Base64RawUrlEncode(std::string_view data) { return Encode(kRawUrl, data); }
Result<std::string> Base64RawUrlDecode(std::string_view text) { return Decode(kRawUrl, text); }

}  // namespace base
