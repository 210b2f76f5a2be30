/*
 * Probes the security settings of a Linux machine and changes some of them through files and
 * system tools. linuxChecks binds the settings into each row that needs them, so a row can later
 * be probed, fixed or undone with just a System. Each fix leaves a drop-in file: the SSH undo
 * simply deletes it, while the kernel undo first reads the old value from its first line. Both SSH
 * changes end in reloadSSH, which tests the configuration before touching the service.
 */
#include "internal/posture/linux_checks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/posture/checks.h"
#include "internal/posture/text.h"

namespace posture {
namespace {

// sshd keeps the first value it reads for a keyword, so the leading 00 places this file ahead of
// later names in the folder.
constexpr std::string_view kSSHDropIn = "00-sentrovane.conf";
constexpr std::string_view kPreviousMarker = "# previous=";
constexpr mode_t kDropInMode = 0644;

std::string replaceAll(std::string_view text, char from, char to) {
  std::string out(text);
  std::ranges::replace(out, from, to);
  return out;
}

std::string sshDropIn(const Settings& settings) {
  return (std::filesystem::path(settings.sshd_config_dir) / kSSHDropIn).string();
}

base::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Fail(base::ErrnoError("borrar " + path, errno));
  return {};
}

// Success when the command ran and printed nothing but white space; else the
// trimmed text it printed (empty after a silent failure).
std::optional<std::string> quietFailure(const base::Result<std::string>& out) {
  // An empty text is still a failure: callers must test whether the optional is set, not whether
  // its text is empty.
  if (!out) return "";
  std::string printed = base::TrimSpace(*out);
  if (printed.empty()) return std::nullopt;
  return printed;
}

std::string_view sshStatus(const System& system, std::string_view key) {
  const std::string value = sshSetting(system, key);
  // Empty covers both a failed sshd run and output without the key, so a machine without an SSH
  // server is not marked as failing.
  if (value.empty()) return kNotApplicable;
  // Only "no" passes; a value such as "without-password", which still admits root with a key,
  // fails.
  return value == "no" ? kPass : kFail;
}

base::Status fixRootLogin(const System& system, const Settings& settings) {
  const std::string dropIn = sshDropIn(settings);
  // The file must be in place before reloadSSH, because its configuration test reads what is on
  // disk.
  if (auto written = base::WriteFileAtomic(dropIn, "PermitRootLogin no\n", kDropInMode); !written) return written;
  base::Status reloaded = reloadSSH(system);
  if (!reloaded) (void)removeFile(dropIn);  // leave the configuration as it was
  return reloaded;
}

base::Status undoRootLogin(const System& system, const Settings& settings) {
  // With no drop-in to delete, the undo stops with an error and SSH is not reloaded.
  if (auto removed = removeFile(sshDropIn(settings)); !removed) return removed;
  return reloadSSH(system);
}

std::string_view emptyPasswords(const System& system) {
  auto shadow = system.Read("/etc/shadow");
  if (!shadow) return kUnknown;
  for (std::string_view line : lines(*shadow)) {
    std::vector<std::string_view> parts = base::Split(line, ':');
    // The second field holds the password hash: "guest::19000" fails because it is empty, while a
    // locked "guest:!:19000" does not.
    if (parts.size() >= 2 && parts[1].empty()) return kFail;
  }
  return kPass;
}

std::string_view automaticUpdates(const System& system) {
  for (const char* unit : {"unattended-upgrades", "dnf-automatic.timer", "dnf-automatic-install.timer"}) {
    auto out = system.Run("systemctl", {"is-enabled", unit});
    // Run may also return the text of a failing command, so the word itself is compared:
    // "disabled" comes back as output too.
    if (out && base::TrimSpace(*out) == "enabled") return kPass;
  }
  return kFail;
}

std::string_view diskEncryption(const System& system) {
  auto out = system.Run("lsblk", {"-rno", "FSTYPE"});
  if (!out) return kUnknown;
  // One encrypted volume anywhere in the listing is enough to pass.
  return out->find("crypto_LUKS") != std::string::npos ? kPass : kFail;
}

// Without a newline find gives npos, and substr then returns the whole text.
std::string_view firstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

// The value recorded in the first line of a drop-in, when it has the marker.
std::optional<std::string> recordedPrevious(std::string_view dropIn) {
  std::string_view first = firstLine(dropIn);
  if (!first.starts_with(kPreviousMarker)) return std::nullopt;
  return std::string(first.substr(kPreviousMarker.size()));
}

// What "sysctl -w" printed while setting key to value.
base::Result<std::string> setParameter(const System& system, const std::string& key, const std::string& value) {
  // With -q a successful write prints nothing, so text that comes back is a complaint, which
  // undoParameter passes on.
  return system.Run("sysctl", {"-q", "-w", key + "=" + value});
}

base::Status fixParameter(const System& system, const Settings& settings, const std::string& key,
                          const std::string& want) {
  // Read before anything is written: if the parameter cannot be read, the fix stops with nothing
  // changed.
  auto live = system.Read(sysctlPath(settings, key));
  if (!live) return base::Fail(live.error());
  std::string previous = base::TrimSpace(*live);
  // A fix run again must keep the value from before the first fix, or the
  // undo could never restore it.
  const std::string dropIn = sysctlFile(settings, key);
  // Say the live value is 0 and 2 is wanted. The first run records 0; a second run finds 2 live,
  // but the file still says 0, so 0 is written again.
  if (auto existing = system.Read(dropIn)) previous = recordedPrevious(*existing).value_or(previous);
  // The marker line begins with "#", which sysctl treats as a comment, so the file can hold the
  // record and still be loaded as configuration.
  const std::string content = std::string(kPreviousMarker) + previous + "\n" + key + " = " + want + "\n";
  // Written before the live value changes, so the original is already on disk if setting it then
  // fails.
  if (auto written = base::WriteFileAtomic(dropIn, content, kDropInMode); !written) return written;
  if (auto set = setParameter(system, key, want); !set) return base::Fail(set.error());
  return {};
}

base::Status undoParameter(const System& system, const Settings& settings, const std::string& key) {
  const std::string dropIn = sysctlFile(settings, key);
  auto recorded = system.Read(dropIn);
  if (!recorded) {
    return base::Fail(
        base::Error::WithCause("este ajuste no lo hizo el agente: " + recorded.error().message(), recorded.error()));
  }
  // A first line edited by hand, without the marker, is taken whole.
  const std::string value = recordedPrevious(*recorded).value_or(std::string(firstLine(*recorded)));
  auto out = setParameter(system, key, value);
  if (!out) return base::Fail(out.error());
  // Run hides the exit status of a sysctl that printed its refusal: keep the
  // drop-in, the only record of the original value, unless the value really
  // came back.
  auto live = system.Read(sysctlPath(settings, key));
  if (!live) return base::Fail(live.error());
  // Both sides are trimmed because the kernel's file ends with a newline and a recorded value may
  // carry stray blanks.
  if (base::TrimSpace(*live) != base::TrimSpace(value)) {
    std::string detail = base::TrimSpace(*out);
    // A silent refusal has no words to report, so the value still in force is named instead.
    if (detail.empty()) detail = "el valor actual es " + base::TrimSpace(*live);
    return base::Fail("no se pudo restaurar " + key + "=" + value + ": " + detail);
  }
  // Last on purpose: once this file is gone, the undo cannot be repeated.
  return removeFile(dropIn);
}

// The row of one kernel parameter that should read want. The fix records the
// value it replaces in a drop-in file under settings.sysctl_dir, which the
// undo restores and then removes.
check kernelRow(std::string id, std::string title, std::string severity, std::string advice, const std::string& key,
                const std::string& want, const Settings& settings) {
  // The lambdas capture by copy, since the row is used after the references passed here may have
  // ended.
  return check{std::move(id),
               std::move(title),
               std::move(severity),
               std::move(advice),
               [=](const System& system) {
                 auto live = system.Read(sysctlPath(settings, key));
                 // A parameter that cannot be read is taken as one this kernel does not offer, not
                 // as a failure.
                 if (!live) return kNotApplicable;
                 return base::TrimSpace(*live) == want ? kPass : kFail;
               },
               [=](const System& system) { return fixParameter(system, settings, key, want); },
               [=](const System& system) { return undoParameter(system, settings, key); }};
}

}  // namespace

