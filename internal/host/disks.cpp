/*
 * Turns diskutil's answers into ExternalDisk records and ejects disks through the same tool.
 * ExternalDisks lists first, then fills in protocol and name disk by disk from the caller's cache,
 * running diskutil info only on a miss. The parsing steps take JSON text and run no command, so
 * they can be used on their own. RemovableVolumes takes a separate path through the plain-text
 * listing.
 */
#include "internal/host/disks.h"

#include <re2/re2.h>

#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/strings.h"
#include "internal/host/command.h"
#include "internal/host/plist.h"
#include "internal/host/text.h"

namespace host {
namespace {

using base::json::field;
using base::json::fields;

struct MountEntry {
  std::string MountPoint;
  static constexpr auto json_fields() { return fields(field("MountPoint", &MountEntry::MountPoint)); }
};

// A key that is absent from the document leaves its member empty, so a disk without partitions or
// APFS volumes needs no special case.
struct DiskEntry {
  std::string DeviceIdentifier;
  std::string MountPoint;
  std::vector<MountEntry> Partitions;
  std::vector<MountEntry> APFSVolumes;
  static constexpr auto json_fields() {
    return fields(field("DeviceIdentifier", &DiskEntry::DeviceIdentifier), field("MountPoint", &DiskEntry::MountPoint),
                  field("Partitions", &DiskEntry::Partitions), field("APFSVolumes", &DiskEntry::APFSVolumes));
  }
};

struct DiskList {
  std::vector<DiskEntry> AllDisksAndPartitions;
  static constexpr auto json_fields() {
    return fields(field("AllDisksAndPartitions", &DiskList::AllDisksAndPartitions));
  }
};

struct DiskInfoDocument {
  std::string BusProtocol;
  std::string MediaName;
  static constexpr auto json_fields() {
    return fields(field("BusProtocol", &DiskInfoDocument::BusProtocol),
                  field("MediaName", &DiskInfoDocument::MediaName));
  }
};

void addMount(ExternalDisk& disk, const std::string& mount) {
  // An unmounted partition has an empty mount point; dropping it here means that empty Mounts
  // stands for nothing mounted.
  if (!mount.empty()) disk.Mounts.push_back(mount);
}

}  // namespace

bool isWholeDisk(std::string_view id) {
  // Both anchors are needed because PartialMatch would otherwise accept "disk4" inside "disk4s1"
  // or "/dev/disk4".
  static const RE2 wholeDiskPattern("^disk[0-9]+$");
  return RE2::PartialMatch(id, wholeDiskPattern);
}

base::Result<std::vector<ExternalDisk>> ExternalDisks(ProtocolCache& cache) {
  // Made once, before the first command, so the time is shared: a list that takes 4 of the 5
  // seconds leaves 1 for all the info calls together.
  const base::Context limit = base::WithTimeout(base::Context(), kExternalDisksLimit);
  auto list = plistJSON(limit, {"diskutil", "list", "-plist", "external", "physical"});
  if (!list) return base::Fail(list.error());
  auto disks = ParseDiskList(*list);
  if (!disks) return disks;
  for (ExternalDisk& disk : *disks) {
    // Skipping here only skips the description; the entry stays in the result with empty Protocol
    // and Name.
    if (!isWholeDisk(disk.ID)) continue;
    auto cached = cache.find(disk.ID);
    if (cached == cache.end()) {
      auto json = plistJSON(limit, {"diskutil", "info", "-plist", disk.ID});
      // Nothing is cached on a failure, so the next call with the same cache asks about this disk
      // again.
      if (!json) continue;
      auto info = ParseDiskInfo(*json);
      if (!info) continue;
      // emplace returns the new entry's position, so a fresh answer and a cached one are copied by
      // the same two lines below.
      cached = cache.emplace(disk.ID, *info).first;
    }
    disk.Protocol = cached->second.Protocol;
    disk.Name = cached->second.Name;
  }
  return disks;
}

base::Result<std::vector<ExternalDisk>> ParseDiskList(std::string_view json) {
  DiskList list;
  if (auto status = base::json::Unmarshal(json, list); !status) return base::Fail(status.error());
  std::vector<ExternalDisk> disks;
  for (const DiskEntry& entry : list.AllDisksAndPartitions) {
    ExternalDisk disk{.ID = entry.DeviceIdentifier};
    addMount(disk, entry.MountPoint);
    for (const MountEntry& partition : entry.Partitions) addMount(disk, partition.MountPoint);
    for (const MountEntry& volume : entry.APFSVolumes) addMount(disk, volume.MountPoint);
    disks.push_back(std::move(disk));
  }
  return disks;
}

base::Result<DiskInfo> ParseDiskInfo(std::string_view json) {
  DiskInfoDocument document;
  if (auto status = base::json::Unmarshal(json, document); !status) return base::Fail(status.error());
  return DiskInfo{.Protocol = document.BusProtocol, .Name = document.MediaName};
}

base::Status EjectDisk(const std::string& id) {
  // The check comes before the command is built, so text such as "-disk4" cannot reach diskutil as
  // an option.
  if (!isWholeDisk(id)) return base::Fail("identificador de disco no válido");
  // Both output streams are merged because the text becomes the error message, whichever stream
  // diskutil wrote it to.
  base::RunOutput run = base::Run(base::Context(), base::Command{.argv = {"diskutil", "eject", id}},
                                  base::RunOptions{.capture = base::Capture::kMerged, .timeout = kEjectLimit});
  if (run.status) return {};
  // diskutil explains itself on its output; the cause stays reachable for Is().
  return base::Fail(base::Error::WithCause(base::TrimSpace(run.out), run.status.error()));
}

std::vector<std::string> RemovableVolumes() {
  std::vector<std::string> devices;
  // A failed command gives empty text, which has no "/dev/" lines and so yields no devices.
  const std::string listing = output("diskutil", {"list", "external", "physical"});
  for (std::string_view line : splitLines(listing)) {
    // A heading such as "/dev/disk4 (external, physical):" is cut to "/dev/disk4"; the prefix test
    // ensures there is a first word for front() to return.
    if (line.starts_with("/dev/")) devices.emplace_back(fields(line).front());
  }
  return devices;
}

}  // namespace host
