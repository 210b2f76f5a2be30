// Splitting a byte stream into lines of bounded length. Package-private.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace telemetry {

inline constexpr size_t kInitialLineBuffer = 64 * 1024;
inline constexpr size_t kMaxLine = 4 * 1024 * 1024;

// Lines end at a line feed; a carriage return right before it is dropped. A
// line longer than kMaxLine is skipped to its line feed and reported once to
// onTooLong, so that it neither stalls the reader nor holds more memory.
// Single-threaded.
class lineSplitter {
 public:
  using LineFunc = std::function<void(std::string_view line)>;
  using TooLongFunc = std::function<void()>;
  lineSplitter(LineFunc onLine, TooLongFunc onTooLong);

  void Feed(std::string_view bytes);
  // The end of the stream: a last line without a line feed still counts.
  void Finish();

 private:
  void emit(std::string_view line);

  LineFunc onLine_;
  TooLongFunc onTooLong_;
  std::string pending_;  // the start of a line whose end has not come yet
  bool skipping_ = false;
};

}  // namespace telemetry
