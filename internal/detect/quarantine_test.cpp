/*
 * Runs Quarantine, Inspect and Restore on real files in a temporary folder and checks both the
 * results and what is left on disk. A typical test writes a file, quarantines it, disturbs the
 * record, the sample or the original path, and then restores. Failure cases also look at the
 * folder listing: a refused quarantine must leave it empty, and a refused restore must leave both
 * the sample and its record. The last test races a writer thread against Quarantine and accepts
 * either outcome, provided the content survives.
 */
#include "internal/detect/quarantine.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "internal/base/errno_error.h"
#include "internal/base/hash.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/detect/detect_testing.h"

namespace detect {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using testing::listFolder;

// Uses lstat, so a link would show its own mode, and keeps the setuid, setgid and sticky bits so
// that a test can see whether they came back.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

using testing::exists;

// Each test gets its own temporary folder. The quarantine() helper only writes the file "victim"
// and returns its path; the call under test is the capitalised Quarantine. The fixture does not
// create folder() itself.
class QuarantineTest : public ::testing::Test {
 protected:
  std::string quarantine(const std::string& content, mode_t mode = 0644) { return dir.Write("victim", content, mode); }
  std::string folder() const { return dir.Path("quarantine"); }
  std::string member(const std::string& id, const char* suffix) const { return folder() + "/" + id + suffix; }

  base::testing::TempDir dir{"detect-quarantine"};
};

TEST_F(QuarantineTest, RoundTripKeepsEveryByteAndMasksEachOne) {
  VANTOR_REQUIRE_TOOL("sha256sum");
  const base::Time at = base::Time::Unix(1700000000, 5);
  // Stays in scope for the whole test, so each record carries this instant and the JSON below can
  // be compared as literal text.
  testing::FixedClock clock(at);
  // Three bytes over 1 MiB, so that copying in blocks of a power of two ends with a short block.
  std::string large(1024 * 1024 + 3, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 3);
  const std::string fixtures[] = {base::testing::ReadFile(TESTDATA_DIR "/bytes-0-255.bin"), "", large};
  ASSERT_EQ(fixtures[0].size(), 256u);
  std::set<int> masks;

  for (const std::string& content : fixtures) {
    SCOPED_TRACE(content.size());
    const std::string path = quarantine(content);
    const std::string sha256 = testing::Sha256Sum(path);
    auto entry = Quarantine(path, folder(), sha256);
    ASSERT_THAT(entry, IsOk());
    EXPECT_FALSE(exists(path));
    EXPECT_THAT(listFolder(folder()), UnorderedElementsAre(entry->ID + ".bin", entry->ID + ".json"));
    EXPECT_EQ(modeOf(member(entry->ID, ".bin")), 0600);
    EXPECT_EQ(modeOf(member(entry->ID, ".json")), 0600);

    const std::string stored = base::testing::ReadFile(member(entry->ID, ".bin"));
    ASSERT_EQ(stored.size(), content.size());
    for (size_t i = 0; i < content.size(); ++i) {
      ASSERT_NE(stored[i], content[i]) << i;
      // XOR of stored and original byte yields the mask. The set spans all the fixtures, so it
      // ends with one element only if the mask depends neither on position nor on file.
      masks.insert(static_cast<unsigned char>(stored[i] ^ content[i]));
    }

    // Pins the stored format byte for byte, field order included. Mode is written in decimal: 0644
    // is 6*64 + 4*8 + 4 = 420. The 5 nanoseconds of the clock appear as the last digit of the
    // fraction.
    EXPECT_EQ(base::testing::ReadFile(member(entry->ID, ".json")),
              "{\"id\":\"" + entry->ID + "\",\"path\":\"" + path + "\",\"sha256\":\"" + sha256 +
                  "\",\"mode\":420,\"uid\":" + std::to_string(::getuid()) + ",\"gid\":" + std::to_string(::getgid()) +
                  ",\"at\":\"2023-11-14T22:13:20.000000005Z\"}");
    auto inspected = Inspect(entry->ID, folder());
    ASSERT_THAT(inspected, IsOk());
    EXPECT_EQ(*inspected, *entry);

    ASSERT_THAT(Restore(entry->ID, folder()), IsOk());
    EXPECT_EQ(testing::Sha256Sum(path), sha256);
    EXPECT_EQ(base::testing::ReadFile(path), content);
    EXPECT_THAT(listFolder(folder()), IsEmpty());
    ::unlink(path.c_str());
  }
  EXPECT_EQ(masks.size(), 1u);  // one constant mask byte
}

TEST_F(QuarantineTest, IdsAreRandomLowerCaseHex) {
  std::set<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    // The content is the same each time, so ids derived from it would collapse into one element of
    // the set.
    const std::string path = dir.Write("f" + std::to_string(i), "same");
    auto entry = Quarantine(path, folder(), base::Sha256Hex("same"));
    ASSERT_THAT(entry, IsOk());
    EXPECT_THAT(entry->ID, ::testing::MatchesRegex("[a-f0-9]{32}"));
    ids.insert(entry->ID);
  }
  EXPECT_EQ(ids.size(), 8u);
}

