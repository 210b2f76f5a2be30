#include "internal/engine/members.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "internal/base/hash.h"
#include "internal/base/unicode.h"
#include "internal/engine/block_counts.h"
#include "internal/engine/format.h"
#include "internal/engine/heuristics.h"
#include "internal/engine/parse_inflate_entry.h"
#include "internal/engine/path_facts.h"

namespace engine {
namespace {

// Types worth judging, types walked into, and container hints of formats
// the engine cannot open.
const std::set<std::string, std::less<>> kMemberTypes = {"pe",     "macho",  "elf", "zip",  "ooxml",
                                                         "pdf",    "ole",    "script", "gzip", "tar"};
const std::set<std::string, std::less<>> kContainerTypes = {"zip", "ooxml", "gzip", "tar"};
const std::set<std::string, std::less<>> kUnreadableHints = {"rar", "7z", "xz", "bzip2", "zstd", "cab"};

std::string_view prefixOf(std::string_view bytes, size_t n) { return bytes.substr(0, std::min(bytes.size(), n)); }

// Entries read the same way from the same local header give the same bytes.
using entryKey = std::tuple<int64_t, int64_t, int64_t, bool>;
entryKey keyOf(const zipEntry& e) { return {e.dataOffset, e.compressedSize, e.method, e.encrypted}; }

// The head's bytes with the format judged from them and the member's name.
memberHead judged(std::string bytes, std::string_view innerName) {
  formatInfo format = detectFormat(bytes, innerName);
  return memberHead{std::move(bytes), std::move(format)};
}

// The judged heads of one ZIP archive's entries. A central directory may
// point thousands of entries at one local header: the head of a header named
// more than once is read and judged once, and kept until its last entry has
// taken it (judged again only for an entry of another name). Only the
// kMaxKeptHeads headers named most often are kept, which bounds the memory;
// a header not kept is named no more often than any kept one.
class zipHeads {
 public:
  zipHeads(const scanCtx& ctx, std::string_view archive, const zipInfo& zip, memberWork* work)
      : ctx_(ctx), archive_(archive), zip_(zip), work_(work) {
    for (const zipEntry& e : zip.entries)
      if (!e.directory) ++shared_[keyOf(e)].unread;
    std::vector<std::pair<int64_t, entryKey>> named;
    for (const auto& [key, s] : shared_)
      if (s.unread > 1) named.emplace_back(s.unread, key);
    const size_t kept = std::min(named.size(), kMaxKeptHeads);
    std::partial_sort(named.begin(), named.begin() + static_cast<std::ptrdiff_t>(kept), named.end(),
                      [](const auto& x, const auto& y) { return x.first > y.first; });
    for (size_t i = 0; i < kept; ++i) shared_[named[i].second].keep = true;
  }

  std::optional<memberHead> read(const zipEntry& e) {
    sharedHead& s = shared_[keyOf(e)];
    --s.unread;
    if (!s.keep) return readJudged(e);
    if (!s.head) {
      s.head = readJudged(e);
    } else if (*s.head && s.judgedName != e.name) {
      (*s.head)->format = judge((*s.head)->bytes, e.name);
    }
    s.judgedName = e.name;
    if (s.unread > 0) return *s.head;
    // The last entry of this header takes the head with it.
    std::optional<memberHead> last = std::move(*s.head);
    s.keep = false;
    s.head.reset();
    return last;
  }

 private:
  static constexpr size_t kMaxKeptHeads = 1024;

  struct sharedHead {
    int64_t unread = 0;  // entries that have not taken the head yet
    bool keep = false;
    std::optional<std::optional<memberHead>> head;  // once read: the judged head, or nullopt when unreadable
    std::string judgedName;                         // the name head's format was judged for
  };

  std::optional<memberHead> readJudged(const zipEntry& e) {
    if (work_) ++work_->zipHeadReads;
    std::optional<std::string> bytes = readHead(e);
    if (!bytes) return std::nullopt;
    formatInfo format = judge(*bytes, e.name);
    return memberHead{std::move(*bytes), std::move(format)};
  }

  // The head the archive's parse read from the same bytes, or a fresh read.
  std::optional<std::string> readHead(const zipEntry& e) {
    static_assert(kMemberHeadBytes == kZipEntryHeadBytes);
    if (!e.encrypted) {
      const auto kept = zip_.heads.find({e.dataOffset, e.compressedSize, e.method});
      if (kept != zip_.heads.end()) return kept->second ? std::optional(kept->second->bytes) : std::nullopt;
    }
    return readEntryHead(ctx_, archive_, e, kMemberHeadBytes);
  }

  formatInfo judge(std::string_view bytes, std::string_view innerName) {
    if (work_) ++work_->zipFormatJudgements;
    return detectFormat(bytes, innerName);
  }

