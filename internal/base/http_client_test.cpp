/*
 * Exercises the HTTP client end to end, mostly against httplib servers that run on loopback inside
 * the test process. TestServer listens on its own thread; handlers capture local variables by
 * reference to record what arrived, and the test reads them once Do has returned. The cases cover
 * plain exchanges, connection reuse, time-outs and cancellation, body caps, redirects and, through
 * a throwaway certificate authority, TLS trust, proxies and custom dialers. Most clients use
 * Proxy::kNone so that proxy variables in the environment cannot affect the result.
 */
#include "internal/base/http_client.h"

#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/testing/ports.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"

namespace base::http {
namespace {

using ::base::testing::IsOk;
using ::base::testing::ScopedEnv;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A loopback server (plain or TLS) on a free port, stopped with the object.
class TestServer {
 public:
  TestServer() : server_(std::make_unique<httplib::Server>()) { Start(); }
  TestServer(const std::string& cert, const std::string& key)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {
    Start();
  }
  ~TestServer() {
    // The flag must be set before the join: a handler still inside stall() would otherwise hold up
    // the shutdown until its full limit had passed.
    release_ = true;
    server_->stop();
    thread_.join();
  }

  httplib::Server& server() { return *server_; }
  int port() const { return port_; }
  // Set when the test ends: slow handlers give up waiting.
  const std::atomic<bool>& released() const { return release_; }

 private:
  // Binding happens on the calling thread, so port_ is known before the listener starts. The
  // constructor returns only once the server reports that it is running, so a test can send
  // requests straight away and the destructor's stop() meets a running server.
  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  // Atomic because the test's thread sets it while handler threads poll it.
  std::atomic<bool> release_{false};
};

// Waits in a handler for up to limit, or until the test ends.
void stall(const TestServer& server, std::chrono::milliseconds limit) {
  // The flag is checked every 10 ms, so a released handler returns soon after the test ends and
  // not after the whole limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!server.released() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
}

std::string urlOf(const TestServer& server, const std::string& path, const std::string& host = "127.0.0.1",
                  const std::string& scheme = "http") {
  return scheme + "://" + host + ":" + std::to_string(server.port()) + path;
}

TEST(HttpClient, GetAndPost) {
  TestServer server;
  server.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Thing", "uno");
    res.set_content("hola", "text/plain");
  });
  // Written by the handler's thread and read only after Do has returned, when the handler has
  // already run.
  std::string seen_body, seen_type, seen_method;
  server.server().Put("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen_body = req.body;
    seen_type = req.get_header_value("Content-Type");
    seen_method = req.method;
    res.status = 201;
  });
  Client client({.proxy = Proxy::kNone, .user_agent = "prueba/1"});

  auto got = client.Do(Context(), {.url = urlOf(server, "/hello")});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hola");
  EXPECT_FALSE(got->truncated);
  // The server sent "X-Thing" and the client stores "x-thing"; Get lowers both sides, so a third
  // spelling still matches.
  EXPECT_EQ(got->Get("x-THING"), "uno");
  // A missing header is nullopt, which keeps it distinct from a header with an empty value.
  EXPECT_EQ(got->Get("absent"), std::nullopt);
  EXPECT_EQ(got->url, urlOf(server, "/hello"));
  ASSERT_FALSE(got->headers.empty());
  for (const auto& h : got->headers) {
    EXPECT_TRUE(std::none_of(h.name.begin(), h.name.end(), ::isupper)) << h.name;
  }

  // A method other than GET, HEAD or POST goes out as a custom request, and the body is attached
  // separately. The explicit Content-Type also stops the client from suppressing that header, as
  // it does for bodies sent without one.
  auto put = client.Do(Context(), {.method = "PUT",
                                   .url = urlOf(server, "/echo"),
                                   .headers = {{"Content-Type", "application/json"}},
                                   .body = std::string("{\"a\":1}")});
  ASSERT_THAT(put, IsOk());
  EXPECT_EQ(put->status, 201);
  EXPECT_EQ(seen_method, "PUT");
  EXPECT_EQ(seen_body, "{\"a\":1}");
  EXPECT_EQ(seen_type, "application/json");
}

