// The --redirect mode of webfilter_serve: the system's DNS settings pointed
// at the resolver while it serves and put back when it stops, with the
// settings saved to a file first so that a later run can restore them after
// a crash. Used by the serve program's one thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/webfilter/snapshot.h"

namespace serve {

struct RedirectFlags {
  bool enabled = false;
  std::filesystem::path snapshotFile;  // empty: the snapshot is not kept
  std::string platform;
};

class Redirect {
 public:
  // Looks for a VPN first: when one is found, vpn() describes it and nothing
  // is read or saved. Otherwise the snapshot is loaded from the file when it
  // exists, else read from the system and saved to the file.
  static base::Result<Redirect> Prepare(const base::Context& ctx, const RedirectFlags& flags);

  const std::string& vpn() const { return vpn_; }
  const webfilter::Snapshot& snapshot() const { return snapshot_; }

  // Points the system at the resolver; a failing install is undone.
  base::Status Install(const base::Context& ctx);
  // Puts the saved settings back and then removes the file.
  base::Status Restore(const base::Context& ctx);
  // Nothing was changed: a snapshot this run saved is dropped again, so
  // that a stale copy never overrides later changes by the user.
  void Abandon();

 private:
  RedirectFlags flags_;
  std::string vpn_;
  webfilter::Snapshot snapshot_;
  bool savedHere_ = false;
};

}  // namespace serve
