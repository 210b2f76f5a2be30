// Lenient text decoding and the ECMAScript notions of white space and Number().
// Texts are held as UTF-8; invalid input never fails, it becomes U+FFFD or NaN.
#pragma once

#include <string>
#include <string_view>

namespace engine {

std::string latin1(std::string_view bytes);
std::string decodeUTF8(std::string_view bytes);
std::string decodeUTF16(std::string_view bytes, bool bigEndian);

struct decodedText {
  std::string text;      // well-formed UTF-8, whatever the input held
  std::string encoding;  // "utf-8-bom", "utf-16le", "utf-16be" or "utf-8"
};
decodedText decodeText(std::string_view bytes);
// "le", "be" or "" for a guess of UTF-16 without a byte-order mark.
std::string utf16WithoutBOM(std::string_view bytes);

bool isJSSpace(char32_t c);
// text without the leading and trailing ECMAScript white space.
std::string_view trimJSSpace(std::string_view text);
double asciiRatio(std::string_view text);
// The same for a caller that has counted text's UTF-16 units.
double asciiRatio(std::string_view text, size_t units);
double jsNumber(std::string_view text);
// value rounded to decimals places, halves away from zero.
double roundTo(double value, int decimals);

}  // namespace engine
