/*
 * An HTTP or HTTPS server runs on a thread of its own, records what it receives and answers as a
 * test has scripted. Each request is logged first; then come the token check, the answers queued
 * for its path, the standing answer and last the built-in replies. The handlers and the test's
 * calls share one mutex and one condition variable, which also carry wakes and the stop signal.
 * With TLS, openssl makes a small authority and the server's certificate in a temporary directory,
 * which the destructor removes.
 */
#include "internal/testconsole/console.h"

#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace testconsole {
namespace {

// Runs openssl to its end and throws with its error output on failure. args must not be empty: its
// first element names the subcommand in the message.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = base::Run(base::Context(), {.argv = argv}, {.capture = base::Capture::kSeparate});
  if (!out.status) throw std::runtime_error("testconsole: openssl " + args[0] + ": " + out.err);
}

// The paths that need "Agent " + token.
bool needsToken(const std::string& path) {
  return path == "/v1/fleet/checkin" || path == "/v1/fleet/wait" || path == "/v1/fleet/definitions/current" ||
         path.starts_with("/v1/fleet/sandbox/");
}

}  // namespace

// Stored names are already in lower case, so only the wanted one is converted. The first of
// repeated headers wins, and a missing header looks the same as an empty one.
std::string Request::Header(std::string_view name) const {
  const std::string wanted = base::ToLowerASCII(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return "";
}

// The constructor sets the members above mu before the server thread starts, and handlers read
// options and key without the lock.
struct Console::Impl {
  Options options;
  Signer key{1};
  std::string dir;  // certificates
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  // Guards the request log, both answer maps, the wakes and stopping.
  mutable std::mutex mu;
  // Signals a logged request, a wake and the stop alike. Waiters have different conditions, so
  // every signal must be notify_all: waking one might pick a waiter that goes back to sleep.
  mutable std::condition_variable changed;
  std::vector<Request> requests;
  std::map<std::string, std::deque<Answer>> queued;
  std::map<std::string, Answer> standing;
  std::deque<std::string> wakes;
  bool stopping = false;

  std::string Path(const std::string& name) const { return dir + "/" + name; }

  // Must run before Mint, which signs with this key. The key is left unencrypted so that openssl
  // asks for no passphrase.
  void MakeAuthority() {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             Path("ca.key"), "-out", Path("ca.pem"), "-days", "2", "-subj", "/CN=testconsole CA"});
  }

  // Gives the paths of a certificate and its key, signed by the authority. Every file is named
  // after stem, so using a stem again overwrites the earlier pair.
  std::pair<std::string, std::string> Mint(const std::vector<std::string>& names, const std::string& stem) const {
    std::string san = "subjectAltName=IP:127.0.0.1,IP:::1";
    for (const auto& name : names) san += ",DNS:" + name;
    if (!base::WriteFileAtomic(Path(stem + ".cnf"), san + "\n")) throw std::runtime_error("testconsole: cnf");
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", Path(stem + ".key"),
             "-out", Path(stem + ".csr"), "-subj", "/CN=" + (names.empty() ? "testconsole" : names[0])});
    // The alternative names go in through the extension file at signing, as the request itself
    // carries none.
    openssl({"x509", "-req", "-in", Path(stem + ".csr"), "-CA", Path("ca.pem"), "-CAkey", Path("ca.key"),
             "-CAcreateserial", "-out", Path(stem + ".pem"), "-days", "2", "-extfile", Path(stem + ".cnf")});
    return {Path(stem + ".pem"), Path(stem + ".key")};
  }

  // A queued answer is used once and comes before the standing one, which repeats. With A queued
  // and B standing, three requests get A, B, B. A used-up queue stays in the map, hence the check
  // for empty.
  std::optional<Answer> Scripted(const std::string& path) {
    std::lock_guard lock(mu);
    if (auto it = queued.find(path); it != queued.end() && !it->second.empty()) {
      Answer answer = std::move(it->second.front());
      it->second.pop_front();
      return answer;
    }
    if (auto it = standing.find(path); it != standing.end()) return it->second;
    return std::nullopt;
  }

  // Sleeps up to delay; returns early when the console stops.
  void Pause(std::chrono::milliseconds delay) {
    // Waiting releases the lock, so other requests are served during the delay.
    std::unique_lock lock(mu);
    changed.wait_for(lock, delay, [&] { return stopping; });
  }

  Answer HoldWait() {
    std::unique_lock lock(mu);
    // A wake sent before the request arrived satisfies the condition at once, so it isn't lost.
    // The second check tells a wake from a stop or a timeout.
    const bool woken =
        changed.wait_for(lock, options.wait_limit, [&] { return stopping || !wakes.empty(); }) && !wakes.empty();
    if (!woken) return Answer{.body = R"({"wake":false,"reason":""})"};
    const std::string reason = wakes.front();
    // Each held request takes one reason, so two wakes answer two waits.
    wakes.pop_front();
    return Answer{.body = base::json::Marshal(protocol::WaitReply{.Wake = true, .Reason = reason})};
  }

  // Matches the path alone, whatever the method or body. It must be called without the lock,
  // because HoldWait takes it.
  Answer BuiltIn(const std::string& path) {
    if (path == "/v1/fleet/enroll") {
      return Answer{.body = base::json::Marshal(protocol::EnrollReply{.AgentID = options.agent_id,
                                                                      .AgentToken = options.agent_token,
                                                                      .PublicKeyPEM = key.PublicKeyPEM(),
                                                                      .Company = options.company})};
    }
    if (path == "/v1/fleet/checkin") return Answer{.body = R"({"commands":null,"policy":null,"update":null,"pollSeconds":30})"};
    if (path == "/v1/fleet/wait") return HoldWait();
    return Answer{.status = 404, .body = "no encontrado", .content_type = "text/plain"};
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    Request seen{.method = req.method, .path = req.path, .target = req.target, .body = req.body};
    for (const auto& [name, value] : req.headers) seen.headers.emplace_back(base::ToLowerASCII(name), value);
    {
      std::lock_guard lock(mu);
      // Logging comes before any answer, so refused and held requests are visible to AwaitRequests
      // too. The lock ends with this block, as Scripted, HoldWait and Pause each take it again.
      requests.push_back(seen);
    }
    changed.notify_all();

    Answer answer;
    // Checked ahead of the script, so a request with a wrong token gets 401 and leaves the queued
    // answers for the next one.
    if (needsToken(req.path) && req.get_header_value("Authorization") != "Agent " + options.agent_token) {
      answer = Answer{.status = 401, .body = "token no válido", .content_type = "text/plain"};
    } else if (auto scripted = Scripted(req.path)) {
      answer = std::move(*scripted);
    } else {
      answer = BuiltIn(req.path);
    }
    if (answer.delay.count() > 0) Pause(answer.delay);
    res.status = answer.status;
    if (!answer.location.empty()) res.set_header("Location", answer.location);
    res.set_content(answer.body, answer.content_type.c_str());
  }
};

