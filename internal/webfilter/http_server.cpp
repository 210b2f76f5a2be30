/*
 * Accepts connections in serve(), registers each through admit(), and hands it to a worker task
 * that reads one request head, calls the handler, writes the answer and drains what is left. The
 * registry, the per-client counts and the task count share mu_, and phase changes go through
 * enter() under it as well. A descriptor belongs to its task: makeRoom() and close() shut sockets
 * down under the lock but leave closing them to the task. That task unregisters before it closes,
 * so a descriptor number still in the registry is still open.
 */
#include "internal/webfilter/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <tuple>

#include "internal/base/json.h"
#include "internal/webfilter/peer_owner.h"

namespace webfilter {
namespace {

constexpr size_t kDrainBytes = 64 << 10;
constexpr std::chrono::milliseconds kDrainTime{1000};

std::string_view statusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "OK";
  }
}

// A trailing '\r' goes too, so lines split at '\n' come out the same whether they ended in CRLF or
// a bare LF.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The request line and headers of head (without the blank line); false when
// they are not an HTTP/1.x request.
bool parseHead(std::string_view head, httpRequest& request) {
  size_t eol = head.find('\n');
  std::string_view line = trimSpaces(head.substr(0, eol));
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // Needs two different spaces: "GET / HTTP/1.1" has them at 3 and 5, which makes the target "/",
  // while "GET /" has one and is refused.
  if (sp1 == std::string_view::npos || sp1 == sp2 || sp1 == 0) return false;
  std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return false;
  request.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (target.starts_with("http://") || target.starts_with("https://")) {
    target.remove_prefix(target.find("//") + 2);
    request.host = std::string(target.substr(0, target.find('/')));
  }
  // Here eol is the newline ending the previous line. It moves on before the colon check, so the
  // continue below cannot loop on the same line; the last line has no newline and ends the loop.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 1);
    eol = head.find('\n');
    std::string_view header = head.substr(0, eol);
    size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::json::EqualFold(trimSpaces(header.substr(0, colon)), "host") && request.host.empty()) {
      request.host = std::string(trimSpaces(header.substr(colon + 1)));
    }
  }
  return true;
}

std::string render(const httpResponse& response, bool head) {
  std::string out =
      "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(statusText(response.status)) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  // An answer to HEAD carries neither the body nor a Content-Length.
  if (!head) out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!head) out += response.body;
  return out;
}

// The peer's address of a connected socket, without its port.
std::string addressOf(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

// Whom a connection counts against (see the header).
std::string clientOf(int fd) {
  // The "uid " prefix keeps these keys apart from the address texts that addressOf() returns.
  if (const std::optional<uid_t> owner = localPeerOwner(fd)) return "uid " + std::to_string(*owner);
  return addressOf(fd);
}

httpResponse plainError(int status) {
  return {.status = status,
          .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
          .body = std::to_string(status) + " " + std::string(statusText(status)) + "\n"};
}

}  // namespace

httpServer::httpServer(base::UniqueFd listener, httpHandler handler, httpLimits limits)
    : listener_(std::move(listener)), handler_(std::move(handler)), limits_(limits), pool_(limits.maxConns) {}

void httpServer::serve() {
  // Readiness is no promise: a pending connection can vanish before accept4, which would then
  // block and miss wake_.
  setNonBlocking(listener_.get());
  while (awaitTaskRoom()) {
    if (waitFor(listener_.get(), POLLIN, Deadline::max(), &wake_) == waitResult::kWoken) break;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    if (!admit(fd)) {
      ::close(fd);
      continue;
    }
    pool_.submit(
        [this, fd] {
          // forget() has to come before the close. Once closed, the number can come back from the
          // next accept4, and admit() would find the old entry still under it.
          handle(fd);
          forget(fd);
          ::close(fd);
        },
        [this] {
          std::lock_guard lock(mu_);
          // Gives back the slot taken in admit(). It is counted apart from forget() because a
          // dropped connection leaves conns_ before its task ends.
          --tasks_;
          taskEnded_.notify_one();
        });
  }
  pool_.stop();
}

// Dropped connections still end on their tasks, so tasks are bounded apart
// from connections; a new connection waits in the listener's queue for one
// rather than being refused, as the tasks of dropped connections end soon.
bool httpServer::awaitTaskRoom() {
  std::unique_lock lock(mu_);
  // With the default of 64 connections, accepting pauses at 128 unfinished tasks.
  taskEnded_.wait(lock, [this] { return closing_.load() || tasks_ < 2 * limits_.maxConns; });
  return !closing_.load();
}

bool httpServer::admit(int fd) {
  const std::string client = clientOf(fd);
  std::lock_guard lock(mu_);
  // close() sets closing_ under the same lock, so a connection is either registered in time to be
  // shut down there or turned away here.
  if (closing_.load() || !makeRoom(client)) return false;
  conns_.emplace(fd, conn{.client = client, .order = accepted_++});
  ++perClient_[client];
  ++tasks_;
  return true;
}