std::string readSSHSetting(std::string_view output, std::string_view key) {
  for (std::string_view line : lines(output)) {
    // The required space makes the match a whole word: the key "permitroot" does not match
    // "permitrootlogin yes". The size test comes first so that the index stays inside the line.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      return base::TrimSpace(line.substr(key.size() + 1));
    }
  }
  return "";
}

std::string sshSetting(const System& system, std::string_view key) {
  // sshd -T prints the effective settings, defaults and included files among them, so no
  // configuration file is parsed here. It prints keywords in lower case, so key must be lower-case
  // too.
  auto out = system.Run("sshd", {"-T"});
  if (!out) return "";
  return readSSHSetting(*out, key);
}

base::Status reloadSSH(const System& system) {
  // Tested first, so an invalid file is reported while the running service keeps the configuration
  // it has.
  if (auto invalid = quietFailure(system.Run("sshd", {"-t"}))) {
    return base::Fail("la configuración de SSH no es válida: " + *invalid);
  }
  // The unit is called ssh on some distributions and sshd on others, so a failure of the first
  // name only leads to the second; the error reports the second attempt.
  if (!quietFailure(system.Run("systemctl", {"reload", "ssh"}))) return {};
  auto failure = quietFailure(system.Run("systemctl", {"reload", "sshd"}));
  if (!failure) return {};
  return base::Fail("no se pudo recargar SSH: " + *failure);
}