Console::Console(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  std::string pattern = (std::filesystem::temp_directory_path() / "testconsole-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("testconsole: mkdtemp");
  impl_->dir = pattern;
  if (impl_->options.tls) {
    impl_->MakeAuthority();
    auto [cert, key] = impl_->Mint(impl_->options.names, "server");
    impl_->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  // The handlers and the thread keep this plain pointer. It stays valid because the destructor
  // joins the thread before impl_ is released.
  Impl* impl = impl_.get();
  const auto serve = [impl](const httplib::Request& req, httplib::Response& res) { impl->Serve(req, res); };
  impl_->server->Get(".*", serve).Post(".*", serve).Put(".*", serve).Delete(".*", serve).Patch(".*", serve);
  // 64 MiB, or 67,108,864 bytes.
  impl_->server->set_payload_max_length(64 << 20);
  // An idle kept-alive connection holds a server thread, and stopping waits
  // for it: keep that short.
  impl_->server->set_keep_alive_timeout(1);
  // Binding before the thread starts makes the port known by the time the constructor returns.
  impl_->port = impl_->server->bind_to_any_port(impl_->options.address);
  if (impl_->port <= 0) throw std::runtime_error("testconsole: bind");
  // The loop after this holds the constructor until the server runs, so the caller can connect at
  // once and the destructor stops a server that has started.
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: held waits and delays must be let go first, because joining waits for the
// handlers to finish.
Console::~Console() {
  {
    // Setting the flag under the lock keeps a waiter from missing it between testing its condition
    // and going to sleep.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server->stop();
  impl_->thread.join();
  std::error_code ignored;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(impl_->dir, ignored);
}

int Console::Port() const { return impl_->port; }

// The host is one the certificate covers: the first name, or the loopback address when there are
// none. The client must be able to resolve that name.
std::string Console::URL() const {
  const std::string host = impl_->options.names.empty() ? "127.0.0.1" : impl_->options.names[0];
  return std::string(impl_->options.tls ? "https" : "http") + "://" + host + ":" + std::to_string(impl_->port);
}

// The file exists only when the tls option is set.
std::string Console::CAFile() const { return impl_->Path("ca.pem"); }

// Needs the tls option, since signing reads the authority's files; otherwise openssl fails and
// this throws.
std::pair<std::string, std::string> Console::MintCertificate(const std::vector<std::string>& names) const {
  // Numbers the stems extra1, extra2 and so on, so that one pair never overwrites another or the
  // server's own.
  static int count = 0;
  return impl_->Mint(names, "extra" + std::to_string(++count));
}

const Signer& Console::Key() const { return impl_->key; }
const Options& Console::options() const { return impl_->options; }

void Console::Queue(const std::string& path, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->queued[path].push_back(std::move(answer));
}

void Console::Stand(const std::string& path, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->standing[path] = std::move(answer);
}

void Console::QueueCheckin(const protocol::CheckinReply& reply) {
  Queue("/v1/fleet/checkin", Answer{.body = base::json::Marshal(reply)});
}

void Console::Wake(const std::string& reason) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->wakes.push_back(reason);
  }
  impl_->changed.notify_all();
}

// Returns copies in order of arrival, so the caller can read them while more requests come in. An
// empty path selects all.
std::vector<Request> Console::Requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Request> out;
  for (const auto& request : impl_->requests) {
    if (path.empty() || request.path == path) out.push_back(request);
  }
  return out;
}

// Counts every matching request since the start, not just new ones: with one logged already, a
// count of 2 waits for one more. Returns false if the timeout passes first.
bool Console::AwaitRequests(std::string_view path, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(), [&](const Request& r) {
             return path.empty() || r.path == path;
           })) >= count;
  });
}

}  // namespace testconsole
