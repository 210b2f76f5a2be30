#include "internal/engine/members.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/hash.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/engine/inflate_testing.h"

namespace engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Members whose facts carry "evil" in their name are found suspicious.
judgement fakeRules(const Fact& facts) {
  const Fact* path = facts.get("file")->get("path");
  if (path->asString().find("evil") == std::string::npos) return {};
  return {{Detection{"SVHE-FAKE", "t", "high", 30, {"file.path = " + path->asString()}, {}}}, 40, "suspicious"};
}

struct walked {
  std::string bytes;
  extracted ex;
  walkResult result;
};

walked walkFixture(const std::string& name, const ruleEvaluator& rules = fakeRules) {
  walked w;
  w.bytes = base::testing::ReadFile(std::string(TESTDATA_DIR) + "/members/" + name);
  scanCtx ctx;
  ctx.maxSection = 8 << 20;
  ctx.maxString = 2 << 20;
  w.ex = extractFacts(ctx, w.bytes, static_cast<int64_t>(w.bytes.size()), "", "/dl/" + name);
  w.result = walkMembers(ctx, w.bytes, w.ex, rules);
  return w;
}

std::vector<std::string> findingNames(const walkResult& r) {
  std::vector<std::string> out;
  for (const finding& f : r.findings) out.push_back(f.name);
  return out;
}

TEST(WalkMembers, Counters) {
  struct Case {
    std::string fixture;
    int64_t inspected, inert, duplicates, skipped, unreadable;
    bool depthLimited;
    std::vector<std::string> findings;
  } cases[] = {
      {"textonly.zip", 0, 2, 0, 0, 0, false, {}},
      {"nested.zip", 3, 1, 0, 0, 0, false, {"inner.zip/evil.elf"}},
      {"encrypted.zip", 1, 0, 0, 0, 1, false, {}},
      {"duplicates.zip", 1, 0, 1, 0, 0, false, {}},
      {"bomb.zip", 0, 0, 0, 0, 1, false, {}},
      {"rar-inside.zip", 0, 0, 0, 0, 1, false, {}},
      {"pkg.tgz", 3, 0, 0, 0, 0, false, {"pkg.tar/evil.elf"}},
      {"deep.zip", 5, 0, 0, 0, 0, true, {}},
  };
  for (const Case& c : cases) {
    walked w = walkFixture(c.fixture);
    const walkResult& r = w.result;
    EXPECT_EQ(r.inspected, c.inspected) << c.fixture;
    EXPECT_EQ(r.inert, c.inert) << c.fixture;
    EXPECT_EQ(r.duplicates, c.duplicates) << c.fixture;
    EXPECT_EQ(r.skipped, c.skipped) << c.fixture;
    EXPECT_EQ(r.unreadable, c.unreadable) << c.fixture;
    EXPECT_EQ(r.depthLimited, c.depthLimited) << c.fixture;
    EXPECT_FALSE(r.interrupted) << c.fixture;
    EXPECT_EQ(findingNames(r), c.findings) << c.fixture;
    EXPECT_EQ(r.complete(), c.skipped == 0 && c.unreadable == 0 && !c.depthLimited) << c.fixture;
  }
}

TEST(WalkMembers, FindingCarriesTheMemberJudgement) {
  walked w = walkFixture("nested.zip");
  ASSERT_EQ(w.result.findings.size(), 1u);
  const finding& f = w.result.findings[0];
  EXPECT_EQ(f.score, 40);
  EXPECT_EQ(f.verdict, "suspicious");
  ASSERT_EQ(f.detections.size(), 1u);
  // The member's facts are labelled with its base name only.
  EXPECT_THAT(f.detections[0].Evidence, ElementsAre("file.path = archive-member/evil.elf"));
}

TEST(WalkMembers, CancelledWalkKeepsWhatItFound) {
  std::string bytes = base::testing::ReadFile(std::string(TESTDATA_DIR) + "/members/pkg.tgz");
  scanCtx ctx;
  extracted ex = extractFacts(ctx, bytes, static_cast<int64_t>(bytes.size()), "", "/dl/pkg.tgz");
  // The flag is raised while the first tar member is judged.
  int calls = 0;
  walkResult r = walkMembers(ctx, bytes, ex, [&](const Fact& facts) {
    if (++calls == 2) ctx.cancel->store(true);
    return fakeRules(facts);
  });
  EXPECT_TRUE(r.interrupted);
  EXPECT_FALSE(r.complete());
  EXPECT_THAT(findingNames(r), ElementsAre("pkg.tar/evil.elf"));
}

