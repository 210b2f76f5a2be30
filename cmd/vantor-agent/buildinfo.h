// Values fixed when the program is built. Each link of the program defines
// them in a file of its own made from buildinfo.cpp.in, so the commands are
// compiled once for every link.
#pragma once

namespace buildinfo {
extern const char* const kVersion;
extern const char* const kDefaultConsole;
extern const char* const kDefinitionsPublicKey;
extern const char* const kReleasePublicKey;
extern const long long kEmbeddedDefinitionsSequence;
}  // namespace buildinfo
