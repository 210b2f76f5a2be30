/*
 * Turns list text into candidate names in two layers. lineReader cuts the stream into lines, which
 * are views into its own buffer, and ParseList sorts each line by its first characters and fields,
 * then offers names to the callback or counts a rejection. A view is valid only until the
 * following next() call, because a refill moves or reallocates the buffer.
 */
#include "internal/webfilter/feed_list.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/webfilter/netaddr.h"

namespace webfilter {
namespace {

constexpr size_t kInitialBuffer = 64 << 10;
constexpr size_t kMaxLine = 1 << 20;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads lines of up to kMaxLine bytes from a stream through a buffer that
// starts at 64 KiB and grows only for long lines.
class lineReader {
 public:
  explicit lineReader(std::istream& in) : in_(in), buf_(kInitialBuffer, '\0') {}

  // The next line without its line feed (and a carriage return before it);
  // false at the end of input or on an error, which status() then holds.
  bool next(std::string_view& line) {
    for (;;) {
      const std::string_view pending(buf_.data() + begin_, end_ - begin_);
      if (size_t nl = pending.find('\n'); nl != std::string_view::npos) {
        begin_ += nl + 1;
        return finish(pending.substr(0, nl), line);
      }
      // Tested only once no line feed is left, so buffered lines come out first and an
      // unterminated last line after them.
      if (eof_) {
        if (pending.empty()) return false;
        begin_ = end_;
        return finish(pending, line);
      }
      if (pending.size() > kMaxLine) return tooLong();
      if (!fill()) return false;
    }
  }

  const base::Status& status() const { return status_; }

 private:
  // A line longer than kMaxLine ends the parse, wherever it ends.
  bool finish(std::string_view found, std::string_view& line) {
    if (!found.empty() && found.back() == '\r') found.remove_suffix(1);
    if (found.size() > kMaxLine) return tooLong();
    line = found;
    return true;
  }

  bool tooLong() {
    status_ = base::Fail("lista: línea de más de 1 MiB");
    return false;
  }

  bool fill() {
    // Moving the unread bytes to the front first means that the buffer grows only when a single
    // unfinished line fills it.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // The size doubles from 65536 to 1048576 and then stops at 1048578, room for a line of full
    // length plus its carriage return and line feed.
    if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, kMaxLine + 2));
    in_.read(buf_.data() + end_, static_cast<std::streamsize>(buf_.size() - end_));
    end_ += static_cast<size_t>(in_.gcount());
    if (in_.bad()) {
      status_ = base::Fail("lista: error de lectura");
      return false;
    }
    // A short read sets eofbit and failbit together; the bytes it did deliver are already counted
    // in end_ and still get parsed.
    if (in_.eof() || in_.fail()) eof_ = true;
    return true;
  }

  std::istream& in_;
  std::string buf_;
  // The bytes of buf_ from begin_ up to, not including, end_ are read but not yet handed out.
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  base::Status status_;
};

}  // namespace

std::optional<std::string_view> adblockDomain(std::string_view rule) {
  size_t caret = rule.find('^');
  if (caret == std::string_view::npos || caret == 0) return std::nullopt;
  // "ads.example^$important" passes, "ads.example^/x" fails here, and "ads.example/path^" fails on
  // the slash below.
  if (caret + 1 != rule.size() && rule[caret + 1] != '$') return std::nullopt;
  std::string_view name = rule.substr(0, caret);
  if (name.find_first_of("/*:") != std::string_view::npos) return std::nullopt;
  return name;
}

ListCounts ParseList(std::istream& in, const CandidateFunc& take) {
  ListCounts counts;
  auto offer = [&](std::string_view name) { ++(take(name) ? counts.added : counts.rejected); };
  lineReader reader(in);
  std::string_view line;
  while (reader.next(line)) {
    ++counts.lines;
    // A "#" opens a comment only at the start of the line or after a space or tab. "ads.example #
    // note" keeps its name, while "ads.example#note" is rejected whole rather than cut.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) {
      if (hash == 0) continue;
      if (line[hash - 1] != ' ' && line[hash - 1] != '\t') {
        ++counts.rejected;
        continue;
      }
      line = line.substr(0, hash);
    }
    line = trim(line);
    if (line.empty() || line.front() == '!' || line.front() == '[') continue;
    if (line.starts_with("||")) {
      if (auto name = adblockDomain(line.substr(2))) {
        offer(*name);
      } else {
        ++counts.rejected;
      }
      continue;
    }
    size_t pos = 0;
    auto nextField = [&]() {
      while (pos < line.size() && isBlank(line[pos])) ++pos;
      size_t start = pos;
      while (pos < line.size() && !isBlank(line[pos])) ++pos;
      return line.substr(start, pos - start);
    };
    const std::string_view first = nextField();
    std::string_view field = nextField();
    const bool leadingAddress = ParseIP(first).has_value();
    if (field.empty()) {
      if (leadingAddress) {
        ++counts.rejected;
      } else {
        offer(first);
      }
    } else if (leadingAddress) {
      for (; !field.empty(); field = nextField()) offer(field);
    } else {
      ++counts.rejected;
    }
  }
  counts.status = reader.status();
  return counts;
}

}  // namespace webfilter
