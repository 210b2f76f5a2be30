/*
 * Matches a process against a built-in table of behaviours, by its command text or by its own and
 * its parent's names, and judges outbound connections by process name and ancestry. Evaluate first
 * repairs the command text, then finds the matching command patterns and walks the table, so its
 * results come in table order. EvaluateConnection drops addresses that are not public and applies
 * two fixed checks. In a chain the last element is the process being judged and its ancestors
 * stand before it.
 */
#include "internal/telemetry/behavior.h"

#include <arpa/inet.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>

#include "internal/base/unicode.h"

namespace telemetry {
namespace {

using Names = std::span<const std::string_view>;

// Names in these lists are compared whole with the result of imageName, so they must be lower case
// and carry no folder.
constexpr std::string_view kWebServers[] = {"nginx", "apache2", "httpd", "php-fpm", "php", "lighttpd", "tomcat"};
constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh"};

constexpr std::string_view kOfficeParents[] = {
    "winword.exe",    "excel.exe",       "powerpnt.exe",         "outlook.exe",       "onenote.exe",
    "msaccess.exe",   "mspub.exe",       "visio.exe",            "microsoft word",    "microsoft excel",
    "microsoft powerpoint", "microsoft outlook", "microsoft onenote"};

// Serves two checks: the direct child in office_child_shell and the connecting process in
// EvaluateConnection.
constexpr std::string_view kOfficeChildren[] = {
    "powershell.exe", "pwsh.exe",    "cmd.exe",   "wscript.exe",  "cscript.exe",     "mshta.exe", "rundll32.exe",
    "regsvr32.exe",   "certutil.exe", "bitsadmin.exe", "msbuild.exe", "installutil.exe", "sh",        "bash",
    "zsh",            "osascript",   "python3",   "perl",         "ruby",            "curl"};

constexpr std::string_view kScriptHosts[] = {"wscript.exe", "cscript.exe", "mshta.exe", "regsvr32.exe", "rundll32.exe"};

// One row of the table: the behaviour a match copies, and how it matches.
struct ruleRow {
  const char* id;
  const char* title;
  const char* technique;
  const char* severity;
  // Passed on with the match; nothing here acts on it.
  bool block;
  const char* pattern;  // null for a structural rule
  // A structural rule needs both lists: the parent's name must be in this one and the process's
  // own name in children. The spans only refer to the constant arrays above, which live as long as
  // the program.
  Names parents;
  Names children;
};

// In evaluation order.
const ruleRow kRules[] = {
    {"reverse_shell", "Shell inversa", "T1059.004", "critical", true,
     R"re(/dev/(tcp|udp)/|\b(nc|ncat|netcat)\b.*\s-e\s|socat\b.*exec:|socket\.socket.*(dup2|pty\.spawn|subprocess))re", {}, {}},
    {"encoded_exec", "Ejecución de contenido codificado", "T1027", "high", true,
     R"re(base64\s+(-d|--decode|-D)\b[^|]*\|\s*(\S*/)?(ba|da|z)?sh\b)re", {}, {}},
    {"miner", "Minero de criptomonedas", "T1496", "high", true,
     R"re(stratum\+(tcp|ssl)://|--donate-level\b|--coin[= ]monero)re", {}, {}},
    {"web_shell", "Un servidor web abrió una shell", "T1505.003", "high", true, nullptr, kWebServers, kShells},
    {"pipe_to_shell", "Descarga ejecutada directamente en una shell", "T1105", "medium", false,
     R"re(\b(curl|wget)\b[^|;]*\|\s*(sudo\s+)?(\S*/)?(ba|da|z)?sh\b)re", {}, {}},
    {"disable_security", "Intento de apagar una defensa", "T1562.001", "high", false,
     R"re(\bsetenforce\s+0\b|\bsystemctl\s+(stop|disable|mask)\s+(vantor-agent|auditd|apparmor|firewalld|ufw)\b|\bufw\s+disable\b|\biptables\s+-F\b|\bnft\s+flush\s+ruleset\b)re",
     {}, {}},
    {"credential_read", "Lectura de contraseñas del sistema", "T1003.008", "high", false,
     R"re(\b(cat|cp|scp|tar|base64|less|more|head|tail|strings|xxd)\b.*/etc/(shadow|gshadow)\b)re", {}, {}},
    {"history_wipe", "Borrado del historial de comandos", "T1070.003", "medium", false,
     R"re(\bhistory\s+-c\b|unset\s+HISTFILE|HISTSIZE=0|\b(rm|shred|truncate)\b.*\.(bash|zsh)_history)re", {}, {}},
    {"log_wipe", "Borrado de registros", "T1070.002", "medium", false,
     R"re(\b(rm|shred|truncate)\b.*(/var/log/|wtmp|btmp|lastlog))re", {}, {}},
    {"ssh_key_persist", "Llave SSH agregada desde un comando", "T1098.004", "medium", false,
     R"re(>>?\s*\S*authorized_keys)re", {}, {}},
    {"new_account", "Cuenta nueva o con privilegios", "T1136.001", "medium", false,
     R"re(^(\S*/)?(useradd|adduser)\s|^(\S*/)?usermod\s.*-a?G\s*(sudo|wheel|root))re", {}, {}},
    {"suid_bit", "Bit SUID activado", "T1548.001", "medium", false,
     R"re(^(\S*/)?chmod\s+(\S*u\+s|[2-7][0-7]{3})\s)re", {}, {}},
    {"kernel_module", "Carga manual de un módulo del kernel", "T1547.006", "medium", false,
     R"re(^(\S*/)?insmod\s)re", {}, {}},
    {"network_scan", "Escaneo de red", "T1046", "low", false, R"re(^(\S*/)?(nmap|masscan|zmap)\s)re", {}, {}},
    {"office_child_shell", "Un programa de Office abrió una consola o un intérprete", "T1204.002", "high", true,
     nullptr, kOfficeParents, kOfficeChildren},
    {"encoded_powershell", "PowerShell con un comando codificado", "T1027", "high", false,
     R"re(\b(powershell|pwsh)(\.exe)?["']?\s(.*\s)?-(e|ec|en|enc|enco|encod|encode|encoded|encodedcommand)\s+[a-z0-9+/=]{20,})re",
     {}, {}},
    {"shadow_copy_delete", "Borrado de copias de seguridad de Windows", "T1490", "critical", true,
     R"re(\bvssadmin(\.exe)?["']?\s+delete\s+shadows|\bwmic(\.exe)?["']?\s+shadowcopy\s+delete|\bbcdedit(\.exe)?["']?\s+/set\s+\S+\s+recoveryenabled\s+no|\bwbadmin(\.exe)?["']?\s+delete\s+(catalog|systemstatebackup))re",
     {}, {}},
    {"download_cradle", "Descarga ejecutada en memoria o con una herramienta del sistema", "T1105", "high", false,
     R"re((downloadstring|downloadfile|invoke-webrequest|\biwr\s)[^|]*\|\s*(iex|invoke-expression)\b|\biex\s*\(\s*(\[[^\]]*\]::)?\(?\s*new-object\s+(system\.)?net\.webclient|\bcertutil(\.exe)?["']?\s+(-\w+\s+)*-urlcache\s+(-\w+\s+)*https?:|\bbitsadmin(\.exe)?["']?\s+/transfer\b)re",
     {}, {}},
    {"lolbin_remote_script", "Herramienta de Windows que ejecuta un script remoto", "T1218", "high", true,
     R"re(\bmshta(\.exe)?["']?\s+["']?(https?|javascript|vbscript):|\bregsvr32(\.exe)?["']?\s.*/i:\s*["']?https?:|\brundll32(\.exe)?["']?\s+["']?javascript:)re",
     {}, {}},
    {"event_log_clear", "Borrado de los registros de eventos de Windows", "T1070.001", "medium", false,
     R"re(\bwevtutil(\.exe)?["']?\s+(cl|clear-log)\s|\bclear-eventlog\b)re", {}, {}},
    {"gatekeeper_disable", "Gatekeeper apagado", "T1553.001", "high", false,
     R"re(\bspctl\s+(--master-disable|--global-disable)\b)re", {}, {}},
    {"quarantine_strip", "Se quitó la marca de cuarentena de un archivo descargado", "T1553.001", "medium", false,
     R"re(\bxattr\s+(-\w+\s+)*-\w*[dc]\w*\s+(-\w+\s+)*com\.apple\.quarantine\b|\bxattr\s+(-\w+\s+)*-\w*c\w*\s)re", {}, {}},
    {"launch_item_load", "Carga manual de un agente o servicio de arranque", "T1543.001", "medium", false,
     R"re(\blaunchctl\s+(load|bootstrap)\s.*Launch(Agents|Daemons)/)re", {}, {}},
    {"osascript_shell", "AppleScript que ejecuta comandos de shell", "T1059.002", "medium", false,
     R"re(\bosascript\s.*do\s+shell\s+script)re", {}, {}},
    {"macos_security_off", "Intento de apagar una defensa de macOS", "T1562.001", "high", false,
     R"re(\bcsrutil\s+disable\b|\bpfctl\s+-d\b|\bdefaults\s+write\s+\S*com\.apple\.alf\S*\s+globalstate\s+-int\s+0\b|\bsocketfilterfw\s+--setglobalstate\s+off\b)re",
     {}, {}},
};

// The two connection behaviours stand outside kRules because they depend on a remote address, so
// builtinBehaviorCount does not include them.
const Behavior kOfficeChainNetwork{"office_chain_network", "Un proceso abierto desde Office se conectó a Internet",
                                   "T1071.001", "high", false};
const Behavior kScriptHostNetwork{"script_host_network", "Un intérprete de scripts abrió una conexión a Internet",
                                  "T1105", "medium", false};

struct compiledRule {
  Behavior behavior;
  // Held by pointer because an RE2 object can be neither copied nor moved, while the rule itself
  // is moved into the vector.
  std::unique_ptr<re2::RE2> command;  // null for a structural rule
  Names parents;
  Names children;
};

struct compiledRules {
  std::vector<compiledRule> rules;
  // Every command pattern in one automaton, which tells in one pass over a
  // command which of them match; pattern k of the set is rule setRule[k].
  std::unique_ptr<re2::RE2::Set> commands;
  // The two numberings drift apart because structural rules add no pattern: web_shell is rule 3,
  // so pattern 3 is rule 4, pipe_to_shell, and after office_child_shell pattern 13 is rule 15.
  std::vector<size_t> setRule;
};

// The table compiled, the set of command patterns within setMemory bytes of
// RE2 memory (its max_mem); without room the set is left out.
compiledRules compileRules(int64_t setMemory) {
  compiledRules out;
  re2::RE2::Options options;
  options.set_log_errors(false);
  re2::RE2::Options setOptions = options;
  // The limit applies to the set alone; the single patterns keep RE2's default and stay usable
  // when the set gets too little room.
  setOptions.set_max_mem(setMemory);
  // Unanchored matching finds a pattern anywhere, as PartialMatch does, so both ways of matching
  // agree; patterns tied to the start carry their own ^.
  auto set = std::make_unique<re2::RE2::Set>(setOptions, re2::RE2::UNANCHORED);
  bool setOK = true;
  for (const ruleRow& row : kRules) {
    compiledRule rule{{row.id, row.title, row.technique, row.severity, row.block}, nullptr, row.parents,
                      row.children};
    if (row.pattern != nullptr) {
      // The command is not lowercased before matching, so the flag makes case irrelevant, in the
      // set and in the single pattern alike.
      const std::string pattern = std::string("(?i)") + row.pattern;
      rule.command = std::make_unique<re2::RE2>(pattern, options);
      // Add returns the pattern's index, or -1 when it cannot be parsed. After one failure no more
      // patterns are added and the set is given up.
      setOK = setOK && set->Add(pattern, nullptr) >= 0;
      // The current size is the index this rule gets from the push_back below, so this line must
      // run first.
      out.setRule.push_back(out.rules.size());
    }
    out.rules.push_back(std::move(rule));
  }
  // A set may be matched only after Compile has succeeded; it fails when the patterns do not fit
  // in the memory limit.
  if (setOK && set->Compile()) out.commands = std::move(set);
  return out;
}

// Compiled once, on first use, and shared read-only by every task.
const compiledRules& builtinBehaviors() {
  static const compiledRules compiled = compileRules(re2::RE2::Options().max_mem());
  return compiled;
}

// Which rules' command patterns match command, by rule index: from the set in
// one pass, or pattern by pattern when the set is missing or its automaton
// ran out of memory on this command.
std::vector<bool> commandMatches(const compiledRules& compiled, const std::string& command) {
  // Structural rules keep false here; Evaluate decides them by name.
  std::vector<bool> matched(compiled.rules.size(), false);
  if (compiled.commands) {
    std::vector<int> hits;
    re2::RE2::Set::ErrorInfo error{};
    const bool any = compiled.commands->Match(command, &hits, &error);
    // Match returns false both when nothing matched and when the automaton failed. Only kNoError
    // makes it a real no; otherwise the loop below decides.
    if (any || error.kind == re2::RE2::Set::kNoError) {
      for (int k : hits) matched[compiled.setRule[static_cast<size_t>(k)]] = true;
      return matched;
    }
  }
  for (size_t i = 0; i < compiled.rules.size(); ++i) {
    const compiledRule& rule = compiled.rules[i];
    matched[i] = rule.command && re2::RE2::PartialMatch(command, *rule.command);
  }
  return matched;
}

bool contains(Names names, std::string_view name) { return std::ranges::find(names, name) != names.end(); }

// The command as the patterns read it: a command cut inside a character, or
// carrying arbitrary argument bytes, gets U+FFFD for each ill-formed part, so
// that a stray byte cannot hide the rest of the text from "." or "[^|]".
std::string matchableText(std::string_view command) {
  if (base::IsValidUTF8(command)) return std::string(command);
  std::string out;
  // A replacement character takes 3 bytes where one bad byte stood, so the text can grow; 8 spare
  // bytes cover four such cases.
  out.reserve(command.size() + 8);
  for (size_t pos = 0; pos < command.size();) {
    base::DecodedRune r = base::DecodeRune(command, pos);
    if (r.valid) {
      out.append(command.substr(pos, r.size));
    } else {
      base::AppendUTF8(out, base::kReplacementChar);
    }
    // Ill-formed parts advance by their size too, so it must be at least 1 for the loop to end.
    pos += r.size;
  }
  return out;
}

bool ipv4Public(const uint8_t a[4]) {
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;  // unspecified
  if (a[0] == 127) return false;                                        // loopback
  if (a[0] == 10) return false;                                         // private
  // The mask keeps the top four bits of the second byte: 16 to 31 all give 16 and are private,
  // while 32 stays 32 and is not.
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return false;
  if (a[0] == 192 && a[1] == 168) return false;
  if (a[0] == 169 && a[1] == 254) return false;  // link-local
  if (a[0] >= 224 && a[0] <= 239) return false;  // multicast
  return true;
}

bool ipv6Public(const uint8_t a[16]) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4 address mapped into IPv6 is judged by the IPv4 rules on its last 4 bytes. The checks
  // below would let a mapped loopback or private address pass as public.
  if (std::memcmp(a, kMappedPrefix, sizeof kMappedPrefix) == 0) return ipv4Public(a + 12);
  bool zero = true;
  // Leaves out the last byte, which tells the unspecified address from loopback.
  for (int i = 0; i < 15; ++i) zero = zero && a[i] == 0;
  if (zero && (a[15] == 0 || a[15] == 1)) return false;  // unspecified, loopback
  // The mask drops the lowest bit, so first bytes 0xfc and 0xfd both match.
  if ((a[0] & 0xfe) == 0xfc) return false;               // unique local (private)
  // Compares the top 10 bits: 0xfe, then a second byte from 0x80 to 0xbf.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // link-local
  if (a[0] == 0xff) return false;                        // multicast
  return true;
}

}  // namespace

