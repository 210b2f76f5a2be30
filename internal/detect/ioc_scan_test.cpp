/*
 * Checks ScanIOCs against small trees built on disk, comparing the paths that reach the judge, the
 * counters, the events and the seen set with what each tree should give. ScanTree supplies one
 * tree of files, links, a FIFO and a socket; the other tests build their own. Expected hashes come
 * from the sha256sum tool, so the scan is not measured against its own hashing. The parallel tests
 * take a run with one worker as the reference for runs with more. Where permissions matter, the
 * scan runs in a child that has given up root and sends only its counters back through a pipe.
 */
#include "internal/detect/ioc_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/testing/children.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/detect/detect_testing.h"

namespace detect {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Records every call of the judge: the path and the hash it was given.
struct RecordingJudge {
  std::vector<std::pair<std::string, std::string>> calls;
  // The returned function holds a pointer to this recorder, so the recorder must outlive the scan
  // and stay where it is. It appends without a lock and therefore suits only scans with one
  // worker.
  Judge judge() {
    return [this](const std::string& path, const std::string& sha256) -> std::optional<protocol::Event> {
      calls.emplace_back(path, sha256);
      return std::nullopt;
    };
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& call : calls) out.push_back(call.first);
    return out;
  }
};

// Binding a Unix socket creates its file, and that file outlives the descriptor. The function
// returns void because the ASSERT macros leave with a bare return; a failure ends this helper, not
// its caller.
void makeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so that the terminating NUL copied by strcpy fits as well.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(fd);  // the socket file stays
}

// root/
//   B.txt  a.txt  dir/{same, sub/y, x}  empty/  skip/z
//   link-file -> a.txt   link-dir -> dir   pipe (FIFO)   sock (socket)
class ScanTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tree.path().string();
    tree.Write("B.txt", "upper");
    tree.Write("a.txt", "alpha");
    // Same content as a.txt, so one hash occurs under two paths and makes two different keys.
    tree.Write("dir/same", "alpha");
    tree.Write("dir/sub/y", "why");
    tree.Write("dir/x", "ex");
    tree.Write("skip/z", "zed");
    tree.Mkdir("empty");
    // The target is relative and resolves from the link's own folder, so the link leads to the
    // a.txt beside it.
    ASSERT_EQ(::symlink("a.txt", tree.Path("link-file").c_str()), 0);
    ASSERT_EQ(::symlink("dir", tree.Path("link-dir").c_str()), 0);
    // A plain open of a FIFO for reading blocks until a writer comes, so a scan that treated it as
    // a file could hang here.
    ASSERT_EQ(::mkfifo(tree.Path("pipe").c_str(), 0644), 0);
    makeSocket(tree.Path("sock"));
  }
  std::string at(const std::string& name) const { return root + "/" + name; }

  base::testing::TempDir tree{"detect-scan"};
  std::string root;
};

