/*
 * Runs the Manager against real files in a temporary folder, with the clock and the console
 * replaced. A typical test opens a Manager, lets Check create entries, sets console_ to script the
 * replies, moves now_ and calls Step, then looks at the answers, the logged calls or the saved
 * file. Opening again on the same file_ plays a restart, since the new Manager knows only what was
 * saved. Time must be moved by at least 10 seconds before an entry is asked about again.
 */
#include "internal/sandboxhold/manager.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/testing/temp_dir.h"

namespace sandboxhold {
namespace {

using base::testing::ReadFile;
using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// Pads to 64 hex digits, the length Check takes for a hash: hashOf(1000) is 61 zeros and "3e8".
// Small numbers all start with "0000", which is what the call log shows of them.
std::string hashOf(int n) { return fmt::format("{:064x}", n); }

// A Manager over a hold file in a temporary folder, with a clock that moves
// only when told and a console that answers from a script.
class Hold : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.Path("state/sandbox-hold.json");
    // Exactly 10 bytes long, a size that NewFilesAndTheirKeys relies on.
    program_ = dir_.Write("setup.exe", "MZ program");
  }

  std::unique_ptr<Manager> open(const std::string& mode, Policy policy = {}) {
    // The callback reads console_ at each call, so a test can change the script after opening the
    // Manager.
    auto m = Manager::New(file_, [this](const base::Context&, const std::string& key, const std::string& path,
                                        bool upload) -> base::Result<Reply> {
      // Stays locked while the script runs, so calls() would wait for a script that blocks.
      std::lock_guard lock(mu_);
      calls_.push_back(fmt::format("{}{}:{}", upload ? "upload " : "", key.substr(0, 4), path));
      if (console_) return console_(key, upload);
      return Reply{};
    });
    m->Now = [this] { return now_; };
    m->Eligible = [](const std::string&, const struct stat&, const std::vector<std::string>&, bool) { return true; };
    policy.Mode = mode;
    m->Configure(policy);
    return m;
  }

  // Writes a hold file with the given entries.
  void writeEntries(const std::map<std::string, Entry>& entries) {
    dir_.Write("state/sandbox-hold.json",
               R"({"Entries":)" + base::json::Marshal(entries) + R"(,"Attempts":null})");
  }

