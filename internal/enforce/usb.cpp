/*
 * Turns a platform and a mode into the steps that block USB storage or lift the block. Nothing
 * runs here; the steps take effect when the caller applies the plan in order. Blocking and lifting
 * mirror each other: they share the same file, registry key and saved value, so a change to one
 * side needs the same change on the other.
 */
#include "internal/enforce/usb.h"

namespace enforce {
namespace {

constexpr char kModprobeFile[] = "/etc/modprobe.d/vantor-usb-storage.conf";
constexpr char kRemovableKey[] = "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\RemovableStorageDevices";

// Saves the service's start type once, before the first block, then disables
// the service and removes the storage devices present.
constexpr char kBlockScript[] =
    "$ErrorActionPreference='Stop'\n"
    "$svc='HKLM:\\SYSTEM\\CurrentControlSet\\Services\\USBSTOR'; $own='HKLM:\\SOFTWARE\\Sentrovane\\Agent'\n"
    "if (-not (Test-Path $own) -or $null -eq (Get-ItemProperty -Path $own).UsbStorStart) {\n"
    "  if (-not (Test-Path $own)) { New-Item -Force -Path $own | Out-Null }\n"
    "  New-ItemProperty -Force -Path $own -Name UsbStorStart -PropertyType DWord -Value (Get-ItemProperty -Path "
    "$svc).Start | Out-Null\n"
    "}\n"
    "Set-ItemProperty -Path $svc -Name Start -Value 4\n"
    "Get-PnpDevice -PresentOnly | Where-Object InstanceId -like 'USBSTOR\\*' | ForEach-Object { pnputil "
    "/remove-device $_.InstanceId | Out-Null }\n"
    "exit 0";

// Puts the saved start type back, when there is one, and rescans devices.
constexpr char kLiftScript[] =
    "$ErrorActionPreference='Stop'\n"
    "$svc='HKLM:\\SYSTEM\\CurrentControlSet\\Services\\USBSTOR'; $own='HKLM:\\SOFTWARE\\Sentrovane\\Agent'\n"
    "if ((Test-Path $own) -and ($null -ne (Get-ItemProperty -Path $own).UsbStorStart)) {\n"
    "  Set-ItemProperty -Path $svc -Name Start -Value (Get-ItemProperty -Path $own).UsbStorStart\n"
    "  Remove-ItemProperty -Path $own -Name UsbStorStart\n"
    "  pnputil /scan-devices | Out-Null\n"
    "}\n"
    "exit 0";

}  // namespace

base::Result<Plan> USBPlan(std::string_view platform, std::string_view mode) {
  // The match is exact and case-sensitive, so "Block" lifts.
  const bool block = mode == "block";
  if (platform == "darwin") return Plan{};
  if (platform == "linux") {
    // With -f a missing file is no error, so lifting twice succeeds.
    if (!block) return Plan{Step{.Name = "rm", .Args = {"-f", kModprobeFile}}};
    // The shell's printf, not C++, turns the backslash and n into a newline. The file only stops
    // later loads through modprobe, so a second step unloads a driver already present; that is
    // best effort because it fails when the module is missing or in use.
    return Plan{Step{.Name = "sh",
                     .Args = {"-c", std::string("printf 'install usb-storage /bin/false\\n' > ") + kModprobeFile}},
                Step{.Name = "modprobe", .Args = {"-r", "usb_storage"}, .BestEffort = true}};
  }
  if (platform == "windows") {
    if (!block) {
      // reg delete fails when the value doesn't exist; best effort lets the lift script run
      // anyway.
      return Plan{Step{.Name = "reg", .Args = {"delete", kRemovableKey, "/v", "Deny_All", "/f"}, .BestEffort = true},
                  powershell(kLiftScript)};
    }
    return Plan{Step{.Name = "reg", .Args = {"add", kRemovableKey, "/v", "Deny_All", "/t", "REG_DWORD", "/d", "1", "/f"}},
                powershell(kBlockScript)};
  }
  return std::unexpected(unsupportedPlatform(platform));
}

}  // namespace enforce
