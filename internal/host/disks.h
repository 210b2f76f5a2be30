// External physical disks on macOS, listed and ejected through diskutil, for
// the policy that blocks USB storage.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/slice.h"

namespace host {

struct ExternalDisk {
  std::string ID;        // device identifier, such as disk4
  std::string Protocol;  // bus protocol, such as USB
  std::string Name;      // media name
  // Mount points of the disk, then of its partitions, then of its APFS volumes.
  base::Slice<std::string> Mounts;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field("id", &ExternalDisk::ID), field("protocol", &ExternalDisk::Protocol),
                              field("name", &ExternalDisk::Name), field("mounts", &ExternalDisk::Mounts));
  }
  friend bool operator==(const ExternalDisk&, const ExternalDisk&) = default;
};

struct DiskInfo {
  std::string Protocol;
  std::string Name;
  friend bool operator==(const DiskInfo&, const DiskInfo&) = default;
};

// Disk identifier to its information, kept by the caller across calls so that
// each disk is asked about once. Not for use by two tasks at once.
using ProtocolCache = std::map<std::string, DiskInfo>;

// Every command of one ExternalDisks call shares this limit.
inline constexpr std::chrono::seconds kExternalDisksLimit{5};
inline constexpr std::chrono::seconds kEjectLimit{30};

// The external physical disks with the bus protocol and media name of each
// whole disk. Fails only when the list itself cannot be had; a disk whose
// information cannot be had is listed without it.
base::Result<std::vector<ExternalDisk>> ExternalDisks(ProtocolCache& cache);

// The disks of a "diskutil list -plist" document in JSON form.
base::Result<std::vector<ExternalDisk>> ParseDiskList(std::string_view json);

// Bus protocol and media name from a "diskutil info -plist" document in JSON form.
base::Result<DiskInfo> ParseDiskInfo(std::string_view json);

// Ejects a whole disk ("disk4"); anything else is refused without running diskutil.
base::Status EjectDisk(const std::string& id);

// The device paths ("/dev/disk4") of the external physical disks; none when
// diskutil fails.
std::vector<std::string> RemovableVolumes();

// True for a whole-disk identifier such as disk4 (not disk4s1).
bool isWholeDisk(std::string_view id);

}  // namespace host