TEST_F(ScanTree, WalkOrderAndCounters) {
  VANTOR_REQUIRE_TOOL("sha256sum");
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    std::vector<std::string> exclusions;
    std::vector<std::string> judged;
    int64_t scanned, unread, excluded;
  };
  // The order matters, as the judged paths are compared element by element: upper case sorts
  // before lower case, and a folder's content comes in full before the next sibling, so dir/sub/y
  // precedes dir/x.
  const std::vector<std::string> everything = {at("B.txt"), at("a.txt"), at("dir/same"),
                                               at("dir/sub/y"), at("dir/x"), at("skip/z")};
  // The three numbers are scanned, unread and excluded. With "*.txt" and the full path of dir/sub
  // excluded, B.txt, a.txt and the folder itself make 3 exclusions; y is never reached and adds
  // nothing, which leaves 3 files to hash. With dir and root as roots, 3 + 6 = 9 files are hashed,
  // but the second visit to dir finds its keys already seen.
  const Case cases[] = {
      {"whole tree, links and special files passed over", {root}, {}, everything, 6, 0, 0},
      {"excluded folder counted once, not entered",
       {root},
       {"skip"},
       {at("B.txt"), at("a.txt"), at("dir/same"), at("dir/sub/y"), at("dir/x")},
       5, 0, 1},
      {"exclusions on files, by base name and by full path",
       {root},
       {"*.txt", root + "/dir/sub/"},
       {at("dir/same"), at("dir/x"), at("skip/z")},
       3, 0, 3},
      {"exclusions on links, FIFOs and sockets", {root}, {"link-*", "pipe", "sock"}, everything, 6, 0, 4},
      {"root that is a link to a folder", {at("link-dir")}, {}, {}, 0, 0, 0},
      {"root that is a link, excluded", {at("link-dir")}, {"link-dir"}, {}, 0, 0, 1},
      {"excluded root", {root}, {root}, {}, 0, 0, 1},
      {"excluded root given with a trailing slash", {at("skip") + "/"}, {"skip"}, {}, 0, 0, 1},
      {"excluded root given with trailing slashes", {at("skip") + "//"}, {"skip"}, {}, 0, 0, 1},
      {"overlapping roots: hashed twice, judged once",
       {at("dir"), root},
       {},
       {at("dir/same"), at("dir/sub/y"), at("dir/x"), at("B.txt"), at("a.txt"), at("skip/z")},
       9, 0, 0},
      {"missing root, then a file as root", {at("missing"), at("a.txt")}, {}, {at("a.txt")}, 1, 1, 0},
      {"root text kept, entries below cleaned",
       {root + "//dir/./sub/../"},
       {},
       {at("dir/same"), at("dir/sub/y"), at("dir/x")},
       3, 0, 0},
  };
  std::map<std::string, std::string> oracle;
  for (const std::string& path : everything) oracle[path] = testing::Sha256Sum(path);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingJudge judge;
    // A new set for each case; keys left by an earlier case would keep the same files from being
    // judged again.
    SeenSet seen;
    ScanResult got = ScanIOCs(c.roots, {}, seen, match::Compile(c.exclusions), judge.judge());
    EXPECT_THAT(judge.paths(), ElementsAreArray(c.judged));
    for (const auto& [path, sha256] : judge.calls) EXPECT_EQ(sha256, oracle[path]) << path;
    EXPECT_EQ(got.scanned, c.scanned);
    EXPECT_EQ(got.unread, c.unread);
    EXPECT_EQ(got.excluded, c.excluded);
    EXPECT_THAT(got.events, IsEmpty());
    // No indicators are given, so each judged file leaves exactly one key and nothing else adds
    // any: the overlapping roots hash 9 files but end with 6 keys.
    EXPECT_EQ(seen.size(), c.judged.size());
    if (!c.judged.empty()) {
      EXPECT_TRUE(seen.contains(c.judged[0] + "|" + oracle[c.judged[0]]));
    }
  }
}

TEST_F(ScanTree, IndicatorMatchEvent) {
  VANTOR_REQUIRE_TOOL("sha256sum");
  const base::Time at_ = base::Time::Unix(1700000000, 5);
  // Holds the detection clock still, so the event's time can be compared exactly.
  testing::FixedClock clock(at_);
  const std::string alpha = testing::Sha256Sum(at("a.txt"));
  std::string upper = alpha;
  // The indicator is passed in upper case while the scan hashes in lower case, so a match shows
  // that the list is lower-cased first. The inner cast is needed because toupper is undefined for
  // negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  RecordingJudge judge;
  SeenSet seen;
  // The malformed entry must neither match nor disturb the valid one beside it.
  ScanResult got = ScanIOCs({root, at("a.txt")}, {upper, "not-a-hash"}, seen, match::Set(), judge.judge());

  // a.txt and dir/same share the content: two paths, two keys, two events;
  // a.txt again through the second root is the same key.
  ASSERT_EQ(got.events.size(), 2u);
  const protocol::Event& event = got.events[0];
  EXPECT_EQ(event.Kind, "ioc.match");
  EXPECT_EQ(event.Severity, "high");
  EXPECT_EQ(event.Technique, "T1204.002");
  EXPECT_EQ(event.Summary, "Archivo con indicador conocido: a.txt");
  EXPECT_EQ(event.OccurredAt, at_);
  EXPECT_EQ(event.OccurredAt.OffsetSeconds(), 0);
  EXPECT_EQ(event.Details, (base::Map<base::json::Value>{{"path", base::json::Value::String(at("a.txt"))},
                                                          {"sha256", base::json::Value::String(alpha)}}));
  EXPECT_EQ(got.events[1].Details.at("path"), base::json::Value::String(at("dir/same")));
  // Files reported as indicators do not reach the judge: of the six in the tree, a.txt and
  // dir/same are missing here.
  EXPECT_THAT(judge.paths(), ElementsAre(at("B.txt"), at("dir/sub/y"), at("dir/x"), at("skip/z")));
  // Six files under root plus a.txt hashed again as a root of its own; a known key saves the
  // report, not the hashing.
  EXPECT_EQ(got.scanned, 7);
}

