#include "internal/engine/extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "internal/base/testing/temp_dir.h"
#include "internal/engine/facts_schema.h"

namespace engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kFacts = TESTDATA_DIR "/facts/";

scanCtx context() {
  scanCtx ctx;
  ctx.maxSection = 8 << 20;
  ctx.maxString = 2 << 20;
  return ctx;
}

extracted extract(const std::string& bytes, std::string_view path) {
  return extractFacts(context(), bytes, static_cast<int64_t>(bytes.size()), "", path);
}

std::vector<std::string> keys(const Fact& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.asObject()) out.push_back(k);
  return out;
}

std::vector<std::string> texts(const Fact* list) {
  std::vector<std::string> out;
  for (const Fact& f : list->asList()) out.push_back(f.asString());
  return out;
}

const Fact& at(const Fact& doc, std::string_view group, std::string_view key) {
  const Fact* g = doc.get(group);
  EXPECT_NE(g, nullptr) << group;
  const Fact* v = g ? g->get(key) : nullptr;
  EXPECT_NE(v, nullptr) << group << "." << key;
  static const Fact null;
  return v ? *v : null;
}

// Every object of the document has only keys of its schema line, in the
// line's order; objects inside lists are checked against their "[]" line.
void expectSchemaShape(const Fact& object, const std::string& group) {
  const auto& schema = factsSchema();
  auto line = std::find_if(schema.begin(), schema.end(), [&](const schemaGroup& g) { return g.name == group; });
  ASSERT_NE(line, schema.end()) << "no schema line for " << group;
  size_t next = 0;
  for (const auto& [key, value] : object.asObject()) {
    auto pos = std::find(line->keys.begin() + next, line->keys.end(), key);
    ASSERT_NE(pos, line->keys.end()) << group << "." << key << " is not in the schema or out of order";
    next = pos - line->keys.begin() + 1;
    std::string path = group + "." + key;
    if (value.isObject() && isFactPath(path) &&
        std::any_of(schema.begin(), schema.end(), [&](const schemaGroup& g) { return g.name == path; }))
      expectSchemaShape(value, path);
    if (value.isList())
      for (const Fact& element : value.asList())
        if (element.isObject()) expectSchemaShape(element, path + "[]");
  }
}

void expectDocumentShape(const Fact& doc) {
  std::vector<std::string> top = keys(doc);
  ASSERT_GE(top.size(), 8u);
  EXPECT_THAT(std::vector<std::string>(top.begin(), top.begin() + 8),
              ElementsAre("ooxml", "file", "format", "strings", "path", "embedded", "signature", "heuristics"));
  for (const auto& [key, value] : doc.asObject())
    if (value.isObject()) expectSchemaShape(value, key);
  const Fact& file = *doc.get("file");
  EXPECT_TRUE(file.get("size")->isInt());
  EXPECT_TRUE(file.get("entropy")->isDouble());
  EXPECT_TRUE(file.get("printableRatio")->isDouble());
  EXPECT_TRUE(file.get("zeroRatio")->isDouble());
  EXPECT_TRUE(file.get("truncated")->isBool());
  const Fact& strings = *doc.get("strings");
  EXPECT_TRUE(strings.get("total")->isInt());
  EXPECT_EQ(*strings.get("sample"), Fact::list());
  EXPECT_EQ(strings.get("urlCount")->asInt(), static_cast<int64_t>(strings.get("urls")->asList().size()));
  EXPECT_EQ(*doc.get("signature")->get("verified"), Fact(false));
  EXPECT_EQ(doc.get("heuristics")->asObject().size(), 23u);
}

TEST(ExtractFactsTest, UnknownBytesHaveNoParserGroup) {
  std::string bytes("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x00\xff\xfe", 12);
  extracted x = extract(bytes, "/tmp/blob");
  expectDocumentShape(x.facts);
  EXPECT_EQ(keys(x.facts).size(), 8u);
  EXPECT_TRUE(x.facts.get("ooxml")->isNull());
  EXPECT_EQ(at(x.facts, "file", "type").asString(), "unknown");
  EXPECT_THAT(texts(&at(x.facts, "file", "parsed")), IsEmpty());
  EXPECT_THAT(texts(&at(x.facts, "file", "parseErrors")), IsEmpty());
  EXPECT_EQ(at(x.facts, "file", "path").asString(), "/tmp/blob");
  EXPECT_FALSE(x.zip || x.tar || x.gzip);
}

