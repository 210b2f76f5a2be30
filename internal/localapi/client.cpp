/*
 * Sends one JSON request line over a Unix socket and decodes the line that comes back. Call builds
 * the request and a single deadline, dial connects, and exchange checks the policy, writes, reads
 * and decodes. Connecting, writing and reading share the deadline and the stop wake, so time spent
 * in one step is taken from the rest.
 */
#include "internal/localapi/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/localapi/socket_io.h"

namespace localapi {

namespace {

constexpr auto kExchangeTime = std::chrono::seconds(50);
constexpr size_t kMaxAnswer = 1 << 20;
constexpr size_t kReadChunk = 4096;

// The socket is non-blocking so that a pending connect can be abandoned at the deadline or on a
// wake.
base::Result<base::UniqueFd> dial(const std::string& path, Deadline deadline, const base::WakeFd& wake) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too: with the 108 bytes Linux gives sun_path, a path of 107 is
  // accepted and one of 108 is refused.
  if (path.size() >= sizeof addr.sun_path) return base::Fail("ruta de socket demasiado larga: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  const std::string what = "conectar con " + path;
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail(base::ErrnoError(what, errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EINPROGRESS) return base::Fail(base::ErrnoError(what, errno));
  switch (base::WaitFor(fd.get(), POLLOUT, deadline, &wake)) {
    case base::WaitResult::kReady: break;
    case base::WaitResult::kTimeout: return base::Fail(base::Error::Wrap(what, errTimeout()));
    case base::WaitResult::kWoken: return base::Fail(base::Error::Wrap(what, errClosed()));
  }
  // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return base::Fail(base::ErrnoError(what, err));
  return fd;
}

// The answer line, its line feed included, or what came before the stream
// ended or the limit was reached.
base::Result<std::string> readAnswer(const deadlineSocket& conn) {
  std::string answer;
  char chunk[kReadChunk];
  while (answer.size() < kMaxAnswer) {
    // Asking for no more than the room left keeps the answer within the limit: with 1,048,000
    // bytes held, 576 are requested.
    auto got = conn.read(std::span<char>(chunk, std::min(kReadChunk, kMaxAnswer - answer.size())));
    if (!got) {
      // A read that fails after some bytes is not an error here: what arrived goes to the decoder,
      // which accepts a complete object without its line feed.
      if (answer.empty()) return base::Fail(base::Error::Wrap("leer la respuesta del servicio", got.error()));
      break;
    }
    if (const void* lineFeed = std::memchr(chunk, '\n', *got)) {
      // Bytes after the line feed are dropped.
      answer.append(chunk, static_cast<size_t>(static_cast<const char*>(lineFeed) - chunk) + 1);
      break;
    }
    answer.append(chunk, *got);
  }
  return answer;
}

base::Result<Response> exchange(const deadlineSocket& conn, const Request& request) {
  // A bad policy fails before anything is written, though the connection is already open by then.
  if (!request.Policy.empty()) {
    if (auto parsed = base::json::Parse(*request.Policy.text); !parsed) {
      return base::Fail(base::Error::Wrap("la política no es JSON", parsed.error()));
    }
  }
  std::string line = base::json::Marshal(request);
  line += '\n';
  base::Status sent = conn.write(line);
  // A service that refuses the connection answers before reading and closes,
  // which can fail the write; its answer is still there to read.
  auto answer = readAnswer(conn);
  if (!sent && (!answer || answer->empty())) {
    return base::Fail(base::Error::Wrap("enviar la solicitud", sent.error()));
  }
  if (!answer) return base::Fail(answer.error());
  Response response;
  if (auto s = base::json::Unmarshal(*answer, response); !s) {
    return base::Fail(base::Error::Wrap("respuesta del servicio no válida", s.error()));
  }
  return response;
}

}  // namespace

base::Result<Response> Call(const base::Context& ctx, const std::string& socketPath, std::string op,
                            std::string token, std::string server, std::string code, std::string_view policy) {
  Request request{.Op = std::move(op), .Token = std::move(token), .Server = std::move(server), .Code = std::move(code)};
  if (!policy.empty()) request.Policy.text = std::string(policy);

  // Declared before the connection because dial and the socket wrapper both refer to its wake.
  base::WakeOnStop stop(ctx.StopToken());
  const Deadline deadline = std::chrono::steady_clock::now() + kExchangeTime;
  auto conn = dial(socketPath, deadline, stop.wake());
  if (!conn) return base::Fail(conn.error());
  return exchange(deadlineSocket(conn->get(), deadline, stop.wake()), request);
}

}  // namespace localapi
