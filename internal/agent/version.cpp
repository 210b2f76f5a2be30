/*
 * Gives out the version text set at build time.
 */
#include "internal/agent/version.h"

namespace agent {

std::string_view AgentVersion() { return VANTOR_AGENT_VERSION; }

}  // namespace agent
