#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/http_client.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/testing/eventually.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/clamav/container_testing.h"
#include "internal/clamav/store.h"

namespace clamav {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::Pair;
namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

std::string signedContainer(const std::string& name) {
  return std::string(SHARED_TESTDATA_DIR) + "/clamav-signed/" + name;
}

// The end every mirror script shares: a quiet server of its Handler on a
// loopback port of its own, which it prints as "port N".
constexpr std::string_view kMirrorServerTail = R"(    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print('port %d' % server.server_address[1], flush=True)
server.serve_forever()
)";

// A whole mirror script: handler (imports, arguments and a Handler class
// whose last method is complete), then the shared server.
std::string mirrorScript(std::string_view handler) { return std::string(handler) + std::string(kMirrorServerTail); }

// A mirror the test scripts: under /ok/ it serves the folder's files with a
// fixed Last-Modified and ignores If-Modified-Since; /fail/ answers 500,
// /redirect/NAME sends to /ok/NAME, /flip/ serves the file with one byte
// changed. Each request is logged as "path|If-Modified-Since|User-Agent".
constexpr const char* kScriptedMirror = R"(
import http.server, os, sys
root, log = sys.argv[1], sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, 'a') as f:
            f.write('%s|%s|%s\n' % (self.path, self.headers.get('If-Modified-Since', ''), self.headers.get('User-Agent', '')))
        mode, _, name = self.path.lstrip('/').partition('/')
        if mode == 'fail':
            return self.answer(500, b'')
        if mode == 'redirect':
            return self.answer(302, b'', [('Location', '/ok/' + name)])
        try:
            data = open(os.path.join(root, os.path.basename(name)), 'rb').read()
        except OSError:
            return self.answer(404, b'')
        if mode == 'flip':
            data = data[:600] + bytes([data[600] ^ 1]) + data[601:]
        self.answer(200, data, [('Last-Modified', 'Wed, 01 Jan 2025 00:00:00 GMT')])
    def answer(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
)";

// A mirror whose every path answers a container of the size given, made up
// as it is sent: a header that parses, then a body that does not match its
// digest, so the whole download is read and checked, then refused.
constexpr const char* kGeneratedMirror = R"(
import http.server, sys
size = int(sys.argv[1])
head = b'ClamAV-VDB:22 Jun 2021 14-58 -0400:7:3:90:' + b'0' * 32 + b':firma:prueba:1624388280'
head = head.ljust(512, b' ')
piece = bytes(range(256)) * 4096
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header('Content-Length', str(size))
        self.end_headers()
        self.wfile.write(head)
        left = size - len(head)
        while left > 0:
            chunk = piece[:min(left, len(piece))]
            self.wfile.write(chunk)
            left -= len(chunk)
)";

// A mirror whose every path answers a body of the size given, sent 64 KiB
// at a time with a pause after each piece, so that a download lasts far
// longer than a test waits for it; a client that goes away ends it.
constexpr const char* kTricklingMirror = R"(
import http.server, sys, time
size = int(sys.argv[1])
piece = bytes(65536)
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header('Content-Length', str(size))
        self.end_headers()
        try:
            for _ in range(size // len(piece)):
                self.wfile.write(piece)
                time.sleep(0.05)
        except OSError:
            pass
)";

// Run as "clamav_test mirror-download DIR URL", this test program updates
// the store in DIR from URL before any test, prints "pico", the peak
// resident size in KiB before and after, then the update's error, and
// exits: the peak of a fresh process that downloads.
class mirrorDownloadChild : public ::testing::Environment {
 public:
  void SetUp() override {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    if (args.size() != 4 || args[1] != "mirror-download") return;
    const long before = peakKiB();
    const Updated updated = Store{.Dir = args[2]}.Update(base::Context(), args[3]);
    const long after = peakKiB();
    std::printf("pico %ld %ld\n%s", before, after, updated.Status ? "" : updated.Status.error().message().c_str());
    std::fflush(stdout);
    std::_Exit(0);
  }

 private:
  static long peakKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  }
};
[[maybe_unused]] ::testing::Environment* const kMirrorDownloadChild =
    ::testing::AddGlobalTestEnvironment(new mirrorDownloadChild);

