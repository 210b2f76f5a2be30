// The versioned console policy and the settings of every module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/json.h"
#include "internal/protocol/firewall_rule.h"

namespace protocol {

using base::Slice;
using base::json::field;
using base::json::fields;
using base::json::kOmitEmpty;

// Stays an aggregate so it can be built as IDSThreshold{20, 30}, meaning Count 20 and
// WindowSeconds 30. Both members are int64_t, so swapping their order would still compile and
// silently exchange the values.
struct IDSThreshold {
  int64_t Count = 0;
  int64_t WindowSeconds = 0;
  // Pairs a JSON key with a member, as the other structs here do. Marshal writes keys in the order
  // listed, and reading accepts them in another letter case. A member left out of the list is
  // neither written nor read, so a new one must be added by hand.
  static constexpr auto json_fields() {
    return fields(field("count", &IDSThreshold::Count), field("windowSeconds", &IDSThreshold::WindowSeconds));
  }
  // The defaulted comparison covers new members by itself, unlike the key list above.
  friend bool operator==(const IDSThreshold&, const IDSThreshold&) = default;
};

// Three independent limits. None of the keys is omitted when empty, so an unset limit is written
// as a count of 0 over 0 seconds.
struct IDSThresholds {
  IDSThreshold BruteForce;
  IDSThreshold PortScan;
  IDSThreshold Outbound;
  static constexpr auto json_fields() {
    return fields(field("bruteForce", &IDSThresholds::BruteForce), field("portScan", &IDSThresholds::PortScan),
                  field("outbound", &IDSThresholds::Outbound));
  }
  friend bool operator==(const IDSThresholds&, const IDSThresholds&) = default;
};

// The struct stores what the document says and does not apply the defaults noted below. A reader
// of the fields must treat an empty Mode as "detect" and 0 minutes as 5; comparing two policies
// sees 0 and 5 as different.
struct IDSPolicy {
  bool Enabled = false;
  std::string Mode;  // "detect" or "block"; empty means "detect"
  IDSThresholds Thresholds;
  int64_t BlockMinutes = 0;  // 0 means 5
  static constexpr auto json_fields() {
    return fields(field("enabled", &IDSPolicy::Enabled), field("mode", &IDSPolicy::Mode),
                  field("thresholds", &IDSPolicy::Thresholds), field("blockMinutes", &IDSPolicy::BlockMinutes));
  }
  friend bool operator==(const IDSPolicy&, const IDSPolicy&) = default;
};

struct FirewallSection {
  // A list that was never set is written as null, and one set to no entries as []. The two survive
  // a round trip as distinct values.
  Slice<FirewallRule> Rules;
  bool System = false;  // turn the operating system's own firewall on
  static constexpr auto json_fields() {
    // A false system flag leaves no key, so an unset section is written as {"rules":null}.
    return fields(field("rules", &FirewallSection::Rules), field("system", &FirewallSection::System, kOmitEmpty));
  }
  friend bool operator==(const FirewallSection&, const FirewallSection&) = default;
};

// Built by position as name, URL, category and hash, so the order of these four strings matters.
// An empty SHA256 is not written, and a feed read without the key ends up with the same empty
// string.
struct WebFeed {
  std::string Name;
  std::string URL;
  std::string Category;
  std::string SHA256;
  static constexpr auto json_fields() {
    return fields(field("name", &WebFeed::Name), field("url", &WebFeed::URL), field("category", &WebFeed::Category),
                  field("sha256", &WebFeed::SHA256, kOmitEmpty));
  }
  friend bool operator==(const WebFeed&, const WebFeed&) = default;
};

// Also used for the overlay of local settings: the categories and feeds are cleared when the local
// mode is "off", but the blocked domains stay.
struct WebPolicy {
  std::string Mode;  // "off", "hosts", "dns" or "dns-audit"; empty works as "hosts"
  // Written even when unset, as null, unlike the lists below.
  Slice<std::string> BlockedDomains;
  // Left out of the JSON when unset and also when set to no entries, so an empty list comes back
  // from a round trip as an unset one. The same holds for Categories and Feeds.
  Slice<std::string> AllowedDomains;
  Slice<std::string> Categories;
  Slice<WebFeed> Feeds;
  // Zero leaves no key. A document built from a local policy in "dns" mode carries 12.
  int64_t FeedHours = 0;
  static constexpr auto json_fields() {
    return fields(field("mode", &WebPolicy::Mode, kOmitEmpty), field("blockedDomains", &WebPolicy::BlockedDomains),
                  field("allowedDomains", &WebPolicy::AllowedDomains, kOmitEmpty),
                  field("categories", &WebPolicy::Categories, kOmitEmpty), field("feeds", &WebPolicy::Feeds, kOmitEmpty),
                  field("feedHours", &WebPolicy::FeedHours, kOmitEmpty));
  }
  friend bool operator==(const WebPolicy&, const WebPolicy&) = default;
};

struct DevicesSection {
  // The default here is an empty string, not one of the three words. LocalPolicy::Validate is what
  // puts "audit" into a local policy that names none.
  std::string USBStorage;  // "allow", "audit" or "block"
  static constexpr auto json_fields() { return fields(field("usbStorage", &DevicesSection::USBStorage)); }
  friend bool operator==(const DevicesSection&, const DevicesSection&) = default;
};

// Wrapped in an object of its own, so the document reads "iocs":{"sha256":...} and more keys can
// be added without changing the shape of the list.
struct IOCSection {
  Slice<std::string> SHA256;
  static constexpr auto json_fields() { return fields(field("sha256", &IOCSection::SHA256)); }
  friend bool operator==(const IOCSection&, const IOCSection&) = default;
};

struct ProcessesSection {
  Slice<std::string> Blocked;
  static constexpr auto json_fields() { return fields(field("blocked", &ProcessesSection::Blocked)); }
  friend bool operator==(const ProcessesSection&, const ProcessesSection&) = default;
};

// A document without this section leaves the values at zero and Quarantine false. Nothing in the
// struct checks the hours or the interval, so code that uses them has to handle 0 and out-of-range
// numbers itself.
struct ScanSection {
  Slice<std::string> Paths;
  bool Quarantine = false;
  int64_t IntervalMinutes = 0;
  int64_t StartHour = 0;
  int64_t EndHour = 0;
  static constexpr auto json_fields() {
    return fields(field("paths", &ScanSection::Paths), field("quarantine", &ScanSection::Quarantine),
                  field("intervalMinutes", &ScanSection::IntervalMinutes), field("startHour", &ScanSection::StartHour),
                  field("endHour", &ScanSection::EndHour));
  }
  friend bool operator==(const ScanSection&, const ScanSection&) = default;
};

// An unset Mode is an empty string, while a document built from the personal default policy says
// "off". Code that tests the mode has to expect both.
struct AppControlSection {
  std::string Mode;
  int64_t MaxEntries = 0;
  static constexpr auto json_fields() {
    return fields(field("mode", &AppControlSection::Mode), field("maxEntries", &AppControlSection::MaxEntries));
  }
  friend bool operator==(const AppControlSection&, const AppControlSection&) = default;
};

struct ApplicationsSection {
  std::string Mode;
  Slice<std::string> AllowedPaths;
  // The key on the wire is "allowedSha256", spelled differently from the member. Writing uses the
  // key's exact spelling.
  Slice<std::string> AllowedSHA256;
  static constexpr auto json_fields() {
    return fields(field("mode", &ApplicationsSection::Mode), field("allowedPaths", &ApplicationsSection::AllowedPaths),
                  field("allowedSha256", &ApplicationsSection::AllowedSHA256));
  }
  friend bool operator==(const ApplicationsSection&, const ApplicationsSection&) = default;
};

// The words below are not enforced here; a word outside them is stored as it was read.
struct OnAccessSection {
  std::string Mode;  // "off", "exec" or "open"
  Slice<std::string> Paths;
  static constexpr auto json_fields() {
    return fields(field("mode", &OnAccessSection::Mode), field("paths", &OnAccessSection::Paths));
  }
  friend bool operator==(const OnAccessSection&, const OnAccessSection&) = default;
};

// Enabled has three states, and Directories depends on all of them. Absent returns CanaryDirs as
// it is, even when empty; false returns no folders, even if CanaryDirs lists "/a"; true with an
// empty list returns a folder chosen by platform, such as C:\Users\Public\Documents for "windows".
struct RansomwarePolicy {
  std::optional<bool> Enabled;  // absent: the decoy folders are exactly CanaryDirs
  Slice<std::string> CanaryDirs;
  static constexpr auto json_fields() {
    // Omission applies to an absent value alone. An explicit false is still written, because
    // dropping it would turn "no decoys" into "use the list".
    return fields(field("enabled", &RansomwarePolicy::Enabled, kOmitEmpty),
                  field("canaryDirs", &RansomwarePolicy::CanaryDirs));
  }
  friend bool operator==(const RansomwarePolicy&, const RansomwarePolicy&) = default;

