// "vantor-agent clamav-compile FOLDER": the child process that compiles the
// downloaded ClamAV databases into the folder's compiled cache.
#pragma once

#include <string>

namespace cli {

// 0 on success; 1 with the error's text on standard error.
int ClamavCompile(const std::string& folder);

}  // namespace cli
