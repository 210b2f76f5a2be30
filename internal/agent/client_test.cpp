/*
 * Tests the console client and enrollment against a test console that listens on a local port. The
 * client tests send an empty check-in through post and look at both ends: the error or reply that
 * comes back, and the requests the console recorded. The enrollment tests talk plain HTTP to a
 * loopback console and also read the state file that Enroll writes. SetConsoleCAFile is shared by
 * the whole process, so each fixture sets it before a test makes its requests, and the client
 * fixture clears it afterwards.
 */
#include "internal/agent/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/agent/enroll.h"
#include "internal/agent/version.h"
#include "internal/base/testing/ports.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/host/facts.h"
#include "internal/protocol/records.h"
#include "internal/testconsole/console.h"

namespace agent {
namespace {

using base::testing::FreeLoopbackPort;
using base::testing::IsErrorWith;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

class ConsoleClient : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTOR_REQUIRE_TOOL("openssl");
    console_ = std::make_unique<testconsole::Console>();
    SetConsoleCAFile(console_->CAFile());
  }
  void TearDown() override { SetConsoleCAFile(""); }

  // The console's name resolves nowhere: only pinned addresses reach it.
  std::string pinnedURL(const std::string& path) const {
    // The host must be a name in the console's certificate, because TLS checks the name in the URL
    // and not the pinned address that was dialled.
    return "https://console.invalid:" + std::to_string(console_->Port()) + path;
  }
  base::Status checkin(const base::http::Client& client, const std::string& url, protocol::CheckinReply& reply,
                       const std::string& token = "Agent token-1") {
    return post(base::Context(), client, url, token, protocol::Checkin{}, reply);
  }

  std::unique_ptr<testconsole::Console> console_;
};

TEST_F(ConsoleClient, PinnedAddressesInOrder) {
  // A dead proxy in the environment changes nothing.
  ScopedEnv https("HTTPS_PROXY", "http://127.0.0.1:9");
  ScopedEnv all("ALL_PROXY", "http://127.0.0.1:9");
  // The first port was free when asked for, so nothing listens there; the dial is refused and has
  // to move on to the second address.
  const std::vector<enforce::Endpoint> endpoints = {{"127.0.0.1", FreeLoopbackPort()}, {"127.0.0.1", console_->Port()}};
  // The lambda refers to endpoints, which therefore has to outlive the client.
  auto client = newClient([&] { return endpoints; });
  protocol::CheckinReply reply;
  ASSERT_THAT(checkin(*client, pinnedURL("/v1/fleet/checkin"), reply), IsOk());
  EXPECT_EQ(reply.PollSeconds, 30);
  auto seen = console_->Requests("/v1/fleet/checkin");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Host"), "console.invalid:" + std::to_string(console_->Port()));
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("Authorization"), "Agent token-1");
  EXPECT_TRUE(seen[0].body.starts_with(R"({"hostname":"","agentVersion":"")")) << seen[0].body;
}

TEST_F(ConsoleClient, AllUnreachableGivesTheLastPinnedError) {
  const int first = FreeLoopbackPort(), second = FreeLoopbackPort();
  const std::vector<enforce::Endpoint> endpoints = {{"127.0.0.1", first}, {"::1", second}};
  auto client = newClient([&] { return endpoints; });
  protocol::CheckinReply reply;
  // The URL's own address fails as well (a literal: no name is looked up).
  auto status = checkin(*client, "https://127.0.0.1:" + std::to_string(first) + "/v1/fleet/checkin", reply);
  EXPECT_THAT(status, IsErrorWith(HasSubstr("[::1]:" + std::to_string(second))));
  EXPECT_FALSE(IsDenied(status.error()));
}

