/*
 * Checks the guard from its parts up to the whole child: the scanner's rule groups, the splitting
 * of JSON values, the engine choice and the protocol over pipes. The scanner tests set rules
 * directly, while the guardState tests reach the same groups through apply. The child tests write
 * a start into one pipe and read the answers from another, so they depend on write ends being
 * closed in time. AgentVersion and Definitions are process-wide, and the tests that change
 * Definitions reset it afterwards.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/onaccess/guard_state.h"
#include "internal/onaccess/run_guard.h"
#include "internal/onaccess/scanner.h"
#include "internal/onaccess/value_reader.h"

namespace onaccess {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Shaped like a SHA-256 in lower-case hex, the form in which the scanner is expected to keep
// hashes.
const std::string kProtected = std::string(64, 'a');

TEST(Scanner, RefusesProtectedHashesInAnyCase) {
  Scanner s;
  EXPECT_THAT(s.Rules()->hashes, IsEmpty());
  // Upper-case A folds to the protected hash, so both it and the exact copy are refused, and the
  // refused list keeps the duplicate. Only B is left, stored in lower case.
  auto refused = s.SetRules({std::string(64, 'A'), kProtected, std::string(64, 'B')}, {"Evil.EXE"}, {kProtected},
                            match::Compile({"*.log"}));
  EXPECT_THAT(refused, ElementsAre(kProtected, kProtected));
  EXPECT_THAT(s.Rules()->hashes, ElementsAre(std::string(64, 'b')));
  EXPECT_THAT(s.Rules()->names, ElementsAre("evil.exe"));
  EXPECT_TRUE(s.Rules()->exclusions.Match("/var/x.log"));

  // Holding the old group while new rules go in shows that SetRules replaces the group instead of
  // editing it.
  auto before = s.Rules();
  EXPECT_THAT(s.SetRules({}, {}, {kProtected}, {}), IsEmpty());
  EXPECT_THAT(s.Rules()->hashes, IsEmpty());
  EXPECT_THAT(before->hashes, ElementsAre(std::string(64, 'b')));  // a check in flight keeps its group
}

TEST(Scanner, ApplicationListOnlyInItsTwoModes) {
  Scanner s;
  s.SetApplications("audit", match::Compile({"/usr/bin/"}), {std::string(64, 'C')}, {kProtected});
  ASSERT_NE(s.Applications(), nullptr);
  EXPECT_FALSE(s.Applications()->enforce);
  // The protected hash joins the application list although only C was given, so enforcing the list
  // cannot block a protected file.
  EXPECT_THAT(s.Applications()->hashes, ElementsAre(kProtected, std::string(64, 'c')));
  s.SetApplications("enforce", {}, {}, {});
  EXPECT_TRUE(s.Applications()->enforce);
  for (const std::string mode : {"Audit", "off", ""}) {
    // Enforce is set first so that a null list afterwards proves the mode cleared it. Modes match
    // exactly, so "Audit" counts as off.
    s.SetApplications("enforce", {}, {}, {});
    s.SetApplications(mode, {}, {}, {});
    EXPECT_EQ(s.Applications(), nullptr) << mode;
  }
}

TEST(Scanner, EngineSettingsForgetRememberedVerdicts) {
  Scanner s;
  auto engine = engine::NewDefault();
  ASSERT_THAT(engine, IsOk());
  // A verdict remembered under earlier engine settings may be wrong under new ones, so any
  // SetEngine call must drop it, including one that turns the heuristics off.
  s.Remember("k", {.Match = true});
  s.SetEngine(*engine, "enforce", {kProtected});
  ASSERT_NE(s.Heuristics(), nullptr);
  EXPECT_TRUE(s.Heuristics()->enforce);
  EXPECT_FALSE(s.Remembered("k").has_value());
  s.SetEngine(*engine, "detect", {});
  EXPECT_FALSE(s.Heuristics()->enforce);
  s.Remember("k", {.Match = true});
  // Without an engine the heuristics stay off even though the mode asks for enforce.
  s.SetEngine(std::nullopt, "enforce", {});
  EXPECT_EQ(s.Heuristics(), nullptr);
  EXPECT_FALSE(s.Remembered("k").has_value());
  s.SetEngine(*engine, "Detect", {});
  EXPECT_EQ(s.Heuristics(), nullptr);
}

TEST(CriticalFiles, FixedPathsThenThisProgram) {
  auto files = CriticalFiles();
  // Nine fixed paths plus the running executable, which comes last.
  ASSERT_EQ(files.size(), 10u);
  EXPECT_THAT(std::vector(files.begin(), files.begin() + 9),
              ElementsAre("/bin/sh", "/bin/bash", "/sbin/init", "/lib/systemd/systemd", "/usr/lib/systemd/systemd",
                          "/usr/sbin/nft", "/usr/bin/dpkg", "/usr/bin/rpm", "/usr/bin/sudo"));
  EXPECT_THAT(files[9], StartsWith("/"));
  EXPECT_THAT(files[9], HasSubstr("onaccess_test"));
}

TEST(HashFile, EmptyTextOnFailure) {
  TempDir dir;
  // An empty file has a real hash, so empty text can only mean a failure, such as a missing file
  // or a directory.
  EXPECT_EQ(HashFile(dir.Write("empty", "")), base::Sha256Hex(""));
  EXPECT_EQ(HashFile(dir.Write("data", "abc")), base::Sha256Hex("abc"));
  EXPECT_EQ(HashFile(dir.Path("missing")), "");
  EXPECT_EQ(HashFile(dir.path().string()), "");
}

// A pipe whose ends close with the test.
struct pipePair {
  // Close-on-exec keeps the ends out of any program the process might start.
  pipePair() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~pipePair() {
    closeWrite();
    if (fds[0] >= 0) ::close(fds[0]);
  }
  // Marks the end as closed so that the destructor does not close the number again, when it might
  // already belong to another descriptor.
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  // Suits short texts only: a write larger than the pipe's free space would block until someone
  // reads.
  void write(std::string_view text) { ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  int fds[2] = {-1, -1};
};

// Collects values until the first error, which must be the end of input. The write end has to be
// closed before the call, or Next would wait forever.
std::vector<std::string> readAll(ValueReader& reader) {
  std::vector<std::string> values;
  for (;;) {
    auto v = reader.Next();
    if (!v) {
      EXPECT_TRUE(v.error().Is(ErrEndOfInput())) << v.error().message();
      return values;
    }
    values.push_back(*v);
  }
}

TEST(ValueReader, SplitsAStreamOfValues) {
  pipePair p;
  // Braces and escaped quotes inside strings must not end a value. Values may follow each other
  // with no space, with blanks or with a line feed, and bare numbers and words count as values
  // too.
  p.write(R"({"a":"}{\"x"}{"b":[1,{"c":2}]}  [3]
"text with } and \" inside"  42 true{})");
  p.closeWrite();
  ValueReader reader(p.fds[0]);
  EXPECT_THAT(readAll(reader), ElementsAre(R"({"a":"}{\"x"})", R"({"b":[1,{"c":2}]})", "[3]",
                                           R"("text with } and \" inside")", "42", "true", "{}"));
}

TEST(ValueReader, RefusesCutAndOversizedValues) {
  // The input ends inside an object and inside a string, which must differ from a plain end of
  // input.
  for (const std::string text : {R"({"a":)", R"("open)"}) {
    pipePair p;
    p.write(text);
    p.closeWrite();
    ValueReader reader(p.fds[0]);
    EXPECT_THAT(reader.Next(), IsErrorWith("valor JSON incompleto")) << text;
  }
  pipePair p;
  // The value is 18 bytes long, over the cap of 8, so it is refused although it is complete.
  p.write(R"({"a":"0123456789"})");
  p.closeWrite();
  ValueReader reader(p.fds[0], 8);
  EXPECT_THAT(reader.Next(), IsErrorWith("valor JSON demasiado largo"));
}

// Blank space between values is held until a value starts, so it counts
// toward the cap: a peer sending nothing but blanks cannot grow the reader.
TEST(ValueReader, BlankSpaceCountsTowardTheCap) {
  pipePair p;
  // The first value takes 4 bytes with its blanks and the second 5, both within 8. The long run
  // before the last value passes the cap by itself.
  p.write("  {}\n [1]          {}");
  p.closeWrite();
  ValueReader reader(p.fds[0], 8);
  EXPECT_THAT(reader.Next(), ::testing::Optional(std::string("{}")));
  EXPECT_THAT(reader.Next(), ::testing::Optional(std::string("[1]")));
  EXPECT_THAT(reader.Next(), IsErrorWith("valor JSON demasiado largo"));

  TempDir dir;
  // One blank more than 16777216 bytes, followed by a valid value, to test the default cap. A file
  // is used because a pipe would fill and block the writer while nobody reads.
  const std::string blanks = dir.Write("blanks", std::string((16 << 20) + 1, ' ') + "{}");
  base::UniqueFd fd(::open(blanks.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ValueReader atTheCap(fd.get());
  EXPECT_THAT(atTheCap.Next(), IsErrorWith("valor JSON demasiado largo"));
}

class GuardEngine : public ::testing::Test {
 protected:
  // Definitions is global and its open function may capture a test's local variables, so it must
  // not outlive the test.
  void TearDown() override { Definitions = {}; }
  TempDir dir_;
};

TEST_F(GuardEngine, BuiltInWithoutANewerPackage) {
  auto choice = guardEngine({.EngineMode = "detect"});
  ASSERT_THAT(choice, IsOk());
  EXPECT_EQ(choice->sequence, 0);
  EXPECT_FALSE(choice->warning.has_value());
  // A stored package no newer than the built-in one is not opened.
  Definitions.embedded = 7;
  Definitions.open = [](const std::string&, int64_t, const std::string&) -> base::Result<engine::Engine> {
    ADD_FAILURE() << "opened";
    return base::Fail("no");
  };
  choice = guardEngine({.EngineMode = "detect", .DefinitionsDir = dir_.path(), .DefinitionsSequence = 7});
  ASSERT_THAT(choice, IsOk());
  EXPECT_FALSE(choice->warning.has_value());
}

TEST_F(GuardEngine, AMissingPackageWarnsAndServesTheBuiltInEngine) {
  // The embedded sequence is 0 here and 0 < 5, so a package is wanted, but no open function is
  // set.
  Settings s{.EngineMode = "enforce", .DefinitionsDir = dir_.Path("missing"), .DefinitionsSequence = 5};
  auto choice = guardEngine(s);
  ASSERT_THAT(choice, IsOk());
  EXPECT_EQ(choice->sequence, 0);
  ASSERT_TRUE(choice->warning.has_value());
  EXPECT_EQ(choice->warning->message(), "definiciones 5: " + ErrNoStoredDefinitions().message());
  // The added prefix changes the message only; the cause can still be recognized with Is.
  EXPECT_TRUE(choice->warning->Is(ErrNoStoredDefinitions()));

  base::Error cause("firma inválida");
  Definitions.open = [&](const std::string& dir, int64_t sequence, const std::string& version) -> base::Result<engine::Engine> {
    EXPECT_EQ(dir, s.DefinitionsDir);
    EXPECT_EQ(sequence, 5);
    EXPECT_EQ(version, AgentVersion);
    return base::Fail(cause);
  };
  choice = guardEngine(s);
  ASSERT_THAT(choice, IsOk());
  EXPECT_EQ(choice->warning->message(), "definiciones 5: firma inválida");
  EXPECT_TRUE(choice->warning->Is(cause));
}

TEST_F(GuardEngine, ApplyKeepsThePackageEngineUntilTheSequenceChanges) {
  // Counts package loads: sequence 3 loads once and is reused after off and on, then sequence 4
  // loads again.
  int opened = 0;
  Definitions.open = [&](const std::string&, int64_t, const std::string&) -> base::Result<engine::Engine> {
    ++opened;
    return engine::NewDefault();
  };
  Scanner scanner;
  guardState state(scanner);
  Settings s{.Hashes = {kProtected, std::string(64, 'D')}, .Protected = {kProtected}, .AppsMode = "audit",
             .EngineMode = "enforce", .DefinitionsDir = dir_.path(), .DefinitionsSequence = 3};
  ASSERT_THAT(state.apply(s), IsOk());
  EXPECT_EQ(state.sequence(), 3);
  EXPECT_THAT(scanner.Rules()->hashes, ElementsAre(std::string(64, 'd')));
  EXPECT_NE(scanner.Applications(), nullptr);
  ASSERT_NE(scanner.Heuristics(), nullptr);
  s.EngineMode = "off";
  ASSERT_THAT(state.apply(s), IsOk());
  EXPECT_EQ(scanner.Heuristics(), nullptr);
  s.EngineMode = "enforce";
  ASSERT_THAT(state.apply(s), IsOk());
  EXPECT_NE(scanner.Heuristics(), nullptr);
  EXPECT_EQ(opened, 1);
  s.DefinitionsSequence = 4;
  ASSERT_THAT(state.apply(s), IsOk());
  EXPECT_EQ(opened, 2);
}

TEST_F(GuardEngine, AFailedPackageIsTriedAgainWithEachSettings) {
  Scanner scanner;
  guardState state(scanner);
  Settings s{.EngineMode = "detect", .DefinitionsDir = dir_.path(), .DefinitionsSequence = 2};
  // The second round must warn as well, because the built-in engine's sequence 0 never equals the
  // wanted 2.
  for (int i = 0; i < 2; ++i) {
    auto applied = state.apply(s);
    ASSERT_THAT(applied, IsOk());
    EXPECT_TRUE(applied->has_value());
    EXPECT_NE(scanner.Heuristics(), nullptr);  // the built-in engine serves
  }
}

// Runs the child over pipes with the input given at once, with this
// platform's monitor unless startMonitor is given; answers its result and
// output.
std::pair<base::Status, std::string> runChild(const std::string& input, const MonitorStart& startMonitor = nullptr) {
  pipePair in, out;
  in.write(input);
  in.closeWrite();
  base::Status status =
      startMonitor ? RunGuardWith(in.fds[0], out.fds[1], startMonitor) : RunGuard(in.fds[0], out.fds[1]);
  // The read loop below ends only when no write end is open. The output is read after the child
  // returns, so it has to fit in the pipe.
  out.closeWrite();
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out.fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return {status, text};
}

TEST(RunGuard, AValidStartEndsWithTheUnsupportedError) {
  TempDir dir;
  for (const std::string& start : std::vector<std::string>{
           R"({"config":{"mode":"enforce"},"settings":{"engineMode":"detect"}})",
           R"({"config":{"mode":"audit","paths":["/Users"]},"settings":{"engineMode":"enforce","definitionsDir":")" +
               dir.Path("missing") + R"(","definitionsSequence":9}})",
       }) {
    // The settings after the start are never read, since the monitor fails first. The second start
    // also names a missing package, yet the output holds just the monitor's error.
    auto [status, output] = runChild(start + "\n{\"hashes\":[]}\n");
    EXPECT_THAT(status, IsErrorWith("análisis al acceso no disponible en esta plataforma"));
    EXPECT_TRUE(status.error().Is(ErrOnAccessUnsupported()));
    EXPECT_EQ(output, "{\"error\":\"análisis al acceso no disponible en esta plataforma\"}\n");
  }
}

// Without a monitor the child gives the same answer to a start it cannot
// read; with one, such a start ends with its own error. Nothing is written.
TEST(RunGuard, ABadStartWritesNothing) {
  const MonitorStart anyMonitor = [](const Config&, Scanner&,
                                     const base::Channel<GuardMessage>&) -> base::Result<std::unique_ptr<Monitor>> {
    ADD_FAILURE() << "a monitor started without a start";
    return std::make_unique<Monitor>();
  };
  // No input, blanks alone, a cut object and an array that does not decode as a start.
  for (const std::string input : {"", "  \n", "{\"config\":", "[1,2]"}) {
    auto [status, output] = runChild(input);
    EXPECT_THAT(status, IsErrorWith("análisis al acceso no disponible en esta plataforma")) << input;
    EXPECT_EQ(output, "") << input;
    auto [ownStatus, ownOutput] = runChild(input, anyMonitor);
    ASSERT_FALSE(ownStatus.has_value()) << input;
    EXPECT_FALSE(ownStatus.error().Is(ErrOnAccessUnsupported())) << input;
    EXPECT_EQ(ownOutput, "") << input;
  }
  // An empty input keeps its own error, end of input, when a monitor is given.
  EXPECT_TRUE(runChild("", anyMonitor).first.error().Is(ErrEndOfInput()));
}

// Reports Close through a pointer because the child owns the monitor and destroys it before the
// test looks.
class fakeMonitor : public Monitor {
 public:
  explicit fakeMonitor(bool* closed) : closed_(closed) {}
  void Close() override { *closed_ = true; }

 private:
  bool* closed_;
};

TEST(RunGuardWith, ReportsReadyStatsAndSettingsErrors) {
  TempDir dir;
  pipePair in, out;
  bool closed = false;
  base::Status status;
  // The child blocks until its input ends, so it needs its own thread while the test talks to it.
  std::jthread child([&] {
    status = RunGuardWith(in.fds[0], out.fds[1], [&](const Config& config, Scanner& scanner, const base::Channel<GuardMessage>&)
                                                      -> base::Result<std::unique_ptr<Monitor>> {
      EXPECT_EQ(config.Mode, "enforce");
      scanner.Stats.Checked += 3;
      return std::make_unique<fakeMonitor>(&closed);
    });
    // Lets a waiting reader see the end of input if the child stops early, instead of hanging.
    out.closeWrite();
  });
  ValueReader reader(out.fds[0]);
  in.write(R"({"config":{"mode":"enforce"},"settings":{}})");
  EXPECT_EQ(reader.Next(), std::string(R"({"ready":true})"));
  // Sequence 4 is newer than the built-in 0 but cannot be opened. After the start such a warning
  // is reported as an error message while the child goes on.
  in.write(R"({"engineMode":"detect","definitionsDir":")" + dir.path().string() + R"(","definitionsSequence":4})");
  EXPECT_EQ(reader.Next(), R"({"error":"definiciones 4: )" + ErrNoStoredDefinitions().message() + "\"}");
  // Arrives when the 2 second timer fires, with the 3 checks counted at monitor start.
  EXPECT_EQ(reader.Next(),
            std::string(R"({"stats":{"checked":3,"denied":0,"skipped":0,"excluded":0,"overflow":0}})"));
  in.closeWrite();
  // The child's thread writes status and closed, so both may be read only after the join.
  child.join();
  EXPECT_THAT(status, IsOk());
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace onaccess
