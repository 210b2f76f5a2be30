// Bounded inflation: every compressed stream an analysis opens is read through
// these loops, so no stream can produce more than its caller's cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/engine/scan_context.h"

namespace engine {

// A deflate decompressor over bytes held in memory. It consumes exactly the
// deflate stream and nothing after it, so a caller can read what follows
// (the gzip member trailer) at consumed().
class inflater {
 public:
  enum class framing { kRaw, kZlib };  // RFC 1951 data, or the same inside RFC 1950
  enum class state { kMore, kEnd, kTruncated, kCorrupt };
  struct chunk {
    size_t size;  // bytes written to the output
    state st;     // more: call again; end: the stream is complete
  };

  explicit inflater(std::string_view source, framing f = framing::kRaw);
  ~inflater();
  inflater(const inflater&) = delete;
  inflater& operator=(const inflater&) = delete;

  // Starts over on a new source; false when the decompressor cannot be reused.
  bool reset(std::string_view source);
  // Goes on into a longer source that begins with the bytes of the current
  // one (the same memory), as if the stream had been read from it all along.
  void extend(std::string_view longer);
  // Fills out with up to capacity bytes of output.
  chunk read(char* out, size_t capacity);
  // Source bytes taken so far; just past the stream once read reported end.
  size_t consumed() const;

 private:
  struct zstate;
  std::unique_ptr<zstate> z_;
};

// The error of inflateAll for output beyond its limit, told apart from a
// damaged stream by identity.
const base::Error& errOutputOverLimit();

// The analysis' one raw-deflate decompressor, positioned at the start of source.
inflater& inflaterFrom(const scanCtx& ctx, std::string_view source);

struct inflatedHead {
  std::string bytes;  // the first n bytes of output at most
  int64_t total = 0;  // all output the stream produced
};
// Inflates the whole of compressed (raw deflate), keeping its first n bytes.
// Input cut inside the stream ends it normally; output beyond cap fails.
base::Result<inflatedHead> inflateHead(const scanCtx& ctx, std::string_view compressed, size_t n, int64_t cap);
// Reads source until its input runs out or its stream ends, adding to head
// (which keeps its first n bytes); true when the stream ended. Fails as
// inflateHead does, counting head's earlier output against cap.
base::Result<bool> inflateMore(const scanCtx& ctx, inflater& source, size_t n, int64_t cap, inflatedHead& head);

// The whole output of the stream, or an error: errOutputOverLimit() when it
// would pass limit, another error for a damaged or cut stream.
base::Result<std::string> inflateAll(const scanCtx& ctx, inflater& source, int64_t limit);

}  // namespace engine
