/*
 * Runs ParseList over in-memory text and Download against a local HTTP server. The parser tests
 * compare the names offered to the callback, and the counters, with what each text should give.
 * The download tests share a fixture that starts a Python script, reads its port from the first
 * line it prints and keeps one feed file in a temporary folder. Where a failure must leave no
 * trace, the test first downloads a good list, keeps the result of state() and compares it again
 * after the failing call.
 */
#include "internal/webfilter/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "internal/base/hash.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/webfilter/feed_list.h"
#include "internal/webfilter/webfilter_testing.h"

namespace webfilter {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using base::testing::ReadFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ParseListTest, LineForms) {
  struct Case {
    std::string line;
    std::vector<std::string> offered;
    int rejected;  // lines without a usable name
  };
  const Case cases[] = {
      {"0.0.0.0 a.example b.example", {"a.example", "b.example"}, 0},
      {"127.0.0.1 localhost", {"localhost"}, 0},
      {"fe80::1%lo0 c.example", {"c.example"}, 0},
      {"::1\tip6-localhost ip6-loopback", {"ip6-localhost", "ip6-loopback"}, 0},
      {"||ads.example^", {"ads.example"}, 0},
      {"||ads.example^$important", {"ads.example"}, 0},
      {"||ads.example^/x", {}, 1},
      {"||ads.example/path^", {}, 1},
      {"||*.ads.example^", {}, 1},
      {"||ads.example:8080^", {}, 1},
      {"||^", {}, 1},
      {"||ads.example", {}, 1},
      {"# comment", {}, 0},
      {"! adblock comment", {}, 0},
      {"[Adblock Plus 2.0]", {}, 0},
      {"", {}, 0},
      {"   \t ", {}, 0},
      {"ads.example # note", {"ads.example"}, 0},
      {"ads.example\t# note", {"ads.example"}, 0},
      {"ads.example#note", {}, 1},
      {"example.com##.banner", {}, 1},
      {"10.0.0.1", {}, 1},
      {"a.example b.example", {}, 1},
      {"  plain.example  \r", {"plain.example"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::istringstream in(c.line + "\n");
    std::vector<std::string> offered;
    // The callback refuses only localhost, which lets the table separate names refused by the
    // callback from lines that the parser rejects by itself.
    ListCounts counts = ParseList(in, [&](std::string_view name) {
      offered.emplace_back(name);
      return name != "localhost";
    });
    EXPECT_THAT(counts.status, IsOk());
    EXPECT_EQ(counts.lines, 1);
    EXPECT_EQ(offered, c.offered);
    int refusedByCallback = std::count(offered.begin(), offered.end(), "localhost");
    EXPECT_EQ(counts.rejected, c.rejected + refusedByCallback);
    EXPECT_EQ(counts.added, static_cast<int64_t>(offered.size()) - refusedByCallback);
  }
}

TEST(ParseListTest, LinesEndingAtTheBufferBoundary) {
  std::string list;
  for (int i = 0; i < 3 * 4096; ++i) list += "n" + std::to_string(100000 + i) + ".example\n";  // 16 bytes each
  // 12288 lines of 16 bytes make 196608 bytes, exactly three buffers of 64 KiB, so a full read
  // ends on a line feed and the next refill starts with nothing pending.
  ASSERT_EQ(list.size() % (64 << 10), 0u);
  std::istringstream in(list);
  ListCounts counts = ParseList(in, [](std::string_view) { return true; });
  EXPECT_THAT(counts.status, IsOk());
  EXPECT_EQ(counts.added, 3 * 4096);
}

TEST(ParseListTest, LastLineWithoutFeedAndLongLines) {
  // The first line ends in a carriage return and a line feed, the second in nothing; neither
  // ending may show up in the names.
  std::istringstream in("a.example\r\nb.example");
  std::vector<std::string> offered;
  ListCounts counts = ParseList(in, [&](std::string_view n) {
    offered.emplace_back(n);
    return true;
  });
  EXPECT_EQ(counts.lines, 2);
  EXPECT_THAT(offered, ::testing::ElementsAre("a.example", "b.example"));

  // A line of exactly 1048576 bytes is still within the limit, and reading goes on after it.
  std::istringstream atLimit(std::string(1 << 20, 'a') + "\nb.example\n");
  counts = ParseList(atLimit, [](std::string_view) { return false; });
  EXPECT_THAT(counts.status, IsOk());
  EXPECT_EQ(counts.lines, 2);

  const std::string overLimit((1 << 20) + 1, 'a');
  // The three texts reach the length check by different paths: with the line feed found, at the
  // end of input, and with the buffer full before a line feed is seen. c.example was taken before
  // the failure, so added stays 1.
  for (const std::string& text : {"c.example\n" + overLimit + "\nb.example\n", "c.example\n" + overLimit,
                                  "c.example\n" + std::string((1 << 20) + 2, 'a') + "\nb.example\n"}) {
    std::istringstream tooLong(text);
    counts = ParseList(tooLong, [](std::string_view) { return true; });
    EXPECT_THAT(counts.status, IsErrorWith(HasSubstr("1 MiB"))) << text.size();
    EXPECT_EQ(counts.added, 1) << text.size();
  }
}

// gtest builds a new fixture for each test, so server process, port and folder are not shared
// between tests.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTOR_REQUIRE_TOOL("/usr/bin/python3");
    server_ = std::make_unique<testing::LineChild>(
        std::vector<std::string>{"/usr/bin/python3", TESTDATA_DIR "/feed_server.py"});
    auto port = server_->ReadLine();
    // A fatal failure in SetUp keeps the test body from running, so no test uses base_ without a
    // port.
    ASSERT_TRUE(port.has_value());
    base_ = "http://127.0.0.1:" + *port;
    feed_ = dir_.Path("list.txt");
  }