  const scanCtx& ctx_;
  std::string_view archive_;
  const zipInfo& zip_;
  memberWork* work_;
  std::map<entryKey, sharedHead> shared_;
};

// The whole content of a deflated entry when the parse kept it as its head.
const std::string* wholeHead(const zipInfo& zip, const zipEntry& e) {
  if (e.encrypted) return nullptr;
  const auto kept = zip.heads.find({e.dataOffset, e.compressedSize, e.method});
  if (kept == zip.heads.end() || !kept->second || !kept->second->whole) return nullptr;
  return &kept->second->bytes;
}

std::vector<memberSource> zipSources(const scanCtx& ctx, std::string_view archive, const zipInfo& zip,
                                     memberWork* work) {
  auto heads = std::make_shared<zipHeads>(ctx, archive, zip, work);
  // The declared size joins the key: it decides whether a read is refused.
  std::map<std::pair<entryKey, int64_t>, int64_t> ranges;
  std::vector<memberSource> out;
  for (const zipEntry& e : zip.entries) {
    if (e.directory) continue;
    memberSource m;
    m.range = ranges.try_emplace({keyOf(e), e.uncompressedSize}, static_cast<int64_t>(ranges.size())).first->second;
    m.name = m.innerName = e.name;
    m.hasName = true;
    m.encrypted = e.encrypted;
    m.declaredSize = e.uncompressedSize;
    m.head = [heads, &e] { return heads->read(e); };
    m.read = [&ctx, archive, &zip, &e](int64_t limit) -> std::optional<std::string> {
      // A declared size over the limit is refused before anything is inflated.
      if (limit < e.uncompressedSize) return std::nullopt;
      // A head the parse inflated to its stream's end is the whole content,
      // as inflating it again within limit would give or refuse it.
      if (const std::string* whole = wholeHead(zip, e))
        return static_cast<int64_t>(whole->size()) <= limit ? std::optional(*whole) : std::nullopt;
      return readEntryBuffer(ctx, archive, e, limit);
    };
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<memberSource> tarSources(std::string_view archive, const tarInfo& tar) {
  std::vector<memberSource> out;
  for (const tarEntry& e : tar.entries) {
    const std::string_view data = archive.substr(static_cast<size_t>(e.data), static_cast<size_t>(e.size));
    memberSource m;
    m.name = m.innerName = e.name;
    m.hasName = true;
    m.head = [data, name = e.name] {
      return std::optional<memberHead>(judged(std::string(prefixOf(data, kMemberHeadBytes)), name));
    };
    m.read = [data](int64_t limit) -> std::optional<std::string> {
      if (limit < static_cast<int64_t>(data.size())) return std::nullopt;
      return std::string(data);
    };
    out.push_back(std::move(m));
  }
  return out;
}

memberSource gzipSource(const gzipInfo& gz, const Fact& facts) {
  memberSource m;
  if (gz.hasName) {
    m.innerName = gz.originalName;
  } else {
    const Fact* path = member(facts.get("file"), "path");
    m.innerName = withoutGzipSuffix(path && path->isString() ? path->asString() : "");
  }
  const std::optional<std::string>* payload = &gz.payload;
  m.head = [payload, name = m.innerName]() -> std::optional<memberHead> {
    if (!*payload) return std::nullopt;
    return judged(std::string(prefixOf(**payload, kMemberHeadBytes)), name);
  };
  // The payload already lies in memory, bounded by the gzip parser.
  m.read = [payload](int64_t) { return *payload; };
  return m;
}

// What reading one range of an archive within a limit came to: the length
// read (none when the read failed) and the SHA-256 of the bytes read.
// Limits only shrink during a walk.
struct rangeOutcome {
  int64_t limit = -1;
  std::optional<int64_t> length;
  std::string sha;

  // Whether a read of the same range within limit gives the same: a read
  // that failed fails within any smaller limit, and one that the limit did
  // not cut gives the same bytes within any limit they and the declared
  // size fit.
  bool repeatsWithin(int64_t limit, int64_t declaredSize) const {
    if (this->limit < 0) return false;
    if (!length || limit == this->limit) return true;
    return *length < this->limit && limit >= std::max(*length, declaredSize);
  }
};

struct walker {
  const scanCtx& ctx;
  const ruleEvaluator& rules;
  memberWork* work;
  walkResult result;
  // The SHA-256 of every content analysed, with whether its analysis
  // succeeded. A repeat is hashed, never analysed again, so the member
  // budget counts distinct contents and the read total bounds the hashing.
  std::map<std::string, bool, std::less<>> seen;
  int64_t headTotal = 0;
  int64_t readTotal = 0;

  void walk(std::string_view bytes, const extracted& ex, const std::string& parent, int depth) {
    std::map<int64_t, rangeOutcome> ranges;  // this archive's ranges read so far
    for (const memberSource& m : memberSources(ctx, bytes, ex, work)) {
      ctx.check();
      std::string path;
      if (m.hasName)
        path = parent.empty() ? m.name : parent + "/" + m.name;
      else
        path = parent.empty() ? m.innerName : parent;
      visit(m, path, depth, ranges);
    }
  }

  void visit(const memberSource& m, const std::string& path, int depth, std::map<int64_t, rangeOutcome>& ranges) {
    if (m.encrypted) return void(++result.unreadable);
    if (headTotal >= kMaxHeadTotal) return void(++result.skipped);
    std::optional<memberHead> head = m.head();
    if (!head) return void(++result.unreadable);
    headTotal += static_cast<int64_t>(head->bytes.size());
    if (head->bytes.empty()) return void(++result.inert);
    const formatInfo& format = head->format;
    if (kUnreadableHints.contains(format.hint)) return void(++result.unreadable);
    if (!kMemberTypes.contains(format.type)) return void(++result.inert);
    // An analysis that failed counts against the budget too: it cost the same.
    if (static_cast<int64_t>(seen.size()) >= kMaxMembersInspected || readTotal >= kMaxMemberTotal)
      return void(++result.skipped);
    const int64_t limit = std::min(kMaxMemberTotal - readTotal, kMaxMemberBytes);
    rangeOutcome* outcome = nullptr;
    if (m.range >= 0) {
      outcome = &ranges[m.range];
      if (outcome->repeatsWithin(limit, m.declaredSize)) return repeat(*outcome);
      *outcome = {limit, std::nullopt, {}};
    }
    std::optional<std::string> content = m.read(limit);
    if (!content) return void(++result.unreadable);
    readTotal += static_cast<int64_t>(content->size());
    std::string sha = base::Sha256Hex(*content);
    if (outcome) *outcome = {limit, static_cast<int64_t>(content->size()), sha};
    const auto [known, fresh] = seen.try_emplace(sha, false);
    if (!fresh) return repeatOf(sha);

    memberResult r;
    try {
      r = analyzeMember(ctx, *content, std::move(sha), m.innerName, rules);
    } catch (const deadlineExceeded&) {
      throw;
    } catch (...) {
      return void(++result.unreadable);
    }
    known->second = true;
    ++result.inspected;
    if (r.incomplete) ++result.unreadable;
    if (r.found) {
      r.found->name = path;
      result.findings.push_back(std::move(*r.found));
    }
    if (!kContainerTypes.contains(r.typ)) return;
    if (depth < kMaxMemberDepth)
      walk(*content, r.ex, path, depth + 1);
    else
      result.depthLimited = true;
  }

  // A member that would read the bytes an earlier one read: it counts as
  // that read would, unread.
  void repeat(const rangeOutcome& outcome) {
    if (!outcome.length) return void(++result.unreadable);
    readTotal += *outcome.length;
    repeatOf(outcome.sha);
  }

  // A member whose content was analysed before: a duplicate, or unreadable
  // as that analysis was.
  void repeatOf(std::string_view sha) {
    const auto known = seen.find(sha);
    if (known != seen.end() && known->second)
      ++result.duplicates;
    else
      ++result.unreadable;
  }
};

}  // namespace

std::vector<memberSource> memberSources(const scanCtx& ctx, std::string_view archive, const extracted& ex,
                                        memberWork* work) {
  if (ex.zip) return zipSources(ctx, archive, *ex.zip, work);
  if (ex.tar) return tarSources(archive, *ex.tar);
  if (ex.gzip) return {gzipSource(*ex.gzip, ex.facts)};
  return {};
}

std::string withoutGzipSuffix(std::string_view path) {
  std::string base = baseName(path);
  const std::string ext = extensionOf(path);
  if (ext == "gz") return base.substr(0, base.size() - 3);
  if (ext == "tgz") return base.substr(0, base.size() - 4) + ".tar";
  return base;
}

walkResult walkMembers(const scanCtx& ctx, std::string_view bytes, const extracted& ex, const ruleEvaluator& rules,
                       memberWork* work) {
  walker w{ctx, rules, work, {}, {}, 0, 0};
  try {
    w.walk(bytes, ex, "", 1);
  } catch (const deadlineExceeded&) {
    w.result.interrupted = true;
  }
  std::stable_sort(w.result.findings.begin(), w.result.findings.end(), [](const finding& a, const finding& b) {
    if (a.score != b.score) return a.score > b.score;
    return localeLess(a.name, b.name);
  });
  return std::move(w.result);
}

memberResult analyzeMember(const scanCtx& ctx, std::string_view bytes, std::string sha, std::string_view innerName,
                           const ruleEvaluator& rules) {
  memberResult r;
  r.sha = std::move(sha);
  // The member's byte counts, counted once for its head, its whole and its parsers.
  blockCounts counts;
  counts.append(bytes);
  counts.bind(bytes);
  scanCtx memberCtx = ctx;
  memberCtx.counts = &counts;
  r.ex = extractFacts(memberCtx, bytes, static_cast<int64_t>(bytes.size()), r.sha, "archive-member/" + baseName(innerName));
  judgement j = rules(r.ex.facts);
  const Fact* type = member(r.ex.facts.get("file"), "type");
  r.typ = type && type->isString() ? type->asString() : std::string(kUnknown);
  r.incomplete = !parsedWhole(r.ex.facts);
  if (j.verdict != kClean) r.found = finding{"", j.score, j.verdict, std::move(j.detections)};
  return r;
}

bool localeLess(std::string_view a, std::string_view b) {
  const std::string la = base::ToLower(a);
  const std::string lb = base::ToLower(b);
  if (la != lb) return la < lb;
  return a > b;
}

}  // namespace engine
