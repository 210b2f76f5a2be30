/*
 * Runs a platform's table of checks, either whole for a report or one row at a time for a change.
 * checks() builds the table from the platform word; Collect probes its rows after reading software
 * and ports, while Fix and Undo build it again, find a row by id and call that row's own
 * functions. contains and runs make such functions out of a command line.
 */
#include "internal/posture/posture.h"

#include <algorithm>

#include "internal/posture/checks.h"
#include "internal/posture/inventory.h"
#include "internal/posture/ports.h"

namespace posture {
namespace {

const base::Error& errStillUnchanged() {
  static const base::Error error("el ajuste se aplicó pero el equipo sigue igual");
  return error;
}

// The first row with exactly this id.
const check* findRow(const std::vector<check>& table, std::string_view id) {
  auto row = std::ranges::find_if(table, [&](const check& c) { return c.id == id; });
  return row == table.end() ? nullptr : &*row;
}

}  // namespace

// One object serves all calls, created on first use, so callers have a fixed error to compare
// with.
const base::Error& ErrNotAutomatic() {
  static const base::Error error("este ajuste no se corrige de forma automática");
  return error;
}

std::vector<check> checks(std::string_view platform, const Settings& settings) {
  if (platform == "darwin") return darwinChecks(settings);
  if (platform == "linux") return linuxChecks(settings);
  if (platform == "windows") return windowsChecks(settings);
  return {};
}

// Probes the machine once per call. An empty fix or undo function reads as false, which is how a
// row says it has none.
protocol::PostureCheck report(const check& row, const System& system) {
  return protocol::PostureCheck{.ID = row.id,
                                .Title = row.title,
                                .Severity = row.severity,
                                .Status = std::string(row.probe(system)),
                                .Advice = row.advice,
                                .Fixable = static_cast<bool>(row.fix),
                                .Undoable = static_cast<bool>(row.undo)};
}

// The closure owns its strings, so it can outlive the caller's. No output to judge is unknown, not
// a failure; the search is exact and respects case.
Probe contains(std::string name, std::vector<std::string> args, std::string want) {
  return [name = std::move(name), args = std::move(args), want = std::move(want)](const System& system) {
    auto out = system.Run(name, args);
    if (!out) return kUnknown;
    return out->find(want) != std::string::npos ? kPass : kFail;
  };
}

// Success means only that Run gave no error. Host also returns the output of a command that failed
// after printing something, so Fix has to probe for the real effect.
Change runs(std::string name, std::vector<std::string> args) {
  return [name = std::move(name), args = std::move(args)](const System& system) -> base::Status {
    auto out = system.Run(name, args);
    if (!out) return base::Fail(out.error());
    return {};
  };
}

Collection Collect(const System& system, std::string_view platform, const Settings& settings) {
  Collection collection;
  collection.software = software(system, platform, settings);
  collection.ports = listeningPorts(system, platform);
  for (const check& row : checks(platform, settings)) collection.checks.push_back(report(row, system));
  return collection;
}

base::Status Fix(const System& system, std::string_view platform, std::string_view id, const Settings& settings) {
  // Must stay a named local: row points into it.
  const std::vector<check> table = checks(platform, settings);
  const check* row = findRow(table, id);
  // An unknown platform, an unknown id and a row without a fix end alike here, before any command
  // runs.
  if (row == nullptr || !row->fix) return base::Fail(ErrNotAutomatic());
  if (auto fixed = row->fix(system); !fixed) return fixed;
  // Unknown counts as unchanged too, since only a pass proves the fix.
  if (row->probe(system) != kPass) return base::Fail(errStillUnchanged());
  return {};
}

base::Status Undo(const System& system, std::string_view platform, std::string_view id, const Settings& settings) {
  const std::vector<check> table = checks(platform, settings);
  const check* row = findRow(table, id);
  if (row == nullptr || !row->undo) return base::Fail(ErrNotAutomatic());
  // No probe follows, so the result is that of the undo alone.
  return row->undo(system);
}

}  // namespace posture
