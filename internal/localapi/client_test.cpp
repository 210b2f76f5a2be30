/*
 * Exercises Call over real Unix sockets in a temporary folder. OneShotServer plays the service at
 * the byte level, so a test can check the exact line sent or answer with broken text, while
 * RunningServer hands a decoded Request to a handler. The failures covered run from a missing
 * socket to a context that ends during the wait.
 */
#include "internal/localapi/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/localapi/localapi_testing.h"

namespace localapi {
namespace {

using base::testing::IsOk;
using base::testing::TempDir;

// A listener that takes one connection, reads up to the first line feed (or
// the end), and answers with what reply returns; the bytes it read are kept.
class OneShotServer {
 public:
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns, even if accept has not run yet.
  OneShotServer(const TempDir& dir, std::function<std::string(const std::string&)> reply)
      : path_(dir.Path("one.sock")), listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    thread_ = std::jthread([this, reply = std::move(reply)] {
      base::UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        // A client that closes without sending also ends the loop, leaving received_ empty.
        if (n <= 0) break;
        received_.append(buf, static_cast<size_t>(n));
        if (received_.find('\n') != std::string::npos) break;
      }
      std::string answer = reply(received_);
      // send may take only part of a large answer, so the rest is offered again. MSG_NOSIGNAL
      // turns a client that has already hung up into an error that ends the loop, not a SIGPIPE
      // that ends the test program.
      for (std::string_view left = answer; !left.empty();) {
        ssize_t n = ::send(conn.get(), left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        left.remove_prefix(static_cast<size_t>(n));
      }
    });
  }

  // What the client sent; waits for the connection to end first.
  const std::string& received() {
    // After the join the thread no longer writes received_, so it can be read without a lock. The
    // join blocks until some client has connected.
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  base::UniqueFd listener_;
  std::string received_;
  // Last member, so it is destroyed first: its destructor joins while the listener and received_,
  // which the thread uses, still exist.
  std::jthread thread_;
};

TEST(CallTest, StatusSendsOnlyTheOperation) {
  TempDir dir;
  // A null company must decode as an empty string.
  OneShotServer server(dir, [](const std::string&) { return std::string(R"({"ok":true,"company":null})") + "\n"; });
  auto answer = Call(base::Context(), server.path(), "status", "", "", "", "");
  ASSERT_THAT(answer, IsOk());
  EXPECT_TRUE(answer->OK);
  EXPECT_EQ(answer->Company, "");
  EXPECT_EQ(server.received(), "{\"op\":\"status\"}\n");
}

TEST(CallTest, EveryArgumentReachesTheHandler) {
  TempDir dir;
  // Declared before the server because the handler writes to it by reference.
  Request seen;
  localapi::testing::RunningServer server(dir, [&](const base::Context&, const Peer&, const Request& request) {
    seen = request;
    return Response{.OK = true, .Company = "Acme", .Detections = std::vector<protocol::Detection>{}};
  });
  auto answer = Call(base::Context(), server.path(), "setLocalPolicy", "tok", "https://c", "code",
                     R"({ "web": {"mode": "off"} })");
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer->Company, "Acme");
  ASSERT_TRUE(answer->Detections.has_value());
  EXPECT_EQ(seen.Op, "setLocalPolicy");
  EXPECT_EQ(seen.Token, "tok");
  EXPECT_EQ(seen.Server, "https://c");
  EXPECT_EQ(seen.Code, "code");
  // The policy arrives compacted: the spaces in the text given to Call are gone.
  EXPECT_EQ(seen.Policy.text, R"({"web":{"mode":"off"}})");
}

TEST(CallTest, PolicyThatIsNotJSONIsRefusedBeforeSending) {
  TempDir dir;
  OneShotServer server(dir, [](const std::string&) { return std::string(); });
  auto answer = Call(base::Context(), server.path(), "setLocalPolicy", "", "", "", "{not json");
  EXPECT_FALSE(answer.has_value());
  // Call connects before it checks the policy, so the server sees a connection open and close with
  // no bytes.
  EXPECT_EQ(server.received(), "");
}

TEST(CallTest, AnswersThatDoNotMakeAResponse) {
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
  };
  // The last answer carries 2 MiB of one unfinished string; the client stops at 1 MiB and decoding
  // the cut text fails. A missing line feed alone does no harm when the object is whole.
  const Case cases[] = {
      {"closed without answering", "", false},
      {"answer without line feed", R"({"ok":true})", true},
      {"not JSON", "garbage\n", false},
      {"over a megabyte without line feed", "{\"message\":\"" + std::string(1 << 21, 'a'), false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    OneShotServer server(dir, [&](const std::string&) { return c.answer; });
    auto answer = Call(base::Context(), server.path(), "status", "", "", "", "");
    EXPECT_EQ(answer.has_value(), c.ok) << c.name;
  }
}

TEST(CallTest, MissingSocketIsADialError) {
  TempDir dir;
  auto answer = Call(base::Context(), dir.Path("none.sock"), "status", "", "", "", "");
  ASSERT_FALSE(answer.has_value());
  EXPECT_THAT(answer.error().message(), ::testing::StartsWith("conectar con " + dir.Path("none.sock")));
}

TEST(CallTest, EndingTheContextEndsTheWait) {
  TempDir dir;
  localapi::testing::RunningServer server(dir, [](const base::Context&, const Peer&, const Request&) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return Response{.OK = true};
  });
  // The handler answers after 2 s, so a call that fails within one second was ended by this 200 ms
  // context and not by the answer.
  base::Context ctx = base::WithTimeout(base::Context(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto answer = Call(ctx, server.path(), "status", "", "", "", "");
  EXPECT_FALSE(answer.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace localapi
