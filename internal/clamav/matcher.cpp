// The matcher: allow list, whole-file hashes, PE section hashes, then body and
// logical signatures over the raw bytes and, for text, over normalised text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "internal/base/errno_error.h"
#include "internal/base/hash.h"
#include "internal/clamav/db.h"
#include "internal/clamav/expr.h"
#include "internal/clamav/matcher.h"
#include "internal/clamav/pcre.h"
#include "internal/clamav/program.h"
#include "internal/clamav/search.h"
#include "internal/clamav/source.h"

namespace clamav {

const base::Error& ErrTooLarge() {
  static const base::Error error("archivo demasiado grande para ClamAV");
  return error;
}

const base::Error& ErrTimeUp() {
  static const base::Error error("análisis ClamAV sin terminar: tiempo agotado");
  return error;
}

const base::Error& ErrTooManyHits() {
  static const base::Error error("análisis ClamAV sin terminar: demasiadas coincidencias");
  return error;
}

pcreCache::pcreCache() = default;
pcreCache::~pcreCache() = default;

const std::vector<std::unique_ptr<re2::RE2>>& DB::pcre() const {
  std::call_once(regexps.once, [this] {
    regexps.compiled.reserve(pcres.size());
    for (const pcreRecord& r : pcres) {
      std::string_view src = pcreSrc.str().substr(std::min<size_t>(r.src, pcreSrc.size()), r.srcLen);
      regexps.compiled.push_back(compilePCRE(src));
    }
  });
  return regexps.compiled;
}

namespace {

constexpr int64_t kMaxFileSize = 100 << 20;
constexpr int64_t kMaxPCREMatches = 8;
constexpr auto kStageBudget = std::chrono::seconds(20);
// Files up to this size are read whole; larger ones are read window by window.
constexpr size_t kWindowBytes = 4 << 20;

// The three digests of a range of a source, each made on first use. The
// kinds asked for up front with want are made together, in one pass.
class digests {
 public:
  digests(byteSource& source, int64_t at, int64_t length, size_t chunk)
      : source_(source), at_(at), length_(length), chunk_(chunk) {}
  void want(int kind) { wanted_[kind] = true; }
  const std::string& get(int kind) {
    if (!done_[kind]) {
      wanted_[kind] = true;
      make();
    }
    return values_[kind];
  }

 private:
  void make() {
    static constexpr base::HashKind kinds[] = {base::HashKind::MD5, base::HashKind::SHA1, base::HashKind::SHA256};
    std::vector<std::pair<int, base::Hasher>> hashers;
    for (int kind = 0; kind < 3; ++kind) {
      if (wanted_[kind] && !done_[kind]) hashers.emplace_back(kind, base::Hasher(kinds[kind]));
    }
    std::string scratch;
    for (int64_t off = 0; off < length_;) {
      std::string_view piece = source_.read(at_ + off, std::min<size_t>(chunk_, length_ - off), scratch);
      if (piece.empty()) break;
      for (auto& [kind, h] : hashers) h.Update(piece);
      off += static_cast<int64_t>(piece.size());
    }
    for (auto& [kind, h] : hashers) {
      values_[kind] = h.Digest();
      done_[kind] = true;
    }
  }

  byteSource& source_;
  int64_t at_, length_;
  size_t chunk_;
  bool wanted_[3] = {};
  bool done_[3] = {};
  std::string values_[3];
};

// Looks the buffer up in one table triple; true with the name index when found.
bool findDigest(const std::array<hashTable, 3>& tables, digests& d, uint32_t size, int kind, uint32_t& name) {
  return tables[kind].hasSize(size) && tables[kind].find(size, d.get(kind), name);
}

void appendLatin1(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    uint8_t b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | b >> 6));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
}

// Successive non-overlapping matches, at most kMaxPCREMatches; an empty
// match right after the previous match does not count.
int64_t countMatches(const re2::RE2& re, std::string_view text) {
  int64_t found = 0;
  size_t pos = 0;
  int64_t previousEnd = -1;
  re2::StringPiece whole(text.data(), text.size());
  while (found < kMaxPCREMatches && pos <= text.size()) {
    re2::StringPiece match;
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, &match, 1)) break;
    size_t start = match.data() - text.data(), end = start + match.size();
    bool accept = true;
    if (end == pos) {
      if (static_cast<int64_t>(start) == previousEnd) accept = false;
      // Step over one UTF-8 character.
      size_t step = 1;
      if (pos < text.size()) {
        uint8_t c = static_cast<uint8_t>(text[pos]);
        step = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      }
      pos += step;
    } else {
      pos = end;
    }
    previousEnd = static_cast<int64_t>(end);
    if (accept) ++found;
  }
  return found;
}

}  // namespace