TEST(ExtractFactsTest, ElfFromTheSystem) {
  std::string bytes = base::testing::ReadFile("/usr/bin/true");
  ASSERT_FALSE(bytes.empty());
  extracted x = extract(bytes, "/usr/bin/true");
  expectDocumentShape(x.facts);
  EXPECT_THAT(texts(&at(x.facts, "file", "parsed")), ElementsAre("elf"));
  ASSERT_TRUE(x.facts.get("elf")->isObject());
  EXPECT_EQ(at(x.facts, "elf", "format").asString(), "elf");
  EXPECT_EQ(at(x.facts, "signature", "kind").asString(), "none");
  EXPECT_EQ(at(x.facts, "signature", "detail").asString(), "ELF no tiene firma de código nativa");
  EXPECT_TRUE(at(x.facts, "heuristics", "executable").asBool());
  EXPECT_TRUE(at(x.facts, "heuristics", "unsigned").asBool());
  EXPECT_GT(at(x.facts, "strings", "total").asInt(), 10);
  EXPECT_EQ(at(x.facts, "format", "type").asString(), "elf");
}

TEST(ExtractFactsTest, ShellScriptDropper) {
  std::string bytes = base::testing::ReadFile(kFacts + "dropper.sh");
  extracted x = extract(bytes, "/home/ana/Downloads/dropper.sh");
  expectDocumentShape(x.facts);
  EXPECT_EQ(at(x.facts, "file", "type").asString(), "script");
  EXPECT_EQ(at(x.facts, "script", "language").asString(), "shell");
  EXPECT_THAT(texts(&at(x.facts, "file", "parsed")), ElementsAre("script"));
  EXPECT_THAT(texts(&at(x.facts, "file", "parseErrors")), ElementsAre());
  EXPECT_EQ(x.mlLanguage, "shell");
  EXPECT_THAT(texts(&at(x.facts, "strings", "urls")),
              ElementsAre("http://198.51.100.7/bins/x86", "https://user:secret@updates.example.net:8080/stage2.sh"));
  EXPECT_THAT(texts(&at(x.facts, "strings", "domains")), ElementsAre("198.51.100.7", "updates.example.net"));
  EXPECT_THAT(texts(&at(x.facts, "strings", "ips")), ElementsAre("198.51.100.7"));
  std::vector<std::string> ids;
  std::string allExcerpts;
  for (const Fact& f : at(x.facts, "strings", "suspiciousFamilies").asList()) {
    ids.push_back(f.get("id")->asString());
    for (const Fact& m : f.get("matches")->asList()) allExcerpts += m.asString() + "\n";
  }
  EXPECT_THAT(ids, ElementsAre("self-exe-reference", "cron-schedule", "cron-target", "download-chmod"));
  EXPECT_EQ(allExcerpts.find("/home/ana"), std::string::npos);
  EXPECT_EQ(at(x.facts, "strings", "suspiciousFamilyCount").asInt(), 4);
  EXPECT_TRUE(at(x.facts, "heuristics", "inUserWritableDirectory").asBool());
}

TEST(ExtractFactsTest, TextSearchesDecodedTextButCountsRawRuns) {
  std::string bytes = base::testing::ReadFile(TESTDATA_DIR "/format/utf16le.txt");
  extracted x = extract(bytes, "nota.txt");
  EXPECT_EQ(at(x.facts, "file", "type").asString(), "text");
  EXPECT_TRUE(x.facts.get("script")->isObject());
  EXPECT_EQ(at(x.facts, "script", "encoding").asString(), "utf-16le");
  // One UTF-16LE run; the decoded text is one line without runs of its own.
  EXPECT_EQ(at(x.facts, "strings", "total").asInt(), 1);
}

TEST(ExtractFactsTest, PEFromClamAVTestFiles) {
  std::string bytes = base::testing::ReadFile(kFacts + "clam.exe");
  extracted x = extract(bytes, "C:\\Users\\ana\\Downloads\\clam.exe");
  expectDocumentShape(x.facts);
  EXPECT_THAT(texts(&at(x.facts, "file", "parsed")), ElementsAre("pe"));
  EXPECT_EQ(x.facts.get("zip"), nullptr);  // the appended-ZIP try found nothing and left no trace
  EXPECT_THAT(texts(&at(x.facts, "file", "parseErrors")), IsEmpty());
  EXPECT_EQ(at(x.facts, "signature", "kind").asString(), "authenticode");
  EXPECT_EQ(at(x.facts, "signature", "detail").asString(), "sin tabla de certificados");
  EXPECT_EQ(at(x.facts, "embedded", "pe").asInt(), 0);
}

TEST(ExtractFactsTest, PEWithAppendedZip) {
  std::string bytes = base::testing::ReadFile(kFacts + "clam-with-zip.exe");
  extracted x = extract(bytes, "clam-with-zip.exe");
  expectDocumentShape(x.facts);
  EXPECT_THAT(texts(&at(x.facts, "file", "parsed")), ElementsAre("pe", "zip"));
  ASSERT_TRUE(x.zip.has_value());
  ASSERT_EQ(x.zip->entries.size(), 1u);
  EXPECT_EQ(x.zip->entries[0].name, "clam.exe");
  std::vector<std::string> top = keys(x.facts);
  EXPECT_LT(std::find(top.begin(), top.end(), "pe"), std::find(top.begin(), top.end(), "zip"));
}

