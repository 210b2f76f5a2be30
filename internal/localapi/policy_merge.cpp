// A local policy change merged into the policy in force, and the shields of
// a console policy in the local policy's form. Needs nothing of the agent.
#include "internal/localapi/local_policy.h"

#include "internal/base/gofmt.h"

namespace localapi {

std::pair<protocol::LocalPolicy, base::Status> mergePolicy(std::string_view patch, const protocol::LocalPolicy& base) {
  if (patch.empty()) return {protocol::PersonalDefault(), {}};
  auto parsed = base::json::Parse(base::json::FirstValue(patch));
  if (!parsed) return {base, base::Fail(parsed.error())};
  if (parsed->type() == base::json::Value::Type::Object) {
    // Member names match without regard to case, as everywhere in a policy;
    // of several, the last counts, as when decoding.
    const base::json::Value* profile = nullptr;
    for (const auto& [key, value] : parsed->object()) {
      if (base::json::FieldKeyFolds("profile", key)) profile = &value;
    }
    if (profile && profile->type() == base::json::Value::Type::String) {
      if (profile->text() == "personal-default" && parsed->object().size() == 1)
        return {protocol::PersonalDefault(), {}};
      return {base, base::Fail("perfil desconocido: " + base::Quote(profile->text()))};
    }
  }

  // A copy through JSON shares no list with the base.
  protocol::LocalPolicy merged;
  if (!base::json::Unmarshal(base::json::Marshal(base), merged)) merged = base;
  if (auto decoded = base::json::FromValue(*parsed, merged, {.strict = true}); !decoded) return {base, decoded};

  // Categories inherited from the base do not survive leaving the DNS modes.
  protocol::LocalPolicy given;
  (void)base::json::FromValue(*parsed, given);
  if ((merged.Web.Mode == "hosts" || merged.Web.Mode == "off") && given.Web.Categories.IsNil()) {
    merged.Web.Categories.SetNil();
  }
  if (auto valid = merged.Validate(); !valid) return {base, valid};
  return {merged, {}};
}

protocol::LocalPolicy shieldsOf(const protocol::PolicyDocument& document) {
  protocol::LocalPolicy p;
  p.OnAccess.Mode = document.OnAccess.Mode;
  p.Web.Mode = document.Web.Mode.empty() ? "hosts" : document.Web.Mode;
  p.Web.Categories = document.Web.Categories;
  p.Firewall.System = document.Firewall.System;
  p.Ransomware.Enabled = document.Ransomware.Enabled.value_or(!document.Ransomware.CanaryDirs.empty());
  p.Ransomware.Dirs = document.Ransomware.CanaryDirs;
  p.Devices.USBStorage = document.Devices.USBStorage;
  p.IDS.Enabled = document.IDS.Enabled;
  p.IDS.Mode = document.IDS.Mode;
  (void)p.Validate();  // for its defaults only
  return p;
}

}  // namespace localapi
