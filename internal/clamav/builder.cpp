/*
 * Turns ClamAV database files into a single DB. Loading splits each input into lines and hands
 * them to the line parser that the extension selects, while addPattern appends patterns, segments,
 * programs and anchors to tables that refer to one another by index. Build then sorts the tables,
 * derives the lookup structures from them and gives the DB away, so all loading has to come before
 * it. Ignored names are matched only in Build, which lets ignore lists load before or after the
 * signatures they name.
 */
#include "internal/clamav/builder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <istream>
#include <map>
#include <streambuf>
#include <vector>

#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/clamav/anchor_index.h"
#include "internal/clamav/body_compiler.h"
#include "internal/clamav/program.h"

namespace clamav {

namespace {

constexpr size_t kReadChunk = 1 << 20;
// The most that forEachLine gathers for one line, 64 MiB without its LF; a longer line fails the
// whole input.
constexpr size_t kMaxLine = 64 << 20;

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Expects an extension already lower-cased by extensionOf. LoadDir uses it to pick files, and the
// views stay valid because they point at string literals.
bool isPlainDatabase(std::string_view ext) {
  static const std::set<std::string_view> plain = {".hdb", ".hdu", ".hsb", ".hsu", ".mdb", ".mdu",
                                                   ".msb", ".msu", ".ndb", ".ndu", ".ldb", ".ldu",
                                                   ".fp",  ".sfp", ".ign", ".ign2"};
  return plain.contains(ext);
}

// A database file read through its descriptor, so that a failed read keeps
// its errno and puts the reading stream in its bad state, never reading as
// the end of the file.
class fileBuffer : public std::streambuf {
 public:
  // The descriptor is borrowed: whoever opened it closes it, and it must stay open as long as the
  // stream reads.
  explicit fileBuffer(int fd) : fd_(fd), buffer_(kReadChunk) {}
  // The stream is constructed on top of this buffer, so it can only be introduced afterwards, and
  // this must happen before the first read. Until then a failure shows in error() alone.
  void readBy(std::istream& in) { reader_ = &in; }
  int error() const { return error_; }