// Splits at either kind of slash, so Windows and Unix paths both work: C:\Tools\CMD.EXE gives
// cmd.exe. A path without a slash is kept whole, and one that ends in a slash gives an empty name.
std::string imageName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return base::ToLower(path);
}

bool publicAddress(std::string_view address) {
  // inet_pton reads up to the first zero byte, so text with one inside would be judged by its
  // first part alone.
  if (address.empty() || address.size() > 64 || address.find('\0') != std::string_view::npos) return false;
  const std::string text(address);
  uint8_t bytes[16];
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return ipv4Public(bytes);
  if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) return ipv6Public(bytes);
  // Text in neither form, such as a host name or an address with a port attached, counts as not
  // public.
  return false;
}

size_t builtinBehaviorCount() { return builtinBehaviors().rules.size(); }

// Compiles its own table on each call, so a small setMemory can force pattern-by-pattern matching
// without touching the shared table. Structural rules do not appear in the result, as no names are
// given.
std::vector<std::string> commandRuleIDs(std::string_view command, int64_t setMemory, bool& setCompiled) {
  const compiledRules compiled = compileRules(setMemory);
  setCompiled = compiled.commands != nullptr;
  const std::vector<bool> matched = commandMatches(compiled, matchableText(command));
  std::vector<std::string> ids;
  for (size_t i = 0; i < compiled.rules.size(); ++i) {
    if (matched[i]) ids.push_back(compiled.rules[i].behavior.ID);
  }
  return ids;
}

