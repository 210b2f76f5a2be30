#include "internal/ids/parsers.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <set>

#include "internal/base/strings.h"

namespace ids {
namespace {

// Compiled once.
struct Patterns {
  // sshd's own words before the user name: the first occurrence in a line
  // is sshd's, as the user name comes after them. Capture 1 is the method.
  RE2 failed{R"(sshd(?:\[\d+\])?.*?Failed (password|publickey|keyboard-interactive(?:/pam)?) for )"};
  RE2 accepted{R"(sshd(?:\[\d+\])?.*?Accepted (password|publickey|keyboard-interactive(?:/pam)?) for )"};
  // One "from ADDRESS port N" after the user name, the address maybe with a
  // zone (a link-local client); capture 1 is the address without it.
  RE2 source{R"(from ([0-9a-fA-F:.]+)(?:%[^ ]+)? port \d+)"};
  // How a public key's description ends the line, after "ssh2: ": its type
  // and fingerprint; a certificate's ID, serial and authority.
  RE2 keyAtEnd{R"((\S+ \S+(?:, signature count = \d+)?)\s*$)"};
  RE2 certificateAtEnd{R"( \(serial \d+\) CA \S+ \S+(?:, signature count = \d+)?\s*$)"};
  RE2 certificateHead{R"(\S+ (?:\S+ )?ID )"};
  RE2 penalty{
      R"(sshd(?:\[\d+\])?.*drop connection #\d+ from \[([0-9a-fA-F:.]+)(?:%[^\]]+)?\]:(\d+) on .* penalty: (?:failed authentication|connections without attempting authentication))"};
  RE2 packetSource{R"(\bSRC=([^ ]+))"};
  RE2 destinationPort{R"(\bDPT=(\d+))"};
  // The end of the first process of ss's "users:((...))": ss cuts a process
  // name at its first ')', so that parenthesis closes the entry.
  RE2 ssProcessEnd{R"(",pid=(\d+),fd=\d+$)"};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// A decimal integer of the whole text, or 0.
int decimal(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Sets Outbound of every connection whose local port is not a listening one.
void markOutbound(std::vector<Connection>& connections, const std::set<int>& listening) {
  for (Connection& c : connections) c.Outbound = !listening.contains(c.Local.Port);
}

std::string join(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += parts[i];
  }
  return out;
}

// The client's address in an sshd login line whose head, sshd's words up
// to "for ", the pattern finds: the one "from ADDRESS port N" followed by
// sshd's own closing, "ssh2" and, for public keys, ": " with the key's
// description. The user name before it and a certificate's ID after it are
// the client's choice and may hold the same words, so a line where more than
// one place fits names no one.
std::optional<std::string> loginSource(std::string_view line, const RE2& head) {
  const Patterns& p = patterns();
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  const re2::StringPiece whole(line.data(), line.size());
  re2::StringPiece found[2];
  if (!head.Match(whole, 0, whole.size(), RE2::UNANCHORED, found, 2)) return std::nullopt;
  const bool publicKey = found[1] == "publickey";
  const size_t userName = static_cast<size_t>(found[0].data() + found[0].size() - line.data());
  re2::StringPiece keyStart;
  const bool keyEnds = publicKey && RE2::PartialMatch(whole, p.keyAtEnd, &keyStart);
  const bool certificateEnds = publicKey && RE2::PartialMatch(whole, p.certificateAtEnd);

  std::optional<std::string> source;
  for (size_t at = line.find(" from ", userName - 1); at != std::string_view::npos; at = line.find(" from ", at + 1)) {
    re2::StringPiece rest(line.data() + at + 1, line.size() - at - 1);
    std::string address;
    if (!RE2::Consume(&rest, p.source, &address)) continue;
    const std::string_view closing(rest.data(), rest.size());
    bool closes = closing.empty() || closing == " ssh2";
    if (!closes && publicKey && closing.starts_with(" ssh2: ")) {
      re2::StringPiece key(closing.data() + 7, closing.size() - 7);
      closes = (keyEnds && key.data() == keyStart.data()) || (certificateEnds && RE2::Consume(&key, p.certificateHead));
    }
    if (!closes) continue;
    if (source) return std::nullopt;
    source = std::move(address);
  }
  return source;
}

// The PID of the first process in ss's "users:((...))" column, from its own
// field after the quoted name: a process chooses its name, which may hold
// quotes, commas and "pid=". 0 when there is none.
int ssProcessID(std::string_view line) {
  constexpr std::string_view kUsers = "users:((";
  const size_t users = line.find(kUsers);
  if (users == std::string_view::npos) return 0;
  const std::string_view rest = line.substr(users + kUsers.size());
  const size_t close = rest.find(')');
  if (close == std::string_view::npos) return 0;
  std::string digits;
  if (!RE2::PartialMatch(re2::StringPiece(rest.data(), close), patterns().ssProcessEnd, &digits)) return 0;
  return decimal(digits);
}

constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

}  // namespace

int monthNumber(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) return static_cast<int>(i) + 1;
  }
  return 0;
}

