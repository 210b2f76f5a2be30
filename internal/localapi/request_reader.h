// One request line in, one response line out: the size limits, the strict
// decoding of a request, and the answer written in one piece.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/localapi/server.h"
#include "internal/localapi/wire.h"

namespace localapi {

// The longest request line, its line feed counted.
inline constexpr size_t kMaxRequestLine = 262'144;

// "mensaje demasiado largo": the request does not fit the limit.
const base::Error& errTooLong();

// Reads up to buf.size() bytes into buf; errEndOfStream() (socket_io.h) at
// the end of the stream, any other error as the reader's own.
using readFunc = std::function<base::Result<size_t>(std::span<char> buf)>;
// Writes every byte or fails.
using writeFunc = std::function<base::Status(std::string_view bytes)>;

// Reads one request line into a buffer of kMaxRequestLine + 1 bytes and
// decodes it strictly (unknown keys refused). A line without a line feed is
// taken when the stream ends after it; only the first JSON value of the line
// is decoded, whatever follows it is ignored.
base::Result<Request> readRequest(const readFunc& read);

// Answers one request: "bad_request" for a read error (errTooLong() or any
// other), else what handler returns for the peer. The response and a line
// feed go out in one write; a failed write is not reported.
void answer(const base::Context& ctx, const writeFunc& write, const base::Result<Request>& request,
            const Peer& peer, const Handler& handler);

}  // namespace localapi