TEST_F(ScanTree, JudgeEventsInWalkOrderAndNoJudgeMeansIndicatorsOnly) {
  Judge judge = [](const std::string& path, const std::string&) -> std::optional<protocol::Event> {
    // B.txt and a.txt are judged but yield nothing, so the events must close up around them
    // without losing their order.
    if (path.ends_with(".txt")) return std::nullopt;
    return protocol::Event{.Kind = "engine.detection", .Summary = path};
  };
  SeenSet seen;
  ScanResult judged = ScanIOCs({root}, {}, seen, match::Set(), judge);
  std::vector<std::string> summaries;
  for (const auto& event : judged.events) summaries.push_back(event.Summary);
  EXPECT_THAT(summaries, ElementsAre(at("dir/same"), at("dir/sub/y"), at("dir/x"), at("skip/z")));

  SeenSet fresh;
  // A null pointer makes an empty std::function, which the scan has to test before calling.
  ScanResult unjudged = ScanIOCs({root}, {}, fresh, match::Set(), nullptr);
  EXPECT_THAT(unjudged.events, IsEmpty());
  EXPECT_EQ(unjudged.scanned, 6);
  EXPECT_THAT(fresh, IsEmpty());  // nothing was reported or judged
}

TEST_F(ScanTree, SeenSetKeepsUnchangedFilesFromBeingJudgedAgain) {
  SeenSet seen;
  RecordingJudge first;
  ScanIOCs({root}, {}, seen, match::Set(), first.judge());
  ASSERT_EQ(first.calls.size(), 6u);

  // New content gives a new hash and so a new key for the same path. The old key stays in the set,
  // which is why it grows from 6 to 7.
  tree.Write("dir/x", "changed");
  RecordingJudge second;
  ScanResult got = ScanIOCs({root}, {}, seen, match::Set(), second.judge());
  EXPECT_THAT(second.paths(), ElementsAre(at("dir/x")));
  // Unchanged files are hashed again too, since the hash is needed to form the key that is looked
  // up.
  EXPECT_EQ(got.scanned, 6);
  EXPECT_EQ(seen.size(), 7u);
}

TEST_F(ScanTree, FileLimitStopsTheWholeScan) {
  RecordingJudge judge;
  SeenSet seen;
  // The limit is reached inside the first root, so the third root must add no hashed file.
  ScanResult got = ScanIOCs({root, at("missing"), at("dir")}, {}, seen, match::Set(), judge.judge(),
                            ScanLimits{.maxFiles = 3});
  EXPECT_THAT(judge.paths(), ElementsAre(at("B.txt"), at("a.txt"), at("dir/same")));
  EXPECT_EQ(got.scanned, 3);
  EXPECT_EQ(got.unread, 1);  // the missing root still counts
  EXPECT_EQ(got.excluded, 0);
}