TEST_F(ConsoleClient, RedirectIsNotFollowed) {
  console_->Stand("/v1/fleet/checkin", {.status = 302, .body = "movido", .location = "/elsewhere"});
  // With an empty source there are no pinned addresses and the client dials the URL's own address.
  auto client = newClient(nullptr);
  protocol::CheckinReply reply;
  auto status = checkin(*client, console_->URL() + "/v1/fleet/checkin", reply);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(httpStatus(status.error()), 302);
  EXPECT_EQ(status.error().message(), "HTTP 302: movido");
  EXPECT_TRUE(console_->Requests("/elsewhere").empty());
}

TEST_F(ConsoleClient, BodiesThatDoNotDecode) {
  auto client = newClient(nullptr);
  protocol::CheckinReply reply;
  console_->Queue("/v1/fleet/checkin", {.body = ""});
  EXPECT_FALSE(checkin(*client, console_->URL() + "/v1/fleet/checkin", reply).has_value());
  // A valid document padded past 8 MiB is cut and fails as well.
  console_->Queue("/v1/fleet/checkin", {.body = R"({"pollSeconds":5)" + std::string(9 << 20, ' ') + "}"});
  // The closing brace sits after 9 MiB of spaces, beyond the 8 MiB that are read, so the decoder
  // meets an object that never ends.
  EXPECT_FALSE(checkin(*client, console_->URL() + "/v1/fleet/checkin", reply).has_value());
  // Under the cap it decodes.
  console_->Queue("/v1/fleet/checkin", {.body = R"({"pollSeconds":5)" + std::string(1 << 20, ' ') + "}"});
  EXPECT_THAT(checkin(*client, console_->URL() + "/v1/fleet/checkin", reply), IsOk());
  EXPECT_EQ(reply.PollSeconds, 5);
}

// Hostile answers of any size give short errors: each quotes at most a
// bounded excerpt of the body or token, never the whole of it.
TEST_F(ConsoleClient, HostileAnswersGiveShortErrors) {
  const std::string huge(9 << 20, 'a');
  // Digits stay below the 8 MiB cap, so the whole document reaches the decoder and the number
  // itself is what fails; huge is over the cap and is cut.
  const std::string digits(1 << 20, '1');
  struct Case {
    std::string name;
    testconsole::Answer answer;
    std::string prefix;  // of the error's message
  };
  // Each prefix tells which stage failed: a position for JSON refused while parsing, the quoted
  // number for a value that does not fit its field, and the status for an answer outside 2xx. The
  // error body case fixes the excerpt at 200 characters and an ellipsis.
  const std::vector<Case> cases = {
      {"cut string", {.body = R"({"company":")" + huge + R"("})"}, "JSON inválido en la posición "},
      {"huge key", {.body = "{\"" + huge + "\":1}"}, "JSON inválido en la posición "},
      {"overflowing number", {.body = R"({"pollSeconds":)" + digits + "}"}, "JSON inválido en la posición "},
      {"long fraction", {.body = R"({"pollSeconds":1.)" + digits + "}"}, "json: no se puede leer number 1.111"},
      {"error body", {.status = 500, .body = huge}, "HTTP 500: " + std::string(200, 'a') + "…"},
      {"redirect body", {.status = 302, .body = huge, .location = "/elsewhere"}, "HTTP 302: aaa"},
  };
  auto client = newClient(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console_->Queue("/v1/fleet/checkin", c.answer);
    protocol::CheckinReply reply;
    auto status = checkin(*client, console_->URL() + "/v1/fleet/checkin", reply);
    ASSERT_FALSE(status.has_value());
    const std::string message = status.error().message();
    EXPECT_LE(message.size(), 512u) << message.substr(0, 512);
    EXPECT_TRUE(message.starts_with(c.prefix)) << message.substr(0, 512);
  }
  // The error keeps the whole (cut) body for callers that need it.
  console_->Queue("/v1/fleet/checkin", {.status = 500, .body = huge});
  protocol::CheckinReply reply;
  auto status = checkin(*client, console_->URL() + "/v1/fleet/checkin", reply);
  ASSERT_FALSE(status.has_value());
  const auto* detail = status.error().As<httpError>();
  ASSERT_NE(detail, nullptr);
  // The body was 9,437,184 bytes and 8,388,608 are kept: the excerpt shortens only the message,
  // not Body.
  EXPECT_EQ(detail->Body.size(), size_t{kMaxAnswer});
}