std::string normalize(std::string_view buffer) {
  std::string out;
  out.reserve(buffer.size());
  bool inSpace = false;
  normalizeInto(buffer, inSpace, &out);
  return out;
}

bool accepts(const targetBlock& block, const fileInfo& info) {
  if (block.target > 0 && block.target != info.target) return false;
  if (block.sizeMin >= 0 && (info.size < block.sizeMin || info.size > block.sizeMax)) return false;
  if (block.epMin >= 0 && (info.ep < block.epMin || info.ep > block.epMax)) return false;
  int64_t sections = static_cast<int64_t>(info.sections.size());
  if (block.sectionsMin >= 0 && (sections < block.sectionsMin || sections > block.sectionsMax)) return false;
  return true;
}

int64_t runPCRE(const DB& db, scanState& state, size_t record) {
  const pcreRecord& r = db.pcres[record];
  window w;
  if (!windowOf(r.offset, state.info, w)) return 0;
  const int64_t n = state.size();
  if (w.lo >= n) return 0;
  const auto& compiled = db.pcre();
  if (record >= compiled.size() || !compiled[record]) return 0;
  int64_t end = r.offset.kind == kOffsetAny ? n : w.hi;
  if (!state.hasText || w.lo != state.textLo || end != state.textHi) {
    // The window bounds where the text may start; the match may run to the end,
    // so the text is the rest of the buffer, transcoded piece by piece.
    state.text.clear();
    state.text.reserve(static_cast<size_t>(n - w.lo));
    const int64_t piece = static_cast<int64_t>(std::min<size_t>(state.chunk, static_cast<size_t>(n)));
    for (int64_t at = w.lo; at < n; at += piece) appendLatin1(state.text, state.bytes(at, std::min(n, at + piece)));
    state.textLo = w.lo;
    state.textHi = end;
    state.hasText = true;
  }
  return countMatches(*compiled[record], state.text);
}

base::Result<std::optional<Detection>> scanBodies(const DB& db, std::string_view buffer, const fileInfo& info,
                                                  bool normal, scanState::clock::time_point deadline) {
  memorySource source(buffer);
  return scanBodies(db, source, info, normal, deadline, std::max<size_t>(buffer.size(), 1));
}

base::Result<std::optional<Detection>> scanBodies(const DB& db, byteSource& buffer, const fileInfo& info,
                                                  bool normal, scanState::clock::time_point deadline, size_t window) {
  if (db.segments.empty() || buffer.size() < 2) return std::nullopt;
  scanState state;
  state.deadline = deadline;
  state.db = &db;
  state.source = &buffer;
  state.length = buffer.size();
  state.chunk = std::max<size_t>(window, 1);
  state.info = info;
  state.normal = normal;
  state.anchorPassAll();
  stageOutcome found = state.decideAll();
  // A body signature found is proven, even in a stage cut short.
  if (found.body) return Detection{std::string(db.names.get(db.patterns[*found.body].owner)), "body"};
  // Counts cut short could make a logical signature hold or fail wrongly.
  if (state.expired) return std::unexpected(ErrTimeUp());
  if (state.overflowed) return std::unexpected(ErrTooManyHits());

  std::map<uint64_t, int64_t>& counts = found.counts;
  std::set<uint32_t> logicalCandidates;
  for (const auto& [key, count] : counts) logicalCandidates.insert(static_cast<uint32_t>(key >> 16));
  for (uint32_t l : logicalCandidates) {
    if (l >= db.logicals.size()) continue;
    const logical& lg = db.logicals[l];
    if (db.isIgnored(lg.name)) continue;
    fileInfo copy = info;
    if (normal) copy.target = static_cast<uint8_t>(lg.block.target);
    if (!accepts(lg.block, copy)) continue;
    auto countOf = [&](uint32_t sub) -> int64_t {
      auto it = counts.find(static_cast<uint64_t>(l) << 16 | sub);
      return it == counts.end() ? 0 : it->second;
    };
    auto first = std::lower_bound(db.pcres.begin(), db.pcres.end(), l,
                                  [](const pcreRecord& r, uint32_t v) { return r.logical < v; });
    for (auto it = first; it != db.pcres.end() && it->logical == l; ++it) {
      if (!evalExpr(std::span<const uint32_t>(db.exprs).subspan(it->expr, it->exprLen), countOf)) continue;
      counts[static_cast<uint64_t>(l) << 16 | it->sub] = runPCRE(db, state, it - db.pcres.begin());
    }
    if (evalExpr(std::span<const uint32_t>(db.exprs).subspan(lg.expr, lg.exprLen), countOf))
      return Detection{std::string(db.names.get(lg.name)), "logical"};
  }
  return std::nullopt;
}

