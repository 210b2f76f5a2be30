/*
 * Turns a connection's bytes into one decoded request and sends one line back. readRequest gathers
 * bytes up to a line feed or the stream's end and then parses them; answer takes its result,
 * failed or not, so a read error also gets a response. Input and output arrive as functions, so no
 * socket is handled here.
 */
#include "internal/localapi/request_reader.h"

#include <cstring>
#include <memory>
#include <string>

#include "internal/localapi/socket_io.h"

namespace localapi {

namespace {

Response badRequest(std::string message) {
  return Response{.Code = "bad_request", .Message = std::move(message)};
}

}  // namespace

const base::Error& errTooLong() {
  static const base::Error e("mensaje demasiado largo");
  return e;
}

base::Result<Request> readRequest(const readFunc& read) {
  // One byte over the limit tells a line that is too long from one that fits.
  constexpr size_t kBufferSize = kMaxRequestLine + 1;
  auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  size_t filled = 0;
  size_t length = 0;  // of the line, its line feed included
  for (;;) {
    // A full buffer without a line feed is over the limit already; stopping here also keeps read
    // from getting an empty span.
    if (filled == kBufferSize) return base::Fail(errTooLong());
    auto got = read(std::span<char>(buffer.get() + filled, kBufferSize - filled));
    // Zero bytes count as the end of the stream, or the loop would never finish.
    if (!got || *got == 0) {
      base::Error error = got ? errEndOfStream() : got.error();
      if (error.Is(errEndOfStream()) && filled > 0) {
        length = filled;
        break;
      }
      return base::Fail(error);
    }
    // Only the new bytes are searched; the earlier ones held no line feed.
    const char* from = buffer.get() + filled;
    filled += *got;
    if (const void* lineFeed = std::memchr(from, '\n', *got)) {
      length = static_cast<size_t>(static_cast<const char*>(lineFeed) - buffer.get()) + 1;
      break;
    }
  }
  // Catches a line feed in the buffer's last byte: 262'144 bytes before it make a length of
  // 262'145.
  if (length > kMaxRequestLine) return base::Fail(errTooLong());

  std::string_view line(buffer.get(), length);
  auto value = base::json::Parse(base::json::FirstValue(line));
  if (!value) return base::Fail(value.error());
  Request request;
  if (auto s = base::json::FromValue(*value, request, {.strict = true}); !s) return base::Fail(s.error());
  return request;
}

void answer(const base::Context& ctx, const writeFunc& write, const base::Result<Request>& request,
            const Peer& peer, const Handler& handler) {
  Response response;
  if (!request) {
    // The caller learns only which of two kinds of failure it was; the parser's own message is not
    // sent.
    response = badRequest(request.error().Is(errTooLong()) ? "mensaje demasiado largo" : "solicitud no válida");
  } else {
    response = handler(ctx, peer, *request);
  }
  std::string line = MarshalJSON(response);
  line += '\n';
  (void)write(line);
}

}  // namespace localapi