TEST(WalkMembers, FaultInOneMemberMakesItUnreadable) {
  walked w = walkFixture("nested.zip", [](const Fact& facts) -> judgement {
    if (facts.get("file")->get("path")->asString() == "archive-member/hello.elf") throw std::runtime_error("boom");
    return fakeRules(facts);
  });
  EXPECT_EQ(w.result.unreadable, 1);
  EXPECT_EQ(w.result.inspected, 2);
}

// A tar record laid out by hand in memory: one entry per body, in order.
struct tarParts {
  std::string bytes;
  extracted ex;
};
tarParts tarOfBodies(const std::vector<std::string>& bodies) {
  tarParts t;
  t.ex.facts = Fact::object();
  t.ex.tar = tarInfo{};
  for (size_t i = 0; i < bodies.size(); ++i) {
    t.ex.tar->entries.push_back(
        {"s" + std::to_string(i) + ".sh", static_cast<int64_t>(bodies[i].size()), static_cast<int64_t>(t.bytes.size())});
    t.bytes += bodies[i];
  }
  return t;
}

// The member budget counts distinct contents only: a repeat of an earlier
// member's bytes is a duplicate, neither analysed nor counted.
TEST(WalkMembers, MemberBudget) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 1030; ++i) bodies.push_back("#!/bin/sh\necho " + std::to_string(i) + "\n");
  bodies[1] = bodies[0];
  const tarParts t = tarOfBodies(bodies);
  scanCtx ctx;
  walkResult r = walkMembers(ctx, t.bytes, t.ex, [](const Fact&) { return judgement{}; });
  EXPECT_EQ(r.inspected, 1024);
  EXPECT_EQ(r.duplicates, 1);
  EXPECT_EQ(r.skipped, 5);
  EXPECT_FALSE(r.complete());
}