  // The folders that receive decoys on a platform.
  Slice<std::string> Directories(std::string_view platform) const;
};

struct ExclusionsSection {
  Slice<std::string> Paths;
  static constexpr auto json_fields() { return fields(field("paths", &ExclusionsSection::Paths)); }
  friend bool operator==(const ExclusionsSection&, const ExclusionsSection&) = default;
};

// A missing key reads as false, so protection has to be asked for explicitly in the document.
struct TamperSection {
  bool Enabled = false;
  static constexpr auto json_fields() { return fields(field("enabled", &TamperSection::Enabled)); }
  friend bool operator==(const TamperSection&, const TamperSection&) = default;
};

// The two switches are optional so that "not mentioned" stays distinct from an explicit false.
// With nothing set the object is written as {}.
struct BehaviorETW {
  std::optional<bool> Files;
  std::optional<bool> Network;
  int64_t MaxEventsPerSecond = 0;  // 0 or less reads as 2000
  static constexpr auto json_fields() {
    return fields(field("files", &BehaviorETW::Files, kOmitEmpty), field("network", &BehaviorETW::Network, kOmitEmpty),
                  field("maxEventsPerSecond", &BehaviorETW::MaxEventsPerSecond, kOmitEmpty));
  }
  friend bool operator==(const BehaviorETW&, const BehaviorETW&) = default;
};

struct BehaviorSection {
  std::string Mode;  // empty or "off": off; "block": end matched processes; other words: report
  // Its key has no omission flag, so an unset value still appears as "etw":{}.
  BehaviorETW ETW;
  static constexpr auto json_fields() {
    return fields(field("mode", &BehaviorSection::Mode), field("etw", &BehaviorSection::ETW));
  }
  friend bool operator==(const BehaviorSection&, const BehaviorSection&) = default;
};

// The enabled key is written even when false, so a default value becomes {"enabled":false}.
// Equality compares stored numbers: UpdateHours of 0 and 4 are unequal although both read as 4.
struct ClamAVPolicy {
  bool Enabled = false;
  std::string Mirror;
  int64_t UpdateHours = 0;  // 0 or less reads as 4
  static constexpr auto json_fields() {
    return fields(field("enabled", &ClamAVPolicy::Enabled), field("mirror", &ClamAVPolicy::Mirror, kOmitEmpty),
                  field("updateHours", &ClamAVPolicy::UpdateHours, kOmitEmpty));
  }
  friend bool operator==(const ClamAVPolicy&, const ClamAVPolicy&) = default;
};

// The sandbox settings sit flat beside the engine's own, told apart by their prefix, while ClamAV
// is a nested object. Apart from keys inside clamav, nothing is omitted when empty.
struct EngineSection {
  std::string Mode;  // "off", "detect" or "enforce"
  Slice<std::string> SandboxReleasedSHA256;
  std::string SandboxHold;
  int64_t SandboxTimeoutSeconds = 0;
  std::string SandboxTimeoutAction;
  int64_t SandboxMaxBytes = 0;
  int64_t SandboxMaxPerHour = 0;
  Slice<std::string> SandboxTrustedPublishers;
  std::string ScriptModel;  // "report", "enforce" or "off"
  ClamAVPolicy ClamAV;
  static constexpr auto json_fields() {
    using E = EngineSection;
    return fields(field("mode", &E::Mode), field("sandboxReleasedSha256", &E::SandboxReleasedSHA256),
                  field("sandboxHold", &E::SandboxHold), field("sandboxTimeoutSeconds", &E::SandboxTimeoutSeconds),
                  field("sandboxTimeoutAction", &E::SandboxTimeoutAction), field("sandboxMaxBytes", &E::SandboxMaxBytes),
                  field("sandboxMaxPerHour", &E::SandboxMaxPerHour),
                  field("sandboxTrustedPublishers", &E::SandboxTrustedPublishers), field("scriptModel", &E::ScriptModel),
                  field("clamav", &E::ClamAV));
  }
  friend bool operator==(const EngineSection&, const EngineSection&) = default;
};

// Technique is dropped from the JSON when empty; the other three keys are written even without a
// value.
struct Playbook {
  std::string ID;
  std::string Action;  // "isolate" is the action the agent carries out
  std::string MinSeverity;
  std::string Technique;
  static constexpr auto json_fields() {
    return fields(field("id", &Playbook::ID), field("action", &Playbook::Action),
                  field("minSeverity", &Playbook::MinSeverity), field("technique", &Playbook::Technique, kOmitEmpty));
  }
  friend bool operator==(const Playbook&, const Playbook&) = default;
};

// The complete set of module settings. A document may come from the console or be built from a
// local policy, and both use this one shape. A section missing from the JSON keeps its defaults,
// so reading an older or shorter document does not fail.
struct PolicyDocument {
  IDSPolicy IDS;
  int64_t PollSeconds = 0;
  FirewallSection Firewall;
  // Left out when empty, which agrees with its meaning: no key grants control to nobody.
  std::string LocalControl;  // "admins"; any other value means nobody
  WebPolicy Web;
  DevicesSection Devices;
  IOCSection IOCs;
  ProcessesSection Processes;
  ScanSection Scan;
  AppControlSection AppControl;
  ApplicationsSection Applications;
  OnAccessSection OnAccess;
  RansomwarePolicy Ransomware;
  ExclusionsSection Exclusions;
  TamperSection Tamper;
  BehaviorSection Behavior;
  EngineSection Engine;
  Slice<Playbook> Playbooks;