std::string sysctlPath(const Settings& settings, std::string_view key) {
  // "net.ipv4.tcp_syncookies" becomes "/net/ipv4/tcp_syncookies" below proc_sys.
  return settings.proc_sys + "/" + replaceAll(key, '.', '/');
}

std::string sysctlFile(const Settings& settings, std::string_view key) {
  // "kernel.dmesg_restrict" gives "90-sentrovane-kernel-dmesg_restrict.conf". Fix and undo find
  // each other only through this name, so changing the pattern would orphan values already
  // recorded.
  return (std::filesystem::path(settings.sysctl_dir) / ("90-sentrovane-" + replaceAll(key, '.', '-') + ".conf"))
      .string();
}

std::string_view pendingUpdates(const System& system) {
  // -s only simulates the upgrade, and the option skips apt's lock, so the probe installs nothing.
  auto apt = system.Run("apt-get", {"-s", "-o", "Debug::NoLocking=1", "upgrade"});
  // apt reports broken lists or a held lock on "E:" lines, sometimes with
  // status 0: such a run says nothing about pending updates.
  const bool aptFailed =
      !apt || std::ranges::any_of(lines(*apt), [](std::string_view l) { return l.starts_with("E:"); });
  if (!aptFailed) {
    for (std::string_view line : lines(*apt)) {
      // Each "Inst " line is a planned install and names the archive it comes from; lower-casing
      // lets "Debian-Security" match as well.
      if (line.starts_with("Inst ") && base::ToLowerASCII(line).find("security") != std::string::npos) return kFail;
    }
    return kPass;
  }
  // Asked when apt-get is absent or reported an error. With -q an empty list means no pending
  // security advisories.
  auto dnf = system.Run("dnf", {"-q", "updateinfo", "list", "--security"});
  if (!dnf) return kUnknown;
  return base::TrimSpace(*dnf).empty() ? kPass : kFail;
}

std::vector<check> linuxChecks(const Settings& settings) {
  // Rows ending in two nullptr entries are only probed. The functions of the first row hold their
  // own copy of settings, so the table may outlive the caller's object.
  return {
      {"ssh_root_login", "SSH permite entrar como root", "high",
       "Entrar con un usuario normal y elevar privilegios con sudo.",
       [](const System& system) { return sshStatus(system, "permitrootlogin"); },
       [settings](const System& system) { return fixRootLogin(system, settings); },
       [settings](const System& system) { return undoRootLogin(system, settings); }},
      {"ssh_password_auth", "SSH acepta contraseñas", "medium",
       "Usar llaves. No se corrige solo: podría dejar a alguien por fuera del equipo.",
       [](const System& system) { return sshStatus(system, "passwordauthentication"); }, nullptr, nullptr},
      {"empty_passwords", "Hay cuentas sin contraseña", "high", "Asignar contraseña a esas cuentas o bloquearlas.",
       emptyPasswords, nullptr, nullptr},
      {"security_updates", "Hay actualizaciones de seguridad pendientes", "high",
       "Instalar las actualizaciones de seguridad del sistema.", pendingUpdates, nullptr, nullptr},
      {"auto_updates", "Las actualizaciones automáticas están apagadas", "medium",
       "Activar unattended-upgrades o dnf-automatic.", automaticUpdates, nullptr, nullptr},
      {"disk_encryption", "El disco no está cifrado", "medium",
       "Cifrar con LUKS. Solo se puede hacer al instalar o reinstalar.", diskEncryption, nullptr, nullptr},
      kernelRow("aslr", "La distribución aleatoria de memoria no está completa", "high",
                "Dejar kernel.randomize_va_space en 2.", "kernel.randomize_va_space", "2", settings),
      kernelRow("syn_cookies", "Sin protección contra inundación SYN", "low", "Activar net.ipv4.tcp_syncookies.",
                "net.ipv4.tcp_syncookies", "1", settings),
      kernelRow("dmesg_restrict", "Cualquier usuario puede leer el registro del kernel", "low",
                "Activar kernel.dmesg_restrict.", "kernel.dmesg_restrict", "1", settings),
      kernelRow("redirects", "El equipo acepta redirecciones ICMP", "medium",
                "Apagar net.ipv4.conf.all.accept_redirects.", "net.ipv4.conf.all.accept_redirects", "0", settings),
  };
}

}  // namespace posture