TEST(ExtractFactsTest, ZipArchive) {
  std::string bytes = base::testing::ReadFile(kFacts + "script.zip");
  extracted x = extract(bytes, "script.zip");
  expectDocumentShape(x.facts);
  EXPECT_THAT(texts(&at(x.facts, "file", "parsed")), ElementsAre("zip"));
  ASSERT_TRUE(x.zip.has_value());
  EXPECT_EQ(x.zip->entries[0].name, "dropper.sh");
  EXPECT_TRUE(x.facts.get("ooxml")->isNull());
  EXPECT_EQ(at(x.facts, "embedded", "zip").asInt(), 0);
}

TEST(ExtractFactsTest, OoxmlDocument) {
  std::string bytes = base::testing::ReadFile(TESTDATA_DIR "/format/hello.docx");
  extracted x = extract(bytes, "hello.docx");
  expectDocumentShape(x.facts);
  EXPECT_EQ(at(x.facts, "file", "type").asString(), "ooxml");
  const Fact& ooxml = *x.facts.get("ooxml");
  ASSERT_TRUE(ooxml.isObject());
  EXPECT_THAT(keys(ooxml), ElementsAre("kind", "macroCount", "macroModules", "externalRelationshipCount",
                                       "externalRelationships", "externalTemplateCount", "externalTemplates",
                                       "embeddedExecutableCount"));
  EXPECT_EQ(*ooxml.get("kind"), *x.facts.get("zip")->get("ooxmlKind"));
  EXPECT_EQ(*ooxml.get("macroModules"), Fact::list());
  EXPECT_GE(at(x.facts, "embedded", "zip").asInt(), 1);
}

TEST(ExtractFactsTest, TarAndGzipHandTheirMembersOver) {
  extracted tar = extract(base::testing::ReadFile(TESTDATA_DIR "/format/hello.tar"), "hello.tar");
  expectDocumentShape(tar.facts);
  EXPECT_THAT(texts(&at(tar.facts, "file", "parsed")), ElementsAre("tar"));
  ASSERT_TRUE(tar.tar.has_value());
  EXPECT_EQ(tar.tar->entries.size(), 1u);
  extracted gz = extract(base::testing::ReadFile(TESTDATA_DIR "/format/hello.txt.gz"), "hello.txt.gz");
  EXPECT_THAT(texts(&at(gz.facts, "file", "parsed")), ElementsAre("gzip"));
  EXPECT_TRUE(gz.gzip.has_value());
}

TEST(ExtractFactsTest, FailedParserLeavesNullGroup) {
  // A real PE cut right after its file header: detected, but without an optional header.
  std::string bytes = base::testing::ReadFile(kFacts + "clam.exe").substr(0, 256 + 24);
  extracted x = extract(bytes, "cut.exe");
  ASSERT_EQ(at(x.facts, "file", "type").asString(), "pe");
  EXPECT_TRUE(x.facts.get("pe")->isNull());
  EXPECT_THAT(texts(&at(x.facts, "file", "parseErrors")), ElementsAre("pe"));
  EXPECT_FALSE(at(x.facts, "heuristics", "parseIncomplete").asBool());
  EXPECT_EQ(at(x.facts, "signature", "detail").asString(), "sin firma de código");
}

TEST(ExtractFactsTest, TruncatedRead) {
  std::string bytes = base::testing::ReadFile(kFacts + "dropper.sh");
  extracted x = extractFacts(context(), bytes, 1 << 30, "", "big.sh");
  EXPECT_EQ(at(x.facts, "file", "size").asInt(), 1 << 30);
  EXPECT_TRUE(at(x.facts, "file", "truncated").asBool());
  extracted whole = extractFacts(context(), bytes, static_cast<int64_t>(bytes.size()), "abc", "whole.sh");
  EXPECT_FALSE(at(whole.facts, "file", "truncated").asBool());
  EXPECT_EQ(at(whole.facts, "file", "sha256").asString(), "abc");
}

TEST(ExtractFactsTest, CancelledAnalysisRaisesTheDeadline) {
  scanCtx ctx = context();
  ctx.cancel->store(true);
  std::string bytes = base::testing::ReadFile(kFacts + "clam.exe");
  EXPECT_THROW(extractFacts(ctx, bytes, static_cast<int64_t>(bytes.size()), "", "clam.exe"), deadlineExceeded);
}

}  // namespace
}  // namespace engine
