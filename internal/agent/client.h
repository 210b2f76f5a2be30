// The console client: every request of the agent to its console goes through
// one HTTP client that never uses a proxy, never follows a redirect, gives
// each request 30 s, and while the computer is isolated connects first to
// the console addresses that isolation keeps open.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/json.h"
#include "internal/enforce/records.h"

namespace agent {

// The console addresses to try before the console's own name. Called on
// whichever task connects, so it must read only published snapshots.
using EndpointSource = std::function<std::vector<enforce::Endpoint>()>;

inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kRequestTimeout{30};
// The longest answer body read; a longer one is cut there (and then fails to decode).
inline constexpr int64_t kMaxAnswer = 8 << 20;

// The authority file that console connections trust instead of the system's
// store; for tests. Empty (the default): the system's trust store.
void SetConsoleCAFile(std::string path);

// A console answer whose status is not 2xx: "HTTP <status>: <body>", the
// message quoting a bounded excerpt of the body (base::Excerpt).
struct httpError : base::ErrorDetail {
  int Status = 0;
  std::string Body;  // trimmed
};
base::Error newHTTPError(int status, std::string_view body);

// True when error is or wraps an httpError of status 401 or 403.
bool IsDenied(const base::Error& error);
// The status of an httpError the error is or wraps, or 0.
int httpStatus(const base::Error& error);

// True for "localhost" and for IP literals in 127.0.0.0/8 or ::1 (IPv4
// loopback written IPv4-mapped included).
bool isLoopback(std::string_view host);

// Connects to the first endpoint that answers, in list order, each within
// timeout; with none, to host:port itself. When that fails too after
// pinned tries, the last pinned error is returned.
base::Result<int> pinnedDial(const base::Context& context, const std::vector<enforce::Endpoint>& endpoints,
                             std::string_view host, uint16_t port, std::chrono::nanoseconds timeout);

// The console client over source (safe for several tasks at once).
std::shared_ptr<base::http::Client> newClient(EndpointSource source);

// POSTs body as JSON and returns the answer's body for a 2xx status; another
// status gives an httpError. timeout zero: the client's 30 s.
base::Result<std::string> postJSON(const base::Context& context, const base::http::Client& client,
                                   const std::string& url, std::string_view authorization, std::string body,
                                   std::chrono::nanoseconds timeout = {});

// Sends request as compact JSON and decodes a 2xx answer into answer.
template <class Req, class Ans>
base::Status post(const base::Context& context, const base::http::Client& client, const std::string& url,
                  std::string_view authorization, const Req& request, Ans& answer,
                  std::chrono::nanoseconds timeout = {}) {
  auto body = postJSON(context, client, url, authorization, base::json::Marshal(request), timeout);
  if (!body) return base::Fail(body.error());
  return base::json::Unmarshal(*body, answer);
}

}  // namespace agent