TEST(HttpClient, ReusesConnections) {
  TestServer server;
  std::mutex mu;
  std::vector<int> ports;
  server.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // The remote port identifies the client's end of the TCP connection, so equal ports mean that
    // the same connection was used again.
    ports.push_back(req.remote_port);
    res.set_content("x", "text/plain");
  });
  Client client({.proxy = Proxy::kNone});
  // The requests run one after another, so each later one takes back the handle that the previous
  // one returned to the pool, with its connection still open.
  for (int i = 0; i < 3; ++i) ASSERT_THAT(client.Do(Context(), {.url = urlOf(server, "/")}), IsOk());
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
}

TEST(HttpClient, SeveralTasksAtOnce) {
  TestServer server;
  server.server().Get("/n", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("v"), "text/plain");
  });
  Client client({.proxy = Proxy::kNone});
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> tasks;
    // Eight tasks outnumber the four idle handles the pool keeps, so the path that drops surplus
    // handles can run as well.
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop changes it while earlier tasks are still running.
      tasks.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          // Values are unique across tasks because i stays below 100: task 7 in round 4 asks for
          // 704. An answer delivered to the wrong task would not match.
          const std::string value = std::to_string(t * 100 + i);
          auto got = client.Do(Context(), {.url = urlOf(server, "/n?v=" + value)});
          if (got && got->body == value) ++good;
        }
      });
    }
  }
  // 8 tasks of 5 requests each. The jthreads joined when the inner scope closed, so the count is
  // final here.
  EXPECT_EQ(good, 40);
}

TEST(HttpClient, RefusedNamesHost) {
  Client client({.proxy = Proxy::kNone});
  const int port = base::testing::FreeLoopbackPort();
  auto got = client.Do(Context(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  // The host in the message comes from the request's URL, so it is present even though no
  // connection was made.
  EXPECT_THAT(got, base::testing::IsErrorWith(HasSubstr("127.0.0.1")));
}

TEST(HttpClient, RequestTimeout) {
  TestServer server;
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    stall(server, 5s);
    res.set_content("late", "text/plain");
  });
  Client client({.proxy = Proxy::kNone, .timeout = 5s});
  const auto start = std::chrono::steady_clock::now();
  Context context;
  // The request's 200 ms must win over the client's 5 s. The 3 s bound below tells the two apart,
  // since the client's own limit would end the wait too late.
  auto got = client.Do(context, {.url = urlOf(server, "/slow"), .timeout = 200ms});
  EXPECT_THAT(got, base::testing::IsErrorWith(HasSubstr("127.0.0.1")));
  EXPECT_FALSE(got.has_value() && got->status == 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // A request time-out belongs to the transfer alone. The caller's context stays usable, and the
  // error carries libcurl's reason and not a context error.
  EXPECT_FALSE(context.Done());
}

TEST(HttpClient, ContextEndsRequest) {
  TestServer server;
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    stall(server, 5s);
    res.set_content("late", "text/plain");
  });
  Client client({.proxy = Proxy::kNone});

  Context cancelled;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = client.Do(cancelled, {.url = urlOf(server, "/slow")});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ContextCanceled())) << got.error().message();
  // The transfer loop polls for up to 1000 ms at a time. Cancelling at 100 ms and returning within
  // 900 ms shows that the context woke the wait, because a full poll would have run past this
  // bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);

  start = std::chrono::steady_clock::now();
  // Here the context ends by its own deadline, and the error must say so: ContextDeadlineExceeded
  // and not ContextCanceled. The temporary context lives until the full expression ends, so it
  // outlasts the call.
  got = client.Do(WithTimeout(Context(), 150ms), {.url = urlOf(server, "/slow")});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ContextDeadlineExceeded())) << got.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);

  Context ended;
  ended.Cancel();
  // Do checks the context before it takes a handle, so an already ended one fails without
  // contacting the server.
  got = client.Do(ended, {.url = urlOf(server, "/slow")});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ContextCanceled()));
}

