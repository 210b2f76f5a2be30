// "vantor-agent clamscan": scans files with the ClamAV-format matcher and
// prints scanner-style lines and a summary.
#pragma once

#include <string>
#include <vector>

namespace cli {

// The database folder used when -d is not given: "clamav" beside the default state file.
std::string DefaultSignatures();

// Runs the command on the arguments after its word; returns the exit status:
// 2 when anything could not be loaded or scanned, else 1 when something was
// found, else 0.
int Clamscan(const std::vector<std::string>& args);

}  // namespace cli
