/*
 * Cuts a byte stream into JSON values by following only brackets, quotes and escapes, without
 * checking that the text is valid JSON. Next scans the buffer from its front while fill appends
 * chunks on demand, then takes the value's bytes out. Bytes read beyond that value stay buffered
 * for the next call.
 */
#include "internal/onaccess/value_reader.h"

#include <unistd.h>

#include <cerrno>

#include "internal/base/errno_error.h"

namespace onaccess {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Brackets and quotes count too, so 12{"a":1} splits into 12 and the object without a space
// between them.
bool endsScalar(char c) { return isSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == '"' || c == ':'; }

}  // namespace

const base::Error& ErrEndOfInput() {
  static const base::Error error("fin de la entrada");
  return error;
}

base::Result<bool> ValueReader::fill(size_t pos) {
  while (pos >= buffer_.size()) {
    if (eof_) return false;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("leer la entrada", errno));
    if (n == 0) {
      // Remembered so that later calls do not read the descriptor again after its end.
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

base::Result<std::string> ValueReader::Next() {
  // Positions count from the end of the previous value, so the blank space
  // before a value counts toward the cap as well as the value itself.
  size_t start = 0;
  for (;; ++start) {
    if (start > maxValue_) return base::Fail("valor JSON demasiado largo");
    auto more = fill(start);
    if (!more) return base::Fail(more.error());
    if (!*more) {
      buffer_.clear();
      return base::Fail(ErrEndOfInput());
    }
    if (!isSpace(buffer_[start])) break;
  }
  const char first = buffer_[start];
  const bool container = first == '{' || first == '[';
  const bool text = first == '"';
  // Both bracket kinds share one counter: {"a":[1]} goes 1, 2, 1, 0 and ends at the last brace.
  int depth = 0;
  bool inString = false, escaped = false;
  size_t pos = start;
  for (;; ++pos) {
    if (pos > maxValue_) return base::Fail("valor JSON demasiado largo");
    auto more = fill(pos);
    if (!more) return base::Fail(more.error());
    if (!*more) {
      if (container || text || pos == start) return base::Fail("valor JSON incompleto");
      break;  // a scalar ends with the input
    }
    const char c = buffer_[pos];
    if (!container && !text) {
      // The first byte is not tested, so a stray comma is consumed as the start of a value and the
      // reader still moves on.
      if (pos > start && endsScalar(c)) break;
      continue;
    }
    if (inString) {
      // The byte after a backslash is skipped, so an escaped quote does not close the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
        if (text) {
          // Leaves pos one past the closing byte, which both the copy and the erase below rely on.
          ++pos;
          break;
        }
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) {
        ++pos;
        break;
      }
    }
  }
  std::string value = buffer_.substr(start, pos - start);
  buffer_.erase(0, pos);
  return value;
}

}  // namespace onaccess
