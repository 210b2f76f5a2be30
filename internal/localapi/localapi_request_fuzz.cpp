// Fuzz target: any bytes as what a local caller sends. The request reader must
// refuse them or return a request; every outcome is answered with exactly one
// line that decodes as a response, and an accepted request survives being
// written and read again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/localapi/request_reader.h"
#include "internal/localapi/socket_io.h"

namespace {

// Hands out the input in pieces whose size the first byte picks.
localapi::readFunc piecesOf(std::string_view bytes) {
  size_t piece = bytes.empty() ? 1 : static_cast<unsigned char>(bytes[0]) * 17 + 1;
  return [bytes, piece, offset = size_t{0}](std::span<char> buf) mutable -> base::Result<size_t> {
    if (offset == bytes.size()) return base::Fail(localapi::errEndOfStream());
    size_t n = std::min({piece, buf.size(), bytes.size() - offset});
    std::memcpy(buf.data(), bytes.data() + offset, n);
    offset += n;
    return n;
  };
}

localapi::Response echo(const base::Context&, const localapi::Peer& peer, const localapi::Request& request) {
  return localapi::Response{.OK = peer.Admin, .Message = request.Op, .Company = request.Token};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto request = localapi::readRequest(piecesOf(input));

  std::string written;
  int writes = 0;
  localapi::answer(
      base::Context(),
      [&](std::string_view bytes) -> base::Status {
        written += bytes;
        ++writes;
        return {};
      },
      request, localapi::Peer{.User = "fuzz", .Admin = true}, echo);
  if (writes != 1 || written.empty() || written.back() != '\n' || written.find('\n') != written.size() - 1) abort();
  localapi::Response response;
  if (!base::json::Unmarshal(written, response)) abort();
  if (response.OK != request.has_value()) abort();

  if (request) {
    std::string again = base::json::Marshal(*request) + "\n";
    if (again.size() <= localapi::kMaxRequestLine) {
      auto reread = localapi::readRequest(piecesOf(again));
      if (!reread || !(*reread == *request)) abort();
    }
  }
  return 0;
}
