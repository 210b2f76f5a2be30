/*
 * Builds a small signature DB, writes it as a cache file and checks that the reopened file answers
 * scans as the DB does. Helpers take an image apart into its 33 blobs and lay it out again with a
 * fresh directory, so a test can damage one table and leave the rest well formed. The refusal
 * tests compare the error message, which tells a broken header, a truncated file and incoherent
 * tables apart. The last test flips random bits and scans whatever still opens.
 */
#include "internal/clamav/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "internal/base/json.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/clamav/anchor_index.h"
#include "internal/clamav/cache_layout.h"
#include "internal/clamav/container_testing.h"
#include "internal/clamav/expr.h"

namespace clamav {
namespace {

using base::testing::IsOk;
using testing::fixture;
using base::testing::ReadFile;

constexpr std::string_view kEicarText = testing::kEicar;

// Every kind of table: hashes of three widths, sections, allow list, bodies
// with offsets and wildcards, logical signatures with PCRE and modifiers, an
// ignored name.
std::shared_ptr<const DB> richDB(bool withPCRE = true) {
  // Logic.Two needs both its strings, the second in either case. Logic.Wide needs more than one
  // hit of its string, written with two bytes a character.
  std::string ldb =
      "Logic.Two;Target:0;0&1;6c6f676963;73696722::i\n"
      "Logic.Wide;Target:0;0>1;77696465::w\n";
  // Without this line the DB has no PCRE records or sources, so both tables are written as empty
  // blobs.
  if (withPCRE) ldb += "Logic.Pcre;Target:0;0&1;7063726521;0/pc+re[0-9]+/i\n";
  return testing::buildFrom({
      {"a.hdb",
       "44d88612fea8a8f36de82e1278abb02f:68:Eicar.Md5\n"
       "3395856ce81f2b7382dee72602f798b642f14140:*:Eicar.Sha1\n"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:12:Never.Sha256\n"},
      {"a.mdb", "512:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb:Never.Section\n"},
      {"a.fp", "cccccccccccccccccccccccccccccccc:5:allowed\n"},
      {"a.ndb",
       "Body.Plain:0:*:6d616c7761726521\n"
       "Body.Wild:0:*:41424344??4647{2-6}5859\n"
       "Body.Star:0:0:4d5a*50450000\n"
       "Body.Alt:0:*:(6161|6262)636465666768\n"
       "Body.Elf:6:*:7f454c46\n"
       "Body.Ignored:0:*:69676e6f7265\n"
       "Body.Eof:0:EOF-4:454e4421\n"},
      {"a.ldb", ldb},
      {"a.ign2", "Body.Ignored\n"},
  });
}

// Buffers that hit (and miss) every signature kind above.
std::vector<std::string> corpus() {
  using namespace std::string_literals;
  // The order matters, because the expected names in the first test follow it. In
  // "xxABCDxFGyyyXYzz" the x fills the single wildcard and yyy fits the 2 to 6 byte gap; in "the
  // END!" the match starts at 4, which is 4 bytes before the end. The s suffix keeps the embedded
  // zero bytes, which would otherwise end the string.
  std::vector<std::string> buffers = {std::string(kEicarText),
                                      "some malware! here",
                                      "xxABCDxFGyyyXYzz",
                                      "MZ....PE\0\0 tail"s,
                                      "bbcdefgh",
                                      "ignore me",
                                      "the END!",
                                      "logic and SIG\" together",
                                      "w\0i\0d\0e\0 w\0i\0d\0e\0"s,
                                      "pcre! then PCCCRE42",
                                      "pcre! alone",
                                      "allow",
                                      ""};
  // These three are real executables, so signatures bound to a file type are tried too: Body.Elf
  // can only hit the second.
  for (const char* name : {"hello.exe", "hello.elf", "hello.macho"}) buffers.push_back(fixture(name));
  return buffers;
}

// One answer per buffer, in corpus order, with an empty optional for no hit.
std::vector<std::optional<Detection>> scanAll(const DB& db) {
  std::vector<std::optional<Detection>> hits;
  for (const std::string& b : corpus()) hits.push_back(testing::answer(db.Scan(b)));
  return hits;
}

// A table's bytes with record padding cleared, as the file holds them.
template <class T>
std::string canonical(const table<T>& t) {
  // Padding in memory need not be zero, so comparing raw bytes could report a difference where all
  // the fields agree. The clearing is done on a copy; a type without padding comes back unchanged.
  std::string out(t.bytes());
  for (size_t r = 0; r < t.size(); ++r) {
    for (const padding& p : paddingOf<T>()) std::memset(out.data() + r * sizeof(T) + p.at, 0, p.len);
  }
  return out;
}

// The lambda is generic because the tables hold different record types, and canonical picks the
// padding by that type.
std::vector<std::string> tableBytes(const DB& db) {
  std::vector<std::string> all;
  tables(db, [&](const auto& t) { all.push_back(canonical(t)); });
  return all;
}

uint64_t u64(std::string_view image, size_t at) {
  uint64_t v;
  std::memcpy(&v, image.data() + at, 8);
  return v;
}

// Overwrites eight bytes in place; the image must already reach at + 8.
void setU64(std::string& image, size_t at, uint64_t v) { std::memcpy(image.data() + at, &v, 8); }

// The 33 blobs of an image.
std::vector<std::string> blobsOf(std::string_view image) {
  std::vector<std::string> blobs;
  // The bound is inclusive: entry 0 is the Stats and entries 1 to 32 are the tables, so table n is
  // blob n + 1.
  for (size_t e = 0; e <= kCacheTables; ++e) {
    blobs.emplace_back(image.substr(u64(image, 24 + 16 * e), u64(image, 32 + 16 * e)));
  }
  return blobs;
}

// An image of blobs laid out at multiples of align after the directory.
std::string imageOf(const std::vector<std::string>& blobs, size_t align) {
  std::string image(kCacheMagic);
  // Reserves the header and the whole directory as zeros before any blob is added; the count and
  // the entries are filled in afterwards.
  image.resize(24 + 16 * blobs.size());
  setU64(image, 8, kCacheStamp);
  setU64(image, 16, kCacheTables);
  for (size_t e = 0; e < blobs.size(); ++e) {
    // Rounds up to the next multiple: with 33 blobs the directory ends at 552, which becomes 576
    // for an align of 64 and stays 552 for 8.
    image.resize((image.size() + align - 1) / align * align);
    // The size at this point is where the blob will start, so the entry must be written before the
    // blob is appended.
    setU64(image, 24 + 16 * e, image.size());
    setU64(image, 32 + 16 * e, blobs[e].size());
    image += blobs[e];
  }
  return image;
}

// Each test gets its own temporary folder, so files and leftovers of one test cannot show up in
// another.
class Cache : public ::testing::Test {
 protected:
  std::string written(const DB& db) {
    std::string path = dir_ + "/compiled.svclam";
    auto status = db.WriteCache(path);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a string.
    EXPECT_THAT(status, IsOk());
    return ReadFile(path);
  }
  // The error of opening a file holding image.
  std::string openError(const std::string& image) {
    std::string path = dir_ + "/damaged.svclam";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is opened below. Truncating matters because one test calls this many times with images of
    // different lengths.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << image;
    auto db = OpenCache(path);
    // An empty string means that the file opened. The file stays in place, so a test can open it
    // again for scanning.
    return db ? "" : db.error().message();
  }
  // Looks only at the top level of the folder, for names with the prefix of an unfinished cache.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::string name = e.path().filename();
      if (name.starts_with(".clamav-cache-")) names.push_back(name);
    }
    return names;
  }

