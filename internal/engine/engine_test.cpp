#include "internal/engine/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/hash.h"
#include "internal/engine/engine_state.h"
#include "internal/engine/pipeline.h"
#include "internal/engine/testing_files.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

const char* kRules = R"({"schema": 1, "version": 7, "rules": [
  {"id": "SVHE-T-ELF", "title": "elf file", "severity": "high", "weight": 20, "tags": ["x"],
   "match": {"all": [{"fact": "file.type", "eq": "elf"}]}},
  {"id": "SVHE-T-GONE", "title": "missing fact", "severity": "low", "weight": 5,
   "match": {"fact": "nothing.here", "eq": 1}}]})";

Engine testEngine() { return *New(kRules); }

struct tempDir {
  fs::path path = fs::temp_directory_path() / ("engine-test-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(reinterpret_cast<uintptr_t>(this)));
  tempDir() { fs::create_directories(path); }
  ~tempDir() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path / name, std::ios::binary) << bytes;
    return (path / name).string();
  }
};

std::string fixture(const std::string& name) { return testing::readFile(std::string(TESTDATA_DIR) + "/" + name); }

TEST(Engine, ConstructorsAndAccessors) {
  Engine e = testEngine();
  EXPECT_EQ(e.RulesVersion(), "7");
  EXPECT_EQ(e.ActiveRules(), 1u);
  ASSERT_EQ(e.InactiveRules().size(), 1u);
  EXPECT_EQ(e.InactiveRules()[0].ID, "SVHE-T-GONE");
  EXPECT_EQ(e.MLModel(), "");
  EXPECT_EQ(e.ScriptModelMode(), "off");
  EXPECT_FALSE(New("{}"));
  EXPECT_FALSE(NewWithIndicators(kRules, std::string_view("not json")));
  EXPECT_TRUE(NewWithIndicators(kRules, std::nullopt));
  // Model files cannot be judged by this build: the package is refused, not half-loaded.
  EXPECT_FALSE(NewFromParts(kRules, std::nullopt, std::string_view("x"), std::nullopt));
  EXPECT_TRUE(NewFromParts(kRules, std::nullopt, std::nullopt, std::nullopt));
}

class fakeModel : public scoringModel {
 public:
  explicit fakeModel(std::string id, std::vector<std::string>* calls) : id_(std::move(id)), calls_(calls) {}
  const std::string& id() const override { return id_; }
  MLScore score(const Fact&, std::string_view, std::string_view language) const override {
    calls_->push_back(id_ + ":" + std::string(language));
    return MLScore{id_, 0.95, 0.5, 0.9, "malicious", {}};
  }

 private:
  std::string id_;
  std::vector<std::string>* calls_;
};

TEST(Engine, ScriptModelModes) {
  std::vector<std::string> calls;
  auto state = std::make_shared<engineState>(testEngine().state());
  state->scriptML = std::make_shared<fakeModel>("script-m", &calls);
  Engine e(state);
  EXPECT_EQ(e.ScriptModelMode(), "report");
  EXPECT_EQ(e.WithScriptModel("enforce").ScriptModelMode(), "enforce");
  EXPECT_EQ(e.WithScriptModel("off").ScriptModelMode(), "off");
  EXPECT_EQ(e.WithScriptModel("Enforce").ScriptModelMode(), "report");
  EXPECT_EQ(e.WithScriptModel("enforce").ActiveRules(), 1u);
}

TEST(Engine, ModelsRunOnTheirTypesScriptFirst) {
  std::vector<std::string> calls;
  auto state = std::make_shared<engineState>(testEngine().state());
  state->ml = std::make_shared<fakeModel>("file-m", &calls);
  state->scriptML = std::make_shared<fakeModel>("script-m", &calls);
  Engine e(state);
  Result script = e.Analyze(MemorySource("#!/bin/sh\necho hi\n"), 18, "/tmp/a.sh", {});
  EXPECT_THAT(calls, ElementsAre("script-m:", "file-m:shell"));  // the file model reads the script language
  ASSERT_TRUE(script.ScriptML && script.ML);
  EXPECT_EQ(script.ML->Model, "file-m");
  // The script model only reports; the file model enforces.
  EXPECT_EQ(script.Verdict, "malicious");
  EXPECT_EQ(script.Score, 95);
  EXPECT_EQ(script.Detections[0].ID, "SVHE-ML");

  calls.clear();
  Result pdf = e.Analyze(MemorySource(fixture("format/hello.pdf")), 315, "/tmp/a.pdf", {});
  EXPECT_THAT(calls, ElementsAre());
  EXPECT_FALSE(pdf.ML || pdf.ScriptML);
}

