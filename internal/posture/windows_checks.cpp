/*
 * Builds the table of Windows checks, where a row pairs a probe with its texts and sometimes a fix
 * and an undo. Probes reach the machine through System::Run: registry rows ask the reg tool and
 * parse its columns, while the patch and encryption rows ask PowerShell. The printed text is then
 * judged as kPass, kFail or kUnknown. A probe runs its command when it is called, not while the
 * table is built.
 */
#include "internal/posture/windows_checks.h"

#include <algorithm>
#include <charconv>

#include "internal/base/strings.h"
#include "internal/posture/checks.h"
#include "internal/posture/text.h"

namespace posture {
namespace {

constexpr std::string_view kFirewallPolicy =
    R"(HKLM\SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy)";
constexpr std::string_view kLsa = R"(HKLM\SYSTEM\CurrentControlSet\Control\Lsa)";

// Entries without a date are dropped before sorting. If none remain, the method call on null
// prints an error instead of a date, which patchAge answers with unknown. The format is the one
// parseDate accepts.
constexpr std::string_view kHotFixQuery =
    "(Get-CimInstance Win32_QuickFixEngineering | Where-Object InstalledOn | Sort-Object InstalledOn | "
    "Select-Object -Last 1).InstalledOn.ToString('yyyy-MM-dd')";
constexpr std::string_view kEncryptionQuery =
    R"((Get-CimInstance -Namespace root\cimv2\security\microsoftvolumeencryption -ClassName )"
    R"(Win32_EncryptableVolume -Filter "DriveLetter='C:'").ProtectionStatus)";

bool equalFoldASCII(std::string_view a, std::string_view b) { return base::ToLowerASCII(a) == base::ToLowerASCII(b); }

// The characters are checked first because from_chars takes a leading minus and stops quietly at
// the first non-digit. An empty text would give 0, but parseDate passes pieces of exactly four or
// two characters.
std::optional<int> digits(std::string_view text) {
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Midnight UTC of a "YYYY-MM-DD" date that exists in the calendar.
std::optional<std::chrono::sys_days> parseDate(std::string_view text) {
  // The width is fixed, so "2024-3-1" with its 8 characters stops here.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto year = digits(text.substr(0, 4));
  auto month = digits(text.substr(5, 2));
  auto day = digits(text.substr(8, 2));
  if (!year || !month || !day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Catches dates with valid digits that no calendar has, such as 2024-02-30 or month 13.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

// The first profile that isn't "0x1" decides, so order matters: a missing DomainProfile gives
// unknown even when StandardProfile is off, while a StandardProfile that is off gives fail before
// PublicProfile is asked.
std::string_view firewallStatus(const System& system) {
  for (const char* profile : {"DomainProfile", "StandardProfile", "PublicProfile"}) {
    auto value = regValue(system, std::string(kFirewallPolicy) + "\\" + profile, "EnableFirewall");
    if (!value) return kUnknown;
    if (*value != "0x1") return kFail;
  }
  return kPass;
}

// A probe of one registry value: what to answer when it is missing, when it
// reads "0x1", when "0x0", and for anything else.
struct regJudgement {
  std::string_view missing, one, zero, other;
};
// The returned probe owns its key and name, so it stays valid after the strings it was built from
// are gone.
Probe regProbe(std::string key, std::string name, regJudgement judgement) {
  return [key = std::move(key), name = std::move(name), judgement](const System& system) {
    auto value = regValue(system, key, name);
    if (!value) return judgement.missing;
    if (*value == "0x1") return judgement.one;
    if (*value == "0x0") return judgement.zero;
    return judgement.other;
  };
}

// Only the clock is copied out of settings, so the probe doesn't need the caller's object later.
// The clock is read at each probe, not when the table is built.
Probe patchStatus(const Settings& settings) {
  return [now = settings.now](const System& system) {
    auto out = system.Run("powershell", {"-NoProfile", "-Command", std::string(kHotFixQuery)});
    if (!out) return kUnknown;
    return patchAge(*out, now());
  };
}

// A failed command becomes an empty text and so ends as unknown, like a printed "2" or an error
// message.
std::string_view encryptionStatus(const System& system) {
  std::string out =
      base::TrimSpace(system.Run("powershell", {"-NoProfile", "-Command", std::string(kEncryptionQuery)}).value_or(""));
  if (out == "0") return kFail;
  if (out == "1") return kPass;
  return kUnknown;
}

}  // namespace

// A matching line has a name, a REG_ type and data. The first match wins, and blanks inside the
// data collapse: "Foo   Bar" comes back as "Foo Bar". A name containing blanks can't match, since
// only the first word is compared.
std::optional<std::string> readRegValue(std::string_view output, std::string_view name) {
  for (std::string_view line : lines(output)) {
    std::vector<std::string_view> parts = fields(line);
    if (parts.size() >= 3 && equalFoldASCII(parts[0], name) && parts[1].starts_with("REG_")) {
      return joinFrom(parts, 2);
    }
  }
  return std::nullopt;
}

std::optional<std::string> regValue(const System& system, const std::string& key, const std::string& name) {
  auto out = system.Run("reg", {"query", key, "/v", name});
  if (!out) return std::nullopt;
  return readRegValue(*out, name);
}

// For "2024-03-01" the limit is 2024-04-15 00:00 UTC: that instant still passes and anything later
// fails. An install date in the future passes too.
std::string_view patchAge(std::string_view text, std::chrono::system_clock::time_point now) {
  auto installed = parseDate(base::TrimSpace(text));
  if (!installed) return kUnknown;
  return now <= *installed + std::chrono::days(kPatchAgeDays) ? kPass : kFail;
}

// A missing value means something different in each registry row: it passes for SMB1 and
// NoAutoUpdate, fails for RunAsPPL and is unknown for EnableLUA and fDenyTSConnections. RunAsPPL
// is also the row where other data, such as "0x2", passes.
std::vector<check> windowsChecks(const Settings& settings) {
  const std::string lsa(kLsa);
  return {
      {"firewall", "El firewall de Windows está apagado en algún perfil", "high",
       "Encender el firewall en todos los perfiles.", firewallStatus,
       runs("netsh", {"advfirewall", "set", "allprofiles", "state", "on"}), nullptr},
      {"uac", "El control de cuentas de usuario está apagado", "high", "Activar UAC. Requiere reiniciar.",
       regProbe(R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System)", "EnableLUA",
                {.missing = kUnknown, .one = kPass, .zero = kFail, .other = kFail}),
       nullptr, nullptr},
      {"smb1", "SMBv1 está activo", "high", "Apagar SMBv1: es el protocolo que usó WannaCry.",
       regProbe(R"(HKLM\SYSTEM\CurrentControlSet\Services\LanmanServer\Parameters)", "SMB1",
                {.missing = kPass, .one = kFail, .zero = kPass, .other = kFail}),
       nullptr, nullptr},
      {"rdp", "El escritorio remoto está abierto", "medium",
       "Apagarlo si no se usa, o restringirlo a una red de administración.",
       regProbe(R"(HKLM\SYSTEM\CurrentControlSet\Control\Terminal Server)", "fDenyTSConnections",
                {.missing = kUnknown, .one = kPass, .zero = kFail, .other = kFail}),
       nullptr, nullptr},
      {"lsa_protection", "Las credenciales en memoria no están protegidas", "medium",
       "Activar la protección de LSA. Requiere reiniciar.",
       regProbe(lsa, "RunAsPPL", {.missing = kFail, .one = kPass, .zero = kFail, .other = kPass}),
       runs("reg", {"add", lsa, "/v", "RunAsPPL", "/t", "REG_DWORD", "/d", "1", "/f"}),
       runs("reg", {"delete", lsa, "/v", "RunAsPPL", "/f"})},
      {"auto_updates", "Windows Update está apagado por política", "medium", "Quitar la política NoAutoUpdate.",
       regProbe(R"(HKLM\SOFTWARE\Policies\Microsoft\Windows\WindowsUpdate\AU)", "NoAutoUpdate",
                {.missing = kPass, .one = kFail, .zero = kPass, .other = kFail}),
       nullptr, nullptr},
      {"security_updates", "Más de " + std::to_string(kPatchAgeDays) + " días sin parches", "high",
       "Instalar las actualizaciones de Windows.", patchStatus(settings), nullptr, nullptr},
      {"disk_encryption", "El disco del sistema no está cifrado", "medium", "Activar BitLocker.", encryptionStatus,
       nullptr, nullptr},
  };
}

}  // namespace posture