 protected:
  // A streambuf can only answer eof, which a stream takes for the end of the file. The saved errno
  // and the bad bit let LoadFile and forEachLine tell a failure from a real end.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t got;
    do got = ::read(fd_, buffer_.data(), buffer_.size());
    while (got < 0 && errno == EINTR);
    if (got < 0) {
      // Copied at once, before a later call can overwrite errno.
      error_ = errno;
      if (reader_) reader_->setstate(std::ios_base::badbit);
    }
    if (got <= 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  std::istream* reader_ = nullptr;
  int error_ = 0;
  std::vector<char> buffer_;
};

// Calls handle(line) for every line split at LF; lines over kMaxLine fail. A
// read error fails the input after the complete lines before it; the line it
// cut short is never handled.
template <class Handle>
base::Status forEachLine(std::istream& in, Handle handle) {
  // Holds the start of a line that runs over the end of a chunk: "ab" at the end of one and "cd"
  // plus LF at the start of the next are handled as "abcd". Other lines go to handle straight from
  // the chunk without a copy. Either way the view is good only during the call, since both buffers
  // are reused.
  std::string pending;
  std::vector<char> chunk(kReadChunk);
  while (true) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::streamsize got = in.gcount();
    std::string_view data(chunk.data(), static_cast<size_t>(got));
    while (!data.empty()) {
      size_t lf = data.find('\n');
      std::string_view piece = data.substr(0, lf);
      // Checked before appending, so pending never grows past the limit.
      if (pending.size() + piece.size() > kMaxLine) return base::Fail("línea demasiado larga en la base de firmas");
      if (lf == std::string_view::npos) {
        pending.append(piece);
        break;
      }
      if (pending.empty()) {
        handle(piece);
      } else {
        pending.append(piece);
        handle(std::string_view(pending));
        pending.clear();
      }
      data.remove_prefix(lf + 1);
    }
    if (in.bad()) return base::Fail("error de lectura de la base de firmas");
    // read fills the chunk unless the input ends, so a short count means the end. An input that is
    // an exact multiple of the chunk size takes one more round, which reads 0 bytes.
    if (got < static_cast<std::streamsize>(chunk.size())) break;
  }
  // The last line counts even without a closing LF.
  if (!pending.empty()) handle(std::string_view(pending));
  return {};
}

}  // namespace

// Going through baseName keeps dots in folder names out of it: "/db.d/readme" gives "" and
// "/db.d/A.NDB" gives ".ndb".
std::string extensionOf(std::string_view path) {
  std::string name = baseName(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(lower(static_cast<uint8_t>(c)));
  return ext;
}

std::unique_ptr<DB> newDB() {
  auto db = std::make_unique<DB>();
  for (auto* triple : {&db->fileHash, &db->sectionHash, &db->allow}) {
    (*triple)[kMD5].width = 16;
    (*triple)[kSHA1].width = 20;
    (*triple)[kSHA256].width = 32;
  }
  return db;
}

Builder::Builder(bool pua) : db_(newDB()), pua_(pua) {}

Builder NewBuilder(bool pua) { return Builder(pua); }

// An unknown extension, or a PUA one while pua_ is off, succeeds without reading anything, so such
// a container member does not fail the load.
base::Status Builder::LoadStream(std::string_view name, std::istream& in) {
  std::string ext = extensionOf(name);
  // PUA variants end in "u"; ".cud" is a container, never a PUA file.
  if (!ext.empty() && ext.back() == 'u' && ext != ".cud" && !pua_) return {};
  void (Builder::*parser)(std::string_view) = nullptr;
  if (ext == ".hdb" || ext == ".hsb" || ext == ".hdu" || ext == ".hsu") parser = &Builder::fileHashLine;
  else if (ext == ".mdb" || ext == ".msb" || ext == ".mdu" || ext == ".msu") parser = &Builder::sectionLine;
  else if (ext == ".fp" || ext == ".sfp") parser = &Builder::allowLine;
  else if (ext == ".ndb" || ext == ".ndu") parser = &Builder::bodyLine;
  else if (ext == ".ldb" || ext == ".ldu") parser = &Builder::logicalLine;
  bool ign = ext == ".ign", ign2 = ext == ".ign2";
  if (!parser && !ign && !ign2) return {};

  // The line parsers return nothing, so a malformed line cannot stop the load; the status reports
  // only read errors and overlong lines.
  return forEachLine(in, [&](std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return;
    if (parser) (this->*parser)(line);
    else ignoreLine(line, ign2);
  });
}

base::Status Builder::LoadFile(const std::string& path, bool allowUnsigned) {
  std::string ext = extensionOf(path);
  if (ext == ".cvd" || ext == ".cld" || ext == ".cud") return loadContainer(path, allowUnsigned);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("open " + path, errno));
  fileBuffer buffer(fd.get());
  std::istream in(&buffer);
  buffer.readBy(in);
  base::Status status = LoadStream(baseName(path), in);
  // The saved errno takes precedence over the status, whose text says only that reading failed.
  if (buffer.error() != 0) return base::Fail(base::ErrnoError("read " + path, buffer.error()));
  return status;
}

// Members reach LoadStream through the callback while OpenContainer runs, so their signatures go
// into db_ before the header is recorded.
base::Status Builder::loadContainer(const std::string& path, bool allowUnsigned) {
  auto bytes = base::ReadFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  std::string name = baseName(path);
  auto header = OpenContainer(
      *bytes, allowUnsigned, [&](const std::string& member, std::istream& in) { return LoadStream(member, in); },
      key_);
  if (!header) return base::Fail(base::Error::Wrap(name, header.error()));
  header->Name = name;
  db_->Stats.Databases.push_back(std::move(*header));
  return {};
}

base::Status Builder::LoadDir(const std::string& folder, bool allowUnsigned) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return base::Fail(base::ErrnoError("open " + folder, errno));
  std::vector<std::string> entries;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") entries.push_back(std::move(name));
  }
  closedir(dir);
  // readdir promises no order; sorting makes the table order, and the file that fails first, the
  // same on each run.
  std::sort(entries.begin(), entries.end());

  std::map<std::string, std::string> containers;  // base -> name; sorted by base
  std::vector<std::string> plain;
  for (const std::string& name : entries) {
    std::string ext = extensionOf(name);
    std::string stem = name.substr(0, name.size() - ext.size());
    // A .cld wins over a .cvd of the same stem whichever comes first: assignment replaces an
    // entry, emplace leaves an existing one alone.
    if (ext == ".cld") containers[stem] = name;
    else if (ext == ".cvd") containers.emplace(stem, name);
    else if (isPlainDatabase(ext)) plain.push_back(name);
  }
  std::vector<std::string> order;
  for (const auto& [stem, name] : containers) order.push_back(name);
  // The map is ordered by stem, which can differ from the order of full names: "a" sorts before
  // "a-b", but "a-b.cvd" sorts before "a.cvd". The plain files need no second sort, as they were
  // picked from the sorted entries.
  std::sort(order.begin(), order.end());
  order.insert(order.end(), plain.begin(), plain.end());
  if (order.empty()) return base::Fail("no hay bases de firmas en " + folder);

  for (const std::string& name : order) {
    // The first failure ends the folder; what earlier files added remains in db_.
    if (auto status = LoadFile(folder + "/" + name, allowUnsigned); !status) return status;
  }
  return {};
}