TEST(AnalyzeFile, OpeningFailures) {
  tempDir dir;
  const std::string target = dir.write("target", "data");
  fs::create_symlink(target, dir.path / "link");
  fs::create_directory(dir.path / "sub");
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  const std::string unreadable = dir.write("secret", "data");
  // A file of holes only has a size but no blocks on the disk, like a cloud-only placeholder.
  const std::string sparse = dir.write("sparse", "");
  fs::resize_file(sparse, 1 << 20);
  ::chmod(unreadable.c_str(), 0);
  struct Case {
    std::string path;
    std::string note;
  } cases[] = {
      {(dir.path / "missing").string(), "El archivo no existe."},
      {(dir.path / "link").string(), "No se analizan enlaces simbólicos."},
      {(dir.path / "sub").string(), "La ruta no es un archivo regular."},
      {(dir.path / "fifo").string(), "La ruta no es un archivo regular."},
      {sparse, "El archivo solo está en la nube; no se descarga para analizarlo."},
  };
  Engine e = testEngine();
  for (const Case& c : cases) {
    Result r = e.AnalyzeFile(c.path, {});
    EXPECT_THAT(r.Notes, ElementsAre(c.note)) << c.path;
    EXPECT_EQ(r.Verdict, "unknown");
    EXPECT_EQ(r.FileType, "unknown");
    EXPECT_TRUE(r.Partial);
    EXPECT_EQ(r.SHA256, "");
  }
  if (::geteuid() != 0) {
    EXPECT_THAT(e.AnalyzeFile(unreadable, {}).Notes, ElementsAre("No hay permiso para leer el archivo."));
  }
}

TEST(AnalyzeFile, EmptyFileIsAnalysed) {
  tempDir dir;
  Result r = testEngine().AnalyzeFile(dir.write("empty", ""), {});
  EXPECT_EQ(r.SHA256, base::Sha256Hex(""));
  EXPECT_THAT(r.Notes, ElementsAre());
}

TEST(AnalyzeFile, RulesAndHash) {
  tempDir dir;
  const std::string elf = fixture("elf/tiny-static");
  Result r = testEngine().AnalyzeFile(dir.write("tiny", elf), {});
  EXPECT_EQ(r.FileType, "elf");
  EXPECT_EQ(r.SHA256, base::Sha256Hex(elf));
  ASSERT_EQ(r.Detections.size(), 1u);
  EXPECT_EQ(r.Detections[0].ID, "SVHE-T-ELF");
  EXPECT_THAT(r.Detections[0].Tags, ElementsAre("x"));
  EXPECT_THAT(r.Detections[0].Evidence, ElementsAre("file.type = elf"));
  EXPECT_EQ(r.Verdict, "suspicious");
  EXPECT_EQ(r.Score, 32);
  EXPECT_FALSE(r.Partial);
}

// The members' detections reach the archive's result, labelled with the
// member's path; the same rule on a second member adds nothing.
TEST(Analyze, MemberFindingsJoinTheResult) {
  const std::string zip = fixture("members/nested.zip");
  Result r = testEngine().Analyze(MemorySource(zip), static_cast<int64_t>(zip.size()), "/dl/nested.zip", {});
  EXPECT_EQ(r.FileType, "zip");
  EXPECT_EQ(r.Verdict, "suspicious");
  EXPECT_EQ(r.Score, 32);
  EXPECT_FALSE(r.Partial);
  ASSERT_EQ(r.Detections.size(), 1u);
  EXPECT_EQ(r.Detections[0].ID, "SVHE-T-ELF");
  EXPECT_THAT(r.Detections[0].Evidence, ElementsAre("miembro inner.zip/evil.elf: file.type = elf"));
}