std::vector<std::string_view> fields(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<Observation> TextRecord(std::string_view id, std::string_view line, base::Time at,
                                      std::string_view sensor) {
  // Bytes that are not ASCII (a user name chosen by the attacker may hold
  // some that are not UTF-8) would stop "." from matching; the captures are
  // ASCII, so they become '?' in a copy.
  std::string ascii;
  if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    ascii.assign(line);
    for (char& c : ascii) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
    line = ascii;
  }
  const Patterns& p = patterns();
  // Each pattern needs its literal words; most lines hold none of them, and
  // looking for those first spares the expressions.
  auto has = [&](std::string_view word) { return line.find(word) != std::string_view::npos; };
  const bool sshd = has("sshd");
  const re2::StringPiece input(line.data(), line.size());
  std::optional<std::string> address;
  std::string port;
  std::string_view kind;
  if (sshd && has("Failed ") && (address = loginSource(line, p.failed))) {
    kind = "failure";
  } else if (sshd && has("drop connection #") && RE2::PartialMatch(input, p.penalty, &address.emplace())) {
    kind = "failure";
  } else if (sshd && has("Accepted ") && (address = loginSource(line, p.accepted))) {
    kind = "success";
  } else if (has("SVIDS ") && RE2::PartialMatch(input, p.packetSource, &address.emplace()) &&
             RE2::PartialMatch(input, p.destinationPort, &port)) {
    kind = "port";
  } else {
    return std::nullopt;
  }
  return Observation{.ID = std::string(id),
                     .Kind = std::string(kind),
                     .Source = std::move(*address),
                     .Sensor = std::string(sensor),
                     .At = at,
                     .Port = kind == "port" ? decimal(port) : 0};
}

