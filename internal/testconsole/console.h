// A console for tests of the agent: a real HTTP or HTTPS server on a
// loopback port that answers the fleet endpoints, records every request,
// signs documents with test keys and plays scripted answers. Test tree only.
//
// Threads: every method is safe to call while the server serves. Requests
// are answered on the server's own threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/protocol/records.h"

namespace testconsole {

// An Ed25519 key made from a one-byte seed, so that tests can make a second,
// foreign key at will.
class Signer {
 public:
  explicit Signer(uint8_t seed = 1);
  // PEM of the public key, as the console hands it out at enrolment.
  std::string PublicKeyPEM() const;
  // Standard base64 of the public key's DER, as build settings carry keys.
  std::string PublicKeySetting() const;
  // An envelope of json signed under context ("vantor-fleet-v1\n", ...).
  protocol::Envelope Seal(std::string_view context, const std::string& json) const;
  template <class T>
  protocol::Envelope SealDocument(std::string_view context, const T& document) const {
    return Seal(context, base::json::Marshal(document));
  }

 private:
  std::string seed_;  // 32 bytes
};

// One request as the console received it.
struct Request {
  std::string method;
  std::string path;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // The first value of a header (any case), or "".
  std::string Header(std::string_view name) const;
};

// A scripted answer.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before answering
  std::string location;                // sent as Location when set
};

struct Options {
  bool tls = true;
  // The certificate's names; the first one forms URL(). 127.0.0.1 and ::1
  // are always in the certificate as addresses.
  std::vector<std::string> names = {"localhost", "console.invalid"};
  // The address the server listens on.
  std::string address = "127.0.0.1";
  // How long "/v1/fleet/wait" holds a request without a wake-up.
  std::chrono::milliseconds wait_limit{std::chrono::seconds(2)};
  std::string agent_id = "agent-1";
  std::string agent_token = "token-1";
  std::string company = "Ejemplo";
};

// Plain HTTP at 127.0.0.1, for tests that need no TLS.
inline Options PlainOptions() {
  Options o;
  o.tls = false;
  o.names = {"127.0.0.1"};
  return o;
}

class Console {
 public:
  explicit Console(Options options = {});
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  int Port() const;
  // "https://<first name>:<port>" (http without TLS).
  std::string URL() const;
  // PEM file of the authority that signed the certificate.
  std::string CAFile() const;
  // Mints a certificate for other names from the same authority and
  // returns its (certificate, key) files; for tests of name checks.
  std::pair<std::string, std::string> MintCertificate(const std::vector<std::string>& names) const;
  // The console's signing key (its public half is given out at enrolment).
  const Signer& Key() const;
  const Options& options() const;

  // Answers of a path: queued ones are used once each, in order, before the
  // standing one. Without either, the built-in behaviour serves.
  void Queue(const std::string& path, Answer answer);
  void Stand(const std::string& path, Answer answer);
  // Convenience: queues a 200 check-in answer.
  void QueueCheckin(const protocol::CheckinReply& reply);

  // Ends a held "/v1/fleet/wait" (the current or the next one) with wake
  // true and this reason.
  void Wake(const std::string& reason);

  // Requests received for path ("" for all), in arrival order.
  std::vector<Request> Requests(std::string_view path = "") const;
  // Waits until at least count requests for path arrived; false on timeout.
  bool AwaitRequests(std::string_view path, size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testconsole
