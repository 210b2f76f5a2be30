/*
 * Saves signed packages into a store under a temporary folder and checks which sequences stay,
 * what modes they get, what a load refuses, and what a concurrent reader or a killed writer leaves
 * to be seen. The fixture holds one key that both signs the packages and feeds the checks used to
 * open them. Tampering tests change a saved folder by hand between Save and the next Open or
 * Latest. The later tests need a second thread or forked children, because they are about
 * blocking, races and sudden death.
 */
#include "internal/definitions/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "internal/base/testing/status_matchers.h"
#include "internal/definitions/definitions_testing.h"

namespace definitions {
namespace {

namespace fs = std::filesystem;
using base::testing::IsErrorWith;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::HasSubstr;

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type, so
// results compare directly with values such as 0700. If stat fails the test is marked failed and 0
// comes back from the zeroed struct.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { VANTOR_REQUIRE_TOOL("openssl"); }

  // Only "iocs.json" varies between two packages of one sequence, which lets a test tell by the
  // indicators which of them is stored.
  Package package(int64_t sequence, std::string iocs = std::string(testing::kNoIOCs)) {
    std::map<std::string, std::string> files = testing::minimalFiles();
    files["iocs.json"] = iocs;
    return testing::signedPackage(key, sequence, files);
  }

  testing::signer key;
  base::testing::TempDir dir;
  // Members are initialised in declaration order, so dir has to stay above store, whose
  // initialiser calls it.
  Store store{dir.Path("state/definitions")};
};

TEST_F(StoreTest, KeepsTheTwoHighestWithPrivateModes) {
  for (int64_t sequence : {5, 6, 7}) ASSERT_THAT(store.Save(package(sequence)), IsOk());
  EXPECT_THAT(store.sequences(), ElementsAre(7, 6));
  EXPECT_EQ(store.Newest(), 7);
  EXPECT_EQ(modeOf(store.Dir), 0700u);
  EXPECT_EQ(modeOf(store.Dir + "/7/envelope.json"), 0600u);
  EXPECT_EQ(modeOf(store.Dir + "/7/rules.json"), 0600u);

  ASSERT_THAT(store.Save(package(5)), IsOk());  // below both: pruned at once
  EXPECT_THAT(store.sequences(), ElementsAre(7, 6));
  // sequences() skips names that are not numbers, so a leftover temporary folder shows only in a
  // raw listing.
  for (const auto& entry : fs::directory_iterator(store.Dir)) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".nuevo-")));
  }

  auto opened = store.Open(7, testing::checksFor(key));
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(opened->Manifest().Sequence, 7);
}

TEST_F(StoreTest, ExistingFolderKeepsItsMode) {
  // The folder exists before the first Save and gets its mode from an explicit chmod, which the
  // umask does not alter. The 0700 of the previous test therefore applies only to a folder that
  // Save creates.
  fs::create_directories(store.Dir);
  ::chmod(store.Dir.c_str(), 0750);
  ASSERT_THAT(store.Save(package(3)), IsOk());
  EXPECT_EQ(modeOf(store.Dir), 0750u);
}

TEST_F(StoreTest, SameSequenceIsReplaced) {
  ASSERT_THAT(store.Save(package(4)), IsOk());
  // A SHA-256 in hex has 64 digits. The first package has no indicators, so finding this one
  // proves that the second Save replaced the files.
  const std::string withHash = R"({"schema": 1, "sha256": [{"value": ")" + std::string(64, 'c') +
                               R"("}], "domains": [], "urls": []})";
  ASSERT_THAT(store.Save(package(4, withHash)), IsOk());
  auto opened = store.Open(4, testing::checksFor(key));
  ASSERT_THAT(opened, IsOk());
  EXPECT_THAT(opened->Indicators(), ElementsAre(std::string(64, 'c')));
}

TEST_F(StoreTest, IgnoresWhatIsNotAStoredSequence) {
  // Several names would pass a lenient number parser: "+4" as 4, "007x" as 7. "0" is no sequence
  // either, as Newest uses 0 for an empty store.
  for (std::string name : {"0", "abc", ".nuevo-1", "-3", "+4", "007x"}) fs::create_directories(store.Dir + "/" + name);
  base::testing::TempDir plain;
  fs::create_directories(store.Dir);
  // A plain file with a numeric name does not count; only the folder 12 does.
  fs::copy_file(plain.Write("nine", "x"), store.Dir + "/9");
  fs::create_directories(store.Dir + "/12");
  EXPECT_THAT(store.sequences(), ElementsAre(12));
  EXPECT_THAT((Store{dir.Path("missing")}.sequences()), IsEmpty());
  EXPECT_EQ((Store{dir.Path("missing")}.Newest()), 0);
}

