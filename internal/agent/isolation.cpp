// Network isolation: the console addresses it keeps reachable, the plans
// that cut and restore the network, the windows profiles saved before, and
// the pf references the agent holds.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "internal/agent/agent.h"
#include "internal/agent/enroll.h"
#include "internal/base/command_error.h"
#include "internal/base/exec.h"
#include "internal/enforce/isolate.h"
#include "internal/enforce/pf.h"

namespace agent {
namespace {

// The windows firewall profiles as one JSON document.
constexpr char kProfileQuery[] =
    "Get-NetFirewallProfile | ForEach-Object { [pscustomobject]@{ name = \"$($_.Name)\"; enabled = "
    "[bool]$_.Enabled; inbound = \"$($_.DefaultInboundAction)\"; outbound = \"$($_.DefaultOutboundAction)\" } } | "
    "ConvertTo-Json -Compress";

// An address that is neither IPv4 nor IPv6 leaves the buffer zeroed, so the result is an empty
// string, which resolveHost skips.
std::string addressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

// The addresses keep the resolver's order, each once: answers A, B, A give A, B. A success carries
// at least one address, because a lookup whose entries all turn out unusable becomes an error too.
base::Result<std::vector<std::string>> resolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one answer per address, not one per socket type
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (code != 0) return base::Fail("no se pudo resolver " + host + ": " + ::gai_strerror(code));
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    std::string text = addressText(entry->ai_addr);
    if (!text.empty() && std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.push_back(std::move(text));
    }
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) return base::Fail("no se pudo resolver " + host + ": sin direcciones");
  return addresses;
}

base::Result<std::vector<enforce::Endpoint>> Agent::controlEndpoints() {
  const auto server = parseServer(State.Server);
  if (!server) return base::Fail("dirección del servidor no válida");
  const int64_t port = server->port > 0 ? server->port : server->scheme == "http" ? 80 : 443;
  auto addresses = env.resolve(server->host);
  if (!addresses) {
    if (!State.Endpoints.empty()) return std::vector<enforce::Endpoint>(State.Endpoints.begin(), State.Endpoints.end());
    return base::Fail(addresses.error());
  }
  State.Endpoints.clear();
  State.Endpoints.MakeEmpty();
  for (const std::string& address : *addresses) State.Endpoints.push_back({.IP = address, .Port = port});
  publishIsolation();
  return std::vector<enforce::Endpoint>(State.Endpoints.begin(), State.Endpoints.end());
}

// Isolated is set last, so a failure at any step leaves the mark as it was. Calling this while
// isolated is allowed: it resolves again and applies the plan again.
base::Status Agent::isolate(const base::Context& context) {
  auto endpoints = controlEndpoints();
  if (!endpoints) return base::Fail(base::Error::Wrap("no se pudo resolver el plano de control", endpoints.error()));
  auto plan = enforce::IsolatePlan(Platform, *endpoints);
  if (!plan) return base::Fail(plan.error());
  // Only an empty FirewallBefore is filled. A repeated isolation would otherwise read the profiles
  // as the first plan left them and lose the ones to put back.
  if (Platform == "windows" && !enforce::IsDryRun(*Runner) && State.FirewallBefore.empty()) {
    if (auto saved = saveFirewallProfiles(context); !saved) return saved;
  }
  if (auto applied = enforce::Apply(context, *Runner, *plan); !applied) return applied;
  // The pf reference is taken only once the rules are applied, so a failed plan takes no token.
  if (auto held = holdPF(context, "isolate", true); !held) return held;
  State.Isolated = true;
  publishIsolation();
  return {};
}

// The query goes through base::Run and not through Runner, so a scripted runner does not see it.
// Output and errors are captured apart: the parser gets only the JSON, and the error text goes
// into the failure message.
base::Status Agent::saveFirewallProfiles(const base::Context& context) {
  const base::RunOutput ran =
      base::Run(context, {.argv = {"powershell", "-NoProfile", "-NonInteractive", "-Command", kProfileQuery}},
                {.capture = base::Capture::kSeparate});
  if (!ran.status) {
    return base::Fail(base::Error::Wrap("no se pudo leer el firewall antes de aislar",
                                        base::CommandFailed("powershell", ran.status.error(), ran.err)));
  }
  auto profiles = enforce::ParseFirewallProfiles(ran.out);
  if (!profiles) return base::Fail(profiles.error());
  State.FirewallBefore = base::Slice<enforce::FirewallProfile>(profiles->begin(), profiles->end());
  // Saving happens before isolate applies its plan, so a restart in between still finds the
  // profiles to restore.
  return State.Save(StatePath);
}

// State is cleared only after the plan succeeds. A failed lift keeps both the mark and the saved
// profiles, so the call can be repeated.
base::Status Agent::unisolate(const base::Context& context) {
  auto plan = enforce::UnisolatePlan(Platform, {State.FirewallBefore.begin(), State.FirewallBefore.end()});
  if (!plan) return base::Fail(plan.error());
  if (auto applied = enforce::Apply(context, *Runner, *plan); !applied) return applied;
  State.Isolated = false;
  // With the list empty again, the next isolation on windows reads the profiles afresh.
  State.FirewallBefore.SetNil();
  publishIsolation();
  return holdPF(context, "isolate", false);
}

// Each holder name has at most one token. Holding again while pf is on changes nothing, and
// letting go without a token is a success.
base::Status Agent::holdPF(const base::Context& context, const std::string& holder, bool hold) {
  if (Platform != "darwin" || enforce::IsDryRun(*Runner)) return {};
  const auto saved = State.PFTokens.find(holder);
  if (!hold) {
    if (saved == State.PFTokens.end()) return {};
    // The token is copied because erasing the entry invalidates the iterator it is read from.
    const std::string token = saved->second;
    State.PFTokens.erase(saved);
    return enforce::PFRelease(context, *Runner, token);
  }
  // A saved token is not enough, since pf may have been turned off after it was handed out. If pf
  // is off, or its state can't be read, a new token is requested and replaces the old one.
  if (saved != State.PFTokens.end()) {
    if (auto enabled = enforce::PFEnabled(context, *Runner); enabled && *enabled) return {};
  }
  auto token = enforce::PFEnable(context, *Runner);
  if (!token) return base::Fail(base::Error::Wrap("no se pudo encender pf", token.error()));
  if (State.PFTokens.IsNil()) State.PFTokens.MakeEmpty();
  State.PFTokens[holder] = *token;
  // The token is needed to release the reference later, so it is written at once.
  return State.Save(StatePath);
}

}  // namespace agent
