/*
 * Turns an event into the short detection record shown to the user. DetectionOf picks the record's
 * kind, action and name source from the event kind, and passes every name through BareName last.
 * The detail helpers treat a missing key and a value of the wrong type alike, so a malformed event
 * gives an emptier record, not a failure.
 */
#include "internal/protocol/detections.h"

#include "internal/base/strings.h"
#include "internal/base/unicode.h"
#include "internal/protocol/ip_text.h"

namespace protocol {

namespace {

std::string DetailText(const Event& e, const std::string& key) {
  auto it = e.Details.find(key);
  if (it == e.Details.end() || it->second.type() != base::json::Value::Type::String) return "";
  return it->second.text();
}

// Needs a real JSON boolean: the string "true" counts as false.
bool DetailFlag(const Event& e, const std::string& key) {
  auto it = e.Details.find(key);
  return it != e.Details.end() && it->second.type() == base::json::Value::Type::Bool && it->second.asBool();
}

// The text after the last ": " of the summary, or "" when it has none.
std::string SummaryTail(const std::string& summary) {
  // The last separator wins: "USB: disk: A" gives "A".
  size_t pos = summary.rfind(": ");
  return pos == std::string::npos ? "" : summary.substr(pos + 2);
}

std::string NameOrTail(const Event& e, const std::string& key) {
  std::string name = DetailText(e, key);
  return name.empty() ? SummaryTail(e.Summary) : name;
}

// The first max characters; a byte that is not valid UTF-8 counts as one.
std::string CutCharacters(const std::string& s, size_t max) {
  // pos moves by whole characters, so the cut does not split a multi-byte one.
  size_t pos = 0;
  for (size_t count = 0; pos < s.size() && count < max; ++count) {
    auto r = base::DecodeRune(s, pos);
    pos += r.valid ? r.size : 1;
  }
  return s.substr(0, pos);
}

}  // namespace

bool looksLikeHash(std::string_view text) {
  if (text.size() != 32 && text.size() != 40 && text.size() != 64) return false;
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string BareName(std::string_view input) {
  std::string text = base::TrimSpace(input);
  // Addresses leave before the trimming below, which would take "fe80::" for a drive and drop its
  // last colon.
  if (AddressFamilyOf(text) != 0) return text;
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  // Trailing separators are already gone, so "/a/Downloads/" gives "Downloads", and "C:\" reaches
  // the next step as "C:" and ends as "C".
  if (size_t sep = text.find_last_of("/\\"); sep != std::string::npos) text = text.substr(sep + 1);
  if (text.ends_with(':')) text.pop_back();
  // A digest tells the user nothing, so the name is left empty. Tested on the last element, which
  // also catches files named by their hash.
  if (looksLikeHash(text)) return "";
  return CutCharacters(text, 120);
}

std::optional<Detection> DetectionOf(const Event& e) {
  Detection d;
  d.Time = e.OccurredAt;
  // The default; branches change it when the event shows that something was stopped.
  d.Action = "alerted";
  const std::string& k = e.Kind;
  // Summaries with this opening report an attempt that failed, so the blocking kinds below must
  // not claim success.
  bool failed = e.Summary.starts_with("No se pudo");
  if (k == "ioc.match" || k == "engine.detection") {
    d.Kind = DetailText(e, "origin") == "scan" ? "scan" : "exec";
    d.Name = DetailText(e, "path");
    // Quarantine outranks blocking when an event carries both.
    if (!DetailText(e, "quarantineId").empty()) {
      d.Action = "quarantined";
    } else if (DetailFlag(e, "blocked")) {
      d.Action = "blocked";
    }
  } else if (k == "ids.detected" || k == "ids.blocked") {
    d.Kind = "ids";
    d.Name = DetailText(e, "source");
    if (k == "ids.blocked") d.Action = "blocked";
  } else if (k == "web.audited" || k == "web.blocked") {
    d.Kind = "web";
    d.Name = DetailText(e, "domain");
    if (k == "web.blocked") d.Action = "blocked";
  } else if (k == "behavior.match") {
    d.Kind = "behavior";
    d.Name = DetailText(e, "path");
    // Falls back from path to process to the whole summary, not just its tail.
    if (d.Name.empty()) d.Name = DetailText(e, "process");
    if (d.Name.empty()) d.Name = e.Summary;
    if (DetailFlag(e, "blocked")) d.Action = "blocked";
  } else if (k == "ransomware.canary") {
    d.Kind = "ransomware";
    d.Name = DetailText(e, "path");
  } else if (k == "device.usb_storage" || k == "device.usb_blocked") {
    d.Kind = "usb";
    d.Name = NameOrTail(e, "name");
    if (k == "device.usb_blocked") d.Action = "blocked";
  } else if (k == "process.blocked" || k == "application.blocked") {
    d.Kind = "exec";
    d.Name = NameOrTail(e, "path");
    // Here the event kind itself means blocked, so no flag is read.
    d.Action = failed ? "alerted" : "blocked";
  } else if (k == "sandbox.hold") {
    d.Kind = "exec";
    d.Name = NameOrTail(e, "path");
    // A hold may also just be reported, so this kind needs the flag as well.
    if (DetailFlag(e, "blocked") && !failed) d.Action = "blocked";
  } else {
    return std::nullopt;
  }
  d.Name = BareName(d.Name);
  return d;
}

}  // namespace protocol
