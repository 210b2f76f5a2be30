/*
 * Turns the text printed by lsof, ss or netstat into listener records. listeningPorts picks the
 * command and its parser by platform word; the parser splits each line into fields, skips rows
 * that are not waiting sockets and hands the local-address column to splitEndpoint, whose refusal
 * drops the row. Parsers keep the tool's order and repeats, so sortPorts must run last to order,
 * merge and cap the list.
 */
#include "internal/posture/ports.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <tuple>

#include "internal/base/strings.h"
#include "internal/posture/posture.h"
#include "internal/posture/text.h"
#include "internal/protocol/ip_text.h"

namespace posture {
namespace {

// The first process named in ss's process column.
const RE2& ssProcessPattern() {
  static const RE2 pattern(R"re(users:\(\("([^"]+)")re");
  return pattern;
}

std::optional<int> parsePort(std::string_view text) {
  // Five digits at most keep the value at 99999 or below, so from_chars cannot overflow and its
  // result needs no check. Signs are refused here; leading zeros pass, so "0080" is 80.
  if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int port = 0;
  std::from_chars(text.data(), text.data() + text.size(), port);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// Strips any run of brackets at either end, paired or not; brackets alone give an empty view. The
// result points into the caller's text.
std::string_view trimBrackets(std::string_view host) {
  size_t start = host.find_first_not_of("[]");
  if (start == std::string_view::npos) return {};
  return host.substr(start, host.find_last_not_of("[]") - start + 1);
}

std::optional<protocol::ListeningPort> listener(std::string_view protocol, std::string_view local,
                                                std::string process) {
  auto endpoint = splitEndpoint(local);
  if (!endpoint) return std::nullopt;
  return protocol::ListeningPort{.Protocol = std::string(protocol),
                                 .Address = std::move(endpoint->address),
                                 .Port = endpoint->port,
                                 .Process = std::move(process)};
}

}  // namespace

std::optional<Endpoint> splitEndpoint(std::string_view text) {
  // The views below point into this string, so it must live until the host is copied into the
  // Endpoint.
  const std::string trimmed = base::TrimSpace(text);
  const std::string_view whole = trimmed;
  const size_t separator = whole.find_last_of(":.");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  auto port = parsePort(whole.substr(separator + 1));
  if (!port) return std::nullopt;
  std::string_view host = trimBrackets(whole.substr(0, separator));
  // The zone may stand inside the brackets ("[fe80::1%en0]", lsof) or after
  // them ("[fe80::1]%d0", ss): cutting it may leave a closing bracket behind.
  if (size_t zone = host.find('%'); zone != std::string_view::npos && zone > 0) {
    host = trimBrackets(host.substr(0, zone));
  }
  // Reached with an empty host for "[]:80". A '%' in first place was not cut above, so "%lo" stays
  // whole and fails the family check instead of passing as 0.0.0.0.
  if (host.empty() || host == "*") host = "0.0.0.0";
  if (host != "0.0.0.0" && protocol::AddressFamilyOf(host) == 0) return std::nullopt;
  return Endpoint{std::string(host), *port};
}

std::vector<protocol::ListeningPort> parseLsof(std::string_view output) {
  std::vector<protocol::ListeningPort> ports;
  for (std::string_view line : lines(output)) {
    std::vector<std::string_view> parts = fields(line);
    if (parts.size() < 9 || parts[0] == "COMMAND") continue;
    const std::string protocol = base::ToLowerASCII(parts[7]);
    // The -sTCP:LISTEN option does not filter UDP, so connected UDP sockets, shown as
    // "local->remote", are dropped here.
    if ((protocol != "tcp" && protocol != "udp") || parts[8].find("->") != std::string_view::npos) continue;
    if (auto port = listener(protocol, parts[8], std::string(parts[0]))) ports.push_back(std::move(*port));
  }
  return ports;
}

std::vector<protocol::ListeningPort> parseSS(std::string_view output) {
  std::vector<protocol::ListeningPort> ports;
  for (std::string_view line : lines(output)) {
    std::vector<std::string_view> parts = fields(line);
    if (parts.size() < 5 || (parts[0] != "tcp" && parts[0] != "udp")) continue;
    // UDP has no listening state; ss shows an unconnected socket as UNCONN.
    if (parts[0] == "udp" && parts[1] != "UNCONN") continue;
    std::string process;
    // Without a match the name stays empty and the row is still kept.
    RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), ssProcessPattern(), &process);
    if (auto port = listener(parts[0], parts[4], std::move(process))) ports.push_back(std::move(*port));
  }
  return ports;
}

std::vector<protocol::ListeningPort> parseNetstat(std::string_view output) {
  std::vector<protocol::ListeningPort> ports;
  for (std::string_view line : lines(output)) {
    std::vector<std::string_view> parts = fields(line);
    if (parts.size() < 4) continue;
    const std::string protocol = base::ToLowerASCII(parts[0]);
    std::string_view pid;
    // TCP rows have a state column before the pid and UDP rows have none, so the pid is the fifth
    // field or the fourth.
    if (protocol == "tcp" && parts.size() >= 5 && parts[3] == "LISTENING") {
      pid = parts[4];
    } else if (protocol == "udp" && parts[2] == "*:*") {
      pid = parts[3];
    } else {
      continue;
    }
    if (auto port = listener(protocol, parts[1], "pid " + std::string(pid))) ports.push_back(std::move(*port));
  }
  return ports;
}

void sortPorts(std::vector<protocol::ListeningPort>& ports) {
  auto key = [](const protocol::ListeningPort& p) { return std::tuple(p.Port, p.Protocol + p.Address); };
  std::ranges::stable_sort(ports, {}, key);
  auto same = [](const protocol::ListeningPort& a, const protocol::ListeningPort& b) {
    return a.Protocol == b.Protocol && a.Address == b.Address && a.Port == b.Port;
  };
  ports.erase(std::unique(ports.begin(), ports.end(), same), ports.end());
  // Capping after the merge keeps repeats from using up places and keeps the lowest ports.
  if (ports.size() > kMaxPorts) ports.resize(kMaxPorts);
}

std::vector<protocol::ListeningPort> listeningPorts(const System& system, std::string_view platform) {
  std::vector<protocol::ListeningPort> ports;
  if (platform == "darwin") {
    // A failed command reads as empty output and so gives an empty list.
    ports = parseLsof(system.Run("lsof", {"-nP", "-iTCP", "-sTCP:LISTEN", "-iUDP"}).value_or(""));
  } else if (platform == "linux") {
    ports = parseSS(system.Run("ss", {"-H", "-l", "-n", "-t", "-u", "-p"}).value_or(""));
  } else if (platform == "windows") {
    ports = parseNetstat(system.Run("netstat", {"-a", "-n", "-o"}).value_or(""));
  }
  sortPorts(ports);
  return ports;
}

}  // namespace posture
