// The version supervisor: decides, pass after pass, whether the agent runs in
// this process or the installed newer release runs as a watched child, and
// rolls back a release that fails its trial or keeps stopping.

#include "fmt/core.h"
#include "internal/base/channel.h"
#include "internal/base/gofmt.h"
#include "internal/update/stop_list.h"
#include "internal/update/store.h"

namespace update {
namespace {

// Waits for the pause; false when the context ended first.
bool pause(const base::Context& context, const SuperviseTiming& timing) {
  bool ended = false;
  base::Select(timing.clock).OnTimer(timing.pause, [] {}).OnDone(context, [&] { ended = true; }).Wait();
  return !ended;
}

}  // namespace

base::Status Store::Supervise(const base::Context& context, std::string_view running,
                              const std::vector<std::string>& args, const Work& work) const {
  stopList stops(Timing.stopWindow);
  // Set when a rollback could not clear the installed record, so that an
  // unwritable folder cannot make the passes spin.
  bool stuck = false;
  for (;;) {
    if (stuck && !pause(context, Timing)) return context.Err();
    stuck = false;

    activeRelease found = active();
    if (!found.status) {
      stuck = !rollback(found.installed, found.manifest.Version,
                        "no pasó la verificación: " + found.status.error().message());
      continue;
    }
    if (!found.installed || Compare(found.manifest.Version, running) <= 0) {
      if (found.installed) stuck = !rollback(std::nullopt, "", "el paquete instalado es igual o más nuevo");
      base::Status result = work(context);
      if (!result && result.error().Is(ErrNewVersion())) continue;
      return result;
    }

    const std::string& version = found.manifest.Version;
    log("iniciando la versión " + version);
    childEnd end = child(context, binary(version), args, found.manifest);
    if (auto alive = context.Err(); !alive) return alive;
    if (end.code == 75) continue;
    if (end.code == 76) return base::Fail("la consola rechazó al agente");

    activeRelease now = active();
    const std::optional<slot>& installed = now.status && now.installed ? now.installed : found.installed;
    if (installed->Trial) {
      stuck = !rollback(installed, version, end.reason);
      continue;
    }
    const size_t count = stops.Add(Timing.clock->Now());
    if (count >= 3) {
      stuck = !rollback(installed, version,
                        fmt::format("{} caídas en {}: {}", count, base::FormatDuration(Timing.stopWindow), end.reason));
      stops.Clear();
      continue;
    }
    log("la versión " + version + " se detuvo: " + end.reason);
    if (!pause(context, Timing)) return context.Err();
  }
}

}  // namespace update
