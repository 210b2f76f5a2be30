/*
 * Serves a Unix stream socket from bind to removal. Listen refuses or clears what is at the path,
 * makes the folder, binds, and then runs the accept loop on the calling thread. That thread
 * identifies each caller and takes a slot in the connection limits; a pool thread then reads the
 * request and writes the answer. The accept loop and the connections share one wake descriptor, so
 * one signal ends their waits. Shutdown has a fixed order: stop listening, signal the wake, then
 * let the pool finish.
 */
#include "internal/localapi/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/worker_pool.h"
#include "internal/localapi/connection_limits.h"
#include "internal/localapi/request_reader.h"
#include "internal/localapi/socket_io.h"

namespace localapi {

namespace {

// Pause after an accept failure that would repeat at once, so the loop does not spin.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// Creates the socket's folder and its missing parents, each with mode 0755.
base::Status makeParent(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return {};
  std::vector<std::filesystem::path> missing;
  // Walks up from the deepest folder, so the list is in reverse order of creation: with only /a
  // present, /a/b/c/x.sock gives /a/b/c, /a/b, and the loop below makes /a/b first. The root is
  // its own parent, which ends the walk there; a relative path ends it by becoming empty.
  for (auto p = parent; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec) || p == p.parent_path()) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may make the folder between the check and this
    // call.
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
      int err = errno;
      return base::Fail(base::ErrnoError("crear la carpeta " + it->string(), err));
    }
  }
  return {};
}

// Replaces a leftover socket at path and refuses anything else there,
// a socket a service still answers on included.
base::Status clearStaleSocket(const std::string& path) {
  struct stat st {};
  // A missing path is the normal case, and other lstat failures are left for bind to report. lstat
  // does not follow links, so a symbolic link is refused even when it points to a socket.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) return base::Fail(path + " existe y no es un socket");
  if (ServiceListening(path)) return base::Fail(ServiceListeningText(path));
  (void)::unlink(path.c_str());
  return {};
}

// Returns a descriptor that already listens. Once bind has succeeded, a later failure also removes
// the socket file bind made; a failed bind leaves the path alone, since the file there is not
// ours.
base::Result<base::UniqueFd> bindListener(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy below includes the terminating NUL, so a path exactly as long as sun_path does not
  // fit either.
  if (path.size() >= sizeof addr.sun_path) return base::Fail("ruta de socket demasiado larga: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // Non-blocking, so that acceptLoop gets EAGAIN on an empty queue and can wait for a caller and
  // the wake together.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail(base::ErrnoError("crear el socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    return base::Fail(base::ErrnoError("escuchar en " + path, err));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int err = errno;
    (void)::unlink(path.c_str());
    return base::Fail(base::ErrnoError("escuchar en " + path, err));
  }
  // bind gives the file a mode cut down by the umask, so the open mode has to be set afterwards.
  if (::chmod(path.c_str(), 0666) != 0) {
    int err = errno;
    (void)::unlink(path.c_str());
    return base::Fail(base::ErrnoError("permisos de " + path, err));
  }
  return fd;
}