bool httpServer::makeRoom(const std::string& client) {
  const auto heldBy = [this](const std::string& who) {
    const auto it = perClient_.find(who);
    return it == perClient_.end() ? size_t{0} : it->second;
  };
  // Looked up with find(), so asking about a client that holds nothing adds no zero entry to
  // perClient_.
  const size_t own = heldBy(client);
  const bool ownOnly = own >= limits_.maxPerClient;
  if (!ownOnly && conns_.size() < limits_.maxConns) return true;
  // The client holding the most first, then answered ones, then the oldest.
  const auto rank = [&](const conn& c) { return std::tuple(heldBy(c.client), c.at == phase::kAnswered, ~c.order); };
  // In rank, ~order turns the oldest into the largest. The lock is held throughout, and a task
  // needs it in forget() before closing, so the victim's descriptor cannot have been reused when
  // it is shut down.
  auto victim = conns_.end();
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    const conn& c = it->second;
    if (c.at == phase::kAnswering) continue;
    // Below its own bound, the client's own connections stay candidates but rank under those of
    // any client holding more. With the server full and own at 4, a client with 16 loses one and a
    // client with 3 is skipped; if nobody with more than 4 can be taken, the client replaces one
    // of its own.
    if (c.client != client && (ownOnly || heldBy(c.client) <= own)) continue;
    if (victim == conns_.end() || rank(c) > rank(victim->second)) victim = it;
  }
  if (victim == conns_.end()) return false;
  // Its task sees the end of the stream and closes the descriptor itself.
  ::shutdown(victim->first, SHUT_RDWR);
  // The place is free at once although the task still runs; its later enter() and forget() find no
  // entry and do nothing.
  unregister(victim);
  return true;
}

void httpServer::unregister(std::map<int, conn>::iterator it) {
  // The key is read from the connection's entry, so that entry must be erased last.
  if (--perClient_[it->second.client] == 0) perClient_.erase(it->second.client);
  conns_.erase(it);
}

void httpServer::forget(int fd) {
  std::lock_guard lock(mu_);
  if (auto it = conns_.find(fd); it != conns_.end()) unregister(it);  // else dropped already
}

void httpServer::enter(int fd, phase at) {
  std::lock_guard lock(mu_);
  if (auto it = conns_.find(fd); it != conns_.end()) it->second.at = at;
}

void httpServer::close() {
  std::lock_guard lock(mu_);
  // Set under mu_ so that awaitTaskRoom() cannot test it and then miss the notification. Nothing
  // here waits for tasks; serve() must have returned before the object is destroyed.
  closing_ = true;
  wake_.signal();
  taskEnded_.notify_all();
  for (const auto& [fd, c] : conns_) ::shutdown(fd, SHUT_RDWR);
}

void httpServer::handle(int fd) {
  const auto start = std::chrono::steady_clock::now();
  // One deadline for the whole head: bytes trickling in do not extend it.
  const Deadline headerDeadline = start + limits_.headerTimeout;
  std::string buf;
  size_t end = std::string::npos;
  httpResponse response;
  httpRequest request;
  bool ok = false;
  for (;;) {
    // The whole buffer is searched after each read, since the blank line may be split between two
    // reads. Searching before reading also lets a client that ended its side after a full request
    // get its answer.
    if (size_t at = buf.find("\r\n\r\n"); at != std::string::npos) {
      end = at;
    } else if (size_t lf = buf.find("\n\n"); lf != std::string::npos) {
      end = lf;
    }
    if (end != std::string::npos && end <= limits_.maxHeaderBytes) break;
    if (buf.size() > limits_.maxHeaderBytes) {
      response = plainError(431);
      break;
    }
    char chunk[4096];
    // At most the limit plus the four bytes of "\r\n\r\n" is buffered, 16388 by default. The check
    // above leaves at least 4 to ask for; a request for zero bytes would return 0 and look like
    // the end of the stream.
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, limits_.maxHeaderBytes + 4 - buf.size()), 0);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    if (waitFor(fd, POLLIN, headerDeadline, &wake_) != waitResult::kReady) return;
  }
  // From here makeRoom() passes this connection over, so a newcomer cannot cut off the answer.
  enter(fd, phase::kAnswering);
  if (response.status != 431) {
    ok = parseHead(std::string_view(buf).substr(0, end), request);
    response = ok ? handler_(request) : plainError(400);
  }
  const Deadline writeDeadline = std::chrono::steady_clock::now() + limits_.writeTimeout;
  if (!writeAll(fd, render(response, ok && request.method == "HEAD"), writeDeadline, &wake_)) return;
  // Closing with unread request bytes would reset the connection and could
  // destroy the answer in flight: end our side, then drain briefly, unless a
  // new connection needs the place.
  ::shutdown(fd, SHUT_WR);
  enter(fd, phase::kAnswered);
  // With the default limits, an answer finished 9.5 s after the start leaves 0.5 s to drain, not
  // the full second.
  const Deadline drainDeadline = std::min(start + limits_.readTimeout, std::chrono::steady_clock::now() + kDrainTime);
  // The deadline is consulted when nothing is waiting to be read, so a peer that sends without
  // pause is stopped by the byte count instead.
  for (size_t drained = 0; drained < kDrainBytes;) {
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) return;
    if (n > 0) {
      drained += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    if (waitFor(fd, POLLIN, drainDeadline, &wake_) != waitResult::kReady) return;
  }
}

}  // namespace webfilter