TEST(AnalyzeFile, LargerThanMaxBytes) {
  tempDir dir;
  const std::string elf = fixture("elf/tiny-static");
  Result r = testEngine().AnalyzeFile(dir.write("tiny", elf), {.MaxBytes = 100});
  EXPECT_EQ(r.SHA256, "");
  EXPECT_TRUE(r.Partial);
  EXPECT_THAT(r.Notes, ElementsAre("El archivo supera el límite de lectura; solo se inspeccionó su inicio."));
}

// A source that claims more bytes than it has, as a file that shrank after it was opened.
TEST(Analyze, ShortSourceAndNegativeSize) {
  Engine e = testEngine();
  EXPECT_THAT(e.Analyze(MemorySource("abc"), 10, "x", {}).Notes,
              ElementsAre("No se pudo leer el archivo; no se emite veredicto de limpieza."));
  EXPECT_THAT(e.Analyze(MemorySource("abc"), -1, "x", {}).Notes, ElementsAre("Tamaño de archivo inválido."));
  Result partial = e.Analyze(MemorySource("abcdef"), 3, "x", {});
  EXPECT_THAT(partial.Notes, ElementsAre());
  EXPECT_EQ(partial.SHA256, base::Sha256Hex("abc"));
}

class scriptedSource : public ByteSource {
 public:
  std::function<readResult(std::span<char>, int64_t)> read;
  readResult ReadAt(std::span<char> b, int64_t off) const override { return read(b, off); }
};

std::shared_ptr<const ByteSource> scripted(std::function<ByteSource::readResult(std::span<char>, int64_t)> f) {
  auto s = std::make_shared<scriptedSource>();
  s->read = std::move(f);
  return s;
}

TEST(Analyze, ReadOutcomes) {
  using rs = ByteSource::readStatus;
  Engine e = testEngine();
  // An error that comes with the last bytes is ignored.
  Result last = e.Analyze(scripted([](std::span<char> b, int64_t) {
                            std::fill(b.begin(), b.end(), 'a');
                            return ByteSource::readResult{b.size(), rs::failed};
                          }),
                          4, "x", {});
  EXPECT_EQ(last.SHA256, base::Sha256Hex("aaaa"));
  // No progress without an error is a failure, not an endless loop.
  Result stuck = e.Analyze(scripted([](std::span<char>, int64_t) { return ByteSource::readResult{0, rs::ok}; }), 4,
                           "x", {});
  EXPECT_THAT(stuck.Notes, ElementsAre("No se pudo leer el archivo; no se emite veredicto de limpieza."));
  Result thrown = e.Analyze(scripted([](std::span<char>, int64_t) -> ByteSource::readResult { throw 1; }), 4, "x", {});
  EXPECT_THAT(thrown.Notes, ElementsAre("El análisis falló de forma inesperada; no se emite veredicto de limpieza."));
}

// The flag is raised as the last bytes arrive: the read completes, and the
// facts extraction meets the deadline, which keeps the hash but gives no verdict.
TEST(Analyze, DeadlineDuringFactsExtraction) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto source = scripted([cancel](std::span<char> b, int64_t) {
    std::fill(b.begin(), b.end(), 'a');
    cancel->store(true);
    return ByteSource::readResult{b.size(), ByteSource::readStatus::ok};
  });
  Result r = analyze(testEngine(), cancel, *source, 4, "x", nullptr, withDefaults({}));
  EXPECT_THAT(r.Notes, ElementsAre("Se agotó el tiempo de análisis; no se emite veredicto de limpieza."));
  EXPECT_EQ(r.SHA256, base::Sha256Hex("aaaa"));
  EXPECT_EQ(r.Verdict, "unknown");
  EXPECT_EQ(r.FileType, "unknown");
  EXPECT_TRUE(r.Partial);
}

TEST(Analyze, RecheckNote) {
  Result r = analyzeBounded(testEngine(), MemorySource("abc"), 3, "x",
                            [] { return std::optional<std::string>("El archivo cambió durante la lectura."); },
                            withDefaults({}));
  EXPECT_THAT(r.Notes, ElementsAre("El archivo cambió durante la lectura."));
}