TEST_F(ConsoleClient, Refusals) {
  auto client = newClient(nullptr);
  protocol::CheckinReply reply;
  // The console answers an Authorization it does not expect with 401 or 403, which is what
  // IsDenied looks for.
  auto denied = checkin(*client, console_->URL() + "/v1/fleet/checkin", reply, "Agent otro");
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(IsDenied(denied.error()));
  EXPECT_TRUE(IsDenied(base::Error::Wrap("ciclo", denied.error())));
  EXPECT_TRUE(IsDenied(newHTTPError(403, " no ")));
  EXPECT_EQ(newHTTPError(403, " no \n").message(), "HTTP 403: no");
  EXPECT_FALSE(IsDenied(base::Error::Wrap("x", newHTTPError(404, ""))));
  EXPECT_FALSE(IsDenied(base::Error("conectar con 127.0.0.1:1: Connection refused")));
}

TEST_F(ConsoleClient, CertificateForAnotherNameIsRefused) {
  testconsole::Console other({.names = {"other.invalid"}});
  // Trusting this console's own authority leaves the name as the only mismatch: the certificate is
  // for other.invalid while the URL says console.invalid.
  SetConsoleCAFile(other.CAFile());
  const std::vector<enforce::Endpoint> endpoints = {{"127.0.0.1", other.Port()}};
  auto client = newClient([&] { return endpoints; });
  protocol::CheckinReply reply;
  auto status = checkin(*client, "https://console.invalid:" + std::to_string(other.Port()) + "/v1/fleet/checkin", reply);
  EXPECT_FALSE(status.has_value());
  // TLS fails before any HTTP is sent, so the token never leaves the client.
  EXPECT_TRUE(other.Requests().empty());
}

TEST(IsLoopback, Hosts) {
  for (const char* yes : {"localhost", "127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopback(yes)) << yes;
  }
  for (const char* no : {"LOCALHOST", "localhost.", "10.0.0.1", "::", "0.0.0.0", "::ffff:10.0.0.1", "example.com", ""}) {
    EXPECT_FALSE(isLoopback(no)) << no;
  }
}

class EnrollTest : public ::testing::Test {
 protected:
  void SetUp() override { SetConsoleCAFile(""); }
  base::testing::TempDir dir_;
};

TEST_F(EnrollTest, SavesTheIdentity) {
  testconsole::Console console({.tls = false, .names = {"localhost"}});
  ScopedEnv allow("VANTOR_AGENT_ALLOW_HTTP", std::nullopt);
  const std::string path = dir_.Path("agent/state.json");
  // The trailing slashes are dropped before the address is saved, so Server equals the plain
  // console URL.
  auto state = Enroll(base::Context(), console.URL() + "///", "tok", path);
  ASSERT_THAT(state, IsOk());
  EXPECT_EQ(state->Server, console.URL());
  EXPECT_EQ(state->AgentID, "agent-1");
  EXPECT_EQ(state->AgentToken, "token-1");
  EXPECT_EQ(state->PublicKeyPEM, console.Key().PublicKeyPEM());
  EXPECT_EQ(state->Company, "Ejemplo");
  EXPECT_EQ(state->EnrollmentTokenSHA256, enrollmentTokenSHA256("tok"));
  auto saved = Load(path);
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ(saved->AgentToken, "token-1");

  auto seen = console.Requests("/v1/fleet/enroll");
  ASSERT_EQ(seen.size(), 1u);
  // There is no agent token before enrollment; the enrollment token travels in the body instead.
  EXPECT_EQ(seen[0].Header("Authorization"), "");
  EXPECT_EQ(seen[0].body, R"({"agentVersion":")" + std::string(AgentVersion()) + R"(","arch":")" + std::string(kArch) +
                              R"(","hostname":")" + host::Hostname() + R"(","platform":")" + std::string(kPlatform) +
                              R"(","token":"tok"})");
}

