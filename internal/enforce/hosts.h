// The agent's managed block at the end of the hosts file: blocked domains
// pointed at unroutable addresses between two marker lines. Everything
// outside the block belongs to the system or the user and is kept byte for
// byte. The file is written directly, without a runner. Called from one task;
// the file has no lock.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace enforce {

// The hosts file of the platform: under %SystemRoot% on "windows", else /etc/hosts.
std::string HostsPath(std::string_view platform);

// The content with the old block (if any) removed and, when there are
// domains, a new block appended. A marker counts only as a line of its own
// (ended by a line feed, a carriage return and a line feed, or the end of the
// text); a line that merely quotes one is the user's. Refuses a damaged block
// (one marker, or the end before the begin) and any domain outside the
// accepted form. Pure.
base::Result<std::string> RenderHosts(std::string_view current, const std::vector<std::string>& domains);

// Renders the file at path and replaces it, keeping its mode, when the text
// changes. A missing file is an error: nothing is created.
base::Status ApplyHosts(const std::string& path, const std::vector<std::string>& domains);

// Replaces path with data through a synced temporary sibling (".vantor-"
// and digits) renamed over it, then syncs the folder. Temporaries of that
// name that an earlier write left behind when it died are removed first
// (regular files of the caller's user only). Where no sibling can be
// made or the rename fails (a bind-mounted file gives EBUSY), the data is
// written over path in place and synced instead.
base::Status replaceFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace enforce
