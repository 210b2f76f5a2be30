#include "internal/base/http_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"

namespace base::http {
namespace {

// Idle connections kept for reuse; more concurrent requests make their own
// handles and drop them afterwards.
constexpr size_t kPoolSize = 4;
// Bound on the header bytes of one exchange (all answers of a redirect chain).
constexpr size_t kMaxHeaderBytes = 1 << 20;
// Longest single wait in the transfer loop; the context wakes it sooner.
constexpr int kPollMillis = 1000;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The host part of url (without IPv6 brackets), or "" when it does not parse.
std::string hostOf(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return "";
  std::string host;
  char* part = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// One easy handle inside its own multi handle: the multi handle holds the
// connection cache and lets a waiting transfer be woken at once.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// What the callbacks of one request share.
struct Transfer {
  const Context* context = nullptr;
  const Request* request = nullptr;
  const ClientOptions* options = nullptr;
  CURL* easy = nullptr;
  Response response;
  int64_t kept = 0;        // body bytes kept or handed to the sink
  size_t header_bytes = 0;
  std::optional<Error> failure;  // sink or dialer error that stopped the transfer
  bool header_overflow = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  t->header_bytes += length;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->header_overflow = true;
    return 0;
  }
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new answer (an interim 1xx or the next hop of a redirect) replaces
    // the headers of the one before.
    t->response.headers.clear();
    return length;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  t->response.headers.push_back({ToLowerASCII(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view chunk(data, length);
  const int64_t cap = t->request->max_body;
  bool cut = false;
  if (cap >= 0 && t->kept + static_cast<int64_t>(chunk.size()) > cap) {
    chunk = chunk.substr(0, static_cast<size_t>(cap - t->kept));
    cut = true;
  }
  if (!chunk.empty()) {
    if (t->request->sink) {
      if (auto status = t->request->sink(chunk); !status) {
        t->failure = status.error();
        return 0;
      }
    } else {
      t->response.body.append(chunk);
    }
    t->kept += static_cast<int64_t>(chunk.size());
  }
  if (cut) {
    t->response.truncated = true;
    return 0;  // stops the transfer: the rest is never read
  }
  return length;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->context->Done() ? 1 : 0;
}

// libcurl before 8.0 calls connect() even on a socket its options call
// connected, which fails; there the dialer's choice of address is kept and
// libcurl connects to it itself.
bool takesConnectedSockets() {
  static const bool takes = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
  return takes;
}

// Replaces the address libcurl is about to connect to with the peer of the
// dialed socket, and returns a fresh socket for it.
curl_socket_t reconnectTo(int dialed, curl_sockaddr* address, Transfer& t) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const bool known = ::getpeername(dialed, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
  ::close(dialed);
  // libcurl keeps the address in a sockaddr_storage, so an IPv6 one fits.
  if (!known || (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)) {
    t.failure = Error("la conexión abierta no tiene dirección de destino");
    return CURL_SOCKET_BAD;
  }
  std::memcpy(&address->addr, &peer, length);
  address->addrlen = length;
  address->family = peer.ss_family;
  return ::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  uint16_t port = 0;
  if (address->family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_port);
  if (address->family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_port);
  char* url = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
  const std::string host = hostOf(url != nullptr ? url : t->request->url);
  auto fd = t->options->dial(*t->context, host, port);
  if (!fd) {
    t->failure = fd.error();
    return CURL_SOCKET_BAD;
  }
  if (takesConnectedSockets()) return *fd;
  return reconnectTo(*fd, address, *t);
}

int onSocketOption(void*, curl_socket_t, curlsocktype) {
  return takesConnectedSockets() ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

std::chrono::nanoseconds timeoutOf(const ClientOptions& options, const Request& request) {
  return request.timeout.count() != 0 ? request.timeout : options.timeout;
}

long millis(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

// A libcurl string list, freed with its owner.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }
  bool Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

bool hasHeader(const Request& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const Header& h) { return ToLowerASCII(h.name) == ToLowerASCII(name); });
}

}  // namespace

std::optional<std::string> Response::Get(std::string_view name) const {
  const std::string wanted = ToLowerASCII(name);
  for (const auto& header : headers) {
    if (ToLowerASCII(header.name) == wanted) return header.value;
  }
  return std::nullopt;
}

struct Client::Impl {
  ClientOptions options;
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;

  std::unique_ptr<Handle> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    return std::make_unique<Handle>();
  }

  void Give(std::unique_ptr<Handle> handle) {
    curl_easy_reset(handle->easy);  // keeps the multi handle's open connections
    std::lock_guard lock(mu);
    if (idle.size() < kPoolSize) idle.push_back(std::move(handle));
  }

  Status Configure(CURL* easy, Transfer& t, HeaderList& headers, HeaderList& connect_to, char* error_buffer) const;
  Result<Response> Run(const Context& context, Handle& handle, Transfer& t, const char* error_buffer) const;
};

Status Client::Impl::Configure(CURL* easy, Transfer& t, HeaderList& headers, HeaderList& connect_to,
                                char* error_buffer) const {
  const Request& request = *t.request;
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()) != CURLE_OK) {
    return Fail("dirección HTTP no válida: " + request.url);
  }
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "POST") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }

  for (const auto& header : request.headers) {
    if (header.name.find_first_of(":\r\n") != std::string::npos ||
        header.value.find_first_of("\r\n") != std::string::npos) {
      return Fail("cabecera HTTP no válida: " + Quote(header.name));
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (!headers.Add(line)) return Fail("sin memoria para las cabeceras HTTP");
  }
  // libcurl would otherwise add a form type to bodies and wait for
  // "100 Continue" before large ones.
  if (request.body && !hasHeader(request, "Content-Type") && !headers.Add("Content-Type:")) {
    return Fail("sin memoria para las cabeceras HTTP");
  }
  if (!hasHeader(request, "Expect") && !headers.Add("Expect:")) return Fail("sin memoria para las cabeceras HTTP");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (!options.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());

  // A dialer makes the connection itself, so it is always direct.
  if (options.proxy == Proxy::kNone || options.dial) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  if (options.redirects == Redirects::kFollow) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    // Credentials stay with the host they were meant for.
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  } else {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (!options.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, millis(options.connect_timeout));
  }
  if (const auto timeout = timeoutOf(options, request); timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, millis(timeout));
  }

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  if (options.dial) {
    // Any host "connects" to a literal address, so nothing is resolved; the
    // open-socket callback then asks the dialer for the connection.
    if (!connect_to.Add("::127.0.0.1:")) return Fail("sin memoria para las cabeceras HTTP");
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to.get());
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, onSocketOption);
  }
  return {};
}

