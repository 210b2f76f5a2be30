// "vantor-agent definitions verify": checks a package folder exactly as the
// agent accepts a package, without writing anything.
#pragma once

#include <string>
#include <vector>

#include "internal/base/ed25519.h"
#include "internal/base/error.h"
#include "internal/definitions/definitions.h"

namespace definitions {

// Runs the command on the arguments after the word "definitions" and returns
// the exit status: 0 accepted (one JSON line on standard output), 1 refused
// ("rechazado: ..." on standard error), 2 usage or bad flag, 0 for help.
int definitionsCommand(const std::vector<std::string>& args);

// Opens dir/envelope.json with the key (publicKeyFile, or the built-in key),
// the agent version and no package loaded, reads the files from dir and
// builds the package.
base::Result<Package> verifyFolder(const std::string& dir, const std::string& publicKeyFile,
                                   const std::string& agentVersion);

// The Ed25519 key of a PEM file; an empty path gives the built-in key.
base::Result<base::PublicKey> publicKey(const std::string& path);

}  // namespace definitions
