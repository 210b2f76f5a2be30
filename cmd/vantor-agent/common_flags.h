// The flags shared by every command that goes through the common path.
#pragma once

#include <string>
#include <vector>

namespace cli {

inline constexpr const char* kDefaultStatePath = "/Library/Application Support/Sentrovane/agent/state.json";

struct CommonFlags {
  std::string state = kDefaultStatePath;
  std::string server;
  std::string token;  // defaults to VANTOR_ENROLL_TOKEN
  bool dryRun = false;
  std::string name;
  std::string code;  // defaults to VANTOR_UNINSTALL_CODE
  std::string mode = "enforce";
  std::string clamdb;
  std::vector<std::string> args;  // what follows the flags
};

// Parses the flags after the command word. A bad flag prints the parser's
// message and the flag list on standard error and ends the process with
// status 2; -h prints the list and ends with status 0.
CommonFlags ParseCommonFlags(const std::string& word, const std::vector<std::string>& args);

// The usage text, on standard error, then exit status 2.
[[noreturn]] void UsageExit();

}  // namespace cli