Result<Response> Client::Impl::Run(const Context& context, Handle& handle, Transfer& t,
                                   const char* error_buffer) const {
  CURLM* multi = handle.multi;
  curl_multi_add_handle(multi, handle.easy);
  CURLcode code = CURLE_OK;
  {
    // Ending the context wakes the wait below at once.
    std::stop_callback wake(context.StopToken(), [multi] { curl_multi_wakeup(multi); });
    int running = 1;
    bool finished = false;
    while (!finished) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          code = message->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      if (context.Done()) {
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
    }
  }
  curl_multi_remove_handle(multi, handle.easy);

  const std::string host = hostOf(t.request->url);
  if (code == CURLE_WRITE_ERROR && t.response.truncated && !t.failure) code = CURLE_OK;
  if (code != CURLE_OK) {
    if (context.Done()) {
      const Status reason = context.Err();
      return Fail(Error::Wrap("solicitud HTTP a " + host, reason ? ContextCanceled() : reason.error()));
    }
    if (t.failure) return Fail(Error::Wrap("solicitud HTTP a " + host, *t.failure));
    if (t.header_overflow) return Fail("solicitud HTTP a " + host + ": cabeceras demasiado largas");
    const std::string reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return Fail("solicitud HTTP a " + host + ": " + reason);
  }
  long status = 0;
  curl_easy_getinfo(handle.easy, CURLINFO_RESPONSE_CODE, &status);
  char* url = nullptr;
  curl_easy_getinfo(handle.easy, CURLINFO_EFFECTIVE_URL, &url);
  t.response.status = status;
  t.response.url = url != nullptr ? url : t.request->url;
  return std::move(t.response);
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->options = std::move(options);
}

Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

Result<Response> Client::Do(const Context& context, const Request& request) const {
  if (request.max_body < 0 && !request.sink) return Fail("solicitud HTTP sin límite de cuerpo ni destino");
  if (auto err = context.Err(); !err) return Fail(Error::Wrap("solicitud HTTP a " + hostOf(request.url), err.error()));
  auto handle = impl_->Take();
  if (handle->multi == nullptr || handle->easy == nullptr) return Fail("no se pudo preparar la solicitud HTTP");
  Transfer t;
  t.context = &context;
  t.request = &request;
  t.options = &impl_->options;
  t.easy = handle->easy;
  HeaderList headers;
  HeaderList connect_to;
  char error_buffer[CURL_ERROR_SIZE] = {};
  Result<Response> result;
  if (auto configured = impl_->Configure(handle->easy, t, headers, connect_to, error_buffer); !configured) {
    result = Fail(configured.error());
  } else {
    result = impl_->Run(context, *handle, t, error_buffer);
  }
  impl_->Give(std::move(handle));
  return result;
}

}  // namespace base::http