  // The order of these entries is the order of the written text, and the tests compare that text
  // in full. Moving a line changes the output even though readers accept the same values.
  static constexpr auto json_fields() {
    using D = PolicyDocument;
    return fields(field("ids", &D::IDS), field("pollSeconds", &D::PollSeconds), field("firewall", &D::Firewall),
                  field("localControl", &D::LocalControl, kOmitEmpty), field("web", &D::Web),
                  field("devices", &D::Devices), field("iocs", &D::IOCs), field("processes", &D::Processes),
                  field("scan", &D::Scan), field("appControl", &D::AppControl), field("applications", &D::Applications),
                  field("onAccess", &D::OnAccess), field("ransomware", &D::Ransomware),
                  field("exclusions", &D::Exclusions), field("tamper", &D::Tamper), field("behavior", &D::Behavior),
                  field("engine", &D::Engine), field("playbooks", &D::Playbooks));
  }
  friend bool operator==(const PolicyDocument&, const PolicyDocument&) = default;
};

// Wraps the document with its version. Kind comes first, as in Command, so the decoded JSON itself
// says which sort of document it is.
struct Policy {
  std::string Kind;  // "policy"
  int64_t Version = 0;
  PolicyDocument Document;
  static constexpr auto json_fields() {
    return fields(field("kind", &Policy::Kind), field("version", &Policy::Version),
                  field("document", &Policy::Document));
  }
  friend bool operator==(const Policy&, const Policy&) = default;
};

}  // namespace protocol