std::vector<Behavior> Evaluate(const Chain& chain) {
  std::vector<Behavior> matches;
  if (chain.empty()) return matches;
  const protocol::ProcessInfo& process = chain.back();
  const std::string name = imageName(process.Path);
  const std::string command = matchableText(process.Command);
  // Without a known parent the name stays empty, and the structural rules below are skipped.
  const std::string parent = chain.size() >= 2 ? imageName(chain[chain.size() - 2].Path) : std::string();
  const compiledRules& compiled = builtinBehaviors();
  const std::vector<bool> commandMatched = commandMatches(compiled, command);
  for (size_t i = 0; i < compiled.rules.size(); ++i) {
    const compiledRule& rule = compiled.rules[i];
    if (rule.command) {
      if (commandMatched[i]) matches.push_back(rule.behavior);
    } else if (!rule.parents.empty() && chain.size() >= 2) {
      // Only the direct parent counts: bash started by nginx matches web_shell, while bash started
      // by another bash does not.
      if (contains(rule.children, name) && contains(rule.parents, parent)) matches.push_back(rule.behavior);
    }
  }
  return matches;
}

std::vector<Behavior> EvaluateConnection(const Chain& chain, std::string_view remote) {
  std::vector<Behavior> matches;
  if (chain.empty() || !publicAddress(remote)) return matches;
  const std::string name = imageName(chain.back().Path);
  if (contains(kOfficeChildren, name)) {
    // The bound leaves out the last element, the process itself. Any ancestor counts, so in the
    // chain winword.exe, cmd.exe, powershell.exe the first one is enough.
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
      if (contains(kOfficeParents, imageName(chain[i].Path))) {
        matches.push_back(kOfficeChainNetwork);
        // Without the break, two Office programs in one chain would report the behaviour twice.
        break;
      }
    }
  }
  // Needs no Office ancestor. The script hosts are also in kOfficeChildren, so mshta.exe below
  // excel.exe yields both behaviours, the Office one first.
  if (contains(kScriptHosts, name)) matches.push_back(kScriptHostNetwork);
  return matches;
}

}  // namespace telemetry
