/*
 * Reads pf's state and manages enable references through pfctl; the token PFEnable returns is what
 * PFRelease later needs, so the caller must keep it.
 */
#include "internal/enforce/pf.h"

#include <re2/re2.h>

#include "internal/enforce/patterns.h"

namespace enforce {

base::Result<bool> PFEnabled(const base::Context& context, Runner& runner) {
  StepOutput out = query(context, runner, Step{.Name = "pfctl", .Args = {"-s", "info"}});
  if (!out.status) return std::unexpected(out.status.error());
  return out.output.find("Status: Enabled") != std::string::npos;
}

// The token is captured as text, so a long one cannot overflow; a successful run that prints none
// is still an error.
base::Result<std::string> PFEnable(const base::Context& context, Runner& runner) {
  StepOutput out = query(context, runner, Step{.Name = "pfctl", .Args = {"-E"}});
  if (!out.status) return std::unexpected(out.status.error());
  std::string token;
  if (!RE2::PartialMatch(out.output, pfTokenPattern(), &token)) return base::Fail("pfctl -E no devolvió token");
  return token;
}

// Checked before the step is built, so an empty token or one like "-1" never becomes a pfctl
// argument.
base::Status PFRelease(const base::Context& context, Runner& runner, std::string_view token) {
  static const RE2 digits(R"(^\d+$)");
  if (!RE2::FullMatch(token, digits)) return base::Fail("token de pf no válido");
  return runner.Run(context, Step{.Name = "pfctl", .Args = {"-X", std::string(token)}, .BestEffort = true});
}

}  // namespace enforce
