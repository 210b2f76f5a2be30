// The text patterns of the package, each compiled once on first use and
// shared read-only by every task.
#pragma once

#include <re2/re2.h>

namespace enforce {

// The control-group path of a systemd unit.
const RE2& unitPathPattern();
// A Windows firewall profile name.
const RE2& profileNamePattern();
// A domain the hosts block accepts.
const RE2& hostsDomainPattern();
// The reference token that enabling pf prints.
const RE2& pfTokenPattern();
// The Application Firewall's global state.
const RE2& macStatePattern();

}  // namespace enforce