TEST(HttpClient, BodyCap) {
  TestServer server;
  const std::string big(1 << 20, 'z');
  server.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  Client client({.proxy = Proxy::kNone});

  struct Case {
    int64_t cap;
    size_t kept;
    bool truncated;
  };
  // The second case sits exactly on the limit: a chunk is cut only when kept plus its size exceeds
  // the cap, so 1048576 bytes under a cap of 1048576 are not truncated. With cap 0 the first chunk
  // is cut to nothing and the transfer stops, yet the answer still counts as a success with its
  // status.
  for (const Case& c : {Case{1000, 1000, true}, Case{1 << 20, 1 << 20, false}, Case{0, 0, true}}) {
    auto got = client.Do(Context(), {.url = urlOf(server, "/big"), .max_body = c.cap});
    ASSERT_THAT(got, IsOk()) << c.cap;
    EXPECT_EQ(got->body.size(), c.kept) << c.cap;
    EXPECT_EQ(got->truncated, c.truncated) << c.cap;
    EXPECT_EQ(got->status, 200);
  }

  size_t streamed = 0;
  auto sunk = client.Do(Context(), {.url = urlOf(server, "/big"), .max_body = 5000, .sink = [&](std::string_view chunk) {
                                      streamed += chunk.size();
                                      return Status{};
                                    }});
  ASSERT_THAT(sunk, IsOk());
  // The last chunk is shortened before it reaches the sink, so the sink sees exactly 5000 bytes
  // however libcurl splits the body.
  EXPECT_EQ(streamed, 5000u);
  EXPECT_TRUE(sunk->truncated);
  EXPECT_TRUE(sunk->body.empty());

  // A negative cap is accepted because a sink takes the bytes. The sink's error is stored and the
  // transfer aborted; Run then reports that stored error in place of libcurl's generic write
  // failure.
  auto failed = client.Do(Context(), {.url = urlOf(server, "/big"), .max_body = -1, .sink = [](std::string_view) {
                                        return Status(Fail("disco lleno"));
                                      }});
  EXPECT_THAT(failed, base::testing::IsErrorWith(HasSubstr("disco lleno")));

  // With neither a cap nor a sink the body could grow without bound in memory, so Do rejects the
  // request before connecting.
  EXPECT_THAT(client.Do(Context(), {.url = urlOf(server, "/big"), .max_body = -1}),
              base::testing::IsErrorWith(HasSubstr("sin límite")));
}