TEST_F(EnrollTest, PlainHTTPOnlyToLoopback) {
  testconsole::Console console({.tls = false, .names = {"localhost"}});
  const std::string port = std::to_string(console.Port());
  const std::string path = dir_.Path("state.json");
  ScopedEnv allow("VANTOR_AGENT_ALLOW_HTTP", std::nullopt);
  for (const std::string& url : {"http://localhost:" + port, "HTTP://localhost:" + port, "http://127.0.0.1:" + port,
                                 "http://[::ffff:127.0.0.1]:" + port}) {
    EXPECT_THAT(Enroll(base::Context(), url, "tok", path), IsOk()) << url;
  }
  // Allowed, though nothing listens on ::1 here: the failure is the connection's.
  EXPECT_THAT(Enroll(base::Context(), "http://[::1]:" + std::to_string(FreeLoopbackPort()), "tok", path),
              IsErrorWith(Not(HasSubstr("HTTPS"))));

  // 0.0.0.0 reaches this computer but is not a loopback address.
  const size_t before = console.Requests().size();
  const std::string wildcard = "http://0.0.0.0:" + port;
  for (const std::string& url : {wildcard, std::string("http://10.0.0.1")}) {
    EXPECT_THAT(Enroll(base::Context(), url, "tok", path), IsErrorWith("el servidor debe usar HTTPS")) << url;
  }
  {
    // The value true does not lift the rule, while 1 does below; the inner scope puts the variable
    // back.
    ScopedEnv wrong("VANTOR_AGENT_ALLOW_HTTP", "true");
    EXPECT_THAT(Enroll(base::Context(), wildcard, "tok", path), IsErrorWith("el servidor debe usar HTTPS"));
  }
  // The count has not moved, so the address is judged before any connection is made.
  EXPECT_EQ(console.Requests().size(), before);
  ScopedEnv right("VANTOR_AGENT_ALLOW_HTTP", "1");
  EXPECT_THAT(Enroll(base::Context(), wildcard, "tok", path), IsOk());
}

TEST_F(EnrollTest, BadAddresses) {
  // The first two have no http or https scheme, the next two have no host and the last has a space
  // in the host. They give the address error and not the HTTPS one.
  for (const char* url : {"console.example.com", "localhost:8080", "https://", "https:///v1", "http://a b"}) {
    EXPECT_THAT(Enroll(base::Context(), url, "tok", dir_.Path("state.json")),
                IsErrorWith("dirección del servidor no válida"))
        << url;
  }
}

TEST_F(EnrollTest, RSAKeyLeavesNoState) {
  VANTOR_REQUIRE_TOOL("openssl");
  auto rsa = base::testing::RunTool({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
  ASSERT_TRUE(rsa.status.has_value());
  // The private key goes in on standard input and its public half comes out as PEM, so the reply
  // holds a well-formed key of the wrong type.
  auto pub = base::testing::RunTool({"openssl", "pkey", "-pubout"}, rsa.out);
  ASSERT_TRUE(pub.status.has_value());
  testconsole::Console console({.tls = false, .names = {"localhost"}});
  console.Stand("/v1/fleet/enroll", {.body = base::json::Marshal(protocol::EnrollReply{
                                         .AgentID = "a", .AgentToken = "t", .PublicKeyPEM = pub.out})});
  const std::string path = dir_.Path("state.json");
  EXPECT_THAT(Enroll(base::Context(), console.URL(), "tok", path), IsErrorWith("la clave pública no es Ed25519"));
  // The key is checked before anything is saved, so a refused enrollment leaves no file to be
  // loaded later.
  EXPECT_FALSE(std::filesystem::exists(path));

  console.Stand("/v1/fleet/enroll", {.status = 403, .body = "token usado"});
  EXPECT_THAT(Enroll(base::Context(), console.URL(), "tok", path), IsErrorWith("HTTP 403: token usado"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace agent
