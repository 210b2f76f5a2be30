/*
 * Connects to a host, preferring pinned addresses, and posts JSON over HTTP. A client from
 * newClient dials through pinnedDial, which tries the endpoints its source names and then falls
 * back to resolving the host; both routes end in dialSockaddr, where a timeout and the context
 * bound the connect. postJSON turns an answer outside 200 to 299 into an error carrying an
 * httpError, which httpStatus and IsDenied read back. The CA path is shared state that newClient
 * copies, so SetConsoleCAFile affects only clients built after it.
 */
#include "internal/agent/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/base/errno_error.h"
#include "internal/base/excerpt.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace agent {
namespace {

std::mutex caMu;
// Callers hold caMu for as long as they use the returned reference.
std::string& caFile() {
  static std::string path;
  return path;
}

// Brackets an IPv6 address so that its colons stay apart from the port: "::1" and 443 give
// "[::1]:443". dialName passes host names too, which stay as they are.
std::string joinHostPort(std::string_view ip, uint16_t port) {
  const std::string host = ip.find(':') != std::string_view::npos ? "[" + std::string(ip) + "]" : std::string(ip);
  return host + ":" + std::to_string(port);
}

// Waits for a non-blocking connect in short slices so that the context can
// end it; returns 0 or the errno of the failure.
int awaitConnect(const base::Context& context, int fd, std::chrono::nanoseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (context.Done()) return ECANCELED;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    // With 250 ms left the slices are 100, 100 and 50 ms, so a cancelled context is noticed after
    // about 100 ms at most.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (ready < 0 && errno != EINTR) return errno;
    // Zero means the slice ran out and a negative value here means EINTR; both go back to check
    // the context and the deadline.
    if (ready <= 0) continue;
    int error = 0;
    socklen_t length = sizeof error;
    // Readiness only says that the attempt has ended; SO_ERROR tells whether it connected (0) or
    // why it failed.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }
}

base::Result<int> dialSockaddr(const base::Context& context, const sockaddr* address, socklen_t length,
                               const std::string& label, std::chrono::nanoseconds timeout) {
  base::UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return base::Fail(base::ErrnoError("conectar con " + label, errno));
  int error = 0;
  if (::connect(fd.get(), address, length) != 0) {
    error = errno == EINPROGRESS ? awaitConnect(context, fd.get(), timeout) : errno;
  }
  // awaitConnect uses ECANCELED for an ended context, so the context's own error is reported, or a
  // plain cancellation if it gives none.
  if (error == ECANCELED) {
    const base::Status reason = context.Err();
    return base::Fail(base::Error::Wrap("conectar con " + label, reason ? base::ContextCanceled() : reason.error()));
  }
  if (error != 0) return base::Fail(base::ErrnoError("conectar con " + label, error));
  // Ownership passes to the caller, and the socket is still non-blocking. On the failure paths
  // above, UniqueFd closes it.
  return fd.release();
}

base::Result<int> dialIP(const base::Context& context, const std::string& ip, uint16_t port,
                         std::chrono::nanoseconds timeout) {
  const std::string label = joinHostPort(ip, port);
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // inet_pton accepts literal addresses only, so a pinned endpoint never causes a name lookup.
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return base::Fail("conectar con " + label + ": dirección IP no válida");
  }
  return dialSockaddr(context, reinterpret_cast<sockaddr*>(&storage), length, label, timeout);
}

// Resolves host and connects to its addresses in turn.
base::Result<int> dialName(const base::Context& context, std::string_view host, uint16_t port,
                           std::chrono::nanoseconds timeout) {
  const std::string name(host);
  const std::string label = joinHostPort(name, port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int code = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found); code != 0) {
    return base::Fail("conectar con " + label + ": " + ::gai_strerror(code));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  // Returned only when the list is empty; otherwise the last address tried decides the result.
  base::Result<int> last = base::Fail("conectar con " + label + ": sin direcciones");
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // The timeout applies to each address anew, so three silent addresses can take three times as
    // long.
    last = dialSockaddr(context, a->ai_addr, a->ai_addrlen, label, timeout);
    if (last || context.Done()) break;
  }
  return last;
}

}  // namespace

