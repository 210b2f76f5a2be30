/*
 * Runs Download against a real HTTP server on a loopback port and checks both the result and the
 * requests that reached the server. The console class publishes a signed package, and tests then
 * change its public fields to provoke one failure at a time. Its request log shows the order of
 * the requests, which of them carried the token and whether files were asked for at all.
 */
#include "internal/definitions/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "internal/base/testing/status_matchers.h"
#include "internal/definitions/definitions_testing.h"

namespace definitions {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A console on a loopback port that serves one package and records the path
// and the Authorization header of every request.
class console {
 public:
  console() {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      // httplib runs handlers on its own threads, so the request log and the file map are used
      // under the same lock that seen and publish take.
      std::lock_guard lock(mu_);
      requests.push_back(request.path + " [" + request.get_header_value("Authorization") + "]");
      // The suffix matches both the fleet path and the public one, so one console serves requests
      // with and without a token.
      if (request.path.ends_with("/definitions/current")) {
        if (!redirect.empty()) return response.set_redirect(redirect + request.path);
        response.status = manifestStatus;
        response.set_content(manifestBody, "application/json");
        return;
      }
      auto file = files.find(request.path);
      if (file == files.end()) {
        response.status = 404;
        return;
      }
      std::this_thread::sleep_for(fileDelay);
      response.set_content(file->second, "application/octet-stream");
    });
    server_.set_keep_alive_max_count(1);  // a stopped server waits for no idle connection
    // Binding happens before the thread starts, so the port that the system picked is known as
    // soon as the constructor ends.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~console() {
    // stop must come first: it makes listen_after_bind return, and without that the join would
    // wait forever.
    server_.stop();
    thread_.join();
  }

  // Serves the package of files signed by s as the current one.
  void publish(const testing::signer& s, const std::map<std::string, std::string>& packageFiles,
               int64_t sequence = 7, std::string minAgent = "0.4") {
    Manifest m = testing::manifestOf(packageFiles, sequence);
    m.MinAgent = minAgent;
    std::lock_guard lock(mu_);
    manifestBody = base::json::Marshal(s.Seal(m));
    // Drops the files of the package published before, including any a test had altered.
    files.clear();
    for (const auto& [name, bytes] : packageFiles) files["/downloads/definitions/" + m.Version + "/" + name] = bytes;
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    // Answers a copy made under the lock, so the caller can read it while the server goes on
    // recording.
    return requests;
  }

  int manifestStatus = 200;
  std::string manifestBody;
  std::map<std::string, std::string> files;
  std::string redirect;
  std::chrono::milliseconds fileDelay{0};
  std::vector<std::string> requests;

 private:
  httplib::Server server_;
  std::mutex mu_;
  int port_ = 0;
  std::thread thread_;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTOR_REQUIRE_TOOL("openssl");
    // Tests start from a valid package with sequence 7 and change only what they are about.
    server.publish(key, testing::minimalFiles());
  }

  base::Result<std::optional<Package>> download(std::string token = "tok", std::string suffix = "",
                                                int64_t loaded = 0) {
    Source source{.Server = server.url() + suffix, .Token = token, .Client = &client};
    return Download(base::WithTimeout(base::Context(), 20s), source, testing::checksFor(key, loaded));
  }

  testing::signer key;
  console server;
  // Without a proxy the requests go straight to the loopback port, whatever the machine's
  // settings.
  base::http::Client client{{.proxy = base::http::Proxy::kNone}};
};

TEST_F(DownloadTest, FetchesManifestThenAgentFiles) {
  // The suffix adds a trailing slash to the server address; the exact paths expected below show
  // that it is not doubled.
  auto got = download("tok", "/");
  ASSERT_THAT(got, IsOk());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Manifest().Sequence, 7);
  // The files come in the manifest's name order, and the empty brackets show that no Authorization
  // header went with them.
  EXPECT_THAT(server.seen(), ElementsAre("/v1/fleet/definitions/current [Agent tok]",
                                         "/downloads/definitions/2026.12.01/iocs.json []",
                                         "/downloads/definitions/2026.12.01/rules.json []"));
}

TEST_F(DownloadTest, WithoutTokenAsksThePublicEndpoint) {
  ASSERT_THAT(download(""), IsOk());
  EXPECT_EQ(server.seen().front(), "/v1/definitions/current []");
}

