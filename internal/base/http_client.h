// The program's one HTTP client (libcurl), for every request and download:
// the console, definitions packages, the ClamAV mirror, releases and feeds.
//
// Each caller states its own policy through ClientOptions (proxy, redirects,
// how connections are opened); every request is bound to a context, has a
// whole-request time-out and reads its body under a cap.
//
// Threads: a Client is safe to use from several tasks at once; it keeps a
// small pool of connections that requests reuse. Errors: transport failures
// (refused, reset, TLS, time-out) are errors whose text names the URL's host
// and libcurl's reason; a request stopped because its context ended Is() the
// context's reason (ContextCanceled or ContextDeadlineExceeded). An answer
// with any status code is a success of Do(): the caller reads status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace base::http {

enum class Proxy {
  kEnvironment,  // http_proxy / https_proxy / all_proxy / no_proxy, as libcurl reads them
  kNone,         // direct, whatever the environment says
};

enum class Redirects {
  kFollow,  // follow up to max_redirects; "Authorization" never goes to another host
  kReturn,  // hand the 3xx answer back to the caller; its Location is never requested
};

// Opens a connected TCP socket to host:port for a request, in place of
// libcurl's own name resolution and connect (the console's pinned addresses).
// The client takes ownership of the descriptor. host is the URL's host name,
// which stays the TLS server name and the Host header.
using Dialer = std::function<Result<int>(const Context& context, std::string_view host, uint16_t port)>;

struct ClientOptions {
  Proxy proxy = Proxy::kEnvironment;
  Redirects redirects = Redirects::kFollow;
  int max_redirects = 10;
  std::chrono::nanoseconds connect_timeout{std::chrono::seconds(30)};
  // Whole-request limit used when a Request sets none; zero: only the context.
  std::chrono::nanoseconds timeout{0};
  // PEM file of trusted authorities; empty: the system's trust store.
  std::string ca_file;
  // Empty: libcurl resolves and connects. Set: connections are direct
  // whatever proxy says, and the URL's name is never resolved.
  Dialer dial;
  std::string user_agent;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Sent as the request body when set (POST/PUT).
  std::optional<std::string> body;
  // Overrides ClientOptions::timeout when non-zero.
  std::chrono::nanoseconds timeout{0};
  // At most this many body bytes are kept; the rest is not read and
  // Response::truncated is set. Negative: no cap (only with a sink).
  int64_t max_body = 8 << 20;
  // When set, body bytes go here as they arrive instead of Response::body
  // (still under max_body); a failure aborts the transfer and is returned.
  std::function<Status(std::string_view chunk)> sink;
};

struct Response {
  long status = 0;
  // Header names in lower case, in the order received (last answer only
  // when redirects were followed).
  std::vector<Header> headers;
  std::string body;
  bool truncated = false;  // the body went past max_body and was cut there
  std::string url;         // the URL that gave this answer (after redirects)

  // The first value of a header (name in any case), or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response> Do(const Context& context, const Request& request) const;

  const ClientOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::http
