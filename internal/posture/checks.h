// The check tables: one row per setting, with the probe that reads it and,
// for some, the fix and undo that change it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/posture/posture.h"
#include "internal/posture/system.h"
#include "internal/protocol/records.h"

namespace posture {

// The status words a probe gives.
inline constexpr std::string_view kPass = "pass";
inline constexpr std::string_view kFail = "fail";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kNotApplicable = "na";

// Never fails: every failure becomes a status word.
using Probe = std::function<std::string_view(const System&)>;
using Change = std::function<base::Status(const System&)>;

struct check {
  std::string id;
  std::string title;
  std::string severity;
  std::string advice;
  Probe probe;
  Change fix;   // empty when the setting is not changed automatically
  Change undo;  // empty when there is no way back
};

// The table of the platform word, in report order; empty for an unknown word.
std::vector<check> checks(std::string_view platform, const Settings& settings);
std::vector<check> darwinChecks(const Settings& settings);
std::vector<check> linuxChecks(const Settings& settings);
std::vector<check> windowsChecks(const Settings& settings);

// Runs the row's probe once.
protocol::PostureCheck report(const check& row, const System& system);

// A probe that runs name with args: an error gives "unknown", output that
// contains want "pass", any other output "fail".
Probe contains(std::string name, std::vector<std::string> args, std::string want);

// A change that runs name with args and gives only the error of Run: a tool
// that printed its failure is judged afterwards by the probe.
Change runs(std::string name, std::vector<std::string> args);

}  // namespace posture