TEST(AnalyzeFile, ChangeDuringReadIsNoticed) {
  tempDir dir;
  const std::string path = dir.write("grows", std::string(3 << 20, 'a'));
  // The first chunk is read, then the file grows before the second read.
  Engine e = testEngine();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      std::ofstream(path, std::ios::app) << "b";
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  bool changed = false;
  for (int i = 0; i < 20 && !changed; ++i) {
    Result r = e.AnalyzeFile(path, {});
    changed = !r.Notes.empty() && (r.Notes[0] == "El archivo cambió durante la lectura." ||
                                   r.Notes[0] == "No se pudo leer el archivo; no se emite veredicto de limpieza.");
  }
  stop = true;
  writer.join();
  EXPECT_TRUE(changed);
}

TEST(Analyze, DeadlineAnswerWithinGraceIsReturned) {
  using rs = ByteSource::readStatus;
  // One byte per read, slowly: the worker sees the flag at its next read.
  auto slow = scripted([](std::span<char> b, int64_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    b[0] = 'a';
    return ByteSource::readResult{1, rs::ok};
  });
  const auto start = std::chrono::steady_clock::now();
  Result r = testEngine().Analyze(slow, 100000, "x", {.Timeout = std::chrono::milliseconds(50)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_THAT(r.Notes, ElementsAre("No se pudo leer el archivo; no se emite veredicto de limpieza."));
}

TEST(Analyze, LateWorkerIsNotWaitedFor) {
  using rs = ByteSource::readStatus;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto stubborn = scripted([release](std::span<char> b, int64_t) {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ByteSource::readResult{b.size(), rs::ok};
  });
  const auto start = std::chrono::steady_clock::now();
  Result r = testEngine().Analyze(stubborn, 10, "x", {.Timeout = std::chrono::milliseconds(20)});
  const auto took = std::chrono::steady_clock::now() - start;
  release->store(true);
  EXPECT_GE(took, std::chrono::milliseconds(270));
  EXPECT_LT(took, std::chrono::milliseconds(600));
  EXPECT_THAT(r.Notes, ElementsAre("Se agotó el tiempo de análisis; no se emite veredicto de limpieza."));
}

TEST(Limits, DefaultsApplyToZeroAndNegative) {
  Limits d = DefaultLimits();
  EXPECT_EQ(d.MaxBytes, 33554432);
  EXPECT_EQ(d.MaxSectionBytes, 8388608);
  EXPECT_EQ(d.MaxStringBytes, 2097152);
  EXPECT_EQ(d.Timeout, std::chrono::seconds(30));
  Limits w = withDefaults({-1, 0, 5, std::chrono::nanoseconds(-3)});
  EXPECT_EQ(w.MaxBytes, d.MaxBytes);
  EXPECT_EQ(w.MaxSectionBytes, d.MaxSectionBytes);
  EXPECT_EQ(w.MaxStringBytes, 5);
  EXPECT_EQ(w.Timeout, d.Timeout);
}

TEST(UnknownIndicators, ListsEachUnknownOncePerRule) {
  const char* doc = R"({"Rules": [
    {"id": "SVHE-A", "match": {"all": [{"fact": "script.indicatorIds", "includes": "made-up"},
                                        {"not": {"fact": "script.indicatorIds", "includes": "made-up"}},
                                        {"fact": "script.indicatorIds", "includes": "ps-iex"},
                                        {"fact": "script.indicatorIds", "includes": "pkg-one"}]}},
    {"ID": "SVHE-B", "match": {"deep": [[{"fact": "script.indicatorIds", "includes": "made-up"}]]}},
    {"id": "SVHE-C", "match": {"fact": "script.language", "includes": "made-up"}},
    {"id": "SVHE-A", "match": {"fact": "script.indicatorIds", "includes": "made-up"}}]})";
  std::vector<std::string> extra = {"pkg-one"};
  auto r = UnknownIndicators(doc, extra);
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, ElementsAre("SVHE-A: made-up", "SVHE-B: made-up"));
  EXPECT_FALSE(UnknownIndicators("[", extra));
  EXPECT_FALSE(UnknownIndicators(R"({"rules": 3})", extra));
}

}  // namespace
}  // namespace engine
