// Hostile sandbox verdict answers: the envelope, its signature and the
// verdict document, checked against a fixed request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/agent/hold_driver.h"
#include "internal/protocol/signed.h"

namespace {

constexpr std::string_view kConsoleKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAcr62hKDH1/rG0ARCyvMAgKaFoh2QXjdZW7e24OEFH0s=\n"
    "-----END PUBLIC KEY-----\n";
// The request the seeds answer.
constexpr std::string_view kSHA256 = "5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto key = protocol::ParsePublicKey(kConsoleKey);
  if (!key) return 0;
  static const agent::sandboxConsole console{.agentID = "agent-1",
                                             .key = *key,
                                             .now = [] { return base::Time::Unix(1800000000); }};
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)agent::openVerdict(console, body, std::string(kSHA256), "00112233445566778899aabbccddeeff");
  return 0;
}