std::vector<Observation> Windows(const std::vector<winaudit::SecurityEvent>& events) {
  std::vector<Observation> out;
  for (const winaudit::SecurityEvent& e : events) {
    auto data = [&](const char* name) {
      auto found = e.Data.find(name);
      return found == e.Data.end() ? std::string() : found->second;
    };
    Observation o{.ID = "security:" + std::to_string(e.RecordID),
                  .Source = data("IpAddress"),
                  .Sensor = "Windows Security",
                  .At = e.TimeCreated};
    if (e.EventID == 4624) {
      const std::string type = data("LogonType");
      if (type != "3" && type != "8" && type != "10") continue;
      o.Kind = "success";
    } else if (e.EventID == 4625) {
      o.Kind = "failure";
    } else if (e.EventID == 5152 || e.EventID == 5157) {
      if (data("Direction") != "%%14592") continue;
      o.Kind = "port";
      o.Source = data("SourceAddress");
      o.Port = decimal(data("DestPort"));
    } else {
      continue;
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::optional<AddrPort> endpoint(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  std::string_view zone;
  if (size_t percent = host.find('%'); percent != std::string_view::npos) {
    zone = host.substr(percent + 1);
    host = host.substr(0, percent);
    if (zone.empty() || host.find(':') == std::string_view::npos) return std::nullopt;
  }
  std::optional<IPAddress> address = enforce::parseAddress(host);
  if (!address) return std::nullopt;
  const std::string_view portText = text.substr(colon + 1);
  const int port = decimal(portText);
  if (portText.empty() || port < 1 || port > 65535) return std::nullopt;
  // An IPv4-mapped address has become IPv4 and keeps no zone.
  return AddrPort{.Addr = *address, .Zone = address->v4 ? "" : std::string(zone), .Port = port};
}

std::vector<Connection> ParseTable(std::string_view platform, std::string_view text) {
  const bool linux = platform == "linux";
  if (!linux && platform != "windows") return {};
  std::vector<Connection> connections;
  std::set<int> listening;
  for (std::string_view line : base::Split(text, '\n')) {
    const std::vector<std::string_view> f = fields(line);
    if (f.size() < 5) continue;
    std::string_view state, local, remote;
    int pid = 0;
    if (linux) {
      state = f[0], local = f[3], remote = f[4];
      pid = ssProcessID(line);
    } else {
      if (f[0] != "TCP") continue;
      local = f[1], remote = f[2], state = f[3], pid = decimal(f[4]);
    }
    std::optional<AddrPort> localEnd = endpoint(local);
    if (!localEnd && state == "LISTEN" && local.starts_with("*:")) {
      // ss prints dual-stack listeners as "*:port".
      localEnd = endpoint("[::]" + std::string(local.substr(1)));
    }
    if (!localEnd) continue;
    if (state == "LISTEN" || state == "LISTENING") {
      listening.insert(localEnd->Port);
    } else if (state == "ESTAB" || state == "ESTABLISHED" || state == "SYN-SENT" || state == "SYN_SENT") {
      if (std::optional<AddrPort> remoteEnd = endpoint(remote)) {
        connections.push_back({.PID = pid, .Local = *localEnd, .Remote = *remoteEnd});
      }
    }
  }
  markOutbound(connections, listening);
  return connections;
}

std::vector<Connection> ParseLsof(std::string_view text) {
  std::vector<Connection> connections;
  std::set<int> listening;
  for (std::string_view line : base::Split(text, '\n')) {
    const std::vector<std::string_view> f = fields(line);
    if (f.size() < 10 || f[7] != "TCP") continue;
    const int pid = decimal(f[1]);
    const std::string_view name = f[8], state = f[9];
    if (state == "(LISTEN)") {
      std::string wildcardFree;
      for (size_t i = 0; i < name.size(); ++i) {
        if (name.substr(i, 2) == "*:") {
          wildcardFree += "0.0.0.0:";
          ++i;
        } else {
          wildcardFree += name[i];
        }
      }
      if (std::optional<AddrPort> local = endpoint(wildcardFree)) listening.insert(local->Port);
    } else if (state == "(ESTABLISHED)" || state == "(SYN_SENT)") {
      const size_t arrow = name.find("->");
      if (arrow == std::string_view::npos) continue;
      std::optional<AddrPort> local = endpoint(name.substr(0, arrow));
      std::optional<AddrPort> remote = endpoint(name.substr(arrow + 2));
      if (local && remote) connections.push_back({.PID = pid, .Local = *local, .Remote = *remote});
    }
  }
  markOutbound(connections, listening);
  return connections;
}

std::map<int, Connection> ParseProcesses(std::string_view text, base::Time now) {
  std::map<int, Connection> processes;
  for (std::string_view line : base::Split(text, '\n')) {
    const std::vector<std::string_view> f = fields(line);
    if (f.size() < 7) continue;
    int pid = 0;
    auto [end, error] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), pid);
    if (error != std::errc() || end != f[0].data() + f[0].size()) continue;
    // Weekday, month, day, hh:mm:ss, year.
    if (std::find(kWeekdays.begin(), kWeekdays.end(), f[1]) == kWeekdays.end()) continue;
    const int month = monthNumber(f[2]);
    const int day = decimal(f[3]);
    const std::string_view clock = f[4];
    const int year = f[5].size() == 4 ? decimal(f[5]) : 0;
    if (month == 0 || day < 1 || day > 31 || year < 1 || clock.size() != 8 || clock[2] != ':' || clock[5] != ':') {
      continue;
    }
    const int hour = decimal(clock.substr(0, 2)), minute = decimal(clock.substr(3, 2)),
              second = decimal(clock.substr(6, 2));
    const bool digits = std::all_of(clock.begin(), clock.end(), [](char c) { return c == ':' || std::isdigit(c); });
    if (!digits || hour > 23 || minute > 59 || second > 59) continue;
    const base::CivilTime civil{.year = year, .month = month, .day = day, .hour = hour, .minute = minute,
                                .second = second, .nanosecond = 0};
    const base::Time started = base::Time::FromCivil(civil, now.OffsetSeconds());
    if (started.Civil().day != day) continue;  // a day the month does not have
    processes[pid] = Connection{.Process = join(f, 6, f.size()), .StartedAt = started};
  }
  return processes;
}

}  // namespace ids
