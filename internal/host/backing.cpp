/*
 * Decides which external disks may be ejected by finding the disks under the protected paths. For
 * each path, df gives the mount point and diskutil the volume's disks, which BackingDisks gathers
 * into one set. BlockedDisks then tests each external disk against that set and, as a second check
 * that needs no command, compares its mount points with the protected paths.
 */
#include "internal/host/backing.h"

#include <re2/re2.h>

#include <filesystem>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/host/command.h"
#include "internal/host/plist.h"
#include "internal/host/text.h"

namespace host {
namespace {

using base::json::field;
using base::json::fields;

struct PhysicalStore {
  std::string APFSPhysicalStore;
  static constexpr auto json_fields() { return fields(field("APFSPhysicalStore", &PhysicalStore::APFSPhysicalStore)); }
};

struct VolumeInfo {
  std::string ParentWholeDisk;
  std::vector<PhysicalStore> APFSPhysicalStores;
  static constexpr auto json_fields() {
    return fields(field("ParentWholeDisk", &VolumeInfo::ParentWholeDisk),
                  field("APFSPhysicalStores", &VolumeInfo::APFSPhysicalStores));
  }
};

// Cuts a partition or snapshot identifier down to its disk: "disk3s1s1" adds "disk3". An id
// without that prefix, such as an empty one from an absent field, adds nothing.
void addWholeDisk(std::vector<std::string>& disks, const std::string& id) {
  static const RE2 wholeDiskPrefixPattern("^(disk[0-9]+)");
  std::string disk;
  if (RE2::PartialMatch(id, wholeDiskPrefixPattern, &disk)) disks.push_back(disk);
}

// A path lexically cleaned as the comparison of mount points needs it: no
// ".", "..", doubled or trailing slashes.
std::filesystem::path cleaned(const std::string& path) {
  std::filesystem::path clean = std::filesystem::path(path).lexically_normal();
  // lexically_normal keeps a trailing slash, as in "/Volumes/A/", which leaves the filename empty;
  // the parent path is then "/Volumes/A". The root has no relative part and stays "/".
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  return clean;
}

// True when path is mount itself or lies below it.
bool holds(const std::string& mount, const std::string& path) {
  std::filesystem::path relative = cleaned(path).lexically_relative(cleaned(mount));
  if (relative.empty()) return false;  // one absolute, the other not
  std::string text = relative.string();
  // With the mount "/Volumes/A", the path "/Volumes/AB/x" gives "../AB/x" and is outside, which a
  // plain prefix test would get wrong. The mount itself gives "." and counts as held, and so does
  // a name such as "..b", since only a whole ".." component leads out.
  return text != ".." && !text.starts_with("../");
}

// One reason is enough to keep a disk. The set holds whole-disk identifiers, so the lookup means
// something only for a whole disk.
bool mayEject(const ExternalDisk& disk, const std::vector<std::string>& protectedPaths, const BackingSet& backing) {
  if (disk.Protocol != "USB" || !isWholeDisk(disk.ID) || backing.contains(disk.ID)) return false;
  for (const std::string& mount : disk.Mounts) {
    if (mount == "/" || mount.starts_with("/System/Volumes")) return false;
    for (const std::string& path : protectedPaths) {
      if (holds(mount, path)) return false;
    }
  }
  return true;
}

base::Result<std::vector<std::string>> backingDisksOf(const base::Context& limit, const std::string& path) {
  auto df = runCommand(limit, {"df", "-P", path});
  if (!df) return base::Fail(df.error());
  auto mount = ParseDFMount(*df);
  if (!mount) return base::Fail(mount.error());
  auto info = plistJSON(limit, {"diskutil", "info", "-plist", *mount});
  if (!info) return base::Fail(info.error());
  return ParseBackingDisks(*info);
}

}  // namespace

base::Result<BackingSet> BackingDisks(const std::vector<std::string>& paths) {
  // Made once before the loop, so the time is shared: if the first path takes 8 seconds, the
  // others have 2 left.
  const base::Context limit = base::WithTimeout(base::Context(), kBackingDisksLimit);
  BackingSet backing;
  for (const std::string& path : paths) {
    auto disks = backingDisksOf(limit, path);
    // A partial set would make a disk that backs a later path look free to eject.
    if (!disks) return base::Fail(disks.error());
    backing.insert(disks->begin(), disks->end());
  }
  return backing;
}

// An APFS volume's parent is a synthesized disk, so the physical stores are needed to reach the
// hardware: the parent "disk3" with the store "disk0s2" gives "disk3" and "disk0". The list may
// hold duplicates, which the caller's set removes.
base::Result<std::vector<std::string>> ParseBackingDisks(std::string_view json) {
  VolumeInfo info;
  if (auto status = base::json::Unmarshal(json, info); !status) return base::Fail(status.error());
  std::vector<std::string> disks;
  addWholeDisk(disks, info.ParentWholeDisk);
  for (const PhysicalStore& store : info.APFSPhysicalStores) addWholeDisk(disks, store.APFSPhysicalStore);
  // An empty list is an error, because otherwise the path would count as checked with no disk
  // protecting it.
  if (disks.empty()) return base::Fail("sin disco de respaldo");
  return disks;
}

base::Result<std::string> ParseDFMount(std::string_view output) {
  // Anchors on the percent sign of the capacity column and takes the rest of the line, so a mount
  // point with spaces stays whole: "45% /Volumes/My Disk" gives "/Volumes/My Disk".
  static const RE2 dfMountPattern(R"(%\s+(/.*)$)");
  std::string text = base::TrimSpace(output);
  std::vector<std::string_view> lines = splitLines(text);
  if (lines.size() < 2) return base::Fail("df sin datos");
  std::string mount;
  if (!RE2::PartialMatch(lines[1], dfMountPattern, &mount)) return base::Fail("df sin punto de montaje");
  return mount;
}

// Expects the set of a BackingDisks call that succeeded; with an empty set, only the protocol,
// identifier and mount checks remain.
std::vector<ExternalDisk> BlockedDisks(const std::vector<ExternalDisk>& disks,
                                       const std::vector<std::string>& protectedPaths, const BackingSet& backing) {
  std::vector<ExternalDisk> blocked;
  for (const ExternalDisk& disk : disks) {
    if (mayEject(disk, protectedPaths, backing)) blocked.push_back(disk);
  }
  return blocked;
}

}  // namespace host