// Repeats of content whose analysis failed count as unreadable, as
// analysing them again would, without being analysed.
TEST(WalkMembers, RepeatsOfAFaultedMemberAreUnreadableUnanalysed) {
  const tarParts t = tarOfBodies(std::vector<std::string>(3, "#!/bin/sh\necho 1\n"));
  scanCtx ctx;
  int analyses = 0;
  walkResult r = walkMembers(ctx, t.bytes, t.ex, [&](const Fact&) -> judgement {
    ++analyses;
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(analyses, 1);
  EXPECT_EQ(r.unreadable, 3);
  EXPECT_EQ(r.inspected, 0);
  EXPECT_EQ(r.duplicates, 0);
}

// A ZIP record laid out by hand in memory: each entry names the part it
// points at, so many entries can share one local header.
struct sharedParts {
  std::string bytes;
  extracted ex;
};
sharedParts zipOfParts(const std::vector<std::string>& parts, const std::vector<std::pair<std::string, size_t>>& entries,
                       bool deflate) {
  sharedParts z;
  z.ex.facts = Fact::object();
  z.ex.zip = zipInfo{};
  std::vector<std::pair<int64_t, int64_t>> spans;
  for (const std::string& p : parts) {
    const std::string data = deflate ? testing::zlibCompress(p) : p;
    spans.emplace_back(z.bytes.size(), data.size());
    z.bytes += data;
  }
  for (const auto& [name, part] : entries) {
    zipEntry e;
    e.name = name;
    e.method = deflate ? 8 : 0;
    e.dataOffset = spans[part].first;
    e.compressedSize = spans[part].second;
    e.uncompressedSize = static_cast<int64_t>(parts[part].size());
    z.ex.zip->entries.push_back(e);
  }
  return z;
}

// A walk of z's members under fakeRules, with the number of analyses it made.
struct countedWalk {
  walkResult result;
  int analyses = 0;
};
countedWalk walkCountingAnalyses(const sharedParts& z) {
  countedWalk walk;
  scanCtx ctx;
  walk.result = walkMembers(ctx, z.bytes, z.ex, [&](const Fact& facts) {
    ++walk.analyses;
    return fakeRules(facts);
  });
  return walk;
}

// Thousands of entries naming one local header read and judge its head once;
// the counters and findings are those of reading every entry on its own.
TEST(WalkMembers, EntriesNamingOneLocalHeaderShareItsHead) {
  const std::vector<std::string> parts = {"<Relationships/>" + std::string(256 << 10, ' '),
                                          "#!/bin/sh\necho 1\n", "#!/bin/sh\necho 2\n"};
  std::vector<std::pair<std::string, size_t>> entries;
  for (int i = 0; i < 16000; ++i) entries.emplace_back("_rels/.rels", 0);
  for (int i = 0; i < 300; ++i) entries.emplace_back(i % 2 ? "evil.sh" : "a.sh", 1);
  entries.emplace_back("evil2.sh", 2);
  sharedParts z = zipOfParts(parts, entries, true);
  scanCtx ctx;
  memberWork work;
  walkResult r = walkMembers(ctx, z.bytes, z.ex, fakeRules, &work);
  EXPECT_EQ(work.zipHeadReads, 3);
  // One judgement per header, and one more each time the name changes.
  EXPECT_EQ(work.zipFormatJudgements, 1 + 300 + 1);
  EXPECT_EQ(r.inert, 16000);
  EXPECT_EQ(r.inspected, 2);
  EXPECT_EQ(r.duplicates, 299);
  EXPECT_EQ(r.unreadable, 0);
  EXPECT_THAT(findingNames(r), ElementsAre("evil2.sh"));
}

// The heads the archive's parse kept are taken instead of inflating the
// entries again: a kept head that says unreadable makes its member so.
TEST(WalkMembers, TakesTheHeadsTheArchiveParseKept) {
  const std::vector<std::string> parts = {"#!/bin/sh\necho 1\n", "#!/bin/sh\necho 2\n"};
  sharedParts z = zipOfParts(parts, {{"a.sh", 0}, {"b.sh", 1}}, true);
  scanCtx ctx;
  walkResult fresh = walkMembers(ctx, z.bytes, z.ex, fakeRules);
  EXPECT_EQ(fresh.inspected, 2);
  EXPECT_EQ(fresh.unreadable, 0);
  const zipEntry& b = z.ex.zip->entries[1];
  z.ex.zip->heads[{b.dataOffset, b.compressedSize, b.method}] = std::nullopt;
  walkResult kept = walkMembers(ctx, z.bytes, z.ex, fakeRules);
  EXPECT_EQ(kept.inspected, 1);
  EXPECT_EQ(kept.unreadable, 1);
}

// Entries naming one range are read and analysed once, however many they
// are, and count as the duplicates that reading each again would find.
TEST(WalkMembers, EntriesNamingOneRangeAreAnalysedOnce) {
  const std::vector<std::string> parts = {"#!/bin/sh\necho 1\n", "#!/bin/sh\necho 1\n", "#!/bin/sh\necho 2\n"};
  std::vector<std::pair<std::string, size_t>> entries;
  for (int i = 0; i < 5000; ++i) entries.emplace_back(i % 2 ? "evil.sh" : "run.sh", 0);
  entries.emplace_back("copy.sh", 1);  // the same bytes elsewhere: read and hashed to learn so
  entries.emplace_back("evil2.sh", 2);
  for (bool deflate : {false, true}) {
    const countedWalk walk = walkCountingAnalyses(zipOfParts(parts, entries, deflate));
    const walkResult& r = walk.result;
    EXPECT_EQ(walk.analyses, 2) << deflate;
    EXPECT_EQ(r.inspected, 2) << deflate;
    EXPECT_EQ(r.duplicates, 5000) << deflate;
    EXPECT_TRUE(r.complete()) << deflate;
    EXPECT_THAT(findingNames(r), ElementsAre("evil2.sh")) << deflate;
  }
}

// Once 50 MiB of members are read, each read's limit is smaller than the one
// before; entries naming one range still share its first read, which that
// limit did not cut.
TEST(WalkMembers, RangesReadOnceWhileTheReadLimitShrinks) {
  constexpr size_t kBlob = size_t{25} << 19;  // 12.5 MiB
  std::vector<std::string> parts;
  for (int i = 0; i < 4; ++i)
    parts.push_back(testing::tarHeader("blob" + std::to_string(i), kBlob) + std::string(kBlob + 1024, '\0'));
  parts.push_back("#!/bin/sh\necho 1\n");
  parts.push_back("#!/bin/sh\necho 2\n");
  std::vector<std::pair<std::string, size_t>> entries;
  for (size_t i = 0; i < 4; ++i) entries.emplace_back("b" + std::to_string(i) + ".tar", i);
  for (int i = 0; i < 200; ++i) entries.emplace_back("run.sh", 4);
  entries.emplace_back("evil.sh", 5);
  const countedWalk walk = walkCountingAnalyses(zipOfParts(parts, entries, false));
  const walkResult& r = walk.result;
  EXPECT_EQ(walk.analyses, 6);
  EXPECT_EQ(r.inspected, 6);
  EXPECT_EQ(r.duplicates, 199);
  EXPECT_EQ(r.inert, 4);  // the blobs inside the tars
  EXPECT_TRUE(r.complete());
  EXPECT_THAT(findingNames(r), ElementsAre("evil.sh"));
}

// Only the headers named most often keep their heads; the others are read
// again for each entry, with the same result.
TEST(WalkMembers, KeptHeadsAreBounded) {
  std::vector<std::string> parts;
  std::vector<std::pair<std::string, size_t>> entries;
  for (size_t i = 0; i < 1030; ++i) parts.push_back("line " + std::to_string(i) + "\n");
  for (size_t i = 0; i < 1030; ++i) entries.emplace_back("s" + std::to_string(i) + ".txt", i);
  for (size_t i = 0; i < 1030; ++i) entries.emplace_back("t" + std::to_string(i) + ".txt", i);
  entries.emplace_back("hot.txt", 1029);  // the last header is named most often
  sharedParts z = zipOfParts(parts, entries, false);
  scanCtx ctx;
  memberWork work;
  walkResult r = walkMembers(ctx, z.bytes, z.ex, fakeRules, &work);
  EXPECT_EQ(work.zipHeadReads, 1024 + 2 * 6);
  EXPECT_EQ(r.inert, 2061);
  EXPECT_TRUE(r.complete());
}

TEST(MemberSources, GzipNamesAndReads) {
  extracted ex;
  ex.facts = Fact::object();
  Fact file = Fact::object();
  file.set("path", "/x/Backup.TGZ");
  ex.facts.set("file", std::move(file));
  ex.gzip = gzipInfo{"", false, std::string(10000, 'a')};
  scanCtx ctx;
  std::vector<memberSource> s = memberSources(ctx, "", ex);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].innerName, "Backup.tar");
  EXPECT_FALSE(s[0].hasName);
  EXPECT_EQ(s[0].head()->bytes.size(), 8192u);
  EXPECT_EQ(s[0].read(1)->size(), 10000u);  // the payload is already bounded
  ex.gzip->payload.reset();
  s = memberSources(ctx, "", ex);
  EXPECT_FALSE(s[0].head());
  EXPECT_FALSE(s[0].read(1 << 20));
}

