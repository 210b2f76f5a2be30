/*
 * Bounds the deny list and brings the installed policy in line with it through the platform hooks.
 * Add and Sync both trim, and Pending carries a change to the next deployment. Sync sets Deployed,
 * Mode and Pending only after its hooks have succeeded, so a failed call is tried again by the
 * next one.
 */
#include "internal/appcontrol/state.h"

#include <algorithm>

#include "internal/appcontrol/platform.h"
#include "internal/appcontrol/policy_xml.h"

namespace appcontrol {
namespace {

constexpr int kDefaultEntries = 200;
constexpr int kMaxEntries = 1000;

size_t entryLimit(int max) {
  if (max <= 0) return kDefaultEntries;
  return static_cast<size_t>(std::min(max, kMaxEntries));
}

// Drops the oldest entries beyond the limit; true when any were dropped.
bool trim(base::Slice<Entry>& entries, int max) {
  size_t limit = entryLimit(max);
  if (entries.size() <= limit) return false;
  // With 201 entries and a limit of 200 the first one goes. The size check above keeps the start
  // of the kept range from falling before begin().
  entries.erase(entries.begin(), entries.end() - static_cast<ptrdiff_t>(limit));
  return true;
}

}  // namespace

bool State::Add(const Entry& entry, int max) {
  bool listed = std::any_of(Entries.begin(), Entries.end(),
                            [&](const Entry& e) { return e.AuthSHA256 == entry.AuthSHA256; });
  if (listed) return false;
  Entries.push_back(entry);
  trim(Entries, max);
  Pending = true;
  return true;
}

base::Result<bool> State::Sync(const Platform& platform, std::string_view mode, int max) {
  if (trim(Entries, max)) Pending = true;
  if (mode == "audit" || mode == "enforce") {
    if (Deployed && Mode == mode && !Pending) return false;
    // Raised before the hook runs, because the number is part of the document being deployed.
    ++Version;
    if (auto s = platform.Deploy(PolicyXML(Entries, mode == "audit", Version)); !s) return base::Fail(s.error());
    Deployed = true;
    Mode = std::string(mode);
  } else {
    if (!Deployed) return false;
    ++Version;
    // An empty enforcing policy replaces the deny list before it is removed.
    if (auto s = platform.Deploy(PolicyXML({}, false, Version)); !s) return base::Fail(s.error());
    if (auto s = platform.Remove(); !s) return base::Fail(s.error());
    Deployed = false;
    Mode.clear();
  }
  Pending = false;
  return true;
}

}  // namespace appcontrol
