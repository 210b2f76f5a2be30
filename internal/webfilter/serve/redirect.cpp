#include "internal/webfilter/serve/redirect.h"

#include <chrono>
#include <system_error>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/enforce/runner.h"
#include "internal/webfilter/dns_settings.h"
#include "internal/webfilter/exec_output.h"
#include "internal/webfilter/vpn.h"

namespace serve {

namespace {

constexpr auto kDetectTimeout = std::chrono::seconds(20);

base::Status applyPlan(const base::Context& ctx, const base::Result<enforce::Plan>& plan) {
  if (!plan) return base::Fail(plan.error());
  enforce::ExecRunner runner;
  return enforce::Apply(ctx, runner, *plan);
}

base::Result<webfilter::Snapshot> loadSnapshot(const std::filesystem::path& file) {
  auto text = base::ReadFile(file);
  if (!text) return base::Fail(text.error());
  webfilter::Snapshot snapshot;
  if (auto ok = base::json::Unmarshal(*text, snapshot); !ok) {
    return base::Fail(base::Error::Wrap("instantánea DNS " + file.string() + " ilegible", ok.error()));
  }
  return snapshot;
}

}  // namespace

base::Result<Redirect> Redirect::Prepare(const base::Context& ctx, const RedirectFlags& flags) {
  Redirect r;
  r.flags_ = flags;
  auto vpn = webfilter::DetectVPN(base::WithTimeout(ctx, kDetectTimeout), flags.platform, webfilter::ExecOutput);
  if (!vpn) return base::Fail(vpn.error());
  r.vpn_ = *vpn;
  if (!r.vpn_.empty()) return r;

  std::error_code ec;
  if (!flags.snapshotFile.empty() && std::filesystem::exists(flags.snapshotFile, ec)) {
    auto loaded = loadSnapshot(flags.snapshotFile);
    if (!loaded) return base::Fail(loaded.error());
    r.snapshot_ = std::move(*loaded);
    return r;
  }
  auto read = webfilter::ReadSnapshot(ctx, flags.platform, webfilter::ExecOutput);
  if (!read) return base::Fail(read.error());
  r.snapshot_ = std::move(*read);
  if (!flags.snapshotFile.empty()) {
    if (auto ok = base::WriteFileAtomic(flags.snapshotFile, webfilter::Marshal(r.snapshot_)); !ok) {
      return base::Fail(ok.error());
    }
    r.savedHere_ = true;
  }
  return r;
}

base::Status Redirect::Install(const base::Context& ctx) {
  auto installed = applyPlan(ctx, webfilter::InstallPlan(snapshot_));
  if (installed) return {};
  if (auto restored = Restore(ctx); !restored) {
    return base::Fail(base::Error::Join({installed.error(), restored.error()}));
  }
  return installed;
}

base::Status Redirect::Restore(const base::Context& ctx) {
  if (auto restored = applyPlan(ctx, webfilter::RestorePlan(snapshot_)); !restored) return restored;
  std::error_code ec;
  if (!flags_.snapshotFile.empty() && !std::filesystem::remove(flags_.snapshotFile, ec) && ec) {
    return base::Fail("no se puede borrar la instantánea DNS " + flags_.snapshotFile.string() + ": " + ec.message());
  }
  return {};
}

void Redirect::Abandon() {
  std::error_code ec;
  if (savedHere_) std::filesystem::remove(flags_.snapshotFile, ec);
}

}  // namespace serve
