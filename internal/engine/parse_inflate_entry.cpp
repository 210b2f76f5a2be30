#include "internal/engine/parse_inflate_entry.h"

#include <algorithm>

#include "internal/engine/inflate.h"

namespace engine {
namespace {

constexpr int64_t kMethodStored = 0;
constexpr int64_t kMethodDeflated = 8;
// Head windows start small and grow eightfold, so the head of a large entry
// usually costs the inflation of its first 512 compressed bytes.
constexpr int64_t kFirstWindow = 512;
constexpr size_t kFirstHeadCapacity = 65536;
constexpr int64_t kWindowGrowth = 8;
// No window may inflate to more than this many times its own size.
constexpr int64_t kWindowOutputFactor = 1040;

// The entry's compressed bytes, when they lie wholly inside the archive.
std::optional<std::string_view> entryData(std::string_view archive, const zipEntry& entry) {
  if (entry.encrypted || entry.dataOffset < 0 || entry.compressedSize < 0) return std::nullopt;
  int64_t size = static_cast<int64_t>(archive.size());
  if (entry.dataOffset > size || entry.compressedSize > size - entry.dataOffset) return std::nullopt;
  return archive.substr(static_cast<size_t>(entry.dataOffset), static_cast<size_t>(entry.compressedSize));
}

}  // namespace

std::optional<std::string> readEntryHead(const scanCtx& ctx, std::string_view archive, const zipEntry& entry,
                                         size_t n) {
  std::optional<entryHead> head = readEntryStart(ctx, archive, entry, n);
  if (!head) return std::nullopt;
  return std::move(head->bytes);
}

std::optional<entryHead> readEntryStart(const scanCtx& ctx, std::string_view archive, const zipEntry& entry,
                                        size_t n) {
  std::optional<std::string_view> data = entryData(archive, entry);
  if (!data) return std::nullopt;
  if (entry.method == kMethodStored) return entryHead{std::string(data->substr(0, std::min(n, data->size()))), false};
  if (entry.method != kMethodDeflated) return std::nullopt;
  // Each window goes on from where the last one stopped: the output of a
  // longer prefix begins with that of a shorter one.
  const int64_t compressed = static_cast<int64_t>(data->size());
  auto prefix = [&](int64_t window) { return data->substr(0, static_cast<size_t>(std::min(compressed, window))); };
  inflater& source = inflaterFrom(ctx, prefix(kFirstWindow));
  inflatedHead head;
  head.bytes.reserve(std::min(n, kFirstHeadCapacity));
  for (int64_t window = kFirstWindow;; window *= kWindowGrowth) {
    ctx.check();
    source.extend(prefix(window));
    auto ended = inflateMore(ctx, source, n, kWindowOutputFactor * window, head);
    if (!ended) return std::nullopt;
    // A stream that ended gives the same head from any longer window.
    if (*ended || head.total >= static_cast<int64_t>(n) || window >= compressed)
      return entryHead{std::move(head.bytes), *ended && head.total <= static_cast<int64_t>(n)};
  }
}

std::optional<std::string> readEntryBuffer(const scanCtx& ctx, std::string_view archive, const zipEntry& entry,
                                           int64_t limit) {
  std::optional<std::string_view> data = entryData(archive, entry);
  if (!data) return std::nullopt;
  if (entry.method == kMethodStored) {
    size_t take = limit < 0 ? 0 : static_cast<size_t>(std::min<int64_t>(limit, static_cast<int64_t>(data->size())));
    return std::string(data->substr(0, take));
  }
  if (entry.method != kMethodDeflated) return std::nullopt;
  auto content = inflateAll(ctx, inflaterFrom(ctx, *data), limit);
  if (!content) return std::nullopt;
  return std::move(*content);
}

}  // namespace engine
