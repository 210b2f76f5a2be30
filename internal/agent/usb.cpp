// macOS USB blocking: external USB disks are ejected while the policy blocks
// USB storage, never a disk that holds the system, the agent's state or the
// agent itself.
#include <filesystem>

#include "internal/agent/agent.h"

namespace agent {
namespace {

// How long one answer about the protected disks is reused before the question is asked again.
constexpr auto kSafeFor = std::chrono::seconds(60);

}  // namespace

macUSB newMacUSB() {
  return macUSB{.list = host::ExternalDisks, .eject = host::EjectDisk, .backing = host::BackingDisks};
}

void Agent::blockMacUSB() {
  if (Platform != "darwin" || !State.Policy || State.Policy->Document.Devices.USBStorage != "block") return;
  auto disks = usb.list(usb.protocols);
  if (!disks) return;  // the next tick tries again
  // Forgets disks that are no longer attached, so one that is plugged in again is looked up anew
  // and a new failure is reported again.
  std::set<std::string> listed;
  for (const auto& disk : *disks) listed.insert(disk.ID);
  std::erase_if(usb.protocols, [&](const auto& entry) { return !listed.contains(entry.first); });
  std::erase_if(usb.reported, [&](const std::string& id) { return !listed.contains(id); });

  // "/Library/Sentrovane/agent/state.json" gives "/Library/Sentrovane/agent". A bare file name has
  // an empty parent, which the erase below removes.
  std::vector<std::string> protectedPaths = {"/", std::filesystem::path(StatePath).parent_path().string()};
  if (auto executable = env.executable ? env.executable() : std::nullopt; executable && !executable->empty()) {
    protectedPaths.push_back(*executable);
  }
  std::erase(protectedPaths, "");

  const base::SteadyTime now = env.clock->Now();
  // After the pruning, protocols holds listed disks only, so a smaller size means that some disk
  // has no entry yet; the old answer is then not relied on.
  const bool fresh = usb.safeAt && now - *usb.safeAt <= kSafeFor && usb.protocols.size() == disks->size();
  if (!fresh) {
    // Without an answer nothing is ejected: the disk might hold the state or the agent.
    auto safe = usb.backing(protectedPaths);
    if (!safe) {
      usb.safe.clear();
      usb.safeAt.reset();
      return;
    }
    usb.safe = std::move(*safe);
    usb.safeAt = now;
  }

  for (const auto& disk : host::BlockedDisks(*disks, protectedPaths, usb.safe)) {
    std::string severity = "medium";
    std::string summary = "Almacenamiento USB expulsado: " + disk.Name;
    base::json::Value::Array mounts;
    for (const auto& mount : disk.Mounts) mounts.push_back(base::json::Value::String(mount));
    base::Map<base::json::Value> details = {
        {"disk", base::json::Value::String(disk.ID)},
        {"name", base::json::Value::String(disk.Name)},
        {"mounts", base::json::Value::MakeArray(std::move(mounts))},
    };
    // Ejection is tried at each call, but a failure is reported once until the disk leaves the
    // list.
    if (auto ejected = usb.eject(disk.ID); !ejected) {
      if (usb.reported.contains(disk.ID)) continue;
      usb.reported.insert(disk.ID);
      severity = "high";
      summary = "No se pudo expulsar el almacenamiento USB: " + disk.Name;
      details["error"] = base::json::Value::String(ejected.error().message());
    }
    // Makes the next listing look the disk up afresh. A repeated failure skips this through the
    // continue.
    usb.protocols.erase(disk.ID);
    emit("device.usb_blocked", severity, "T1052.001", summary, {}, std::move(details));
  }
}

}  // namespace agent