// A stop ends the scan where it stands: the first judgement asks for it, and
// no further file is walked or judged, in one task or many.
TEST_F(ScanTree, StopEndsTheScan) {
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    // Made anew for each worker count, because a stop once requested cannot be taken back.
    std::stop_source source;
    std::mutex mu;
    int judged = 0;
    const Judge judge = [&](const std::string&, const std::string&) -> std::optional<protocol::Event> {
      // With four workers several judgements may run at once, and the counter is shared between
      // them.
      std::lock_guard lock(mu);
      ++judged;
      source.request_stop();
      return std::nullopt;
    };
    SeenSet seen;
    ScanResult got = ScanIOCs({root, at("dir")}, {}, seen, match::Set(), judge,
                              ScanLimits{.workers = workers, .stop = source.get_token()});
    // Judgements already begun on other tasks end; no new one starts.
    EXPECT_LE(judged, workers);
    // The exact count holds for one worker only: it judges the first file before it walks on,
    // while a pool may have hashed more files by the time the stop is seen. Nine is 6 files under
    // root plus 3 under dir.
    if (workers == 1) EXPECT_EQ(got.scanned, 1);  // a whole walk hashes 9 files
    // Stopped before it begins: nothing is walked.
    const int before = judged;
    // Emptied so that known keys cannot be the reason why the second scan judges nothing; only the
    // stop can.
    seen.clear();
    got = ScanIOCs({root}, {}, seen, match::Set(), judge, ScanLimits{.workers = workers, .stop = source.get_token()});
    EXPECT_EQ(got.scanned + got.unread + got.excluded, 0);
    EXPECT_EQ(judged, before);
  }
}

TEST(ScanIOCs, SizeLimitIsInclusive) {
  VANTOR_REQUIRE_TOOL("truncate");
  VANTOR_REQUIRE_TOOL("sha256sum");
  base::testing::TempDir dir;
  const std::string edge = dir.Path("edge"), over = dir.Path("over");
  // 268435456 is 256 × 1024 × 1024, the largest size still hashed; one byte more counts as unread.
  // Extending an empty file with truncate sets its size without writing that much data.
  ASSERT_TRUE(base::testing::RunTool({"truncate", "-s", "268435456", edge}).status.has_value());
  ASSERT_TRUE(base::testing::RunTool({"truncate", "-s", "268435457", over}).status.has_value());
  RecordingJudge judge;
  SeenSet seen;
  ScanResult got = ScanIOCs({dir.path().string()}, {}, seen, match::Set(), judge.judge());
  EXPECT_EQ(got.scanned, 1);
  EXPECT_EQ(got.unread, 1);
  ASSERT_THAT(judge.paths(), ElementsAre(edge));
  EXPECT_EQ(judge.calls[0].second, testing::Sha256Sum(edge));
}

// Runs scan as an unprivileged user when this process is root (permissions
// do not stop root), in a child, and returns its counters.
ScanResult runUnprivileged(const std::function<ScanResult()>& scan) {
  // Without root the permissions already apply, so the scan runs in this process and its result
  // comes back whole, events included.
  if (::geteuid() != 0) return scan();
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The order is needed: once setuid has given up root, the process may no longer change its
    // groups. A failure at any step ends the child with status 2, so the scan never runs with
    // root's rights left.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ScanResult got = scan();
    // Only the three counters cross the pipe; the events and the seen set stay in the child. The
    // child leaves by _exit, so it runs neither the destructors of the parent's objects nor the
    // rest of the test.
    int64_t counts[3] = {got.scanned, got.unread, got.excluded};
    ::_exit(::write(fds[1], counts, sizeof counts) == sizeof counts ? 0 : 3);
  }
  ::close(fds[1]);
  // No real count is negative, so a child that answered nothing cannot pass for an empty scan.
  int64_t counts[3] = {-1, -1, -1};
  // The end of input shows only when no write end is left open, so the parent has to close its own
  // copy before reading.
  const std::optional<std::string> answer = base::testing::ReadUntilClosed(fds[0], std::chrono::seconds(60));
  ::close(fds[0]);
  const std::optional<int> status = base::testing::AwaitChild(pid, std::chrono::seconds(10));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << status.value_or(-1);
  if (answer && answer->size() == sizeof counts) std::memcpy(counts, answer->data(), sizeof counts);
  EXPECT_TRUE(answer && answer->size() == sizeof counts) << "the unprivileged scan answered no counts in time";
  ScanResult result;
  result.scanned = counts[0];
  result.unread = counts[1];
  result.excluded = counts[2];
  return result;
}

