// Random gap-free signature bodies around a given literal key, with bytes that
// mostly match them, for tests that compare a shortcut with verification.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clamav/clamav_testing.h"

namespace clamav::testing {

// The bytes bodies and files are drawn from: few, so that bodies share their
// neighbouring bytes, with letters of both cases for ::i bodies.
inline constexpr std::string_view kSampledBytes = "\x01\x41\x42\x61\x7a\x50\xe8\x45\x8b\x5a";

inline uint8_t sampledByte(std::mt19937& rng) {
  return static_cast<uint8_t>(kSampledBytes[rng() % kSampledBytes.size()]);
}

struct sampledBody {
  std::string body;    // hex notation
  std::string sample;  // as many bytes as the body spans; one token in eight misses
};

// Up to three random tokens on each side of the literal key: single literal
// bytes (never next to another literal, so that the key stays the longest
// run), nibbles, skips, alternatives of one or two bytes and negated ones.
// The sample is drawn in the body's case rule and form (wide: every byte
// followed by 0x00).
inline sampledBody sampleBody(std::mt19937& rng, std::string_view key, bool noCase, bool wide = false) {
  sampledBody out;
  auto flipCase = [&](uint8_t b) -> char {
    const bool letter = (b | 0x20) >= 'a' && (b | 0x20) <= 'z';
    return static_cast<char>(noCase && letter && rng() % 2 ? b ^ 0x20 : b);
  };
  // The bytes of one token as the file holds them: the sample's form, and a
  // miss one time in eight.
  auto emit = [&](std::string narrow) {
    if (rng() % 8 == 0) narrow[rng() % narrow.size()] = static_cast<char>(sampledByte(rng));
    for (char c : narrow) {
      out.sample += c;
      if (wide) out.sample += '\0';
    }
  };
  auto hexByte = [](uint8_t b) { return hex(std::string(1, static_cast<char>(b))); };
  bool literalBefore = false;
  auto token = [&] {
    const uint8_t b = sampledByte(rng);
    switch (rng() % (literalBefore ? 5 : 6)) {
      case 0:
        out.body += hexByte(b).substr(0, 1) + "?";
        emit(std::string(1, static_cast<char>((b & 0xF0) | (rng() % 16))));
        break;
      case 1:
        out.body += "?" + hexByte(b).substr(1);
        emit(std::string(1, static_cast<char>((b & 0x0F) | (rng() % 16) << 4)));
        break;
      case 2: {
        const size_t n = 1 + rng() % 2;
        out.body += n == 1 ? "??" : "{2}";
        std::string any;
        for (size_t k = 0; k < n; ++k) any += static_cast<char>(sampledByte(rng));
        emit(any);
        break;
      }
      case 3: {
        const size_t count = 1 + rng() % 4, width = rng() % 5 == 0 ? 2 : 1;
        std::vector<std::string> alts(count);
        out.body += "(";
        for (size_t k = 0; k < count; ++k) {
          for (size_t w = 0; w < width; ++w) alts[k] += static_cast<char>(sampledByte(rng));
          out.body += (k ? "|" : "") + hex(alts[k]);
        }
        out.body += ")";
        std::string chosen;
        for (char c : alts[rng() % count]) chosen += flipCase(static_cast<uint8_t>(c));
        emit(chosen);
        break;
      }
      case 4: {
        const size_t count = 1 + rng() % 3;
        std::string set;
        for (size_t k = 0; k < count; ++k) set += static_cast<char>(sampledByte(rng));
        out.body += "!(";
        for (size_t k = 0; k < count; ++k) out.body += (k ? "|" : "") + hexByte(static_cast<uint8_t>(set[k]));
        out.body += ")";
        uint8_t other = sampledByte(rng);
        for (int tries = 0; tries < 8 && set.find(static_cast<char>(other)) != std::string::npos; ++tries)
          other = sampledByte(rng);
        emit(std::string(1, static_cast<char>(other)));
        break;
      }
      default:
        out.body += hexByte(b);
        emit(std::string(1, flipCase(b)));
        literalBefore = true;
        return;
    }
    literalBefore = false;
  };
  for (size_t n = rng() % 4; n > 0; --n) token();
  if (literalBefore) token();  // keeps a literal off the key
  out.body += hex(key);
  std::string keyed;
  for (char c : key) keyed += flipCase(static_cast<uint8_t>(c));
  emit(keyed);
  literalBefore = true;
  for (size_t n = rng() % 4; n > 0; --n) token();
  return out;
}

}  // namespace clamav::testing