// A Python HTTP server on a loopback port of its own, stopped with its
// process group when the object goes away.
class pythonMirror {
 public:
  explicit pythonMirror(std::vector<std::string> argv) {
    auto started = base::Process::Start({.argv = std::move(argv)}, {.output = base::ChildOutput::Pipe()});
    EXPECT_TRUE(started);
    if (!started) return;
    process_ = std::move(*started);
    // The first line names the port: "... port N ...".
    std::string line;
    pollfd ready{.fd = process_->output_fd(), .events = POLLIN};
    char c;
    while (line.find('\n') == std::string::npos && ::poll(&ready, 1, 10000) == 1 &&
           ::read(process_->output_fd(), &c, 1) == 1) {
      line.push_back(c);
    }
    auto at = line.find("port ");
    EXPECT_NE(at, std::string::npos) << line;
    if (at != std::string::npos) url = "http://127.0.0.1:" + std::to_string(std::stoi(line.substr(at + 5)));
  }

  std::string url;

 private:
  std::unique_ptr<base::Process> process_;
};

class MirrorUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTOR_REQUIRE_TOOL(kPython);
    mirrorDir_ = root_.Mkdir("mirror");
    store_.Dir = root_.Path("store/clamav");
    store_.UserAgent = "Sentrovane-Agent/0.4.7";
  }

  // Puts a signed container on the mirror under name, dated seconds after a
  // fixed point so that Last-Modified moves forward at each change.
  void publish(const std::string& container, const std::string& name, int seconds) {
    const std::string path = mirrorDir_ + "/" + name;
    fs::copy_file(signedContainer(container), path, fs::copy_options::overwrite_existing);
    const timespec times[2] = {{1700000000 + seconds, 0}, {1700000000 + seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::string stored(const std::string& name) const { return base::ReadFile(store_.Dir + "/" + name).value_or(""); }
  cvdMeta meta(const std::string& name) const { return store_.readMeta(name); }
  // Files whose name begins with a dot: temporaries left behind.
  std::vector<std::string> hidden() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(store_.Dir)) {
      if (entry.path().filename().string().starts_with(".")) names.push_back(entry.path().filename());
    }
    return names;
  }
  std::unique_ptr<pythonMirror> scripted() {
    const std::string script = root_.Write("mirror.py", mirrorScript(kScriptedMirror));
    return std::make_unique<pythonMirror>(
        std::vector<std::string>{kPython, script, mirrorDir_, root_.Path("requests")});
  }
  // The scripted mirror's request log, one "path|If-Modified-Since|User-Agent" a line.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    const std::string text = base::ReadFile(root_.Path("requests")).value_or("");
    for (std::string_view line : base::Split(text, '\n')) {
      if (!line.empty()) lines.emplace_back(line);
    }
    return lines;
  }

  base::testing::TempDir root_{"clamav-mirror"};
  std::string mirrorDir_;
  Store store_;
};

