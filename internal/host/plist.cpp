/*
 * Runs a command and pipes what it prints through plutil; a failed first command returns before
 * plutil starts.
 */
#include "internal/host/plist.h"

#include "internal/host/command.h"

namespace host {

base::Result<std::string> plistJSON(const base::Context& context, const std::vector<std::string>& argv) {
  auto plist = runCommand(context, argv);
  if (!plist) return plist;
  return runCommand(context, {"plutil", "-convert", "json", "-o", "-", "-"}, std::move(*plist));
}

}  // namespace host
