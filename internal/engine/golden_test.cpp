// The engine's judgement of a fixed corpus, compared line by line with a
// listing stored in testdata/golden. Any change in a verdict, score,
// detection, model score or facts group shows up here, so work on the
// engine's speed can prove it changed nothing else.
//
// After a deliberate change to rules, models or facts, write the listing anew:
//   VANTOR_UPDATE_GOLDEN=1 build/internal/engine/engine_test --gtest_filter='Golden*'
// and review the difference before committing it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/hash.h"
#include "internal/base/walk.h"
#include "internal/engine/analyze_corpus_testing.h"
#include "internal/engine/engine.h"
#include "internal/engine/extract.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

const fs::path kGoldenDir = fs::path(TESTDATA_DIR) / "golden";
const fs::path kGoldenFile = kGoldenDir / "analyze.golden";

struct corpusItem {
  std::string name;
  std::string bytes;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The engine's fixtures (all but the listing itself), the benchmark's
// scripts, and generated program-like blobs of a few sizes.
std::vector<corpusItem> corpus() {
  std::vector<corpusItem> items;
  const std::string root = TESTDATA_DIR;
  base::WalkFiles(
      root,
      [&](const std::string& path) {
        std::string name = fs::relative(path, root).string();
        if (!name.starts_with("golden/")) items.push_back({"testdata/" + name, readFile(path)});
        return true;
      },
      [](const std::string& path) { ADD_FAILURE() << "unreadable " << path; });
  for (testing::namedScript& s : testing::benchScripts()) items.push_back({"scripts/" + s.name, std::move(s.text)});
  // Each blob also behind a real program, so that the program's parser and
  // the file model see it.
  const std::string program = readFile(root + "/elf/hello-pie");
  const size_t kBlobSizes[] = {100, 4096, 65536, 1 << 20, 3 << 20, 9 << 20};
  for (size_t i = 0; i < std::size(kBlobSizes); ++i) {
    std::string blob = testing::binaryBlob(static_cast<uint32_t>(i + 7), kBlobSizes[i]);
    items.push_back({fmt::format("blobs/b{}-elf", i), program + blob});
    items.push_back({fmt::format("blobs/b{}.bin", i), std::move(blob)});
  }
  return items;
}

// Text as one line: printable ASCII kept, everything else escaped.
std::string oneLine(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}

std::string joined(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& s : items) {
    if (out.size() > 1) out += ',';
    out += oneLine(s);
  }
  return out + "]";
}

// A facts value in a fixed text form; numbers in their shortest exact form.
void writeFact(std::string& out, const Fact& f) {
  if (f.isNull()) {
    out += "null";
  } else if (f.isBool()) {
    out += f.asBool() ? "true" : "false";
  } else if (f.isInt()) {
    out += std::to_string(f.asInt());
  } else if (f.isDouble()) {
    out += fmt::format("{}d", f.asDouble());
  } else if (f.isString()) {
    out += oneLine(f.asString());
  } else if (f.isList()) {
    out += '[';
    for (size_t i = 0; i < f.asList().size(); ++i) {
      if (i > 0) out += ',';
      writeFact(out, f.asList()[i]);
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : f.asObject()) {
      if (!first) out += ',';
      out += oneLine(k);
      out += ':';
      writeFact(out, v);
      first = false;
    }
    out += '}';
  }
}

void writeScore(std::string& out, std::string_view label, const std::optional<MLScore>& s) {
  if (!s) return;
  out += fmt::format("  {}: {} p={} s={} m={} level={} top={}\n", label, oneLine(s->Model), s->Probability,
                     s->Suspicious, s->Malicious, oneLine(s->Level), joined(s->Top));
}

// Every field of the result, then each facts group as the SHA-256 of its text
// form (the groups are large; a changed hash names the group that changed).
std::string listing(const Engine& engine, const corpusItem& item) {
  const auto size = static_cast<int64_t>(item.bytes.size());
  const Result r = engine.Analyze(MemorySource(item.bytes), size, item.name, DefaultLimits());
  std::string out = fmt::format("== {}\n", item.name);
  out += fmt::format("  verdict={} score={} type={} partial={} sha256={}\n", r.Verdict, r.Score, r.FileType,
                     r.Partial, r.SHA256);
  out += fmt::format("  notes={}\n", joined(r.Notes));
  for (const Detection& d : r.Detections)
    out += fmt::format("  detection {} {} {} w={} evidence={} tags={}\n", d.ID, oneLine(d.Title), d.Severity, d.Weight,
                       joined(d.Evidence), joined(d.Tags));
  writeScore(out, "ml", r.ML);
  writeScore(out, "scriptml", r.ScriptML);

  scanCtx ctx;
  const Limits limits = DefaultLimits();
  ctx.maxSection = limits.MaxSectionBytes;
  ctx.maxString = limits.MaxStringBytes;
  const std::string_view bytes = std::string_view(item.bytes).substr(0, static_cast<size_t>(limits.MaxBytes));
  const extracted ex = extractFacts(ctx, bytes, size, r.SHA256, item.name);
  out += fmt::format("  mlLanguage={}\n", oneLine(ex.mlLanguage));
  for (const auto& [group, value] : ex.facts.asObject()) {
    std::string text;
    writeFact(text, value);
    out += fmt::format("  facts.{} {}\n", group, base::Sha256Hex(text));
  }
  return out;
}

std::vector<std::string> blocks(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t next = text.find("\n== ", start);
    next = next == std::string::npos ? text.size() : next + 1;
    out.push_back(text.substr(start, next - start));
    start = next;
  }
  return out;
}

TEST(Golden, EveryResultMatchesTheStoredListing) {
  const Engine engine = *NewDefault();
  std::string actual;
  for (const corpusItem& item : corpus()) actual += listing(engine, item);

  const char* update = std::getenv("VANTOR_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    fs::create_directories(kGoldenDir);
    std::ofstream(kGoldenFile, std::ios::binary | std::ios::trunc) << actual;
    GTEST_SKIP() << "wrote " << kGoldenFile;
  }
  ASSERT_TRUE(fs::exists(kGoldenFile)) << "no listing; run with VANTOR_UPDATE_GOLDEN=1";
  const std::vector<std::string> want = blocks(readFile(kGoldenFile));
  const std::vector<std::string> got = blocks(actual);
  EXPECT_EQ(got.size(), want.size()) << "the corpus changed; run with VANTOR_UPDATE_GOLDEN=1";
  int shown = 0;
  for (size_t i = 0; i < std::min(got.size(), want.size()) && shown < 10; ++i)
    if (got[i] != want[i]) {
      ADD_FAILURE() << "differs from the listing:\n--- stored\n" << want[i] << "+++ now\n" << got[i];
      ++shown;
    }
}

}  // namespace
}  // namespace engine