  // First and Last stay zero. The entry is therefore due for a request at once, and long past its
  // timeout, which changes nothing while the timeout action is not "allow".
  static Entry decided(const std::string& key, const std::string& verdict, const std::string& action) {
    Entry e;
    e.SHA256 = key;
    e.Paths = {"/x/" + key.substr(0, 8)};
    e.Verdict = verdict;
    e.Action = action;
    return e;
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  TempDir dir_;
  std::string file_, program_;
  base::Time now_ = base::Time::Unix(1700000000);
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::function<base::Result<Reply>(const std::string& key, bool upload)> console_;
};

Reply verdict(const std::string& v, const std::string& action) {
  return {.Status = "done", .Verdict = v, .Action = action};
}

// Modes are compared exactly, so "Block" counts as off. The hold file must not even be created, as
// Check returns before it touches the table.
TEST_F(Hold, OffModesAnswerOffAndKeepNothing) {
  for (const std::string mode : {"", "off", "Block", "detect"}) {
    auto m = open(mode);
    EXPECT_EQ(m->Check(program_, hashOf(1)), (Answer{true, "off"}));
    m->Step(base::Context());
    EXPECT_THAT(m->Findings(), IsEmpty());
  }
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(Hold, AnswersFromTheStoredVerdict) {
  struct Case {
    std::string mode, verdict, action;
    Answer want;
  };
  // The rows pair words that compete: "release" beats "malicious", a block gives the admin's
  // reason only when the verdict is not malicious, and "clean" without "allow" still waits.
  const std::vector<Case> cases = {
      {"block", "unknown", "wait", {false, "En análisis"}},
      {"block", "malicious", "release", {true, "released"}},
      {"block", "suspicious", "block", {false, "blocked-by-admin"}},
      {"block", "malicious", "block", {false, "malicious"}},
      {"block", "malicious", "wait", {false, "malicious"}},
      {"block", "clean", "allow", {true, "clean"}},
      {"block", "clean", "wait", {false, "En análisis"}},
      {"report", "malicious", "block", {true, "report"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict + "/" + c.action + " in " + c.mode);
    // Each round rewrites the file and opens a new Manager, so the verdict under test arrives by
    // loading, not through Step.
    writeEntries({{hashOf(7), decided(hashOf(7), c.verdict, c.action)}});
    EXPECT_EQ(open(c.mode)->Check(program_, hashOf(7)), c.want);
  }
}

TEST_F(Hold, NewFilesAndTheirKeys) {
  auto m = open("block");
  // Without a hash the key needs the file's status, and failing there refuses in block mode but
  // allows in report mode. With a 64-character hash the key is ready, and the later test for a
  // regular file allows instead; the folder in the third check fails that same test.
  EXPECT_EQ(m->Check(dir_.Path("missing.exe"), ""), (Answer{false, "unreadable"}));
  EXPECT_EQ(m->Check(dir_.Path("missing.exe"), hashOf(1)), (Answer{true, "unreadable"}));
  EXPECT_EQ(m->Check(dir_.path().string(), hashOf(1)), (Answer{true, "unreadable"}));
  EXPECT_EQ(open("report")->Check(dir_.Path("missing.exe"), ""), (Answer{true, "unreadable"}));

  m->Eligible = nullptr;
  EXPECT_EQ(m->Check(program_, hashOf(1)), (Answer{true, "ineligible"}));
  // Returns true only if the file's status, the configured publishers and the write mark all reach
  // the hook as expected.
  m->Eligible = [](const std::string&, const struct stat& st, const std::vector<std::string>& trusted, bool recent) {
    return st.st_size == 10 && trusted == std::vector<std::string>{"ACME"} && !recent;
  };
  Policy p;
  p.Mode = "block";
  p.TrustedPublishers = {"ACME"};
  m->Configure(p);
  EXPECT_EQ(m->Check(program_, hashOf(1)), (Answer{false, "En análisis"}));

  // Texts that are not 64 characters long key the file by its identity and
  // are never sent; a 64-character "unhashed:" text is used as given.
  const std::string unhashed64 = "unhashed:" + std::string(55, 'x');
  // The 63- and 65-character texts lead to the same identity key, since path, size and time are
  // equal. The prefix has 9 characters, and 55 more make 64.
  for (const std::string& sha : {std::string(63, 'a'), std::string(65, 'a'), unhashed64}) {
    EXPECT_EQ(m->Check(program_, sha), (Answer{false, "En análisis"}));
  }
  m->Step(base::Context());
  // Three entries are in the table, and only the one under hashOf(1) is sent.
  EXPECT_THAT(calls(), ElementsAre("0000:" + program_));

  const std::string text = ReadFile(file_);
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  EXPECT_THAT(text, HasSubstr(fmt::format("\"unhashed:{}:10:{}\"", program_,
                                          int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec)));
  EXPECT_THAT(text, HasSubstr(unhashed64));

  m->Written(program_);
  // A key not seen before is needed here, because the hook is not asked about a file already in
  // the table.
  EXPECT_EQ(m->Check(program_, hashOf(2)), (Answer{true, "ineligible"}));  // recently written
  // Exactly 24 hours after the write the mark has lapsed, so the hook accepts the file.
  now_ = now_.Add(24h);
  EXPECT_EQ(m->Check(program_, hashOf(2)), (Answer{false, "En análisis"}));
}

// The 65 copies share one hash and so one entry. Paths 0 to 63 fill it, and 64.exe is answered but
// not recorded, which leaves 63.exe as the last.
TEST_F(Hold, KeepsTheFirst64Paths) {
  auto m = open("block");
  for (int i = 0; i < 65; ++i) {
    const std::string path = dir_.Write(fmt::format("copies/{}.exe", i), "MZ");
    EXPECT_EQ(m->Check(path, hashOf(1)), (Answer{false, "En análisis"}));
  }
  m = open("block");  // reloaded from the file
  console_ = [](const std::string&, bool) { return verdict("malicious", "wait"); };
  m->Step(base::Context());
  auto found = m->Findings();
  ASSERT_THAT(found, SizeIs(1));
  EXPECT_THAT(found[0].Paths, SizeIs(64));
  EXPECT_EQ(found[0].Paths.back(), dir_.Path("copies/63.exe"));
}

// The pass still asks the console and stores its verdict; only the answer and the findings ignore
// it.
TEST_F(Hold, ReportModeRecordsButNeverFinds) {
  auto m = open("report");
  EXPECT_EQ(m->Check(program_, hashOf(1)), (Answer{true, "report"}));
  console_ = [](const std::string&, bool) { return verdict("malicious", "block"); };
  m->Step(base::Context());
  EXPECT_EQ(m->Check(program_, hashOf(1)), (Answer{true, "report"}));
  EXPECT_THAT(m->Findings(), IsEmpty());
}

TEST_F(Hold, TimeoutAllowsOnlyWhenAskedTo) {
  // First is set by the first Check, so 59 seconds later the file still waits and at 60 it is
  // allowed.
  Policy allow{.TimeoutSeconds = 60, .TimeoutAction = "allow"};
  auto m = open("block", allow);
  EXPECT_EQ(m->Check(program_, hashOf(1)), (Answer{false, "En análisis"}));
  now_ = now_.Add(59s);
  EXPECT_EQ(m->Check(program_, hashOf(1)), (Answer{false, "En análisis"}));
  now_ = now_.Add(1s);
  EXPECT_EQ(m->Check(program_, hashOf(1)), (Answer{true, "timeout-allow"}));

  // Out-of-range settings take their defaults: 300 s and "block".
  Policy odd{.TimeoutSeconds = 5, .TimeoutAction = "ALLOW", .MaxBytes = 0, .MaxPerHour = 500};
  // Loads the entry with its original First. After the next step of the clock it is 361 seconds
  // old, past the default of 300, yet "ALLOW" is not the word "allow" and the file stays held.
  auto strict = open("block", odd);
  EXPECT_EQ(strict->MaxBytes(), 16 << 20);
  now_ = now_.Add(301s);
  EXPECT_EQ(strict->Check(program_, hashOf(1)), (Answer{false, "En análisis"}));
}

TEST_F(Hold, FindingsReportEachChangeOnce) {
  auto m = open("block");
  m->Check(program_, hashOf(1));
  std::string action = "block";
  console_ = [&](const std::string&, bool) { return verdict("suspicious", action); };
  m->Step(base::Context());
  EXPECT_THAT(m->Findings(), SizeIs(1));
  EXPECT_THAT(m->Findings(), IsEmpty());
  // Going to "wait" and back to "block" changes the action twice and clears the mark each time,
  // but Findings is asked only at the end and so reports once.
  for (std::string next : {"wait", "block"}) {
    action = next;
    now_ = now_.Add(10s);
    m->Step(base::Context());
  }
  EXPECT_THAT(m->Findings(), SizeIs(1));
  EXPECT_THAT(open("block")->Findings(), IsEmpty());  // Notified was saved

  // The change to "release" clears the mark as well; the entry stays out of the findings because
  // released entries are skipped.
  action = "release";
  now_ = now_.Add(10s);
  m->Step(base::Context());
  EXPECT_THAT(m->Releases(), ElementsAre(hashOf(1)));
  EXPECT_THAT(m->Findings(), IsEmpty());
}

// The action that comes with an unknown verdict is dropped too; had "block" been stored, the
// answer would be "blocked-by-admin".
TEST_F(Hold, UnknownVerdictWordsChangeNothing) {
  auto m = open("block");
  m->Check(program_, hashOf(1));
  console_ = [](const std::string&, bool) { return verdict("evil", "block"); };
  m->Step(base::Context());
  EXPECT_EQ(m->Check(program_, hashOf(1)), (Answer{false, "En análisis"}));
}

TEST_F(Hold, UploadsWithinTheHourlyBudget) {
  auto m = open("block", {.MaxPerHour = 1});
  const std::string other = dir_.Write("other.exe", "MZ other");
  m->Check(program_, hashOf(1));
  m->Check(other, hashOf(2));
  std::set<std::string> uploaded;
  // The console reports a key as missing until its sample has been uploaded. "pending" then comes
  // without a verdict word and leaves the entry as it was.
  console_ = [&](const std::string& key, bool upload) -> base::Result<Reply> {
    if (upload) uploaded.insert(key);
    if (uploaded.contains(key)) return Reply{.Status = "pending"};
    return Reply{.Status = "missing"};
  };
  m->Step(base::Context());
  EXPECT_EQ(uploaded.size(), 1u);
  // Whichever key did not get the single upload of the hour; the test does not depend on the order
  // of the pass.
  const std::string waiting = uploaded.contains(hashOf(1)) ? hashOf(2) : hashOf(1);
  EXPECT_THAT(ReadFile(file_), HasSubstr("Límite de tamaño o de envíos; En análisis"));

  // At 59 minutes the first upload still fills the budget of one; at 60 it drops out of the window
  // and the waiting key is sent.
  now_ = now_.Add(59min);
  m->Step(base::Context());
  EXPECT_FALSE(uploaded.contains(waiting));
  now_ = now_.Add(1min);
  m->Step(base::Context());
  EXPECT_TRUE(uploaded.contains(waiting));

  // A file above the size limit is never sent.
  auto small = open("block", {.MaxBytes = 2});
  const std::string big = dir_.Write("big.exe", "MZ big");
  small->Check(big, hashOf(3));
  // Two hours empty the upload budget, so the size, 6 bytes against a limit of 2, is what stops
  // the file.
  now_ = now_.Add(2h);
  small->Step(base::Context());
  EXPECT_FALSE(uploaded.contains(hashOf(3)));
}

TEST_F(Hold, ARequestErrorEndsThePassUntilLater) {
  auto m = open("block");
  for (int i = 1; i <= 3; ++i) m->Check(dir_.Write(fmt::format("{}.exe", i), "MZ"), hashOf(i));
  console_ = [](const std::string&, bool) -> base::Result<Reply> { return base::Fail("consola caída"); };
  m->Step(base::Context());
  EXPECT_THAT(calls(), SizeIs(1));
  EXPECT_THAT(ReadFile(file_), HasSubstr("consola caída"));
  // Nine seconds on, the failed key is not yet due, but the other two were never reached and are
  // asked now: 1 + 2 = 3 calls. One second later only the failed key is due, which makes 4.
  now_ = now_.Add(9s);
  console_ = nullptr;
  m->Step(base::Context());
  EXPECT_THAT(calls(), SizeIs(3));  // the other two keys; the failed one waits 10 s
  now_ = now_.Add(1s);
  m->Step(base::Context());
  EXPECT_THAT(calls(), SizeIs(4));
}

TEST_F(Hold, APassMakesAtMost32Requests) {
  auto m = open("block");
  // One program under 40 hashes gives 40 entries. The default empty reply leads to no upload, so
  // each entry costs one call.
  for (int i = 0; i < 40; ++i) m->Check(program_, hashOf(i));
  m->Step(base::Context());
  EXPECT_THAT(calls(), SizeIs(32));
  base::Context done;
  done.Cancel();
  // After a minute every entry is due again, so only the cancelled context can keep the count at
  // 32.
  now_ = now_.Add(1min);
  m->Step(done);
  EXPECT_THAT(calls(), SizeIs(32));
}

// The script parks the pass inside its request: entered tells the test that the request has begun,
// and release lets it end. Check would hang here if Step kept the Manager's lock during the
// request.
TEST_F(Hold, ChecksAreAnsweredWhileTheConsoleIsAsked) {
  auto m = open("block");
  m->Check(program_, hashOf(1));
  std::mutex gate;
  std::condition_variable cv;
  bool entered = false, release = false;
  console_ = [&](const std::string&, bool) -> base::Result<Reply> {
    std::unique_lock lock(gate);
    entered = true;
    cv.notify_all();
    // Waiting gives up the gate, without which the test could neither see entered nor set release.
    cv.wait(lock, [&] { return release; });
    return verdict("clean", "allow");
  };
  std::thread pass([&] { m->Step(base::Context()); });
  {
    std::unique_lock lock(gate);
    cv.wait(lock, [&] { return entered; });
  }
  EXPECT_EQ(m->Check(program_, hashOf(1)), (Answer{false, "En análisis"}));
  m->Step(base::Context());  // busy: a second pass does nothing
  {
    std::lock_guard lock(gate);
    release = true;
  }
  cv.notify_all();
  pass.join();
  // Read only after the join, because the call log stays locked while the script waits.
  EXPECT_THAT(calls(), SizeIs(1));
  EXPECT_EQ(m->Check(program_, hashOf(1)), (Answer{true, "clean"}));
}

TEST_F(Hold, SurvivesARestartInAPrivateFile) {
  auto m = open("block");
  m->Check(program_, hashOf(1));
  auto again = open("block");
  EXPECT_EQ(again->Check(program_, hashOf(1)), (Answer{false, "En análisis"}));
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.Path("state").c_str(), &st), 0);
  // The folder did not exist before the first save, which created it for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = ReadFile(file_);
  EXPECT_TRUE(text.starts_with(R"({"Entries":{")")) << text;
  // No "error" key stands between "action" and "uploaded", as an empty Error is left out of the
  // record.
  EXPECT_THAT(text, HasSubstr(R"("verdict":"unknown","action":"wait","uploaded":false,"notified":false})"));

  // Text that cannot be decoded counts as an empty table, and new files are still held.
  dir_.Write("state/sandbox-hold.json", "{not json");
  EXPECT_EQ(open("block")->Check(dir_.Write("new.exe", "MZ"), hashOf(9)), (Answer{false, "En análisis"}));
}

std::map<std::string, Entry> table(size_t count, const std::string& verdict, const std::string& action) {
  std::map<std::string, Entry> entries;
  for (size_t i = 0; i < count; ++i) {
    Entry e;
    e.SHA256 = hashOf(static_cast<int>(1000 + i));
    e.Paths = {"/x"};
    e.Verdict = verdict;
    e.Action = action;
    // Last rises with the index, so hashOf(1000) is the entry asked about longest ago unless a
    // test changes another.
    e.Last = base::Time::Unix(1600000000 + static_cast<int64_t>(i));
    entries[e.SHA256] = e;
  }
  return entries;
}

TEST_F(Hold, AFullTableGivesWayOnlyToDecidedFiles) {
  // One entry over the limit discards the whole table, so there is room and the answer is not
  // "capacity".
  writeEntries(table(4097, "unknown", "wait"));
  EXPECT_EQ(open("block")->Check(program_, hashOf(1)), (Answer{false, "En análisis"}));  // 4,097 ignored

  // Exactly 4,096 entries are loaded, none of them decided. A Check refused for capacity saves
  // nothing, so both modes read the same full table.
  writeEntries(table(4096, "unknown", "wait"));
  EXPECT_EQ(open("block")->Check(program_, hashOf(1)), (Answer{false, "capacity"}));
  EXPECT_EQ(open("report")->Check(program_, hashOf(1)), (Answer{true, "capacity"}));

  // A malicious verdict does not make an entry decided, so it is not dropped for a new file.
  auto mixed = table(4096, "malicious", "wait");
  writeEntries(mixed);
  EXPECT_EQ(open("block")->Check(program_, hashOf(1)), (Answer{false, "capacity"}));

  auto settled = table(4096, "clean", "allow");
  settled[hashOf(1500)].Action = "release";
  // Older than the 1600000000 of hashOf(1000), so this released entry goes first and the oldest
  // "clean" one stays.
  settled[hashOf(1500)].Last = base::Time::Unix(1);  // asked longest ago
  writeEntries(settled);
  auto m = open("block");
  EXPECT_EQ(m->Check(program_, hashOf(1)), (Answer{false, "En análisis"}));
  const std::string text = ReadFile(file_);
  EXPECT_THAT(text, HasSubstr(hashOf(1)));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(hashOf(1500))));
  EXPECT_THAT(text, HasSubstr(hashOf(1000)));
}

TEST(InternetOrigin, ReadsTheZoneMark) {
  TempDir dir;
  const std::string path = dir.Write("a.exe", "MZ");
  EXPECT_FALSE(InternetOrigin(path));
  // The mark is written as a plain file with a colon in its name, which is how the function finds
  // it outside Windows. Zone 2 is not an internet zone, so only the later 3 counts.
  dir.Write("a.exe:Zone.Identifier", "[ZoneTransfer]\r\nZoneId=2\r\n");
  EXPECT_FALSE(InternetOrigin(path));
  dir.Write("a.exe:Zone.Identifier", "[ZoneTransfer]\r\nZoneId=3\r\n");
  EXPECT_TRUE(InternetOrigin(path));
}

}  // namespace
}  // namespace sandboxhold