TEST_F(StoreTest, LatestWrapsFailuresAndFallsThrough) {
  ASSERT_THAT(store.Save(package(7)), IsOk());
  // The copy is correctly signed but sits under the wrong number, so only comparing the folder
  // name with the manifest's sequence can reject it.
  fs::copy(store.Dir + "/7", store.Dir + "/8");

  // With 8 as the loaded sequence neither folder is newer, so the bad folder 8 is not even tried
  // and yields no failure.
  auto [none, quiet] = store.Latest(testing::checksFor(key, 8));
  EXPECT_FALSE(none.has_value());
  EXPECT_THAT(quiet, IsEmpty());

  // Now 8 is tried first and fails, its number put before the error, and the search goes on down
  // to 7.
  auto [latest, failures] = store.Latest(testing::checksFor(key));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->Manifest().Sequence, 7);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].message(), "definiciones guardadas 8: la carpeta 8 guarda la secuencia 7");
}

TEST_F(StoreTest, RefusesWhatChangedOnDisk) {
  ASSERT_THAT(store.Save(package(2)), IsOk());
  // Loaded before the files are altered, to show further down that an open package keeps its own
  // bytes.
  const Package kept = *store.Open(2, testing::checksFor(key));
  {
    std::string rules = *base::ReadFile(store.Dir + "/2/rules.json");
    // Overwriting the last byte keeps the length, so the size check passes and the hash has to
    // catch the change.
    rules.back() = ' ';
    ASSERT_THAT(writeSynced(store.Dir + "/2/rules.json", rules), IsOk());
  }
  EXPECT_THAT(store.Open(2, testing::checksFor(key)),
              IsErrorWith("rules.json: el sha256 no coincide con el manifiesto"));
  EXPECT_EQ(kept.Files().at("rules.json"), testing::builtinRules());

  // 1048577 bytes, one above the limit. "rules.json" is still altered here, yet the error names
  // the envelope because that is read first.
  ASSERT_THAT(writeSynced(store.Dir + "/2/envelope.json", std::string((1 << 20) + 1, ' ')), IsOk());
  EXPECT_THAT(store.Open(2, testing::checksFor(key)), IsErrorWith("envelope.json supera el límite"));
  ASSERT_THAT(writeSynced(store.Dir + "/2/envelope.json", "[]"), IsOk());
  EXPECT_THAT(store.Open(2, testing::checksFor(key)), IsErrorWith(::testing::StartsWith("sobre guardado ilegible: ")));
}

TEST(ReadCappedTest, Limits) {
  base::testing::TempDir dir;
  const std::string path = dir.Write("f", "12345");
  // The limit is inclusive: 5 bytes pass a limit of 5 and fail a limit of 4. readAtMost cuts at
  // its count without an error.
  EXPECT_EQ(*readCapped(path, 5), "12345");
  EXPECT_THAT(readCapped(path, 4), IsErrorWith("f supera el límite"));
  EXPECT_FALSE(readCapped(dir.Path("missing"), 4));
  EXPECT_EQ(*readAtMost(path, 3), "123");
}

TEST_F(StoreTest, ReaderRacingAWriterSeesAWholePackageOrNone) {
  std::vector<Package> packages;
  // Signing is done before the thread starts, so the writer spends its time in Save. From the
  // second round on, 1 to 4 are pruned at once and 5 and 6 replace existing folders, which exposes
  // the reader to both cases.
  for (int64_t sequence = 1; sequence <= 6; ++sequence) packages.push_back(package(sequence));
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int round = 0; round < 3; ++round) {
      for (const Package& p : packages) EXPECT_THAT(store.Save(p), IsOk());
    }
    done = true;
  });
  int loads = 0;
  // The second condition forces at least one load even if the writer finishes first. The loop uses
  // EXPECT because an early return would destroy a joinable thread and end the process.
  while (!done || loads == 0) {
    auto [latest, failures] = store.Latest(testing::checksFor(key));
    // Failures are allowed, since a folder may vanish during a load. A wrong hash or size is not:
    // it would mean a half-written or mixed package.
    for (const base::Error& failure : failures) {
      EXPECT_THAT(failure.message(), Not(HasSubstr("no coincide"))) << failure.message();
      EXPECT_THAT(failure.message(), Not(HasSubstr("tamaño"))) << failure.message();
    }
    if (latest) {
      EXPECT_EQ(latest->Files().at("rules.json"), testing::builtinRules());
    }
    ++loads;
  }
  writer.join();
  EXPECT_THAT(store.sequences(), ElementsAre(6, 5));
}

// A FIFO in a package folder is refused without blocking the load (run in a
// child so that a hang fails the test).
TEST_F(StoreTest, RefusesFIFOsWithoutBlocking) {
  ASSERT_THAT(store.Save(package(3)), IsOk());
  ASSERT_THAT(store.Save(package(4)), IsOk());
  for (const std::string name : {"rules.json", "envelope.json"}) {
    const std::string path = store.Dir + "/4/" + name;
    const std::string kept = *base::ReadFile(path);
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The child stops before any self-test: the engine's threads are not forked.
    const auto error = testing::errorInChild([&]() -> base::Status {
      auto opened = store.Open(4, testing::checksFor(key));
      if (!opened) return base::Fail(opened.error());
      return {};
    });
    ASSERT_TRUE(error.has_value()) << name << ": the load blocked";
    // An error in a listed file carries that file's name in front; one in the envelope does not.
    const std::string prefix = name == "rules.json" ? "rules.json: " : "";
    EXPECT_EQ(*error, prefix + path + " no es un archivo regular");
    // The FIFO has to go before the bytes are put back, as writing to its path would not create a
    // regular file.
    fs::remove(path);
    ASSERT_THAT(writeSynced(path, kept), IsOk());
  }
}

