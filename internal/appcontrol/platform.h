// Deployment of the App Control policy: the hooks that install and withdraw
// the policy document of the deny list.
#pragma once

#include <functional>
#include <string_view>

#include "internal/base/error.h"

namespace appcontrol {

struct Platform {
  // Installs the policy text as the active policy of its fixed identifier,
  // replacing any older version.
  std::function<base::Status(std::string_view policy)> Deploy;
  // Withdraws the policy.
  std::function<base::Status()> Remove;
};

// "App Control solo existe en Windows".
const base::Error& ErrAppControlUnsupported();

// The hooks of this build; both fail with ErrAppControlUnsupported.
Platform WindowsPlatform();

}  // namespace appcontrol