void SetConsoleCAFile(std::string path) {
  std::lock_guard lock(caMu);
  caFile() = std::move(path);
}

base::Error newHTTPError(int status, std::string_view body) {
  auto detail = std::make_shared<httpError>();
  detail->Status = status;
  detail->Body = base::TrimSpace(body);
  // The message holds just an excerpt, while the attached detail keeps the whole trimmed body and
  // the status.
  return base::Error("HTTP " + std::to_string(status) + ": " + base::Excerpt(detail->Body), detail);
}

// Gives 0 for an error without an HTTP answer, such as a failed connect, so IsDenied is false for
// it.
int httpStatus(const base::Error& error) {
  const httpError* found = error.As<httpError>();
  return found != nullptr ? found->Status : 0;
}

bool IsDenied(const base::Error& error) {
  const int status = httpStatus(error);
  return status == 401 || status == 403;
}

// Names other than "localhost" are not resolved and count as not loopback.
bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

base::Result<int> pinnedDial(const base::Context& context, const std::vector<enforce::Endpoint>& endpoints,
                             std::string_view host, uint16_t port, std::chrono::nanoseconds timeout) {
  std::optional<base::Error> lastPinned;
  for (const auto& endpoint : endpoints) {
    // Without this check the cast below would wrap, turning 65979 into port 443.
    if (endpoint.Port < 0 || endpoint.Port > 65535) continue;
    auto fd = dialIP(context, endpoint.IP, static_cast<uint16_t>(endpoint.Port), timeout);
    if (fd) return fd;
    lastPinned = fd.error();
    if (context.Done()) return fd;
  }
  auto fd = dialName(context, host, port, timeout);
  // If the name fails as well, the error of the last pinned endpoint tried is the one reported.
  if (!fd && lastPinned) return base::Fail(*lastPinned);
  return fd;
}

std::shared_ptr<base::http::Client> newClient(EndpointSource source) {
  std::string ca;
  {
    std::lock_guard lock(caMu);
    ca = caFile();
  }
  base::http::ClientOptions options{
      .proxy = base::http::Proxy::kNone,
      .redirects = base::http::Redirects::kReturn,
      .connect_timeout = kConnectTimeout,
      .timeout = kRequestTimeout,
      .ca_file = std::move(ca),
      .dial = [source = std::move(source)](const base::Context& context, std::string_view host,
                                           uint16_t port) -> base::Result<int> {
        // The source is asked at each dial, so a long-lived client follows changes to the
        // endpoints. An empty source leaves only the name.
        return pinnedDial(context, source ? source() : std::vector<enforce::Endpoint>{}, host, port,
                          kConnectTimeout);
      },
  };
  return std::make_shared<base::http::Client>(std::move(options));
}

base::Result<std::string> postJSON(const base::Context& context, const base::http::Client& client,
                                   const std::string& url, std::string_view authorization, std::string body,
                                   std::chrono::nanoseconds timeout) {
  base::http::Request request{.method = "POST",
                              .url = url,
                              .headers = {{"Content-Type", "application/json"}},
                              .body = std::move(body),
                              .timeout = timeout,
                              .max_body = kMaxAnswer};
  if (!authorization.empty()) request.headers.push_back({"Authorization", std::string(authorization)});
  auto response = client.Do(context, request);
  if (!response) return base::Fail(response.error());
  // Redirects are returned, not followed, so a 302 ends here as an error too.
  if (response->status < 200 || response->status > 299) {
    return base::Fail(newHTTPError(static_cast<int>(response->status), response->body));
  }
  return std::move(response->body);
}

}  // namespace agent
