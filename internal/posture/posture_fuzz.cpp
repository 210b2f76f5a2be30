// Every reader of tool output on the same bytes: none may crash, hang or
// give a port outside 1..65535.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/posture/inventory.h"
#include "internal/posture/linux_checks.h"
#include "internal/posture/ports.h"
#include "internal/posture/windows_checks.h"

namespace {

void checkPorts(const std::vector<protocol::ListeningPort>& ports) {
  for (const auto& port : ports) {
    // An empty address is a broken promise as well: splitEndpoint turns an empty host into
    // 0.0.0.0.
    if (port.Port < 1 || port.Port > 65535 || port.Address.empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes have no terminating zero, so readers must stop at the view's end.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Kept in a variable because sortPorts needs a list to change.
  std::vector<protocol::ListeningPort> ports = posture::parseSS(text);
  checkPorts(ports);
  checkPorts(posture::parseLsof(text));
  checkPorts(posture::parseNetstat(text));
  posture::sortPorts(ports);
  if (ports.size() > posture::kMaxPorts) std::abort();
  // Called directly as well, so that the whole input is tried as one address without having to
  // form a tool row first.
  if (auto endpoint = posture::splitEndpoint(text); endpoint && (endpoint->port < 1 || endpoint->port > 65535)) {
    std::abort();
  }
  // These results are ignored; the calls look for crashes and hangs.
  posture::parseUninstall(text);
  posture::readSSHSetting(text, "permitrootlogin");
  posture::readRegValue(text, "EnableLUA");
  posture::patchAge(text, std::chrono::system_clock::now());
  return 0;
}