// One line written without waiting, for connections that are not served.
void answerNow(int fd, const Response& response) {
  // Runs on the accept thread, which must not wait for a caller that does not read. A caller
  // already gone gives an ignored error instead of SIGPIPE.
  std::string line = MarshalJSON(response);
  line += '\n';
  (void)::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

Response busyResponse() {
  return Response{.Code = "busy", .Message = "demasiadas conexiones con el servicio"};
}

Response unidentifiedResponse() {
  return Response{.Code = "failed", .Message = "no se pudo identificar al usuario"};
}

// True for the accept failures of a listener that no longer listens.
bool listenerGone(int err) { return err == EBADF || err == EINVAL || err == ENOTSOCK; }

class server {
 public:
  server(const base::Context& ctx, const Handler& handler, const ServerOptions& options, const base::WakeFd& wake)
      : ctx_(ctx),
        handler_(handler),
        options_(options),
        wake_(wake),
        limits_(options.MaxConnections, options.MaxConnectionsPerUser, options.AdminConnections),
        pool_(options.MaxConnections) {}

  // Returns success only when the context has ended, and an error only when the listener itself is
  // unusable. Checking the context before each accept lets it stop even while callers keep
  // arriving.
  base::Status acceptLoop(int listener) {
    for (;;) {
      if (ctx_.Done()) return {};
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        admit(base::UniqueFd(fd));
        continue;
      }
      int err = errno;
      // These concern one call or one caller, so the next accept can be tried without a pause.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        (void)base::WaitFor(listener, POLLIN, Deadline::max(), &wake_);
        continue;
      }
      // The context may have ended since the check at the top; that counts as a normal stop,
      // whatever accept reported.
      if (ctx_.Done()) return {};
      if (listenerGone(err)) return base::Fail(base::ErrnoError("aceptar conexiones", err));
      // Out of descriptors or memory: give the system a moment.
      (void)base::WaitFor(-1, POLLIN, std::chrono::steady_clock::now() + kAcceptRetry, &wake_);
    }
  }

  // Runs what was admitted to its end.
  void finish() { pool_.stop(); }

 private:
  // Owns the connection: on an early return it is closed here, otherwise it moves into the job.
  // Credentials come first because the limits count by user id.
  void admit(base::UniqueFd conn) {
    auto credentials = options_.ReadCredentials(conn.get());
    if (!credentials) {
      answerNow(conn.get(), unidentifiedResponse());
      return;
    }
    // Copied before the credentials move into the job, so the release callback gives back the slot
    // under the same values that took it.
    const uid_t uid = credentials->UID;
    const bool admin = isAdmin(*credentials);
    if (!limits_.tryAcquire(uid, admin)) {
      answerNow(conn.get(), busyResponse());
      return;
    }
    pool_.submit(
        [this, conn = std::move(conn), credentials = std::move(*credentials)]() mutable {
          serve(conn.get(), credentials);
          conn.reset();
        },
        [this, uid, admin] { limits_.release(uid, admin); });
  }

  void serve(int fd, const PeerCredentials& credentials) {
    // The clock starts when a pool thread takes the connection, and one deadline covers both
    // reading and writing.
    deadlineSocket conn(fd, std::chrono::steady_clock::now() + options_.ConnectionDeadline, wake_);
    Peer peer = peerOf(credentials);
    auto request = readRequest([&](std::span<char> buf) { return conn.read(buf); });
    answer(ctx_, [&](std::string_view bytes) { return conn.write(bytes); }, request, peer, handler_);
  }

  const base::Context& ctx_;
  const Handler& handler_;
  const ServerOptions& options_;
  const base::WakeFd& wake_;
  connectionLimits limits_;
  // Declared after limits_ and so destroyed before it, because the release callbacks use the
  // limits.
  base::WorkerPool pool_;
};

}  // namespace

bool ServiceListening(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // bindListener refuses such a path too, so no service of this kind can be listening there.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // A connection accepted and closed at once costs the service nothing but
  // one "solicitud no válida".
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

std::string ServiceListeningText(const std::string& path) {
  return "ya hay un servicio del agente escuchando en " + path;
}

base::Status Listen(const base::Context& ctx, const std::string& path, const Handler& handler,
                    const ServerOptions& options) {
  // Comes before any change to the folder, so a refused path leaves the file system as it was.
  if (auto s = clearStaleSocket(path); !s) return s;
  if (auto s = makeParent(path); !s) return s;
  auto listener = bindListener(path);
  if (!listener) return base::Fail(listener.error());

  // Ending ctx wakes the accept loop and every connection still waiting.
  base::WakeOnStop stop(ctx.StopToken());
  server s(ctx, handler, options, stop.wake());
  base::Status result = s.acceptLoop(listener->get());
  (void)::unlink(path.c_str());
  listener->reset();
  // Needed when the loop ended on an error: the context is then still running, and idle
  // connections would hold finish() until their deadlines.
  stop.wake().signal();
  s.finish();
  return result;
}

}  // namespace localapi
