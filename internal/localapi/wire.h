// The records of the local control socket: one request line from a local
// program, one response line from the service, then the connection closes.
//
// A Response is always written through MarshalJSON (base::json::Marshal of a
// Response goes there too): the codec's own form, except that an empty company
// is written as null, which local apps take as "no organisation".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/slice.h"
#include "internal/base/time.h"
#include "internal/protocol/local_policy.h"
#include "internal/protocol/records.h"

namespace localapi {

struct Request {
  std::string Op;
  std::string Token;   // "enroll"
  std::string Server;  // "enroll"
  std::string Code;    // "unenroll": console-signed removal code
  // "setLocalPolicy": the patch's JSON text, read only by the operation;
  // the four bytes "null" ask to clear the local policy.
  base::json::Raw Policy;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("op", &Request::Op), field("token", &Request::Token, kOmitEmpty),
                  field("server", &Request::Server, kOmitEmpty), field("code", &Request::Code, kOmitEmpty),
                  field("policy", &Request::Policy, kOmitEmpty));
  }
  friend bool operator==(const Request&, const Request&) = default;
};

// One module's state: "active", "off", "error" or "unavailable".
struct ModuleState {
  std::string State;
  std::string Detail;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("state", &ModuleState::State), field("detail", &ModuleState::Detail, kOmitEmpty));
  }
  friend bool operator==(const ModuleState&, const ModuleState&) = default;
};

// One protection area as the app shows it; State is "active", "limited",
// "error" or "off".
struct Shield {
  bool On = false;
  std::string Mode;
  std::string State;
  std::string Detail;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("on", &Shield::On), field("mode", &Shield::Mode), field("state", &Shield::State),
                  field("detail", &Shield::Detail));
  }
  friend bool operator==(const Shield&, const Shield&) = default;
};

struct Response {
  bool OK = false;
  std::string Code;  // failure code; set only when OK is false
  std::string Message;
  bool Enrolled = false;
  std::string Company;  // written as null when empty
  std::string Device;
  std::string Console;
  std::optional<base::Time> LastContact;
  base::Map<std::string> Modules;  // raw module status texts
  std::string Version;
  bool Local = false;  // a local policy is in force
  std::optional<protocol::LocalPolicy> Policy;
  int64_t PolicyVersion = 0;
  base::Map<ModuleState> Protection;
  bool Managed = false;
  std::string LocalControl;  // "admins" or "none"
  base::Map<Shield> Shields;
  base::Slice<protocol::Event> Events;
  std::optional<protocol::DefinitionsStatus> Definitions;
  bool Updated = false;
  // Absent, or present and written as [] when empty.
  std::optional<std::vector<protocol::Detection>> Detections;
  // Written whenever present, 0 included.
  std::optional<uint64_t> LastEventID;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("ok", &Response::OK), field("code", &Response::Code, kOmitEmpty),
                  field("message", &Response::Message, kOmitEmpty), field("enrolled", &Response::Enrolled),
                  field("company", &Response::Company), field("device", &Response::Device, kOmitEmpty),
                  field("console", &Response::Console, kOmitEmpty),
                  field("lastContact", &Response::LastContact, kOmitEmpty),
                  field("modules", &Response::Modules, kOmitEmpty), field("version", &Response::Version, kOmitEmpty),
                  field("local", &Response::Local, kOmitEmpty), field("policy", &Response::Policy, kOmitEmpty),
                  field("policyVersion", &Response::PolicyVersion, kOmitEmpty),
                  field("protection", &Response::Protection, kOmitEmpty), field("managed", &Response::Managed),
                  field("localControl", &Response::LocalControl, kOmitEmpty),
                  field("shields", &Response::Shields, kOmitEmpty), field("events", &Response::Events, kOmitEmpty),
                  field("definitions", &Response::Definitions, kOmitEmpty),
                  field("updated", &Response::Updated, kOmitEmpty),
                  field("detections", &Response::Detections, kOmitEmpty),
                  field("lastEventId", &Response::LastEventID, kOmitEmpty));
  }
  friend bool operator==(const Response&, const Response&) = default;
};

// The one encoder of a Response: compact JSON without a line feed.
std::string MarshalJSON(const Response& response);

}  // namespace localapi

namespace base::json {

// Makes every encoding of a Response, also inside another record, go through
// localapi::MarshalJSON; decoding is the codec's own (a null company reads as
// empty).
template <>
struct Codec<localapi::Response> {
  static bool IsEmpty(const localapi::Response&) { return false; }
  static void Encode(Writer& w, const localapi::Response& v) { w.WriteRaw(localapi::MarshalJSON(v)); }
  static Status Decode(const Value& v, localapi::Response& out, DecodeState& st);
};

}  // namespace base::json
