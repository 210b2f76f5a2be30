// A stream of JSON values read from a file descriptor: each Next gives the
// text of one whole top-level value, whatever separates the values. Used by
// both ends of the guard protocol.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.h"

namespace onaccess {

// The input ended cleanly between values: "fin de la entrada".
const base::Error& ErrEndOfInput();

// Not safe for concurrent use; does not own the descriptor.
class ValueReader {
 public:
  // A value longer than maxValue bytes, counting the blank space before it,
  // is refused.
  explicit ValueReader(int fd, size_t maxValue = 16 << 20) : fd_(fd), maxValue_(maxValue) {}

  // The next value's text; ErrEndOfInput at the end of the input, another
  // error for a read failure, a value cut short or one that is too long.
  base::Result<std::string> Next();

 private:
  // The byte at pos of the buffered input, reading more as needed; false at
  // the end of the input.
  base::Result<bool> fill(size_t pos);

  const int fd_;
  const size_t maxValue_;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace onaccess