TEST(HttpClient, Redirects) {
  TestServer target;
  std::atomic<int> target_hits{0};
  // The marker separates "the handler never ran" from "it ran and saw no header", which yields an
  // empty string.
  std::string target_auth = "unset";
  target.server().Get("/dest", [&](const httplib::Request& req, httplib::Response& res) {
    ++target_hits;
    target_auth = req.get_header_value("Authorization");
    res.set_content("llegada", "text/plain");
  });
  TestServer origin;
  std::string same_host_auth;
  origin.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    // Another host name for the same loopback: credentials must not follow.
    res.set_redirect(urlOf(target, "/dest", "localhost"), 302);
    res.set_content("moved", "text/plain");
  });
  origin.server().Get("/near", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/here", 301); });
  origin.server().Get("/here", [&](const httplib::Request& req, httplib::Response& res) {
    same_host_auth = req.get_header_value("Authorization");
    res.set_content("cerca", "text/plain");
  });
  const std::vector<Header> auth = {{"Authorization", "Bearer secreto"}};

  Client follow({.proxy = Proxy::kNone});
  auto got = follow.Do(Context(), {.url = urlOf(origin, "/away"), .headers = auth});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "llegada");
  EXPECT_EQ(got->url, urlOf(target, "/dest", "localhost"));
  // The 302 did carry a Location, but each new status line clears the headers collected so far.
  EXPECT_EQ(got->Get("location"), std::nullopt);  // headers of the last answer only
  EXPECT_EQ(target_auth, "");

  // The relative Location resolves to the same host and port, so here the credentials must be
  // kept.
  got = follow.Do(Context(), {.url = urlOf(origin, "/near"), .headers = auth});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->body, "cerca");
  EXPECT_EQ(same_host_auth, "Bearer secreto");

  // The first request already reached the target, so the counter restarts before checking that
  // kReturn never contacts it.
  target_hits = 0;
  Client keep({.proxy = Proxy::kNone, .redirects = Redirects::kReturn});
  got = keep.Do(Context(), {.url = urlOf(origin, "/away"), .headers = auth});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->Get("Location"), urlOf(target, "/dest", "localhost"));
  EXPECT_EQ(got->url, urlOf(origin, "/away"));
  EXPECT_EQ(target_hits, 0);

  // Zero allowed hops is not the same as kReturn: the client still tries to follow, exceeds the
  // limit at the first redirect and returns an error instead of the 302.
  Client short_chain({.proxy = Proxy::kNone, .max_redirects = 0});
  EXPECT_FALSE(short_chain.Do(Context(), {.url = urlOf(origin, "/away")}).has_value());
}

// A certificate authority and a server certificate for localhost,
// console.invalid and 127.0.0.1, made with openssl in a temporary folder.
struct Certificates {
  base::testing::TempDir dir{"http-client"};
  std::string ca, cert, key;

  // Runs three openssl steps: a self-signed authority, a key with a signing request for the
  // server, and the server certificate signed by that authority. Each step needs files from the
  // earlier ones, so the && chain stops at the first failure, and run reports the failing
  // subcommand and its error output.
  bool Make() {
    auto run = [](const std::vector<std::string>& argv) {
      auto out = base::testing::RunTool(argv);
      EXPECT_TRUE(out.status.has_value()) << argv[1] << ": " << out.err;
      return out.status.has_value();
    };
    ca = dir.Path("ca.pem");
    cert = dir.Path("server.pem");
    key = dir.Path("server.key");
    // Clients match the requested name against these entries, so every host used in an https URL
    // below must be listed here. They go through a file because the signing step reads its
    // extensions from it.
    const std::string ext = dir.Write("ext.cnf", "subjectAltName=DNS:localhost,DNS:console.invalid,IP:127.0.0.1\n");
    // -nodes leaves the private key unencrypted, so neither openssl nor the server needs a
    // passphrase.
    return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                dir.Path("ca.key"), "-out", ca, "-days", "2", "-subj", "/CN=prueba CA"}) &&
           run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                "-out", dir.Path("server.csr"), "-subj", "/CN=localhost"}) &&
           run({"openssl", "x509", "-req", "-in", dir.Path("server.csr"), "-CA", ca, "-CAkey", dir.Path("ca.key"),
                "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext});
  }
};

// Gives each TLS test a fresh authority and a server whose answer echoes the Host header, which
// lets a test see the name the client actually sent.
class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTOR_REQUIRE_TOOL("openssl");
    ASSERT_TRUE(certs_.Make());
    server_ = std::make_unique<TestServer>(certs_.cert, certs_.key);
    server_->server().Get("/", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("seguro " + req.get_header_value("Host"), "text/plain");
    });
  }

  // Declared before server_ so that it is destroyed after it: the certificate folder outlives the
  // server that was started from it.
  Certificates certs_;
  // A pointer because the server can be built only after Make() has written the certificate and
  // key.
  std::unique_ptr<TestServer> server_;
};