bool Builder::addPattern(std::string_view body, uint8_t target, const offset& where, uint32_t owner, uint16_t sub,
                         uint8_t flags, bool wide) {
  auto compiled = compileBody(body, wide, flags & kPatternNoCase);
  if (!compiled) return false;
  DB& db = *db_;
  // Indexes are 32-bit; a database that would overflow them refuses further bodies.
  if (db.progs.size() > UINT32_MAX / 2 || db.segments.size() + compiled->size() > UINT32_MAX / 2) return false;
  // A pattern counts its segments in 16 bits; more would be cut off silently.
  if (compiled->size() > UINT16_MAX) return false;
  // All refusals come before this point, which is how a false result leaves the tables untouched.
  // A new check belongs above it.
  uint32_t patternIndex = static_cast<uint32_t>(db.patterns.size());
  // The pattern names only its first segment and a count, so its segments must be appended back to
  // back, with no others in between.
  db.patterns.push_back(pattern{.seg = static_cast<uint32_t>(db.segments.size()),
                                .nseg = static_cast<uint16_t>(compiled->size()),
                                .target = target,
                                .flags = flags,
                                .offset = where,
                                .owner = owner,
                                .sub = sub});
  bool noCase = flags & kPatternNoCase;
  for (const rawSegment& raw : *compiled) {
    uint32_t index = static_cast<uint32_t>(db.segments.size());
    // prog is the size of db.progs before this segment's program is appended, hence its start; the
    // append has to come after.
    db.segments.push_back(segment{.prog = static_cast<uint32_t>(db.progs.size()),
                                  .progLen = static_cast<uint32_t>(raw.prog.size()),
                                  .length = raw.length,
                                  .gapMin = raw.gapMin,
                                  .gapMax = raw.gapMax,
                                  .pattern = patternIndex,
                                  .anchor = raw.anchor});
    db.progs.append(raw.prog);
    if (raw.anchor < 0) continue;
    uint64_t entry = anchorEntry(raw.key, index);
    // Window length and case handling each split the anchors, giving four lists that Build treats
    // separately.
    if (raw.anchorLen == 4) (noCase ? db.anchors4i : db.anchors4).push_back(entry);
    else (noCase ? db.anchors2i : db.anchors2).push_back(entry);
  }
  return true;
}

std::shared_ptr<const DB> Builder::Build() {
  DB& db = *db_;
  for (auto* triple : {&db.fileHash, &db.sectionHash, &db.allow}) {
    for (hashTable& t : *triple) t.sort();
  }
  // The order matters here: spread may change the entries, so sorting follows it, and the index
  // and extension tables are derived from the final lists.
  spread(db, db.anchors4.mut(), false);
  spread(db, db.anchors4i.mut(), true);
  sortAnchors(db.anchors4.mut());
  sortAnchors(db.anchors4i.mut());
  db.index4.assign(indexFor(db.anchors4));
  db.index4i.assign(indexFor(db.anchors4i));
  db.ext4.assign(extensions(db, db.anchors4, false));
  db.ext4i.assign(extensions(db, db.anchors4i, true));
  // Copies each pattern's target to its segments, so that the target can be read by segment index
  // without visiting the pattern.
  std::vector<char> targets(db.segments.size());
  for (size_t k = 0; k < db.segments.size(); ++k) {
    targets[k] = static_cast<char>(db.patterns[db.segments[k].pattern].target);
  }
  db.segTarget.assign(std::move(targets));
  sortAnchors(db.anchors2.mut());
  sortAnchors(db.anchors2i.mut());
  db.bits4.assign(bitsFor(db.anchors4, true));
  db.bits4i.assign(bitsFor(db.anchors4i, true));
  db.bits2.assign(bitsFor(db.anchors2, false));
  db.bits2i.assign(bitsFor(db.anchors2i, false));
  // One bit for each name: name 70 is bit 6 of word 1. The extra word means the table is not empty
  // even when there are no names.
  std::vector<uint64_t> ignored(db.names.Len() / 64 + 1, 0);
  if (!ignore_.empty()) {
    // Walks the finished name table, so Stats.Ignored counts names that were matched, not lines of
    // the ignore lists.
    for (uint32_t k = 0; k < db.names.Len(); ++k) {
      if (!ignore_.contains(db.names.get(k))) continue;
      ignored[k / 64] |= uint64_t{1} << (k % 64);
      ++db.Stats.Ignored;
    }
  }
  db.ignored.assign(std::move(ignored));
  // The DB is const once handed over, so the spare capacity left from growing would never be used.
  for (auto* v : {&db.anchors4, &db.anchors4i, &db.anchors2, &db.anchors2i, &db.ext4, &db.ext4i}) v->shrink_to_fit();
  db.segments.shrink_to_fit();
  db.patterns.shrink_to_fit();
  db.logicals.shrink_to_fit();
  db.exprs.shrink_to_fit();
  db.progs.shrink_to_fit();
  db.names.arena.shrink_to_fit();
  db.names.offsets.shrink_to_fit();
  // The move leaves db_ null, so neither db() nor any loading call may follow on this Builder.
  return std::shared_ptr<const DB>(std::move(db_));
}

}  // namespace clamav