TEST_F(MirrorUpdateTest, KeepsBothDatabasesCurrentFromAStaticMirror) {
  publish("test-1.cvd", "main.cvd", 0);
  publish("test-2.cvd", "daily.cvd", 0);
  pythonMirror mirror({kPython, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", mirrorDir_});

  Updated first = store_.Update(base::Context(), mirror.url + "//");
  ASSERT_THAT(first.Status, IsOk());
  EXPECT_TRUE(first.Changed);
  EXPECT_THAT(store_.Versions(), ElementsAre(Pair("daily", 2), Pair("main", 1)));
  EXPECT_EQ(stored("main.cvd"), base::ReadFile(signedContainer("test-1.cvd")).value());
  EXPECT_EQ(meta("daily").LastModified, "Tue, 14 Nov 2023 22:13:20 GMT");
  for (const char* name : {"main.cvd", "main.cvd.json", "daily.cvd", "daily.cvd.json"}) {
    struct stat info {};
    ASSERT_EQ(::stat((store_.Dir + "/" + name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
  struct stat folder {};
  ASSERT_EQ(::stat(store_.Dir.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  // Nothing new: the mirror answers 304 and not even checkedAt moves.
  const std::string record = stored("daily.cvd.json");
  Updated again = store_.Update(base::Context(), mirror.url);
  ASSERT_THAT(again.Status, IsOk());
  EXPECT_FALSE(again.Changed);
  EXPECT_EQ(stored("daily.cvd.json"), record);

  // A newer daily is stored; main stays.
  publish("test-3.cvd", "daily.cvd", 100);
  Updated newer = store_.Update(base::Context(), mirror.url);
  ASSERT_THAT(newer.Status, IsOk());
  EXPECT_TRUE(newer.Changed);
  EXPECT_THAT(store_.Versions(), ElementsAre(Pair("daily", 3), Pair("main", 1)));

  // An older one is refused and leaves file and record as they were.
  const std::string daily3 = stored("daily.cvd");
  const std::string record3 = stored("daily.cvd.json");
  publish("test-2.cvd", "daily.cvd", 200);
  Updated older = store_.Update(base::Context(), mirror.url);
  EXPECT_FALSE(older.Changed);
  EXPECT_THAT(older.Status, IsErrorWith("daily.cvd: versión 2 más antigua que la instalada 3"));
  EXPECT_EQ(stored("daily.cvd"), daily3);
  EXPECT_EQ(stored("daily.cvd.json"), record3);

  // A deleted container is fetched again at its recorded version.
  publish("test-3.cvd", "daily.cvd", 300);
  fs::remove(store_.Dir + "/daily.cvd");
  Updated refetched = store_.Update(base::Context(), mirror.url);
  ASSERT_THAT(refetched.Status, IsOk());
  EXPECT_TRUE(refetched.Changed);
  EXPECT_EQ(stored("daily.cvd"), daily3);

  // What was fetched compiles and finds the EICAR file.
  publish("test-6.cvd", "daily.cvd", 400);
  ASSERT_THAT(store_.Update(base::Context(), mirror.url).Status, IsOk());
  ASSERT_THAT(store_.Compile(), IsOk());
  auto db = store_.Open();
  ASSERT_THAT(db, IsOk());
  auto hit = testing::answer((*db)->Scan(testing::kEicar));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Name, "Eicar-Test-Signature");
  EXPECT_TRUE(hidden().empty());
}

TEST_F(MirrorUpdateTest, IfModifiedSinceOnlyWithAStoredContainer) {
  publish("test-1.cvd", "main.cvd", 0);
  publish("test-2.cvd", "daily.cvd", 0);
  auto mirror = scripted();
  ASSERT_THAT(store_.Update(base::Context(), mirror->url + "/ok").Status, IsOk());
  const std::string record = stored("main.cvd.json");

  // The mirror ignores If-Modified-Since and sends the same versions: nothing is written.
  Updated same = store_.Update(base::Context(), mirror->url + "/ok/");
  ASSERT_THAT(same.Status, IsOk());
  EXPECT_FALSE(same.Changed);
  EXPECT_EQ(stored("main.cvd.json"), record);

  fs::remove(store_.Dir + "/main.cvd");
  Updated refetched = store_.Update(base::Context(), mirror->url + "/ok");
  ASSERT_THAT(refetched.Status, IsOk());
  EXPECT_TRUE(refetched.Changed);

  const std::string since = "Wed, 01 Jan 2025 00:00:00 GMT";
  const std::string agent = "Sentrovane-Agent/0.4.7";
  EXPECT_THAT(requests(), ElementsAre("/ok/main.cvd||" + agent, "/ok/daily.cvd||" + agent,
                                      "/ok/main.cvd|" + since + "|" + agent, "/ok/daily.cvd|" + since + "|" + agent,
                                      "/ok/main.cvd||" + agent, "/ok/daily.cvd|" + since + "|" + agent));
}

TEST_F(MirrorUpdateTest, FailuresAreJoinedAndChangeNothing) {
  publish("test-1.cvd", "main.cvd", 0);
  publish("test-2.cvd", "daily.cvd", 0);
  auto mirror = scripted();

  Updated failed = store_.Update(base::Context(), mirror->url + "/fail");
  EXPECT_FALSE(failed.Changed);
  EXPECT_THAT(failed.Status, IsErrorWith("main.cvd: el espejo respondió 500 Internal Server Error\n"
                                         "daily.cvd: el espejo respondió 500 Internal Server Error"));

  // A client that hands redirects back (the agent's) sees the 3xx as a failure.
  base::http::Client noRedirects({.redirects = base::http::Redirects::kReturn});
  Store held = store_;
  held.Client = &noRedirects;
  EXPECT_THAT(held.Update(base::Context(), mirror->url + "/redirect").Status,
              IsErrorWith("main.cvd: el espejo respondió 302 Found\ndaily.cvd: el espejo respondió 302 Found"));
  EXPECT_TRUE(store_.Versions().empty());

  // The store's own client follows it.
  ASSERT_THAT(store_.Update(base::Context(), mirror->url + "/redirect").Status, IsOk());
  const std::string main = stored("main.cvd");
  const std::string record = stored("main.cvd.json");

  // One changed byte fails the digest; the stored file and record stay.
  publish("test-3.cvd", "main.cvd", 10);
  Updated flipped = store_.Update(base::Context(), mirror->url + "/flip");
  EXPECT_FALSE(flipped.Changed);
  EXPECT_THAT(flipped.Status, IsErrorWith(::testing::StartsWith(
                                  "main.cvd: la firma digital de ClamAV no coincide: base rechazada\ndaily.cvd: ")));
  EXPECT_EQ(stored("main.cvd"), main);
  EXPECT_EQ(stored("main.cvd.json"), record);
  EXPECT_TRUE(hidden().empty());
}

TEST_F(MirrorUpdateTest, DownloadSizeLimit) {
  publish("test-1.cvd", "main.cvd", 0);
  publish("test-2.cvd", "daily.cvd", 0);
  const int64_t mainSize = static_cast<int64_t>(fs::file_size(mirrorDir_ + "/main.cvd"));
  const int64_t dailySize = static_cast<int64_t>(fs::file_size(mirrorDir_ + "/daily.cvd"));
  auto mirror = scripted();

  store_.MaxDownload = std::max(mainSize, dailySize) - 1;
  Updated tooBig = store_.Update(base::Context(), mirror->url + "/ok");
  ASSERT_FALSE(tooBig.Status);
  EXPECT_THAT(tooBig.Status.error().message(), ::testing::HasSubstr("descarga demasiado grande"));
  EXPECT_TRUE(hidden().empty());

  store_.MaxDownload = std::max(mainSize, dailySize);  // exactly the size: accepted
  ASSERT_THAT(store_.Update(base::Context(), mirror->url + "/ok").Status, IsOk());
  EXPECT_EQ(store_.Versions().size(), 2u);
}

// A download near the limit goes to disk as it arrives: the process that
// downloads a 64 MiB container, checks it and refuses it grows by far less
// than the container, and leaves no temporary file.
TEST_F(MirrorUpdateTest, LargeDownloadIsStreamedToDisk) {
  constexpr long kSize = 64 << 20;
  const std::string script = root_.Write("generated.py", mirrorScript(kGeneratedMirror));
  pythonMirror mirror({kPython, script, std::to_string(kSize)});
  std::error_code failed;
  const std::string self = fs::read_symlink("/proc/self/exe", failed).string();
  ASSERT_FALSE(failed);
  const base::RunOutput run = base::Run(base::Context(), {.argv = {self, "mirror-download", store_.Dir, mirror.url}},
                                        {.timeout = std::chrono::seconds(120)});
  ASSERT_THAT(run.status, IsOk()) << run.out;
  std::istringstream out(run.out.substr(std::min(run.out.find("pico "), run.out.size())));
  std::string word;
  long before = 0, after = 0;
  ASSERT_TRUE(out >> word >> before >> after) << run.out;
  EXPECT_LT(after - before, 16 << 10) << "peak before " << before << " KiB, after " << after << " KiB";
  EXPECT_THAT(run.out, ::testing::HasSubstr("\nmain.cvd: la firma digital de ClamAV no coincide: base rechazada\n"
                                            "daily.cvd: la firma digital de ClamAV no coincide: base rechazada"));
  EXPECT_TRUE(hidden().empty());
  EXPECT_TRUE(store_.Versions().empty());
}

// Rounds killed with SIGKILL in the middle of their download leave their
// temporaries; each round removes what the one before it left, and only the
// store's own temporaries go.
TEST_F(MirrorUpdateTest, TemporariesOfKilledDownloadsGoAtTheNextRound) {
  VANTOR_REQUIRE_ROOT();
  ASSERT_THAT(base::EnsurePrivateDir(store_.Dir), IsOk());
  const std::string outside = root_.Write("outside", "not the store's");
  const std::string foreign = store_.Dir + "/.cvd-Other1";
  root_.Write("store/clamav/.cvd-Other1", "someone else's");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (store_.Dir + "/.cvd-Link01").c_str()), 0);
  root_.Mkdir("store/clamav/.cvd-Dir001");
  root_.Write("store/clamav/.cvd-notes.txt", "another shape of name");
  const std::vector<std::string> planted = {".cvd-Dir001", ".cvd-Link01", ".cvd-Other1", ".cvd-notes.txt"};
  const auto downloads = [&] {
    std::vector<std::string> names;
    for (const std::string& name : hidden()) {
      if (std::ranges::find(planted, name) == planted.end()) names.push_back(name);
    }
    return names;
  };
  // True once a temporary that was not there before holds part of a download.
  const auto downloading = [&](const std::vector<std::string>& before) {
    for (const std::string& name : downloads()) {
      struct stat info {};
      if (std::ranges::find(before, name) == before.end() &&
          ::stat((store_.Dir + "/" + name).c_str(), &info) == 0 && info.st_size > 0) {
        return true;
      }
    }
    return false;
  };

  const std::string script = root_.Write("trickle.py", mirrorScript(kTricklingMirror));
  pythonMirror slow({kPython, script, std::to_string(64 << 20)});
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::vector<std::string> before = downloads();
    auto child = base::Process::Start({.argv = {self, "mirror-download", store_.Dir, slow.url}});
    ASSERT_THAT(child, IsOk());
    const bool caught = base::testing::Eventually([&] { return downloading(before); }, std::chrono::seconds(20));
    ASSERT_THAT((*child)->Signal(SIGKILL), IsOk());
    (void)(*child)->Wait();
    ASSERT_TRUE(caught) << "the round stored nothing of its download";
    EXPECT_EQ(downloads().size(), 1u) << "temporaries pile up";
  }

  publish("test-1.cvd", "main.cvd", 0);
  publish("test-2.cvd", "daily.cvd", 0);
  auto mirror = scripted();
  ASSERT_THAT(store_.Update(base::Context(), mirror->url + "/ok").Status, IsOk());
  EXPECT_THAT(downloads(), ::testing::IsEmpty());
  EXPECT_THAT(hidden(), ::testing::UnorderedElementsAreArray(planted));
  EXPECT_EQ(base::ReadFile(foreign).value_or(""), "someone else's");
  EXPECT_TRUE(fs::is_symlink(store_.Dir + "/.cvd-Link01"));
  EXPECT_EQ(base::ReadFile(outside).value_or(""), "not the store's");
  EXPECT_THAT(store_.Versions(), ElementsAre(Pair("daily", 2), Pair("main", 1)));
}

TEST(MirrorStoreTest, UnreadableRecordsCountAsVersionZero) {
  base::testing::TempDir dir("clamav-meta");
  Store store{.Dir = dir.path().string()};
  dir.Write("main.cvd.json", R"({"version":7,"lastModified":"x","checkedAt":"2025-01-01T00:00:00Z"})");
  dir.Write("daily.cvd.json", R"({"version":"nine")");
  EXPECT_EQ(store.readMeta("main").Version, 7);
  EXPECT_EQ(store.readMeta("daily").Version, 0);
  EXPECT_EQ(store.readMeta("daily").LastModified, "");
  EXPECT_THAT(store.Versions(), ElementsAre(Pair("main", 7)));
  dir.Write("main.cvd.json", R"({"version":0})");
  EXPECT_TRUE(store.Versions().empty());
}

TEST(MirrorStoreTest, CheckDownloadBoundary) {
  base::testing::TempDir dir("clamav-check");
  const std::string container = base::ReadFile(signedContainer("test-1.cvd")).value();
  const int64_t size = static_cast<int64_t>(container.size());
  const auto check = [&](std::string_view bytes, int64_t max) {
    base::UniqueFd fd(::open(dir.Write("descarga", std::string(bytes)).c_str(), O_RDONLY | O_CLOEXEC));
    return checkDownload(fd.get(), max);
  };
  EXPECT_THAT(check(container, size), IsOk());
  EXPECT_THAT(check(container, size - 1), IsErrorWith("descarga demasiado grande"));
  EXPECT_THAT(check(container.substr(0, 100), size), IsErrorWith("base de firmas demasiado corta"));
  EXPECT_FALSE(check(container.substr(0, 600), size));
  std::string flipped = container;
  flipped.back() ^= 1;
  EXPECT_THAT(check(flipped, size), IsErrorWith("la firma digital de ClamAV no coincide: base rechazada"));
  EXPECT_EQ(kMaxMirrorDownload, 536870912);
}

}  // namespace
}  // namespace clamav
