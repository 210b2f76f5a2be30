/*
 * Builds the policy document as one string, top to bottom. A small writer holds the growing text
 * and the nesting depth, and PolicyXML passes it to the helpers in document order. The file rules
 * are written before the scenarios that refer to them, so writeFileRules hands back the
 * identifiers it made for the second scenario to list. The writer escapes nothing: text passed to
 * it must already be fit for XML.
 */
#include "internal/appcontrol/policy_xml.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "internal/base/gofmt.h"

namespace appcontrol {
namespace {

// Written as both PolicyID and BasePolicyID. It stays the same from one document to the next,
// because a deployment replaces the older policy of the same identifier.
constexpr std::string_view kPolicyID = "{5C7B8A2E-1D43-4F6A-9B0E-3A7C4D2E8F11}";

// What an HTML attribute needs escaped, spelled as the policy tools expect.
std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Goes over the source text once, so the ampersand of a replacement is not escaped again: "a&b<"
  // becomes "a&amp;b&lt;".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Writes lines indented by two blanks per open element.
class lineWriter {
 public:
  void Line(std::string_view text) {
    out_.append(2 * depth_, ' ');
    out_ += text;
    out_ += '\n';
  }
  void Open(std::string_view tag, std::string_view attributes = "") {
    Line(attributes.empty() ? fmt::format("<{}>", tag) : fmt::format("<{} {}>", tag, attributes));
    // Raised after the opening tag and lowered before the closing one, so both stand in the same
    // column with their content two blanks further in. Each Open needs its Close, or all later
    // lines are shifted.
    ++depth_;
  }
  void Close(std::string_view tag) {
    --depth_;
    Line(fmt::format("</{}>", tag));
  }
  void Text(std::string_view tag, std::string_view text) { Line(fmt::format("<{0}>{1}</{0}>", tag, text)); }
  void Empty(std::string_view tag, std::string_view attributes = "") {
    Line(attributes.empty() ? fmt::format("<{} />", tag) : fmt::format("<{} {} />", tag, attributes));
  }
  // Gives the text away, so it has to be the last call on the writer.
  std::string Take() { return std::move(out_); }

 private:
  int depth_ = 0;
  std::string out_;
};

void writeRules(lineWriter& w, bool audit) {
  std::vector<std::string_view> options = {"Enabled:Unsigned System Integrity Policy", "Enabled:UMCI",
                                           "Enabled:Update Policy No Reboot", "Disabled:Script Enforcement"};
  // Comes last, so the audit text differs from the enforcing one by a single added rule.
  if (audit) options.push_back("Enabled:Audit Mode");
  w.Open("Rules");
  for (std::string_view option : options) {
    w.Open("Rule");
    w.Text("Option", option);
    w.Close("Rule");
  }
  w.Close("Rules");
}

// Writes the file rules and returns the deny rule identifiers in order.
std::vector<std::string> writeFileRules(lineWriter& w, std::span<const Entry> entries) {
  std::vector<std::string> denyIDs;
  w.Open("FileRules");
  w.Empty("Allow", R"(ID="ID_ALLOW_A_1" FriendlyName="Allow Kernel Drivers" FileName="*")");
  w.Empty("Allow", R"(ID="ID_ALLOW_A_2" FriendlyName="Allow User mode components" FileName="*")");
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    for (std::string_view kind : {"SHA1", "SHA256"}) {
      // The index is the place in the list, so an entry's identifier changes once older entries
      // are trimmed. Rules and references agree because both come from the same call: entry 0
      // gives ID_DENY_SV_0_SHA1, then ID_DENY_SV_0_SHA256.
      std::string id = fmt::format("ID_DENY_SV_{}_{}", i, kind);
      const std::string& hash = kind == "SHA1" ? entry.AuthSHA1 : entry.AuthSHA256;
      // Escaped before it is quoted, so the name holds no double quote by the time Quote sees it.
      std::string name = escapeHTML(fmt::format("Sentrovane {} {}", entry.SHA256, kind));
      w.Empty("Deny", fmt::format("ID={} FriendlyName={} Hash={}", base::Quote(id), base::Quote(name), base::Quote(hash)));
      denyIDs.push_back(std::move(id));
    }
  }
  w.Close("FileRules");
  return denyIDs;
}

void writeScenario(lineWriter& w, std::string_view value, std::string_view id, const std::vector<std::string>& refs) {
  w.Open("SigningScenario", fmt::format(R"(Value="{}" ID="{}" FriendlyName="Auto generated policy")", value, id));
  w.Open("ProductSigners");
  w.Open("FileRulesRef");
  for (const std::string& ref : refs) w.Empty("FileRuleRef", "RuleID=" + base::Quote(ref));
  w.Close("FileRulesRef");
  w.Close("ProductSigners");
  w.Close("SigningScenario");
}

}  // namespace

std::string PolicyXML(std::span<const Entry> entries, bool audit, int64_t version) {
  lineWriter w;
  w.Line(R"(<?xml version="1.0" encoding="utf-8"?>)");
  w.Open("SiPolicy", R"(xmlns="urn:schemas-microsoft-com:sipolicy" PolicyType="Base Policy")");
  w.Text("VersionEx", fmt::format("10.0.{}.{}", version / 65536, version % 65536));
  w.Text("PlatformID", "{2E07F7E4-194C-4D20-B7C9-6F44A6C5A234}");
  w.Text("PolicyID", kPolicyID);
  w.Text("BasePolicyID", kPolicyID);
  writeRules(w, audit);
  w.Empty("EKUs");
  std::vector<std::string> windowsRefs = {"ID_ALLOW_A_2"};
  // The call in the loop header writes the whole FileRules element, which places it between EKUs
  // and Signers. The returned vector lives until the loop ends, so its strings can be moved out.
  for (std::string& id : writeFileRules(w, entries)) windowsRefs.push_back(std::move(id));
  w.Empty("Signers");
  w.Open("SigningScenarios");
  // Refers to its allow rule only; the deny rules are listed by the second scenario alone.
  writeScenario(w, "131", "ID_SIGNINGSCENARIO_DRIVERS_1", {"ID_ALLOW_A_1"});
  writeScenario(w, "12", "ID_SIGNINGSCENARIO_WINDOWS", windowsRefs);
  w.Close("SigningScenarios");
  w.Empty("UpdatePolicySigners");
  w.Empty("CiSigners");
  w.Text("HvciOptions", "0");
  w.Open("Settings");
  w.Open("Setting", R"(Provider="PolicyInfo" Key="Information" ValueName="Name")");
  w.Open("Value");
  w.Text("String", "Sentrovane: confirmados por la flota");
  w.Close("Value");
  w.Close("Setting");
  w.Close("Settings");
  w.Close("SiPolicy");
  return w.Take();
}

}  // namespace appcontrol