TEST_F(DownloadTest, NothingNewIsNoPackageAndNoError) {
  for (int status : {204, 404}) {
    server.manifestStatus = status;
    auto got = download();
    ASSERT_THAT(got, IsOk()) << status;
    EXPECT_FALSE(got->has_value()) << status;
  }
  server.manifestStatus = 200;
  // The published sequence is also 7, so it is not newer than the loaded one.
  auto same = download("tok", "", 7);
  ASSERT_THAT(same, IsOk());
  EXPECT_FALSE(same->has_value());
  // The sequence 8 is new, but the minimum 0.4.8 is above the 0.4.7 that checksFor states.
  server.publish(key, testing::minimalFiles(), 8, "0.4.8");
  auto newer = download();
  ASSERT_THAT(newer, IsOk());
  EXPECT_FALSE(newer->has_value());
  // One manifest request for each of the four downloads above: status 204, status 404, same
  // sequence and newer agent.
  EXPECT_EQ(server.seen().size(), 4u);  // no file was asked for
}

TEST_F(DownloadTest, ManifestFailures) {
  server.manifestStatus = 503;
  EXPECT_THAT(download(), IsErrorWith("la consola respondió 503"));
  server.manifestStatus = 200;
  server.manifestBody = "no es json";
  EXPECT_THAT(download(), IsErrorWith(StartsWith("sobre de definiciones ilegible: ")));

  server.publish(key, testing::minimalFiles());
  const std::string envelope = server.manifestBody;
  server.manifestBody = envelope + std::string(2 << 20, ' ');  // ends before 1 MiB: read
  EXPECT_THAT(download(), IsOk());
  server.manifestBody = std::string(1 << 20, ' ') + envelope;  // cut at 1 MiB
  // The part that is read holds only spaces, so there is no JSON value to decode.
  EXPECT_THAT(download(), IsErrorWith(StartsWith("sobre de definiciones ilegible: ")));

  testing::signer other;
  // The package is sound but signed with another key, while download still checks against the
  // fixture's.
  server.publish(other, testing::minimalFiles());
  EXPECT_THAT(download(), IsErrorWith("firma inválida"));
}

TEST_F(DownloadTest, FileFailures) {
  // A 404 for a file is an error, unlike a 404 for the manifest, which means there is no package.
  server.files.erase("/downloads/definitions/2026.12.01/rules.json");
  EXPECT_THAT(download(), IsErrorWith("rules.json: la descarga respondió 404"));

  server.publish(key, testing::minimalFiles());
  // Two extra bytes make the size differ from the manifest, which is reported before any hash
  // mismatch.
  server.files["/downloads/definitions/2026.12.01/iocs.json"] += "  ";
  EXPECT_THAT(download(), IsErrorWith(HasSubstr("iocs.json: tamaño ")));
  // Keeps the length and changes the content, so the size check passes and the hash has to catch
  // it.
  server.files["/downloads/definitions/2026.12.01/iocs.json"] = std::string(testing::kNoIOCs.size(), ' ');
  EXPECT_THAT(download(), IsErrorWith("iocs.json: el sha256 no coincide con el manifiesto"));
}

TEST_F(DownloadTest, DeadlineEndsTheDownload) {
  // Only file answers are delayed, each by 1000 ms. The manifest comes at once, so the 200 ms
  // deadline is aimed at the first file.
  server.fileDelay = 1000ms;
  Source source{.Server = server.url(), .Token = "tok", .Client = &client};
  auto got = Download(base::WithTimeout(base::Context(), 200ms), source, testing::checksFor(key));
  ASSERT_FALSE(got);
  // The deadline must stay recognisable through Is after the error has passed through ReadFiles
  // and Download.
  EXPECT_TRUE(got.error().Is(base::ContextDeadlineExceeded())) << got.error().message();
}

TEST_F(DownloadTest, RedirectToAnotherHostDropsTheToken) {
  console elsewhere;
  elsewhere.publish(key, testing::minimalFiles());
  // The same machine under another name: localhost differs from the numeric address, so the client
  // treats it as a different host. The port is taken from after the last colon.
  const std::string other = "http://localhost:" + elsewhere.url().substr(elsewhere.url().rfind(':') + 1);
  server.redirect = other;
  auto got = download();
  ASSERT_THAT(got, IsOk());
  // Both consoles publish with the same key, so the redirected manifest verifies. The files are
  // then requested from the first server, because Download builds their addresses from
  // Source.Server.
  EXPECT_TRUE(got->has_value());
  EXPECT_EQ(server.seen().front(), "/v1/fleet/definitions/current [Agent tok]");
  EXPECT_EQ(elsewhere.seen().front(), "/v1/fleet/definitions/current []");
}

}  // namespace
}  // namespace definitions