  base::testing::TempDir temp_{"clamav-cache"};
  // Must be declared after temp_, because members are initialised in order of declaration and this
  // one reads the path from it.
  std::string dir_ = temp_.path().string();
};

TEST_F(Cache, ReopenedCacheScansAsTheDatabase) {
  auto db = richDB();
  // Guards the comparison below: without PCRE records and logicals it would pass while covering
  // less.
  ASSERT_GT(db->pcres.size(), 0u);
  ASSERT_GT(db->logicals.size(), 0u);
  // Neither sub nor folder exists yet, so the write has to create both, open to the owner only.
  std::string path = dir_ + "/sub/folder/compiled.svclam";
  ASSERT_TRUE(db->WriteCache(path));
  EXPECT_EQ(std::filesystem::status(dir_ + "/sub").permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto opened = OpenCache(path);
  ASSERT_THAT(opened, IsOk());
  const DB& mapped = **opened;
  EXPECT_EQ(tableBytes(mapped), tableBytes(*db));
  EXPECT_EQ(base::json::Marshal(mapped.Stats), base::json::Marshal(db->Stats));
  EXPECT_EQ(mapped.MemoryBytes(), db->MemoryBytes());
  auto ours = scanAll(*db);
  EXPECT_EQ(scanAll(mapped), ours);
  // Agreement between the two DBs is not enough, since both could miss the same hits, so the names
  // are pinned as well. Entry 6 is "-" because Body.Ignored is on the ignore list, and entry 11
  // because "pcre! alone" has the trigger but no digits for the expression.
  std::vector<std::string> names;
  for (const auto& hit : ours) names.push_back(hit ? hit->Name : "-");
  EXPECT_EQ(names, (std::vector<std::string>{"Eicar.Md5", "Body.Plain", "Body.Wild", "Body.Star", "Body.Alt", "-",
                                             "Body.Eof", "Logic.Two", "Logic.Wide", "Logic.Pcre", "-", "-", "-",
                                             "Body.Star", "Body.Elf", "-"}));

  // Zero copy: the tables lie inside the mapping.
  ASSERT_NE(mapped.mapping, nullptr);
  // The range is half open: to is one past the last mapped byte.
  const char* from = mapped.mapping->data;
  const char* to = from + mapped.mapping->size;
  for (const char* p : {reinterpret_cast<const char*>(mapped.segments.data()), mapped.progs.data(),
                        reinterpret_cast<const char*>(mapped.index4.data()), mapped.fileHash[kMD5].data.data()}) {
    EXPECT_TRUE(p >= from && p < to);
  }
}

TEST_F(Cache, Layout) {
  auto db = richDB(false);
  std::string image = written(*db);
  // The magic, then the stamp and the table count of 32 as little-endian 64-bit numbers.
  EXPECT_EQ(image.substr(0, 24), std::string("SVCLAMv1\x08\x0c\x50\x00\x1c\x00\x1c\x00\x20\0\0\0\0\0\0\0", 24));
  // The directory ends at 24 + 16 * 33 = 552 and the first blob starts at the next multiple of 64,
  // which is 576; the gap is zero.
  EXPECT_EQ(image.substr(552, 24), std::string(24, '\0'));
  EXPECT_EQ(u64(image, 24), 576u);
  uint64_t end = 0;
  // Blobs may not overlap and must follow directory order. An empty blob may share its offset with
  // the next one.
  for (size_t e = 0; e <= kCacheTables; ++e) {
    uint64_t offset = u64(image, 24 + 16 * e), length = u64(image, 32 + 16 * e);
    EXPECT_EQ(offset % 64, 0u) << e;
    EXPECT_GE(offset, end);
    end = offset + length;
  }
  // Nothing follows the last blob, so a file cut by even one byte can be noticed.
  EXPECT_EQ(image.size(), end);
  std::string stats = image.substr(576, u64(image, 32));
  EXPECT_TRUE(stats.starts_with(R"({"hashes":3,"sectionHashes":1,"allowed":1,"bodies":7,"logical":2,"ignored":1,)"))
      << stats;
  // Directory entry 22 is table 21, since entry 0 is the Stats.
  EXPECT_EQ(u64(image, 24 + 16 * 22 + 8), 0u);  // no PCRE records
  EXPECT_EQ(u64(image, 24 + 16 * 23 + 8), 0u);  // no PCRE sources
  EXPECT_TRUE(leftovers().empty());
  auto opened = OpenCache(dir_ + "/compiled.svclam");
  ASSERT_TRUE(opened);
  EXPECT_TRUE((*opened)->pcres.empty());
  EXPECT_EQ(scanAll(**opened), scanAll(*db));
}

TEST_F(Cache, EightByteAlignmentIsEnough) {
  auto db = richDB();
  // The writer places blobs at multiples of 64, but the reader asks only for 8, so a tighter
  // layout must open and scan alike.
  std::string packed = imageOf(blobsOf(written(*db)), 8);
  EXPECT_EQ(openError(packed), "");
  // openError left the packed image under this name.
  auto opened = OpenCache(dir_ + "/damaged.svclam");
  EXPECT_EQ(scanAll(**opened), scanAll(*db));
}

TEST_F(Cache, DamagedFilesAreRefused) {
  std::string image = written(*richDB());
  // Works on a copy, so each case carries just one change.
  auto changed = [&](size_t at, uint64_t v) {
    std::string copy = image;
    setU64(copy, at, v);
    return copy;
  };
  // The cases follow the reader's checks. The cut at 300 fails at entry 0 already, whose blob
  // starts at 576. An offset of 580 leaves a remainder of 4 when divided by 8. A length equal to
  // the whole image is too long for any blob that starts after the header.
  struct Case {
    std::string name, image, error;
  } cases[] = {
      {"23 bytes", image.substr(0, 23), "caché de ClamAV no válida"},
      {"magic", "SVCLAMv2" + image.substr(8), "caché de ClamAV no válida"},
      {"empty", "", "caché de ClamAV de tamaño no válido"},
      {"stamp", changed(8, kCacheStamp + 1), "caché de ClamAV de otra versión"},
      {"table count", changed(16, 31), "caché de ClamAV de otra versión"},
      {"cut in the directory", image.substr(0, 300), "caché de ClamAV truncada"},
      {"cut in the last blob", image.substr(0, image.size() - 1), "caché de ClamAV truncada"},
      {"24 bytes", image.substr(0, 24), "caché de ClamAV truncada"},
      {"stats offset not a multiple of 8", changed(24, 580), "caché de ClamAV truncada"},
      {"blob offset beyond the end", changed(24 + 16 * 5, image.size() + 64), "caché de ClamAV truncada"},
      {"blob length beyond the end", changed(32 + 16 * 5, image.size()), "caché de ClamAV truncada"},
  };
  for (const auto& c : cases) EXPECT_EQ(openError(c.image), c.error) << c.name;

  std::vector<std::string> blobs = blobsOf(image);
  // Broken JSON in a well-formed image: the directory is rebuilt for the new length, so decoding
  // is the first step that can fail. Only the prefix is compared, as the rest is the decoder's own
  // message.
  blobs[0] = "{\"hashes\": tres}";
  EXPECT_TRUE(openError(imageOf(blobs, 64)).starts_with("caché de ClamAV: ")) << openError(imageOf(blobs, 64));
}

TEST_F(Cache, FileAbove4GiBIsRefused) {
  std::string path = dir_ + "/huge.svclam";
  std::ofstream(path) << "SVCLAMv1";
  // Extends the file to one byte over the limit without writing the data. The size is checked
  // before anything is mapped, so the expected error is about the size and not the contents.
  ASSERT_EQ(truncate(path.c_str(), (int64_t{4} << 30) + 1), 0);
  auto db = OpenCache(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "caché de ClamAV de tamaño no válido");
}

// One table of a valid image changed through its records.
template <class T>
std::string withTable(const std::vector<std::string>& blobs, size_t table,
                      const std::function<void(std::vector<T>&)>& change) {
  // The tables are numbered from 0 as in tables(), and the Stats blob in front shifts them by one.
  std::vector<T> records(blobs[table + 1].size() / sizeof(T));
  std::memcpy(records.data(), blobs[table + 1].data(), records.size() * sizeof(T));
  change(records);
  std::vector<std::string> copy = blobs;
  // The change may add or drop records, because imageOf writes the new length into the directory.
  copy[table + 1].assign(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(T));
  return imageOf(copy, 64);
}

TEST_F(Cache, IncoherentIndexesAreRefused) {
  auto db = richDB();
  std::vector<std::string> blobs = blobsOf(written(*db));
  // The rebuilt image opens while undamaged, so the refusals below come from the changes and not
  // from the rebuilding.
  ASSERT_EQ(openError(imageOf(blobs, 64)), "");
  // Far above every count in this small DB, yet it still fits in 32 bits.
  const uint32_t big = 1u << 30;
  // Each case breaks one rule of coherent. The numbers are positions in tables(): 4 is segments, 5
  // patterns, 8 anchors4, 16 index4 and 21 pcres; 22 + 1 is the first hash table, whose name index
  // lies at byte 4 of a record.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"bits2 of 1023 words", withTable<uint64_t>(blobs, 14, [](auto& v) { v.pop_back(); })},
      {"bits4i of one word more", withTable<uint64_t>(blobs, 13, [](auto& v) { v.push_back(0); })},
      {"index4 short", withTable<uint32_t>(blobs, 16, [](auto& v) { v.pop_back(); })},
      {"segTarget short", withTable<char>(blobs, 20, [](auto& v) { v.pop_back(); })},
      {"ext4 short", withTable<uint64_t>(blobs, 18, [](auto& v) { v.pop_back(); })},
      {"ignored short", withTable<uint64_t>(blobs, 2, [](auto& v) { v.clear(); })},
      {"name offset past the arena", withTable<uint32_t>(blobs, 0, [&](auto& v) { v.back() = big; })},
      {"name offsets going back", withTable<uint32_t>(blobs, 0, [&](auto& v) { v[1] = v[2] + 1; })},
      {"hash name index", withTable<char>(blobs, 22 + 1, [&](auto& v) { std::memcpy(v.data() + 4, &big, 4); })},
      {"program past progs", withTable<segment>(blobs, 4, [&](auto& v) { v[0].prog = big; })},
      {"program length", withTable<segment>(blobs, 4, [&](auto& v) { v[0].progLen -= 1; })},
      {"segment length", withTable<segment>(blobs, 4, [&](auto& v) { v[0].length += 1; })},
      {"segment pattern", withTable<segment>(blobs, 4, [&](auto& v) { v[0].pattern = big; })},
      {"anchor past the segment", withTable<segment>(blobs, 4, [&](auto& v) { v[0].anchor = 1000; })},
      {"pattern segments", withTable<pattern>(blobs, 5, [&](auto& v) { v.back().nseg = 60000; })},
      {"pattern without segments", withTable<pattern>(blobs, 5, [&](auto& v) { v[0].nseg = 0; })},
      {"pattern owner", withTable<pattern>(blobs, 5, [&](auto& v) { v[0].owner = big; })},
      {"sub-signature owner", withTable<pattern>(blobs, 5,
                                                 [&](auto& v) {
                                                   // Sub-signature patterns can lie anywhere in the
                                                   // table, so all of them are changed; no logical here
                                                   // has as many as 9 subs.
                                                   for (pattern& p : v) {
                                                     if (p.flags & kPatternSubSig) p.sub = 9;
                                                   }
                                                 })},
      {"offset kind", withTable<pattern>(blobs, 5, [&](auto& v) { v[0].offset.kind = 7; })},
      {"logical expression", withTable<logical>(blobs, 6, [&](auto& v) { v[0].expr = big; })},
      {"logical name", withTable<logical>(blobs, 6, [&](auto& v) { v[0].name = big; })},
      {"expression word", withTable<uint32_t>(blobs, 7, [&](auto& v) { v[0] = exprWord(kExprPush, 5); })},
      {"anchor segment", withTable<uint64_t>(blobs, 8, [&](auto& v) { v[0] = anchorEntry(entryKey(v[0]), big); })},
      {"anchors unsorted", withTable<uint64_t>(blobs, 8, [&](auto& v) { std::swap(v[0], v.back()); })},
      {"bucket index", withTable<uint32_t>(blobs, 16, [&](auto& v) { v[v.size() - 1] += 1; })},
      {"pcre source", withTable<pcreRecord>(blobs, 21, [&](auto& v) { v[0].srcLen = big; })},
      {"pcre trigger", withTable<pcreRecord>(blobs, 21, [&](auto& v) { v[0].expr = big; })},
      {"pcre logical", withTable<pcreRecord>(blobs, 21, [&](auto& v) { v[0].logical = big; })},
  };
  // The exact message matters: it shows that the image passed the header and directory checks and
  // was stopped by coherent.
  for (const auto& [name, image] : cases) EXPECT_EQ(openError(image), "caché de ClamAV incoherente") << name;
}

TEST_F(Cache, FailedWriteLeavesNothingBehind) {
  std::string path = dir_ + "/compiled.svclam";
  ASSERT_TRUE(std::filesystem::create_directory(path));  // rename cannot replace a folder
  auto status = richDB()->WriteCache(path);
  ASSERT_FALSE(status);
  // The failed write must clean up its temporary file and leave the folder at the target path as
  // it was.
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(Cache, MappingOutlivesReplacement) {
  std::string path = dir_ + "/compiled.svclam";
  ASSERT_TRUE(richDB()->WriteCache(path));
  auto first = OpenCache(path);
  ASSERT_TRUE(first);
  // Writes another DB to the same path while the first one is still mapped. The old mapping must
  // keep its bytes, which holds when the file is replaced; rewriting it in place would change the
  // pages under the first DB.
  ASSERT_TRUE(testing::buildFrom({{"b.ndb", "Other:0:*:6f74686572\n"}})->WriteCache(path));
  auto second = OpenCache(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(testing::answer((*first)->Scan("some malware! here"))->Name, "Body.Plain");
  // The second DB knows only "other", so no hit here shows that it reads the new file.
  EXPECT_EQ(testing::answer((*second)->Scan("some malware! here")), std::nullopt);
  EXPECT_EQ(testing::answer((*second)->Scan("an other"))->Name, "Other");
}

TEST_F(Cache, MissingFile) {
  auto db = OpenCache(dir_ + "/none.svclam");
  ASSERT_FALSE(db);
  // Only the start is compared, since the rest is the system's text for the error.
  EXPECT_TRUE(db.error().message().starts_with("open " + dir_ + "/none.svclam: "));
}

// Random damage anywhere in a valid image: refused, or opened and scanned without fault.
TEST(CacheHostile, RandomDamage) {
  base::testing::TempDir dir("clamav-hostile");
  const std::string path = dir.Path("c.svclam");
  ASSERT_THAT(richDB()->WriteCache(path), IsOk());
  std::string image = ReadFile(path);
  std::vector<std::string> blobs = blobsOf(image);
  std::vector<std::string> buffers = corpus();
  // A fixed seed makes the damage the same on each run, so a failure can be repeated.
  std::mt19937_64 rng(99);
  int opened = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> damaged = blobs;
    // Small tables hold the indexes; damage them more often than the large bitmaps.
    for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) {
      std::string& blob = damaged[rng() % damaged.size()];
      // A skipped pick changes nothing, so some rounds leave the tables intact.
      if (blob.empty() || blob.size() > 100000) continue;
      // Flips a single bit, which keeps the blob's length and often yields values close to valid
      // ones.
      blob[rng() % blob.size()] ^= static_cast<char>(1 << (rng() % 8));
    }
    std::string bytes = imageOf(damaged, 8);
    // Every tenth round flips a bit in the 528 directory bytes. In the lowest byte of an offset
    // this moves the blob by 16, which is still a multiple of 8, so it gets past the alignment
    // check.
    if (round % 10 == 0) bytes[24 + rng() % (16 * 33)] ^= 0x10;  // the directory itself
    // Called directly on memory, without a file. The DB views bytes, which is declared first and
    // so outlives it.
    auto db = readImage(bytes);
    if (!db) continue;
    ++opened;
    // The answers do not matter; the scan only has to finish without a fault.
    for (const std::string& b : buffers) (void)(*db)->Scan(b);
  }
  // If every image were refused, the scans above would never run and the test would prove little.
  EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace clamav
