/*
 * Cuts chunks of bytes into lines and hands each to a callback once it is complete. A line that
 * spans chunks collects in a buffer, and the skipping state also carries over from one chunk to
 * the next. Finish must follow the last chunk to flush what is left.
 */
#include "internal/telemetry/lines.h"

#include <utility>

namespace telemetry {

lineSplitter::lineSplitter(LineFunc onLine, TooLongFunc onTooLong)
    : onLine_(std::move(onLine)), onTooLong_(std::move(onTooLong)) {
  pending_.reserve(kInitialLineBuffer);
}

void lineSplitter::emit(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  onLine_(line);
}

void lineSplitter::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (skipping_) {
      // Drop the rest of an over-long line.
    } else if (pending_.size() + piece.size() > kMaxLine) {
      // clear alone would keep the memory grown for the long line, so the buffer is given back and
      // reserved anew at its small size.
      pending_.clear();
      pending_.shrink_to_fit();
      pending_.reserve(kInitialLineBuffer);
      skipping_ = true;
    } else if (end != std::string_view::npos && pending_.empty()) {
      emit(piece);  // the whole line is in this chunk: no copy
    } else {
      pending_.append(piece);
      if (end != std::string_view::npos) {
        // The view points into pending_, which is cleared next, so the callback must copy what it
        // wants to keep.
        emit(pending_);
        pending_.clear();
      }
    }
    if (end == std::string_view::npos) return;
    if (skipping_) {
      skipping_ = false;
      onTooLong_();
    }
    bytes.remove_prefix(end + 1);
  }
}

void lineSplitter::Finish() {
  if (skipping_) {
    skipping_ = false;
    onTooLong_();
  } else if (!pending_.empty()) {
    emit(pending_);
  }
  pending_.clear();
}

}  // namespace telemetry