TEST_F(HttpsTest, TrustsOnlyTheGivenAuthority) {
  Client trusted({.proxy = Proxy::kNone, .ca_file = certs_.ca});
  auto got = trusted.Do(Context(), {.url = urlOf(*server_, "/", "127.0.0.1", "https")});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->body, "seguro 127.0.0.1:" + std::to_string(server_->port()));

  // Same server and URL but no ca_file, so the system store is used. The throwaway authority is
  // not in it and verification fails.
  Client system_store({.proxy = Proxy::kNone});
  EXPECT_FALSE(system_store.Do(Context(), {.url = urlOf(*server_, "/", "127.0.0.1", "https")}).has_value());
}

TEST_F(HttpsTest, NoProxyIgnoresEnvironment) {
  // Both variables point at the same loopback port, so a client that honours either one would go
  // there and not to the test server.
  ScopedEnv https_proxy("HTTPS_PROXY", "http://127.0.0.1:9");
  ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  const std::string url = urlOf(*server_, "/", "127.0.0.1", "https");

  Client direct({.proxy = Proxy::kNone, .ca_file = certs_.ca});
  EXPECT_THAT(direct.Do(Context(), {.url = url}), IsOk());

  // Differs from the client above only in its proxy setting, so this failure shows that the
  // variables do take effect and that the first success came from ignoring them.
  Client environment({.proxy = Proxy::kEnvironment, .ca_file = certs_.ca});
  EXPECT_FALSE(environment.Do(Context(), {.url = url}).has_value());
}

TEST_F(HttpsTest, DialerConnectsWithoutResolving) {
  std::vector<std::pair<std::string, uint16_t>> dialed;
  const int port = server_->port();
  // kEnvironment is deliberate: a client with a dialer must connect directly even when its proxy
  // setting says otherwise. The lambda captures dialed and port by reference, and both are
  // declared before the client, so they outlive it.
  Client client({.proxy = Proxy::kEnvironment,
                 .ca_file = certs_.ca,
                 .dial = [&](const Context&, std::string_view host, uint16_t to) -> Result<int> {
                   // Records what the client asks for: the host from the URL, not the literal
                   // address libcurl was given in its place, and the URL's port.
                   dialed.emplace_back(std::string(host), to);
                   int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                   sockaddr_in addr{.sin_family = AF_INET,
                                    .sin_port = htons(static_cast<uint16_t>(port)),
                                    .sin_addr = {htonl(INADDR_LOOPBACK)}};
                   // Until the descriptor is returned it belongs to this lambda, so the failure
                   // path closes it. On success the client takes it over.
                   if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                     ::close(fd);
                     return Fail("connect");
                   }
                   return fd;
                 }});
  // The name does not exist; only the dialer can reach it. The proxy in the
  // environment is not used either.
  ScopedEnv https_proxy("HTTPS_PROXY", "http://127.0.0.1:9");
  // The .invalid domain is reserved and never resolves, so success here means that no lookup was
  // needed. The certificate lists this name, so TLS verification still runs against it.
  const std::string url = "https://console.invalid:" + std::to_string(port) + "/";
  auto got = client.Do(Context(), {.url = url});
  ASSERT_THAT(got, IsOk()) << dialed.size();
  EXPECT_EQ(got->body, "seguro console.invalid:" + std::to_string(port));
  // A single entry shows that the request opened one connection, without a retry or a second
  // address.
  ASSERT_EQ(dialed.size(), 1u);
  EXPECT_EQ(dialed[0].first, "console.invalid");
  EXPECT_EQ(dialed[0].second, port);

  // A dialer's error must reach the caller in its own words. The socket callback stores it and
  // gives libcurl an invalid socket, and Run prefers the stored error to libcurl's connection
  // message.
  Client failing({.proxy = Proxy::kNone,
                  .ca_file = certs_.ca,
                  .dial = [](const Context&, std::string_view, uint16_t) -> Result<int> {
                    return Fail("ninguna dirección fijada responde");
                  }});
  EXPECT_THAT(failing.Do(Context(), {.url = url}),
              base::testing::IsErrorWith(HasSubstr("ninguna dirección fijada responde")));
}

}  // namespace
}  // namespace base::http
