// Which external disks may be ejected: never one that backs a path the agent
// must keep (the root, its state folder, its own executable).
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/host/disks.h"

namespace host {

// Whole-disk identifiers.
using BackingSet = std::set<std::string>;

// Every command of one BackingDisks call shares this limit.
inline constexpr std::chrono::seconds kBackingDisksLimit{10};

// The whole disks that hold each path, found through df and diskutil. All or
// nothing: the first failure ends the call, and the caller then treats no
// disk as safe to eject.
base::Result<BackingSet> BackingDisks(const std::vector<std::string>& paths);

// The whole disks of a volume's "diskutil info -plist" document in JSON form:
// its parent whole disk, then the disk of each APFS physical store.
base::Result<std::vector<std::string>> ParseBackingDisks(std::string_view json);

// The mount point on the second line of "df -P" output.
base::Result<std::string> ParseDFMount(std::string_view output);

// The disks to eject, in the given order: whole USB disks that are not in the
// backing set, are not mounted at "/" or under /System/Volumes, and hold none
// of the protected paths.
std::vector<ExternalDisk> BlockedDisks(const std::vector<ExternalDisk>& disks,
                                       const std::vector<std::string>& protectedPaths, const BackingSet& backing);

}  // namespace host
