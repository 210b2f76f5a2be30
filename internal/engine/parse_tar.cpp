/*
 * Walks a tar archive header by header and lists its regular files with their sizes and content
 * offsets, without copying any content. Each header must pass the checksum, size and bounds checks
 * before its typeflag is read. Long-name and pax headers only set a pending name, which the next
 * ordinary member uses up. The first problem stops the walk, and the facts group is then built
 * from the entries gathered so far.
 */
#include "internal/engine/parse_tar.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/engine/parse_zip_names.h"
#include "internal/engine/parse_tar_header.h"
#include "internal/engine/text.h"

namespace engine {
namespace {

// Signed, like the positions and sizes, so that the walk's arithmetic never mixes in unsigned
// values.
constexpr int64_t kBlock = static_cast<int64_t>(kTarBlockSize);
constexpr size_t kMaxEntries = 16384;
// Long-name and pax bodies are read no further than this.
constexpr int64_t kMaxBodyRead = 65536;

// Positions within one 512-byte header block.
constexpr size_t kSizeOffset = 124;
constexpr size_t kSizeWidth = 12;
constexpr size_t kTypeflagOffset = 156;
constexpr size_t kMagicOffset = 257;
constexpr size_t kPrefixOffset = 345;
constexpr size_t kPrefixWidth = 155;
constexpr size_t kNameWidth = 100;

bool isZeroBlock(std::string_view block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

// The typeflags of regular files: v7's zero byte, "0" and contiguous "7".
bool isRegularFile(char typeflag) { return typeflag == '\0' || typeflag == '0' || typeflag == '7'; }

// 0 stays 0, 1 and 512 give 512, and 513 gives 1024.
int64_t roundUpToBlock(int64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

}  // namespace

// Without a zero byte find returns npos and substr takes everything, so a name that fills its
// field needs no terminator.
std::string tarCString(std::string_view bytes) { return decodeUTF8(bytes.substr(0, bytes.find('\0'))); }

// The header must be a full block: substr throws when its start lies past the end.
std::string tarHeaderName(std::string_view header) {
  std::string name = tarCString(header.substr(0, kNameWidth));
  // Five bytes are compared, so what follows "ustar" in the magic field, which differs between
  // POSIX and GNU archives, does not matter.
  if (header.substr(kMagicOffset, 5) != "ustar") return name;
  std::string prefix = tarCString(header.substr(kPrefixOffset, kPrefixWidth));
  return prefix.empty() ? name : prefix + "/" + name;
}

std::optional<std::string> paxPath(std::string_view bytes) {
  // The key must directly follow the digits and one space at the start of a line, so "linkpath="
  // does not match. The first such record wins and its value runs to the line feed.
  static const RE2 pattern("(?:\\A|\\n)[0-9]+ path=([^\\n]*)\\n");
  std::string text = decodeUTF8(bytes);
  std::string path;
  if (!RE2::PartialMatch(text, pattern, &path)) return std::nullopt;
  return path;
}

tarParse parseTar(const scanCtx& ctx, std::string_view bytes) {
  const int64_t length = static_cast<int64_t>(bytes.size());
  tarParse out;
  std::vector<tarEntry>& entries = out.info.entries;
  std::optional<std::string> pendingName;
  std::optional<std::string> warning;
  int64_t pos = 0;
  // Any warning ends the walk.
  while (!warning && pos + kBlock <= length) {
    ctx.check();
    std::string_view header = bytes.substr(static_cast<size_t>(pos), kTarBlockSize);
    // Must come before the checksum test, which an all-zero block fails: its field reads 0 but the
    // sum is 256.
    if (isZeroBlock(header)) break;
    if (!validTarChecksum(header)) {
      warning = "Cabecera tar inválida en " + std::to_string(pos) + ".";
      break;
    }
    std::optional<int64_t> size = tarOctal(header, kSizeOffset, kSizeWidth);
    if (!size) {
      warning = "Tamaño tar inválido en " + std::to_string(pos) + ".";
      break;
    }
    // The loop condition keeps the right side at zero or more. Passing this test is what keeps
    // data + size within the archive.
    if (*size > length - (pos + kBlock)) {
      warning = "Entrada tar truncada.";
      break;
    }
    char typeflag = header[kTypeflagOffset];
    std::string_view body =
        bytes.substr(static_cast<size_t>(pos + kBlock), static_cast<size_t>(std::min(*size, kMaxBodyRead)));
    switch (typeflag) {
      case 'L':
        pendingName = tarCString(body);
        break;
      case 'x':
        if (std::optional<std::string> path = paxPath(body)) pendingName = std::move(*path);
        break;
      case 'K':
      case 'g':
        break;  // a link target or global defaults: the pending name waits for its file
      default: {
        std::string name = pendingName ? std::move(*pendingName) : tarHeaderName(header);
        if (isRegularFile(typeflag) && !name.ends_with("/")) entries.push_back({std::move(name), *size, pos + kBlock});
        // Tested after the push, so exactly 16,384 entries give no warning and the next one is cut
        // off again.
        if (entries.size() > kMaxEntries) {
          entries.resize(kMaxEntries);
          warning = "Se limitaron las entradas a " + std::to_string(kMaxEntries) + ".";
        }
        // Needed after the move: a moved-from optional still holds a value, and the next member
        // would take it as its name.
        pendingName.reset();
      }
    }
    // Steps by the declared size, not by the part of the body that was read. If the last member's
    // padding is missing, pos passes length and no warning follows.
    pos += kBlock + roundUpToBlock(*size);
  }
  // Stray bytes shorter than a header after the last member.
  if (!warning && pos < length && pos + kBlock > length) warning = "Tar truncado.";

  std::vector<std::string> traversal;
  for (const tarEntry& e : entries)
    if (isTraversal(e.name)) traversal.push_back(e.name);
  Fact g = Fact::object();
  g.set("format", "tar");
  g.set("ok", !warning.has_value());
  g.set("entryCount", static_cast<int64_t>(entries.size()));
  g.set("pathTraversal", Fact::texts(traversal));
  g.set("warnings", warning ? Fact::texts({*warning}) : Fact::list());
  out.group = std::move(g);
  return out;
}

}  // namespace engine
