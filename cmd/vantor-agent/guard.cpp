/*
 * Gives the on-access guard this build's version and built-in definitions sequence, which must be
 * set before it runs, and turns its result into an exit status.
 */
#include "guard.h"

#include <unistd.h>

#include <cstdio>

#include "buildinfo.h"
#include "internal/onaccess/run_guard.h"

namespace cli {

int RunGuardChild() {
  onaccess::AgentVersion = buildinfo::kVersion;
  onaccess::Definitions.embedded = buildinfo::kEmbeddedDefinitionsSequence;
  auto status = onaccess::RunGuard(STDIN_FILENO, STDOUT_FILENO);
  if (status) return 0;
  std::fprintf(stderr, "%s\n", status.error().message().c_str());
  return 1;
}

}  // namespace cli
