// Records of the console exchange and of the agent's own files: envelopes,
// commands, check-ins, events, results and the smaller status records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/protocol/policy.h"

namespace protocol {

using base::Map;
using base::Time;

// A signed document: base64url (unpadded) of the JSON and of its Ed25519 signature.
struct Envelope {
  // The signature covers the JSON bytes, so it has to be checked on the decoded payload as
  // received. Parsing and writing the record again could drop unknown keys or reorder them, and
  // the signature would no longer match.
  std::string Payload;
  std::string Signature;
  static constexpr auto json_fields() {
    return fields(field("payload", &Envelope::Payload), field("signature", &Envelope::Signature));
  }
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Arrives inside an Envelope in CheckinReply::Commands; the outcome goes back as a Result in a
// later Checkin.
struct Command {
  std::string Kind;  // "command"
  std::string ID;
  std::string AgentID;
  std::string Type;
  // Keeps the arguments as raw JSON, since their shape depends on Type and they can be parsed once
  // it is known. A missing key leaves the text without a value, and that is written as null.
  base::json::Raw Args;
  // A command read without this key has the zero time, written as 0001-01-01T00:00:00Z.
  Time ExpiresAt;
  static constexpr auto json_fields() {
    return fields(field("kind", &Command::Kind), field("id", &Command::ID), field("agentId", &Command::AgentID),
                  field("type", &Command::Type), field("args", &Command::Args), field("expiresAt", &Command::ExpiresAt));
  }
  friend bool operator==(const Command&, const Command&) = default;
};

// Technique and Details vanish from the JSON when empty. The remaining keys are written
// regardless, so an event with just a Kind still shows an empty severity, an empty summary and the
// zero time.
struct Event {
  std::string Kind;  // dotted lower-case words, e.g. "ioc.match"
  std::string Severity;
  std::string Technique;  // MITRE ATT&CK technique, when one applies
  std::string Summary;
  Time OccurredAt;
  // Values may be of mixed types, for example {"count":3,"list":[1,"a"],"path":"/x"}.
  Map<base::json::Value> Details;
  static constexpr auto json_fields() {
    return fields(field("kind", &Event::Kind), field("severity", &Event::Severity),
                  field("technique", &Event::Technique, kOmitEmpty), field("summary", &Event::Summary),
                  field("occurredAt", &Event::OccurredAt), field("details", &Event::Details, kOmitEmpty));
  }
  friend bool operator==(const Event&, const Event&) = default;
};

// The outcome of a console command.
struct Result {
  std::string ID;
  bool OK = false;
  // Free text for people; success or failure is carried by the boolean.
  std::string Message;
  static constexpr auto json_fields() {
    return fields(field("id", &Result::ID), field("ok", &Result::OK), field("message", &Result::Message));
  }
  friend bool operator==(const Result&, const Result&) = default;
};

// The short local record of a security event.
struct Detection {
  // Unsigned and 64 bits wide: values up to 18446744073709551615 must survive a round trip, which
  // neither int64_t nor a double could hold exactly.
  uint64_t ID = 0;
  // Written with its namespace because the member has the same name as the type alias and would
  // hide it inside the struct.
  base::Time Time;
  std::string Kind;
  std::string Action;
  std::string Name;
  static constexpr auto json_fields() {
    return fields(field("id", &Detection::ID), field("time", &Detection::Time), field("kind", &Detection::Kind),
                  field("action", &Detection::Action), field("name", &Detection::Name));
  }
  friend bool operator==(const Detection&, const Detection&) = default;
};

// Sequence is signed and may be negative on the wire. The error key appears just when there is a
// text to report.
struct DefinitionsStatus {
  std::string Version;
  int64_t Sequence = 0;
  Time LoadedAt;
  std::string Source;
  std::string Error;
  static constexpr auto json_fields() {
    return fields(field("version", &DefinitionsStatus::Version), field("sequence", &DefinitionsStatus::Sequence),
                  field("loadedAt", &DefinitionsStatus::LoadedAt), field("source", &DefinitionsStatus::Source),
                  field("error", &DefinitionsStatus::Error, kOmitEmpty));
  }
  friend bool operator==(const DefinitionsStatus&, const DefinitionsStatus&) = default;
};

struct Package {
  std::string Name;
  std::string Version;
  static constexpr auto json_fields() {
    return fields(field("name", &Package::Name), field("version", &Package::Version));
  }
  friend bool operator==(const Package&, const Package&) = default;
};

struct PostureCheck {
  std::string ID;
  std::string Title;
  std::string Severity;
  std::string Status;
  std::string Advice;
  // Separate from Undoable: a check can be fixable and yet offer no way back, so test both before
  // promising to revert.
  bool Fixable = false;
  bool Undoable = false;
  static constexpr auto json_fields() {
    return fields(field("id", &PostureCheck::ID), field("title", &PostureCheck::Title),
                  field("severity", &PostureCheck::Severity), field("status", &PostureCheck::Status),
                  field("advice", &PostureCheck::Advice), field("fixable", &PostureCheck::Fixable),
                  field("undoable", &PostureCheck::Undoable));
  }
  friend bool operator==(const PostureCheck&, const PostureCheck&) = default;
};

struct ListeningPort {
  std::string Protocol;
  std::string Address;
  int64_t Port = 0;
  // Omitted when empty, so a port whose owner is unknown has no process key.
  std::string Process;
  static constexpr auto json_fields() {
    return fields(field("protocol", &ListeningPort::Protocol), field("address", &ListeningPort::Address),
                  field("port", &ListeningPort::Port), field("process", &ListeningPort::Process, kOmitEmpty));
  }
  friend bool operator==(const ListeningPort&, const ListeningPort&) = default;
};

// The three lists differ when empty: Ports disappears from the JSON, while Software and Checks are
// written as null or [].
struct Posture {
  Slice<Package> Software;
  Slice<PostureCheck> Checks;
  Slice<ListeningPort> Ports;
  static constexpr auto json_fields() {
    return fields(field("software", &Posture::Software), field("checks", &Posture::Checks),
                  field("ports", &Posture::Ports, kOmitEmpty));
  }
  friend bool operator==(const Posture&, const Posture&) = default;
};

struct Neighbor {
  std::string IP;
  std::string MAC;
  static constexpr auto json_fields() { return fields(field("ip", &Neighbor::IP), field("mac", &Neighbor::MAC)); }
  friend bool operator==(const Neighbor&, const Neighbor&) = default;
};

// One process of a process chain.
struct ProcessInfo {
  int64_t PID = 0;
  // Links an entry to its parent, which is how a chain is followed; the first process has PID 1
  // and PPID 0.
  int64_t PPID = 0;
  std::string Path;
  std::string Command;
  std::string User;
  Time StartedAt;
  static constexpr auto json_fields() {
    return fields(field("pid", &ProcessInfo::PID), field("ppid", &ProcessInfo::PPID), field("path", &ProcessInfo::Path),
                  field("command", &ProcessInfo::Command), field("user", &ProcessInfo::User),
                  field("startedAt", &ProcessInfo::StartedAt));
  }
  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

// What the agent reports to the console; CheckinReply is the answer. Lists that were never set are
// written as null, not left out.
struct Checkin {
  std::string Hostname;
  std::string AgentVersion;
  std::string OSVersion;
  Slice<std::string> IPs;
  Slice<std::string> MACs;
  // Maps a module's name to a state text, for example "ids" to "activo".
  Map<std::string> Modules;
  // The version of the policy the agent reports, matching the number in Policy::Version.
  int64_t PolicyVersion = 0;
  bool Isolated = false;
  Slice<Event> Events;
  Slice<Result> Results;
  Slice<Neighbor> Neighbors;
  // The qualified type is needed because the member takes the name Posture. Without a value the
  // key is left out, unlike the optional members of CheckinReply, which are written as null.
  std::optional<protocol::Posture> Posture;
  std::optional<DefinitionsStatus> Definitions;
  static constexpr auto json_fields() {
    return fields(field("hostname", &Checkin::Hostname), field("agentVersion", &Checkin::AgentVersion),
                  field("osVersion", &Checkin::OSVersion), field("ips", &Checkin::IPs), field("macs", &Checkin::MACs),
                  field("modules", &Checkin::Modules), field("policyVersion", &Checkin::PolicyVersion),
                  field("isolated", &Checkin::Isolated), field("events", &Checkin::Events),
                  field("results", &Checkin::Results), field("neighbors", &Checkin::Neighbors),
                  field("posture", &Checkin::Posture, kOmitEmpty),
                  field("definitions", &Checkin::Definitions, kOmitEmpty));
  }
  friend bool operator==(const Checkin&, const Checkin&) = default;
};

// Commands, Policy and Update travel as signed envelopes, whereas PollSeconds and Company are
// plain values outside any signature.
struct CheckinReply {
  Slice<Envelope> Commands;
  // Holds an Envelope, not the struct Policy, whose name it hides here. A missing key and an
  // explicit null both leave it without a value.
  std::optional<Envelope> Policy;
  std::optional<Envelope> Update;  // the signed release notice
  int64_t PollSeconds = 0;
  std::string Company;
  static constexpr auto json_fields() {
    return fields(field("commands", &CheckinReply::Commands), field("policy", &CheckinReply::Policy),
                  field("update", &CheckinReply::Update), field("pollSeconds", &CheckinReply::PollSeconds),
                  field("company", &CheckinReply::Company, kOmitEmpty));
  }
  friend bool operator==(const CheckinReply&, const CheckinReply&) = default;
};

// The token is written as plain text, so the JSON of this reply must be treated as a secret. The
// key is PEM text whose line breaks are escaped in JSON.
struct EnrollReply {
  std::string AgentID;
  std::string AgentToken;
  std::string PublicKeyPEM;
  std::string Company;
  static constexpr auto json_fields() {
    return fields(field("agentId", &EnrollReply::AgentID), field("agentToken", &EnrollReply::AgentToken),
                  field("publicKeyPem", &EnrollReply::PublicKeyPEM), field("company", &EnrollReply::Company, kOmitEmpty));
  }
  friend bool operator==(const EnrollReply&, const EnrollReply&) = default;
};

// The body of a live-channel wait.
struct Wait {
  // Lets the receiver compare the caller's policy version with its own.
  int64_t PolicyVersion = 0;
  bool IgnorePolicy = false;
  static constexpr auto json_fields() {
    return fields(field("policyVersion", &Wait::PolicyVersion), field("ignorePolicy", &Wait::IgnorePolicy));
  }
  friend bool operator==(const Wait&, const Wait&) = default;
};

// Both keys are written even for a reply that does not wake the agent, giving false and an empty
// reason.
struct WaitReply {
  bool Wake = false;
  std::string Reason;
  static constexpr auto json_fields() {
    return fields(field("wake", &WaitReply::Wake), field("reason", &WaitReply::Reason));
  }
  friend bool operator==(const WaitReply&, const WaitReply&) = default;
};

}  // namespace protocol
