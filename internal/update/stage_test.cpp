/*
 * Exercises Stage end to end against a real HTTP server on loopback. The stage helper signs a
 * manifest for one body, serves another, opens the notice and stages it, so a test makes a bad
 * download by letting the two bodies differ. Results are judged mostly by what is left on disk:
 * the slot record, the version folders and the .part file. Tests that need another URL or context
 * sign their own manifest and call Stage directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/testing/status_matchers.h"
#include "internal/update/store.h"
#include "internal/update/update_testing.h"

namespace update {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using testing::releaseOf;
using testing::signer;
namespace fs = std::filesystem;

// Serves executables by path on a loopback port of its own.
class releaseServer {
 public:
  releaseServer() {
    server_.Get(R"(/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mu_);
      auto it = files_.find(request.path);
      if (it == files_.end()) {
        response.status = 404;
        return;
      }
      response.set_content(it->second, "application/octet-stream");
    });
    server_.set_keep_alive_max_count(1);  // no idle connection delays stop()
    // Binding before the thread starts makes the port known by the time Serve builds a URL.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Connections wait in the backlog until the loop runs.
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
  }
  ~releaseServer() { server_.stop(); }

  std::string Serve(const std::string& path, const std::string& body) {
    // The handler reads files_ on the server's threads, so both sides take mu_.
    std::lock_guard lock(mu_);
    files_[path] = body;
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  // Declared last, so it is joined before the server, mutex and map it uses are destroyed; the
  // stop() in the destructor body is what lets that join finish.
  std::jthread thread_;
};

// Stage makes the store's folder itself.
class StageTest : public testing::storeTest {
 protected:
  StageTest() : storeTest(false) {}

  // Signs a release of body served at /version, opens it and stages it.
  base::Status stage(const std::string& version, const std::string& body, const std::string& served) {
    // The manifest takes its size and hash from body, while the server delivers served. The URL
    // has to be set before Seal, since the signature covers it.
    Manifest m = releaseOf(version, body);
    m.URL = server_.Serve("/" + version, served);
    protocol::Envelope notice = signer().Seal(m);
    auto opened = store_.Open(notice.Payload, notice.Signature);
    if (!opened) return std::unexpected(opened.error());
    return store_.Stage(base::Context(), notice.Payload, notice.Signature, *opened);
  }
  std::string versionOf(const protocol::Envelope& notice) const {
    return store_.Open(notice.Payload, notice.Signature).value().Version;
  }

  releaseServer server_;
};

TEST_F(StageTest, Lifecycle) {
  // none -> on trial (no Previous) -> committed -> newer on trial with
  // Previous -> rollback to Previous, the failed folder pruned.
  ASSERT_THAT(stage("1.0", "binary one", "binary one"), IsOk());
  struct stat info {};
  ASSERT_EQ(::stat(store_.Dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(store_.binary("1.0").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(base::ReadFile(store_.binary("1.0")).value(), "binary one");
  EXPECT_FALSE(fs::exists(store_.binary("1.0") + ".part"));
  EXPECT_TRUE(installed().Trial);
  EXPECT_FALSE(installed().Previous);
  EXPECT_THAT(store_.active().status, IsOk());

  ASSERT_THAT(store_.Commit("1.0"), ::testing::Optional(true));
  ASSERT_THAT(stage("1.1", "binary two", "binary two"), IsOk());
  slot next = installed();
  EXPECT_TRUE(next.Trial);
  ASSERT_TRUE(next.Previous);
  EXPECT_EQ(versionOf(*next.Previous), "1.0");
  EXPECT_THAT(folders(), ::testing::ElementsAre("1.0", "1.1"));

  store_.rollback(next, "1.1", "no se reportó a la consola durante la prueba");
  slot back = installed();
  EXPECT_EQ(versionOf(back.Release), "1.0");
  EXPECT_FALSE(back.Trial);
  EXPECT_THAT(folders(), ::testing::ElementsAre("1.0"));
  // failed.json is a plain file in Dir, so pruning the folder of 1.1 leaves its failure on record.
  EXPECT_TRUE(store_.Failed("1.1"));
}

TEST_F(StageTest, StagingOverATrialKeepsNoPreviousAndPrunes) {
  ASSERT_THAT(stage("1.0", "one", "one"), IsOk());
  ASSERT_THAT(store_.Commit("1.0"), ::testing::Optional(true));
  ASSERT_THAT(stage("1.1", "two", "two"), IsOk());
  // An uncommitted 1.1 does not become Previous, and 1.0 is not carried over from its slot, so
  // prune keeps 1.2 alone.
  ASSERT_THAT(stage("1.2", "three", "three"), IsOk());  // 1.1 still on trial
  slot current = installed();
  EXPECT_FALSE(current.Previous);
  EXPECT_THAT(folders(), ::testing::ElementsAre("1.2"));
  store_.rollback(current, "1.2", "x");
  EXPECT_FALSE(fs::exists(store_.slotPath()));
  EXPECT_TRUE(folders().empty());
}

TEST_F(StageTest, RefusedDownloadsLeaveTheRecord) {
  ASSERT_THAT(stage("1.0", "one", "one"), IsOk());
  const std::string before = base::ReadFile(store_.slotPath()).value();

  // The 14 bytes served are cut at 6, which differs from the signed 5.
  EXPECT_THAT(stage("1.1", "exact", "exact and more"),
              IsErrorWith("el archivo descargado no coincide con la versión firmada"));
  // Same length, so the hash alone tells them apart.
  EXPECT_THAT(stage("1.2", "exact", "exacT"), IsErrorWith("el archivo descargado no coincide con la versión firmada"));
  EXPECT_THAT(stage("1.3", "exact", "exa"), IsErrorWith("el archivo descargado no coincide con la versión firmada"));

  Manifest missing = releaseOf("1.4", "x");
  missing.URL = server_.Serve("/elsewhere", "x");
  missing.URL += "-not-there";
  protocol::Envelope notice = signer().Seal(missing);
  EXPECT_THAT(store_.Stage(base::Context(), notice.Payload, notice.Signature, missing),
              IsErrorWith("descarga: HTTP 404"));

  // Comparing bytes shows that the four refusals left the record of 1.0, still on trial, as it
  // was.
  EXPECT_EQ(base::ReadFile(store_.slotPath()).value(), before);
  for (const char* version : {"1.1", "1.2", "1.3", "1.4"}) {
    EXPECT_FALSE(fs::exists(store_.binary(version))) << version;
    EXPECT_FALSE(fs::exists(store_.binary(version) + ".part")) << version;
  }
}

TEST_F(StageTest, ALongerBodyIsReadOnlyToSizePlusOne) {
  // The server sends far more than the manifest's size; what is kept while
  // reading stops one byte past it.
  const std::string body = "small";
  Manifest m = releaseOf("2.0", body);
  // The manifest signs 5 bytes and the server offers 5 + 8388608, so max_body is 6.
  m.URL = server_.Serve("/big", body + std::string(8 << 20, 'x'));
  protocol::Envelope notice = signer().Seal(m);
  EXPECT_THAT(store_.Stage(base::Context(), notice.Payload, notice.Signature, m),
              IsErrorWith("el archivo descargado no coincide con la versión firmada"));
  EXPECT_FALSE(fs::exists(store_.binary("2.0") + ".part"));
}

TEST_F(StageTest, ACancelledContextStopsTheDownload) {
  base::Context cancelled;
  cancelled.Cancel();
  Manifest m = releaseOf("3.0", "three");
  m.URL = server_.Serve("/3.0", "three");
  protocol::Envelope notice = signer().Seal(m);
  // The context is cancelled before the call, and the error must keep its identity through Stage
  // so that a caller can tell a cancellation from a failed download.
  auto staged = store_.Stage(cancelled, notice.Payload, notice.Signature, m);
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().Is(base::ContextCanceled()));
  EXPECT_FALSE(fs::exists(store_.slotPath()));
}

}  // namespace
}  // namespace update
