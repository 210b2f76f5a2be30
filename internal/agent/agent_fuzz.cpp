// Hostile console answers and state documents: the first byte picks what the
// rest is decoded as.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/agent/enroll.h"
#include "internal/agent/state.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/protocol/records.h"
#include "internal/protocol/signed.h"

namespace {

constexpr std::string_view kConsoleKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAFptN1Bnro63GsUXa0ngUQsCBb1DMyneLjp5OuXA9NSg=\n"
    "-----END PUBLIC KEY-----\n";

void openEnvelopes(const protocol::CheckinReply& reply) {
  // Parsed on the first call and kept for later inputs; if parsing failed, each call returns here
  // before opening anything.
  static const auto key = protocol::ParsePublicKey(kConsoleKey);
  if (!key) return;
  // A fixed clock instead of the current time, so that a saved input gives the same result
  // whenever it is replayed.
  const base::Time now = base::Time::Unix(1800000000);
  if (reply.Policy) (void)protocol::OpenPolicy(*key, reply.Policy->Payload, reply.Policy->Signature, 3);
  for (const auto& envelope : reply.Commands) {
    (void)protocol::OpenCommand(*key, envelope.Payload, envelope.Signature, "agent-1", now);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without this check there is no selector byte to read, and size - 1 below would wrap around to
  // a huge length.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder maps every byte value to a case: 7 % 5 = 2 decodes a WaitReply, while 4 and 9
  // both reach parseServer.
  switch (data[0] % 5) {
    case 0: {
      protocol::EnrollReply reply;
      if (base::json::Unmarshal(text, reply)) (void)protocol::ParsePublicKey(reply.PublicKeyPEM);
      break;
    }
    case 1: {
      protocol::CheckinReply reply;
      if (base::json::Unmarshal(text, reply)) openEnvelopes(reply);
      break;
    }
    case 2: {
      protocol::WaitReply reply;
      (void)base::json::Unmarshal(text, reply);
      break;
    }
    case 3: {
      agent::State state;
      // Encoding runs only on a state that decoded, so the writer meets field values taken from
      // the input.
      if (base::json::Unmarshal(text, state)) (void)base::json::MarshalIndent(state);
      break;
    }
    default:
      (void)agent::parseServer(text);
      break;
  }
  return 0;
}