  base::Status get(const std::string& path, int64_t max = 1 << 20, std::string_view expected = "",
                   const base::Context& ctx = base::Context()) {
    return Download(ctx, nullptr, base_ + path, feed_, max, expected);
  }

  // The feed and its sidecar as they are now, and no temporary file beside them.
  std::pair<std::string, std::string> state() {
    // EXPECT_ is needed because ASSERT_ cannot be used in a function that returns a value; a
    // leftover file fails the test but lets it go on.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".vantor-feed-")) << entry.path();
    }
    return {ReadFile(feed_), ReadFile(feed_ + ".meta")};
  }

  base::testing::TempDir dir_;
  std::unique_ptr<testing::LineChild> server_;
  // Has no trailing slash, so the paths given to get() start with one.
  std::string base_;
  // Repeated downloads in a test go to this same file, so the sidecar of one call decides what the
  // next one sends.
  std::string feed_;
};

TEST_F(DownloadTest, ValidatorsMakeTheSecondDownloadA304) {
  ASSERT_THAT(get("/list"), IsOk());
  const std::string sha = base::Sha256Hex("a.example\n");
  EXPECT_EQ(ReadFile(feed_), "a.example\n");
  // The exact text is compared: the ETag keeps its own quotes, escaped inside the JSON string, and
  // the keys follow the order of json_fields().
  EXPECT_EQ(ReadFile(feed_ + ".meta"),
            R"({"etag":"\"v1\"","last_modified":"Wed, 01 Jan 2025 00:00:00 GMT","sha256":")" + sha + "\"}");
  struct stat st {};
  ASSERT_EQ(::stat(feed_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto before = state();
  auto second = get("/list");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrNotModified()));
  struct stat st2 {};
  ::stat(feed_.c_str(), &st2);
  // An unchanged modification time shows that the file was not rewritten with the same bytes,
  // which comparing contents alone could not tell.
  EXPECT_EQ(st2.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  EXPECT_EQ(state(), before);
  // The same hash expected keeps the request conditional; upper case and blanks do not matter.
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(get("/list", 1 << 20, " " + upper + "\n").error().Is(ErrNotModified()));
}

TEST_F(DownloadTest, LastModifiedAloneAndAChangedHashIsUnconditional) {
  ASSERT_THAT(get("/lm"), IsOk());
  EXPECT_TRUE(get("/lm").error().Is(ErrNotModified()));
  ASSERT_THAT(get("/list"), IsOk());
  // Another expected hash: sent without validators, so the new body must match it.
  EXPECT_THAT(get("/list", 1 << 20, base::Sha256Hex("other")),
              IsErrorWith("descarga de " + base_ + "/list: sha256 " + base::Sha256Hex("a.example\n") +
                          ", se esperaba " + base::Sha256Hex("other")));
  // The mismatch above must leave the old sidecar in place: its hash equals the one expected here,
  // so the request is conditional again and ends in a 304.
  EXPECT_THAT(get("/list", 1 << 20, base::Sha256Hex("a.example\n")), IsErrorWith("lista sin cambios"));
}

TEST_F(DownloadTest, SizeLimits) {
  // The limit is inclusive: 100 bytes pass with a maximum of 100, and 101 fail below.
  ASSERT_THAT(get("/body?n=100", 100), IsOk());
  EXPECT_EQ(ReadFile(feed_).size(), 100u);
  ASSERT_THAT(get("/stream?n=100", 100), IsOk());
  // An empty body is a complete download and replaces the feed with an empty file.
  ASSERT_THAT(get("/stream?n=0", 100), IsOk());
  EXPECT_EQ(ReadFile(feed_), "");
  ASSERT_THAT(get("/list"), IsOk());
  auto good = state();
  EXPECT_THAT(get("/body?n=101", 100),
              IsErrorWith("descarga de " + base_ + "/body?n=101: 101 bytes supera el máximo de 100"));
  EXPECT_EQ(state(), good);
  // The message names no total here, unlike the one for /body, which gives the 101 bytes.
  EXPECT_THAT(get("/stream?n=101", 100),
              IsErrorWith("descarga de " + base_ + "/stream?n=101 supera el máximo de 100 bytes"));
  EXPECT_EQ(state(), good);
  EXPECT_THAT(get("/body?n=3000000", 100),
              IsErrorWith(HasSubstr("/body?n=3000000: 3000000 bytes supera el máximo de 100")));
  EXPECT_EQ(state(), good);
  // Zero is refused as an argument; it does not mean "no limit".
  EXPECT_THAT(get("/list", 0), IsErrorWith("maxBytes debe ser positivo"));
}

TEST_F(DownloadTest, FailuresLeaveFileAndSidecar) {
  ASSERT_THAT(get("/list"), IsOk());
  auto good = state();
  EXPECT_THAT(get("/error"), IsErrorWith("descarga de " + base_ + "/error: HTTP 500"));
  EXPECT_EQ(state(), good);
  // A broken exchange reads as a request error that names the host, while a bad status, as above,
  // names the whole URL.
  EXPECT_THAT(get("/short"), IsErrorWith(StartsWith("solicitud HTTP a 127.0.0.1")));
  EXPECT_EQ(state(), good);
  EXPECT_THAT(get("/list", 1 << 20, base::Sha256Hex("x")), IsErrorWith(HasSubstr(", se esperaba ")));
  EXPECT_EQ(state(), good);
  // For this path and /missing only the failure itself is checked, not its text.
  EXPECT_FALSE(get("/ftp"));
  EXPECT_EQ(state(), good);
  EXPECT_FALSE(get("/missing"));
  EXPECT_EQ(state(), good);
}

TEST_F(DownloadTest, RedirectIsFollowed) {
  ASSERT_THAT(get("/redirect"), IsOk());
  EXPECT_EQ(ReadFile(feed_), "a.example\n");
}

TEST_F(DownloadTest, CancelledSlowBodyLeavesNothing) {
  ASSERT_THAT(get("/list"), IsOk());
  auto good = state();
  base::Context ctx;
  // The jthread joins when it goes out of scope, and ctx is declared before it, so the context
  // outlives the thread that cancels it.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto st = get("/slow", 1 << 20, "", ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ContextCanceled())) << st.error().message();
  // The cancel comes about 300 ms in; the bound of 5 seconds leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(state(), good);
}

TEST_F(DownloadTest, UnreadableSidecarCountsAsEmpty) {
  ASSERT_THAT(get("/list"), IsOk());
  dir_.Write("list.txt.meta", "{not json");
  // The call must succeed with a full download instead of a 304, and so replace the broken sidecar
  // with a valid one.
  ASSERT_THAT(get("/list"), IsOk());
  EXPECT_THAT(ReadFile(feed_ + ".meta"), HasSubstr("\"sha256\":\"" + base::Sha256Hex("a.example\n")));
}

}  // namespace
}  // namespace webfilter
