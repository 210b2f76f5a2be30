/*
 * Asks the console for its signed manifest, opens it with the caller's checks and only then
 * requests the files, so a refused manifest costs one request. ReadFiles drives the file requests
 * through a callback, and Build turns the results into the package. An empty optional means there
 * is nothing to take; an error means the attempt failed.
 */
#include "internal/definitions/download.h"

#include "internal/base/json.h"

namespace definitions {
namespace {

constexpr int64_t kMaxManifestBytes = 1 << 20;

const base::http::Client& defaultClient() {
  static const base::http::Client client;
  return client;
}

// One URL path segment: everything but the unreserved characters escaped.
std::string escapeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned, since a negative char would index outside kHex. A slash, 0x2F,
  // becomes %2F and so cannot start a new path segment.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

base::Result<base::http::Response> Source::get(const base::Context& context, const std::string& path, bool authorise,
                                               int64_t maxBody) const {
  std::string base = Server;
  // The paths passed in begin with a slash, so keeping this one would double it.
  if (!base.empty() && base.back() == '/') base.pop_back();
  base::http::Request request{.url = base + path, .max_body = maxBody};
  if (authorise && !Token.empty()) request.headers.push_back({"Authorization", "Agent " + Token});
  return (Client ? *Client : defaultClient()).Do(context, request);
}

base::Result<std::optional<Package>> Download(const base::Context& context, const Source& source,
                                              const Checks& checks) {
  const std::string path = source.Token.empty() ? "/v1/definitions/current" : "/v1/fleet/definitions/current";
  auto answer = source.get(context, path, true, kMaxManifestBytes);
  if (!answer) return base::Fail(answer.error());
  if (answer->status == 204 || answer->status == 404) return std::nullopt;
  if (answer->status != 200) return base::Fail("la consola respondió " + std::to_string(answer->status));

  protocol::Envelope envelope;
  // Only the first JSON value is read. A body cut at kMaxManifestBytes still works when the
  // envelope ends before the cut.
  if (auto st = base::json::Unmarshal(base::json::FirstValue(answer->body), envelope); !st) {
    return base::Fail(base::Error::Wrap("sobre de definiciones ilegible", st.error()));
  }
  auto manifest = checks.Open(envelope.Payload, envelope.Signature);
  if (!manifest) {
    // Neither case is a failure for the caller: the package is simply not one this agent should
    // load now.
    if (manifest.error().Is(ErrNotNewer()) || manifest.error().Is(ErrNeedsNewerAgent())) return std::nullopt;
    return base::Fail(manifest.error());
  }

  const std::string folder = "/downloads/definitions/" + escapeSegment(manifest->Version) + "/";
  auto files = ReadFiles(
      [&](const std::string& name, int64_t maxBytes) -> base::Result<std::string> {
        // File requests carry no token, and maxBytes, which ReadFiles supplies, bounds each body.
        auto file = source.get(context, folder + escapeSegment(name), false, maxBytes);
        if (!file) return base::Fail(file.error());
        if (file->status != 200) return base::Fail("la descarga respondió " + std::to_string(file->status));
        return std::move(file->body);
      },
      *manifest);
  if (!files) return base::Fail(files.error());
  // Build receives the payload and signature exactly as they arrived, because a manifest encoded
  // again might not match the signature.
  auto package = Build(envelope.Payload, envelope.Signature, std::move(*files), *manifest);
  if (!package) return base::Fail(package.error());
  return std::optional<Package>(std::move(*package));
}

}  // namespace definitions
