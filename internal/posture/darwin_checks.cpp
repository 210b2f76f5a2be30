// The macOS table.
#include "internal/base/strings.h"
#include "internal/posture/checks.h"

namespace posture {
namespace {

// Reads the automatic-check preference. A read that failed (no output, or
// the tool saying the key or its domain does not exist) proves nothing
// either way, so it gives "unknown" rather than "pass".
std::string_view automaticCheckStatus(const System& system) {
  auto out = system.Run("defaults", {"read", "/Library/Preferences/com.apple.SoftwareUpdate", "AutomaticCheckEnabled"});
  if (!out || out->find("does not exist") != std::string::npos) return kUnknown;
  return base::TrimSpace(*out) == "0" ? kFail : kPass;
}

}  // namespace

std::vector<check> darwinChecks(const Settings& settings) {
  const std::string& firewall = settings.socketfilterfw;
  return {
      {"firewall", "El firewall de macOS está apagado", "high", "Encender el firewall.",
       contains(firewall, {"--getglobalstate"}, "enabled"), runs(firewall, {"--setglobalstate", "on"}),
       runs(firewall, {"--setglobalstate", "off"})},
      {"disk_encryption", "FileVault está apagado", "medium", "Activar FileVault.",
       contains("fdesetup", {"status"}, "FileVault is On"), nullptr, nullptr},
      {"gatekeeper", "Gatekeeper está apagado", "high", "Activar Gatekeeper.",
       contains("spctl", {"--status"}, "assessments enabled"), nullptr, nullptr},
      {"sip", "La protección de integridad del sistema está apagada", "high",
       "Activar SIP desde el modo de recuperación.", contains("csrutil", {"status"}, "enabled"), nullptr, nullptr},
      {"auto_updates", "La búsqueda automática de actualizaciones está apagada", "medium", "Activarla en Ajustes.",
       automaticCheckStatus, nullptr, nullptr},
  };
}

}  // namespace posture