// Names in a store folder that begin with a dot: what Saves left behind.
std::vector<std::string> dotNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".")) names.push_back(entry.path().filename());
  }
  return names;
}

// A process that saves packages without end, killed with SIGKILL at varied
// moments: every numbered folder left is a whole package, the newest
// sequence whose Save completed is still there, and the leftovers are gone
// after the next load and the next Save.
TEST_F(StoreTest, SaverKilledAtAnyMomentLeavesWholePackages) {
  std::map<int64_t, Package> packages;
  for (int64_t sequence = 3; sequence <= 6; ++sequence) packages.emplace(sequence, package(sequence));
  // Re-saves of the newest, older ones pruned at once, newer ones.
  const std::vector<int64_t> order = {3, 4, 4, 5, 6, 6, 5, 6, 3, 6};
  // Times one Save on this machine, so that the kill delays further down scale with its speed.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_THAT(store.Save(packages.at(3)), IsOk());
  const auto oneSave = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

  std::mt19937 random(54);
  int64_t completed = 3;  // the highest sequence whose Save returned
  for (int kill = 0; kill < 30; ++kill) {
    int reports[2];
    ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
    const pid_t saver = ::fork();
    ASSERT_GE(saver, 0);
    if (saver == 0) {
      ::close(reports[0]);
      // Starting at kill shifts the first package each round: round 0 begins with 3, round 4 with
      // 6, round 12 with order[2] = 4.
      for (size_t i = kill;; ++i) {
        const int64_t sequence = order[i % order.size()];
        if (!store.Save(packages.at(sequence))) ::_exit(1);
        // The report follows a finished Save, and a pipe write this small is atomic, so a kill
        // cannot leave half a number. A kill between the two steps loses only the report.
        if (::write(reports[1], &sequence, sizeof sequence) != sizeof sequence) ::_exit(1);
      }
    }
    ::close(reports[1]);
    // The parent has closed its copy of the write end, so the child's death closes the pipe and
    // the final read can end.
    base::UniqueFd reader(reports[0]);
    // After the first report, anywhere within about three Saves.
    int64_t first = 0;
    pollfd ready{.fd = reader.get(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "kill " << kill << ": no Save completed";
    ASSERT_EQ(::read(reader.get(), &first, sizeof first), static_cast<ssize_t>(sizeof first));
    completed = std::max(completed, first);
    // If one Save took 2000 microseconds, the delay falls between 0 and 6000.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (3 * oneSave.count() + 1)));
    ASSERT_EQ(::kill(saver, SIGKILL), 0);
    const std::optional<int> ended = base::testing::AwaitChild(saver);
    // A saver that failed leaves through _exit(1), which is not a signal, so this tells an early
    // failure from the kill.
    ASSERT_TRUE(ended && WIFSIGNALED(*ended)) << "kill " << kill << ": the saver failed before it was killed";
    const std::optional<std::string> rest = base::testing::ReadUntilClosed(reader.get(), std::chrono::seconds(10));
    ASSERT_TRUE(rest);
    for (size_t at = 0; at + sizeof(int64_t) <= rest->size(); at += sizeof(int64_t)) {
      int64_t sequence = 0;
      std::memcpy(&sequence, rest->data() + at, sizeof sequence);
      completed = std::max(completed, sequence);
    }

    // Comes before Latest on purpose: Latest cleans up, and this loop has to see the folders as
    // the kill left them.
    for (int64_t sequence : store.sequences()) {
      EXPECT_THAT(store.Open(sequence, testing::checksFor(key)), IsOk()) << "kill " << kill << ", folder " << sequence;
    }
    auto [latest, failures] = store.Latest(testing::checksFor(key));
    ASSERT_TRUE(latest) << "kill " << kill;
    // At least, not equal: a package may have been renamed into place without its report getting
    // out.
    EXPECT_GE(latest->Manifest().Sequence, completed) << "kill " << kill;
    EXPECT_THAT(failures, IsEmpty()) << "kill " << kill;
    EXPECT_THAT(dotNames(store.Dir), IsEmpty()) << "kill " << kill;
  }
  // Round 4 waited for a completed Save of 6, so 6 is stored by now and saving 5 must leave
  // exactly these two.
  ASSERT_THAT(store.Save(packages.at(5)), IsOk());
  EXPECT_THAT(dotNames(store.Dir), IsEmpty());
  EXPECT_THAT(store.sequences(), ElementsAre(6, 5));
}

}  // namespace
}  // namespace definitions
