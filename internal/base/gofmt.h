// Text forms of values exactly as Go's fmt and strconv print them, so that
// messages and names built from them match what peers and users expect.
// The %x of bytes is HexEncode in encoding.h.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// %q of a text: double quotes, backslash escapes for quotes, backslashes and
// runes that are not printable (Unicode letters, marks, numbers, punctuation,
// symbols and the ASCII space are), and \x.. for each byte of invalid UTF-8.
std::string Quote(std::string_view text);

// %v of a duration: "1h2m5s", "10m0s", "250ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds duration);

// %v of a bool: "true" or "false".
std::string FormatBool(bool value);

// %v of a float64: the shortest text that reads back as the same value, in
// exponent form ("1e+06", "1e-05") when the exponent is below -4 or at least 6.
std::string FormatFloat(double value);

// %.Nf of a float64, correctly rounded: Fixed(x, 4) is %.4f.
std::string Fixed(double value, int decimals);

// %0Nd: PadInt(v, 9) is %09d; the sign counts in the width.
std::string PadInt(int64_t value, int width);

// %v of a map from text to text: "map[a:1 b:2]", keys in order.
std::string MapString(const std::map<std::string, std::string>& map);

// %+v of a record from its field names and already formatted values:
// "{App:x Ports:[80 443] Port:0}".
std::string PlusV(std::initializer_list<std::pair<std::string_view, std::string>> fields);

// %v of a list of already formatted elements: "[80 443]".
std::string ListV(const std::vector<std::string>& items);

// %v of a list of integers: "[80 443]".
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::string ListV(const std::vector<T>& items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (T item : items) texts.push_back(std::to_string(item));
  return ListV(texts);
}

}  // namespace base