TEST_F(QuarantineTest, ModeKeepsPermissionBitsOnlyAndRestoresExactly) {
  const std::string path = quarantine("#!/bin/sh\n", 04755);
  auto entry = Quarantine(path, folder(), base::Sha256Hex("#!/bin/sh\n"));
  ASSERT_THAT(entry, IsOk());
  // 0755 is 7*64 + 5*8 + 5 = 493; the setuid bit of 04755 is not recorded.
  EXPECT_EQ(entry->Mode, 493u);
  mode_t old = ::umask(077);  // the recorded mode wins over the creation mask
  auto restored = Restore(entry->ID, folder());
  ::umask(old);
  ASSERT_THAT(restored, IsOk());
  // Creating the file with mode 0755 under umask 077 would leave 0700, so Restore has to set the
  // mode explicitly.
  EXPECT_EQ(modeOf(path), 0755);
}

TEST_F(QuarantineTest, OwnerIsRecordedAndRestored) {
  VANTOR_REQUIRE_ROOT();
  const std::string path = quarantine("owned");
  // Giving a file to another owner takes root, hence the requirement above. User and group differ
  // so that swapping them would show.
  ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  auto entry = Quarantine(path, folder(), base::Sha256Hex("owned"));
  ASSERT_THAT(entry, IsOk());
  EXPECT_EQ(entry->UID, 1234);
  EXPECT_EQ(entry->GID, 5678);
  ASSERT_THAT(Restore(entry->ID, folder()), IsOk());
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 1234u);
  EXPECT_EQ(info.st_gid, 5678u);
}

TEST_F(QuarantineTest, NewFolderIsPrivateAndAnExistingOneKeepsItsMode) {
  const std::string nested = dir.Path("new/deeper/q");
  ASSERT_THAT(Quarantine(quarantine("a"), nested, base::Sha256Hex("a")), IsOk());
  EXPECT_EQ(modeOf(nested), 0700);
  EXPECT_EQ(modeOf(dir.Path("new/deeper")), 0700);

  const std::string shared = dir.Mkdir("shared", 0755);
  // The first quarantine removed "victim", so the helper can write it again under the same path.
  ASSERT_THAT(Quarantine(quarantine("b"), shared, base::Sha256Hex("b")), IsOk());
  EXPECT_EQ(modeOf(shared), 0755);
}