TEST(MemberSources, TarReadRespectsLimit) {
  extracted ex;
  ex.tar = tarInfo{{{"a", 5, 2}}};
  scanCtx ctx;
  std::vector<memberSource> s = memberSources(ctx, "xxhelloyy", ex);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].head()->bytes, "hello");
  EXPECT_FALSE(s[0].read(4));
  EXPECT_EQ(*s[0].read(5), "hello");
}

TEST(WithoutGzipSuffix, Cases) {
  EXPECT_EQ(withoutGzipSuffix("/a/b/file.txt.gz"), "file.txt");
  EXPECT_EQ(withoutGzipSuffix("/a/b/File.TXT.GZ"), "File.TXT");
  EXPECT_EQ(withoutGzipSuffix("pkg.tgz"), "pkg.tar");
  EXPECT_EQ(withoutGzipSuffix("C:\\x\\PKG.TGZ"), "PKG.tar");
  EXPECT_EQ(withoutGzipSuffix("/a/plain"), "plain");
}

TEST(LocaleLess, CaseBlindThenLowerFirst) {
  std::vector<std::string> names = {"b", "B", "a", "Á", "á", "C"};
  std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return localeLess(a, b); });
  EXPECT_THAT(names, ElementsAre("a", "b", "B", "C", "á", "Á"));
}

}  // namespace
}  // namespace engine