TEST(ScanIOCs, UnreadableFolderAndFileCountOnceAndTheWalkGoesOn) {
  base::testing::TempDir dir;
  // The scan may run as another user, who must be able to list and enter the top folder; otherwise
  // it would count as the only unread entry.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  dir.Write("a/file", "1");
  dir.Write("b/hidden1", "2");
  dir.Write("b/hidden2", "3");
  dir.Write("c/file", "4");
  dir.Write("c/secret", "5", 0000);
  // Mode 0 keeps the folder from being listed, so its two files are never found and the folder
  // counts once, not twice.
  ASSERT_EQ(::chmod(dir.Path("b").c_str(), 0000), 0);
  ScanResult got = runUnprivileged([&] {
    SeenSet seen;
    return ScanIOCs({dir.path().string()}, {}, seen, match::Set(), nullptr);
  });
  ::chmod(dir.Path("b").c_str(), 0755);
  EXPECT_EQ(got.scanned, 2);
  EXPECT_EQ(got.unread, 2);  // folder b once, c/secret once
  EXPECT_EQ(got.excluded, 0);
}


// A judge safe from several threads that takes a different time per file, so
// that files finish out of walk order, and reports the files named "*7*".
struct SlowJudge {
  // Guards keys, which several pool threads append to.
  std::mutex mu;
  std::vector<std::string> keys;
  Judge judge() {
    return [this](const std::string& path, const std::string& sha256) -> std::optional<protocol::Event> {
      // The delay depends on the path, between 0 and 699 microseconds, so neighbours in the walk
      // take different times. It is spent before the lock is taken; holding the lock meanwhile
      // would make the judgements run one after another.
      std::this_thread::sleep_for(std::chrono::microseconds(std::hash<std::string>{}(path) % 700));
      {
        std::lock_guard lock(mu);
        keys.push_back(path + "|" + sha256);
      }
      if (path.find('7') == std::string::npos) return std::nullopt;
      return protocol::Event{.Kind = "engine.detection", .Summary = path};
    };
  }
};