base::Result<std::optional<Detection>> scanSource(const DB& db, byteSource& buffer, size_t window) {
  window = std::max<size_t>(window, 1);
  const int64_t size = buffer.size();
  const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(size, kAnySize - 1));
  digests d(buffer, 0, size, window);
  for (int kind : {kMD5, kSHA1, kSHA256}) {
    if (db.allow[kind].hasSize(n) || db.fileHash[kind].hasSize(n)) d.want(kind);
  }
  uint32_t name;
  for (int kind : {kMD5, kSHA1, kSHA256}) {
    if (findDigest(db.allow, d, n, kind, name)) return std::nullopt;
  }
  for (int kind : {kMD5, kSHA1, kSHA256}) {
    if (findDigest(db.fileHash, d, n, kind, name) && !db.isIgnored(name))
      return Detection{std::string(db.names.get(name)), "hash"};
  }
  fileInfo info = detect(buffer);
  if (info.target == kTargetPE) {
    for (const section& s : info.sections) {
      if (s.size == 0 || static_cast<int64_t>(s.offset) + s.size > size) continue;
      digests sd(buffer, s.offset, s.size, window);
      for (int kind : {kMD5, kSHA1, kSHA256}) {
        if (db.sectionHash[kind].hasSize(s.size)) sd.want(kind);
      }
      for (int kind : {kMD5, kSHA1, kSHA256}) {
        if (findDigest(db.sectionHash, sd, s.size, kind, name) && !db.isIgnored(name))
          return Detection{std::string(db.names.get(name)), "section"};
      }
    }
  }
  auto raw = scanBodies(db, buffer, info, false, scanState::clock::now() + kStageBudget, window);
  if (raw && *raw) return raw;
  // Only segments of the normalised text's targets are searched there, so
  // without any the second stage could find nothing.
  if (!info.text || !db.summary().textTargets) return raw;
  normalizedSource text(buffer, window);
  fileInfo textInfo;
  textInfo.size = text.size();
  textInfo.text = true;
  auto normalised = scanBodies(db, text, textInfo, true, scanState::clock::now() + kStageBudget, window);
  // A raw stage cut short is not made clean by a text stage that found nothing.
  return normalised && !*normalised ? raw : normalised;
}

base::Result<std::optional<Detection>> scanFile(const DB& db, const std::string& path, size_t window) {
  // Non-blocking, so that opening a named pipe cannot hang the scan; fstat refuses it next.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeOnReturn{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("no es un archivo regular");
  if (st.st_size > kMaxFileSize) return std::unexpected(ErrTooLarge());
  if (static_cast<uint64_t>(st.st_size) > window) {
    // The size fstat gave is the buffer's: offsets from the end need it up front.
    fileSource source(fd, st.st_size, path);
    auto found = scanSource(db, source, window);
    if (source.error()) return base::Fail(*source.error());
    return found;
  }
  // Read one byte past the limit so that a file that grew since fstat is still bounded.
  const size_t limit = static_cast<size_t>(kMaxFileSize + 1);
  std::string buffer;
  int failure = 0;
  // The buffer grows only while reads fill it; its bytes are never zeroed
  // first, since the reads overwrite them.
  for (size_t size = std::min(static_cast<size_t>(st.st_size) + 1, limit); failure == 0;) {
    const size_t kept = buffer.size();
    buffer.resize_and_overwrite(size, [&](char* p, size_t n) {
      size_t got = kept;
      while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) failure = errno;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      return got;
    });
    if (buffer.size() < size || size == limit) break;
    size = std::min(size * 2, limit);
  }
  if (failure != 0) return base::Fail(base::ErrnoError("read " + path, failure));
  return db.Scan(buffer);
}

base::Result<std::optional<Detection>> DB::Scan(std::string_view buffer) const {
  memorySource source(buffer);
  return scanSource(*this, source, std::max<size_t>(buffer.size(), 1));
}

base::Result<std::optional<Detection>> DB::ScanFile(const std::string& path) const {
  return scanFile(*this, path, kWindowBytes);
}

}  // namespace clamav
