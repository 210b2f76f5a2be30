// Crafted files that once spent an analysis' whole time: each is judged
// completely, with the verdict of what it hides. The files are made here;
// testdata/hostile/make.py writes them full size for timing by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/engine.h"
#include "internal/engine/inflate_testing.h"

namespace engine {
namespace {

using ::testing::Each;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// One rule on what the crafted files hide: a script that destroys backups.
const char* kHiddenPayloadRules = R"({"schema": 1, "version": 1, "rules": [
  {"id": "SVHE-T-WIPE", "title": "backups destroyed", "severity": "critical", "weight": 60, "tags": ["x"],
   "match": {"all": [{"fact": "file.type", "eq": "script"},
                     {"fact": "script.indicatorIds", "includes": "backup-destruction"}]}}]})";

const std::string kWipeLines = "vssadmin delete shadows /all /quiet\nwbadmin delete catalog -quiet\n";

Result analyzeCrafted(const std::string& bytes, const std::string& name) {
  static const Engine e = *New(kHiddenPayloadRules);
  return e.Analyze(MemorySource(bytes), static_cast<int64_t>(bytes.size()), name, {});
}

// The crafted file was judged completely, as fileType, and only the hidden
// payload's rule matched; a fatal failure when the detection is missing.
void expectWholeWipeVerdict(const Result& r, const std::string& fileType) {
  EXPECT_FALSE(r.Partial);
  EXPECT_THAT(r.Notes, IsEmpty());
  EXPECT_EQ(r.FileType, fileType);
  EXPECT_EQ(r.Verdict, "suspicious");
  ASSERT_EQ(r.Detections.size(), 1u);
  EXPECT_EQ(r.Detections[0].ID, "SVHE-T-WIPE");
}

// Harmful lines, then one 4 MiB line of literals that many built-in patterns
// require, in 66-byte slots: the windows around each hit find the line's
// bounds without walking the line again.
TEST(CraftedInputs, LongLineOfRequiredLiterals) {
  std::string slot = "FromBase64String( WScript.Shell Invoke-Expression display dialog ";
  slot.resize(66, ' ');
  std::string text = "#!/bin/sh\n" + kWipeLines;
  while (text.size() < (size_t{4} << 20)) text += slot;
  text += "\n";
  Result r = analyzeCrafted(text, "/dl/long-line.sh");
  ASSERT_NO_FATAL_FAILURE(expectWholeWipeVerdict(r, "script"));
}

// 48 distinct inner ZIPs of 16,384 entries naming one small script, then the
// payload: every entry is looked at, each range is analysed once, and the
// walk reaches the payload.
TEST(CraftedInputs, NestedArchivesOfRepeatedEntries) {
  std::vector<std::pair<std::string, std::string>> members;
  for (int n = 0; n < 48; ++n) {
    const std::string id = std::to_string(n);
    members.emplace_back("inner" + id + ".zip", testing::sharedEntryZip("run" + id + ".sh", "#!/bin/sh\necho hi\n", 16384));
  }
  members.emplace_back("payload.sh", "#!/bin/sh\n" + kWipeLines);
  const std::string zip = testing::zipOf(members, true);
  ASSERT_LT(zip.size(), size_t{1} << 20);
  Result r = analyzeCrafted(zip, "/dl/nested.zip");
  ASSERT_NO_FATAL_FAILURE(expectWholeWipeVerdict(r, "zip"));
  EXPECT_THAT(r.Detections[0].Evidence, Each(StartsWith("miembro payload.sh: ")));
}

// Archives of many copies of one script under distinct names, then the
// payload: the copies are repeats, which never use up the members inspected.
TEST(CraftedInputs, ArchivesOfRepeatedScripts) {
  std::string script512 = "#!/bin/sh\necho hi\n";
  script512.resize(511, '#');
  script512 += "\n";
  const struct {
    size_t copies;
    std::string script;
    bool gzipped;
  } cases[] = {{1030, "#!/bin/sh\necho hi\n", false}, {16000, script512, true}};
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> members;
    for (size_t n = 0; n < c.copies; ++n) members.emplace_back("s" + std::to_string(n) + ".sh", c.script);
    members.emplace_back("payload.sh", "#!/bin/sh\n" + kWipeLines);
    const std::string tar = testing::tarOf(members);
    const std::string file = c.gzipped ? testing::gzipCompress(tar) : tar;
    SCOPED_TRACE(c.copies);
    Result r = analyzeCrafted(file, c.gzipped ? "/dl/copies.tgz" : "/dl/copies.tar");
    ASSERT_NO_FATAL_FAILURE(expectWholeWipeVerdict(r, c.gzipped ? "gzip" : "tar"));
  }
}

}  // namespace
}  // namespace engine