TEST_F(QuarantineTest, RefusesAnythingButAnUnchangedRegularFile) {
  const std::string target = quarantine("content");
  const std::string sha256 = base::Sha256Hex("content");
  const std::string link = dir.Path("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string upper = sha256;
  // The same digest in capitals: the comparison is exact, so this must count as a changed file.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string path, sha256, want;
  } cases[] = {
      {link, sha256, "solo se aíslan archivos regulares"},
      {fifo, sha256, "solo se aíslan archivos regulares"},
      {dir.path().string(), sha256, "solo se aíslan archivos regulares"},
      {target, upper, "el archivo cambió desde la detección"},
      {target, base::Sha256Hex("other"), "el archivo cambió desde la detección"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT(Quarantine(c.path, folder(), c.sha256), IsErrorWith(c.want));
    EXPECT_TRUE(exists(c.path));
    EXPECT_THAT(listFolder(folder()), IsEmpty());  // no partial copy
  }
  EXPECT_EQ(base::testing::ReadFile(target), "content");
  // A file that is not there keeps its not-found error, which callers can tell apart from a
  // changed file.
  auto missing = Quarantine(dir.Path("missing"), folder(), sha256);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

TEST_F(QuarantineTest, BadIdsAreRefusedBeforeAnyRead) {
  // Each id breaks one rule. The first is a character short; the second has 32 hex digits, some of
  // them capitals. The third also has 32 characters, but its slashes lead out of the folder and
  // back in. The last, built in the loop, is a valid id followed by a newline, which a pattern
  // whose end anchor tolerates a final newline would let through.
  const std::string thirtyOne(31, 'a');
  const std::string capitals = "ABCDEF0123456789abcdef0123456789";
  const std::string slash = "../quarantine/0123456789abcdef01";
  base::testing::TempDir other;
  for (const std::string& id : {thirtyOne, capitals, slash, thirtyOne + "a\n"}) {
    SCOPED_TRACE(id);
    // A readable record under that name: only the id check can refuse it.
    dir.Write("quarantine/" + id + ".json", R"({"id":"x"})");
    EXPECT_THAT(Inspect(id, folder()), IsErrorWith("identificador de cuarentena no válido"));
    EXPECT_THAT(Restore(id, folder()), IsErrorWith("identificador de cuarentena no válido"));
  }
  // A well-formed id passes the check and reaches the file system, so the error is now not-found.
  auto absent = Inspect(std::string(32, 'a'), folder());
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(base::IsNotExist(absent.error()));
}

TEST_F(QuarantineTest, BrokenRecordsAreRefused) {
  const std::string id(32, 'b');
  const std::string record = "quarantine/" + id + ".json";
  struct Case {
    const char* name;
    // Each step replaces the record left by the one before. The FIFO case must unlink first, since
    // mkfifo fails on an existing name; with no writer on it, a plain blocking open for reading
    // would hang the test.
    std::function<void()> make;
  } cases[] = {
      {"not JSON", [&] { dir.Write(record, "{\"id\":"); }},
      {"wrong kinds", [&] { dir.Write(record, base::testing::ReadFile(TESTDATA_DIR "/records/bad-types.json")); }},
      {"negative mode", [&] { dir.Write(record, R"({"mode":-1})"); }},
      {"far too large", [&] { dir.Write(record, "\"" + std::string(2 << 20, 'a') + "\""); }},
      {"a FIFO", [&] { ::unlink(dir.Path(record).c_str()); ::mkfifo(dir.Path(record).c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_FALSE(Inspect(id, folder()).has_value());
    EXPECT_FALSE(Restore(id, folder()).has_value());
  }
  ::unlink(dir.Path(record).c_str());
  // The same id with a good record is accepted, so the refusals above came from the records and
  // not from the id or the folder.
  dir.Write(record, base::testing::ReadFile(TESTDATA_DIR "/records/valid.json"));
  auto valid = Inspect(id, folder());
  ASSERT_THAT(valid, IsOk());
  EXPECT_EQ(valid->Mode, 493u);
  EXPECT_EQ(valid->UID, 501);
  EXPECT_EQ(valid->At, *base::Time::Parse("2026-03-01T10:20:30.123Z"));
}

TEST_F(QuarantineTest, ARecordWhosePathHoldsANulIsDamaged) {
  const std::string path = quarantine("nul");
  auto entry = Quarantine(path, folder(), base::Sha256Hex("nul"));
  ASSERT_THAT(entry, IsOk());
  std::string record = base::testing::ReadFile(member(entry->ID, ".json"));
  const std::string quoted = "\"path\":\"" + path + "\"";
  // replace() throws when given npos, so the test stops here if the path is not stored in the
  // expected form.
  ASSERT_NE(record.find(quoted), std::string::npos);
  // The JSON escape decodes to a NUL inside the path. A system call would stop reading there and
  // see the original path, so without the check Restore would put the file back at a path other
  // than the one recorded. That is why the test also expects the original path to stay free.
  record.replace(record.find(quoted), quoted.size(), "\"path\":\"" + path + "\\u0000tail\"");
  dir.Write("quarantine/" + entry->ID + ".json", record, 0600);

  const std::string damaged = "el registro de cuarentena " + entry->ID + " está dañado";
  EXPECT_THAT(Inspect(entry->ID, folder()), IsErrorWith(damaged));
  EXPECT_THAT(Restore(entry->ID, folder()), IsErrorWith(damaged));
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(listFolder(folder()).size(), 2u);
}

TEST_F(QuarantineTest, RestoreOntoAnOccupiedPathFailsUntilItIsCleared) {
  const std::string path = quarantine("original");
  auto entry = Quarantine(path, folder(), base::Sha256Hex("original"));
  ASSERT_THAT(entry, IsOk());
  dir.Write("victim", "newcomer");
  EXPECT_FALSE(Restore(entry->ID, folder()).has_value());
  EXPECT_EQ(base::testing::ReadFile(path), "newcomer");
  EXPECT_EQ(listFolder(folder()).size(), 2u);

  // Frees the path by moving the newcomer away. The failed attempt kept both files, so the same id
  // can be restored now.
  ASSERT_EQ(::rename(path.c_str(), dir.Path("moved").c_str()), 0);
  ASSERT_THAT(Restore(entry->ID, folder()), IsOk());
  EXPECT_EQ(base::testing::ReadFile(path), "original");
}

TEST_F(QuarantineTest, RestoreIntoAMissingFolderKeepsTheRecord) {
  const std::string path = dir.Write("gone/victim", "x");
  auto entry = Quarantine(path, folder(), base::Sha256Hex("x"));
  ASSERT_THAT(entry, IsOk());
  // Removes the parent folder of the recorded path, which Restore is expected not to recreate.
  std::filesystem::remove_all(dir.Path("gone"));
  EXPECT_FALSE(Restore(entry->ID, folder()).has_value());
  EXPECT_EQ(listFolder(folder()).size(), 2u);
}

TEST_F(QuarantineTest, AlteredSampleRestoresNothingAndKeepsTheRecord) {
  const std::string path = quarantine("precious");
  auto entry = Quarantine(path, folder(), base::Sha256Hex("precious"));
  ASSERT_THAT(entry, IsOk());
  int fd = ::open(member(entry->ID, ".bin").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Overwrites the fourth stored byte in place, so the sample keeps its length and a size check
  // alone could not notice the damage.
  ASSERT_EQ(::pwrite(fd, "!", 1, 3), 1);
  ::close(fd);
  EXPECT_THAT(Restore(entry->ID, folder()), IsErrorWith("la muestra " + entry->ID + " está dañada"));
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(listFolder(folder()).size(), 2u);
}

// A writer keeps flipping one byte of a large file while it is quarantined:
// every run must either refuse with the file in place, or leave a sample that
// restores to the recorded hash. Hashing and copying in two reads loses the
// file in the runs where the flip lands between them.
TEST_F(QuarantineTest, FileChangingDuringQuarantineIsNeverLost) {
  std::string content(4 * 1024 * 1024, 'a');
  const off_t flipAt = 3 * 1024 * 1024;
  // The recorded hash covers the content with 'X' here; whenever the writer has put 'Y' instead,
  // the file no longer matches it.
  content[flipAt] = 'X';
  const std::string sha256 = base::Sha256Hex(content);
  int refused = 0, restored = 0;
  for (int run = 0; run < 40; ++run) {
    const std::string path = quarantine(content);
    // Opened before the quarantine starts, so the writer can go on changing the same file even
    // after its name is removed.
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (unsigned i = 0; !stop.load(); ++i) {
        const char byte = (i % 2 == 0) ? 'Y' : 'X';
        (void)::pwrite(fd, &byte, 1, flipAt);
        // The pause falls on an even i, just after a 'Y', so the file rests in its changed state.
        // It grows with the run, from 0 to at least 39 * 25 = 975 microseconds, which varies where
        // the flips land in the copy.
        if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(run * 25));
      }
    });
    auto entry = Quarantine(path, folder(), sha256);
    stop = true;
    // The thread must end before its descriptor is closed and before the results are examined.
    writer.join();
    ::close(fd);
    if (!entry) {
      EXPECT_TRUE(entry.error().Is(ErrChanged())) << entry.error().message();
      EXPECT_TRUE(exists(path));
      EXPECT_THAT(listFolder(folder()), IsEmpty());
      ++refused;
    } else {
      ASSERT_THAT(Restore(entry->ID, folder()), IsOk());
      EXPECT_EQ(base::Sha256Hex(base::testing::ReadFile(path)), sha256);
      ++restored;
    }
    ::unlink(path.c_str());
  }
  // How the runs divide depends on timing, so only the total is asserted; neither outcome is
  // required to occur.
  EXPECT_EQ(refused + restored, 40);
}

}  // namespace
}  // namespace detect