// What one scan did, in a form that can be compared. Events keep their order, because it must not
// depend on the number of workers; the keys are sorted, because neither a hash set nor the order
// in which threads finish is stable.
struct Outcome {
  std::vector<std::string> events;  // kind and path, in order
  int64_t scanned = 0, unread = 0, excluded = 0;
  std::vector<std::string> seen, judged;  // sorted
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome scanWith(const std::vector<std::string>& roots, const std::vector<std::string>& iocs,
                 const std::vector<std::string>& exclusions, const ScanLimits& limits) {
  SlowJudge judge;
  SeenSet seen;
  ScanResult got = ScanIOCs(roots, iocs, seen, match::Compile(exclusions), judge.judge(), limits);
  Outcome out{.scanned = got.scanned, .unread = got.unread, .excluded = got.excluded};
  for (const auto& event : got.events) {
    // Indicator events carry the path in their details, while those of SlowJudge have no details
    // and carry it in the summary.
    out.events.push_back(event.Kind + " " +
                         (event.Details.IsNil() ? event.Summary : event.Details.at("path").text()));
  }
  out.seen.assign(seen.begin(), seen.end());
  std::sort(out.seen.begin(), out.seen.end());
  out.judged = judge.keys;
  std::sort(out.judged.begin(), out.judged.end());
  return out;
}

TEST(ParallelScan, GivesWhatOneTaskGives) {
  base::testing::TempDir dir;
  // 3 × 4 × 12 files in nested folders, few distinct contents, some excluded.
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 4; ++b) {
      for (int c = 0; c < 12; ++c) {
        const std::string name = "d" + std::to_string(a) + "/e" + std::to_string(b) + "/f" + std::to_string(c);
        // The remainder allows at most nine contents for 144 files, so many paths share a hash.
        // For example, d0/e0/f3 gives 3, and d1/e2/f8 gives (7 + 6 + 8) % 9 = 3 too, so both match
        // the one indicator.
        dir.Write(c == 5 ? name + ".tmp" : name, "content " + std::to_string((a * 7 + b * 3 + c) % 9));
      }
    }
  }
  ASSERT_EQ(::mkfifo(dir.Path("d1/pipe").c_str(), 0644), 0);
  const std::string root = dir.path().string();
  // d1 is walked as a root and again below root, so its keys come up twice, perhaps while the
  // first visit's files are still being worked on.
  const std::vector<std::string> roots = {root + "/d1", root, root + "/missing"};
  const std::vector<std::string> iocs = {testing::Sha256Sum(dir.Path("d0/e0/f3"))};
  const std::vector<std::string> exclusions = {"*.tmp", root + "/d2/e3"};

  // A whole walk hashes 165 files, so 200000 never cuts it short. The 44 files of d1 come first:
  // 61 then stops inside d0, and 100 inside the second visit to d1, among keys already seen.
  for (int64_t maxFiles : {int64_t{200000}, int64_t{100}, int64_t{61}, int64_t{1}}) {
    SCOPED_TRACE(maxFiles);
    const Outcome one = scanWith(roots, iocs, exclusions, {.maxFiles = maxFiles, .workers = 1});
    // Keeps the comparison from passing on empty results. Even with a limit of 1 there is a
    // judgement: d1/e0/f0 holds "content 7", which is not the indicator's content.
    ASSERT_FALSE(one.judged.empty());
    for (int workers : {2, 3, 8}) {
      SCOPED_TRACE(workers);
      const Outcome many = scanWith(roots, iocs, exclusions, {.maxFiles = maxFiles, .workers = workers});
      EXPECT_EQ(many, one);
      // The list is sorted, so a key judged twice would stand next to itself.
      EXPECT_EQ(std::adjacent_find(many.judged.begin(), many.judged.end()), many.judged.end())
          << "a key judged twice";
    }
  }
  const Outcome whole = scanWith(roots, iocs, exclusions, {.workers = 4});
  EXPECT_EQ(whole.scanned, 11 * 4 + 11 * 4 * 3 - 11);  // d1 twice, less the excluded folder
  EXPECT_EQ(whole.unread, 1);
  EXPECT_FALSE(whole.events.empty());
}

TEST(ParallelScan, UnreadableFilesNearTheLimitCountAsWithOneTask) {
  base::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  dir.Write("a", "1");
  dir.Write("b", "2", 0000);
  dir.Write("c", "3", 0000);
  dir.Write("d", "4");
  dir.Write("e", "5");
  dir.Write("f", "6", 0000);
  dir.Write("g", "7");
  // Only hashed files use up the limit: with 2, the scan hashes a, passes over the unreadable b
  // and c, and hashes d.
  for (int64_t maxFiles : {1, 2, 3, 4}) {
    SCOPED_TRACE(maxFiles);
    auto counts = [&](int workers) {
      // Any pool is started inside the child, after the fork, which carries over only the calling
      // thread.
      ScanResult got = runUnprivileged([&] {
        SeenSet seen;
        return ScanIOCs({dir.path().string()}, {}, seen, match::Set(), nullptr,
                        {.maxFiles = maxFiles, .workers = workers});
      });
      return std::vector<int64_t>{got.scanned, got.unread, got.excluded};
    };
    const std::vector<int64_t> one = counts(1);
    // Four files are readable, a, d, e and g, so each limit tried is reached exactly.
    EXPECT_EQ(one[0], maxFiles);
    EXPECT_EQ(counts(4), one);
  }
}

}  // namespace
}  // namespace detect
