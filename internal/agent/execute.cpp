// The console's commands: each type's arguments, effect and result text.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/agent/agent.h"
#include "internal/base/errno_error.h"
#include "internal/base/json.h"
#include "internal/host/processes.h"

namespace agent {
namespace {

struct HardenArgs {
  std::string Check;
  bool Undo = false;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("check", &HardenArgs::Check), field("undo", &HardenArgs::Undo));
  }
};

struct ScanArgs {
  std::string Path;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("path", &ScanArgs::Path));
  }
};

struct KillArgs {
  // 64 bits wide so that an oversized number reaches the range checks intact. The default of 0
  // makes a null document or an absent "pid" fail as a protected process.
  int64_t PID = 0;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("pid", &KillArgs::PID));
  }
};

struct RestoreArgs {
  std::string ID;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("id", &RestoreArgs::ID));
  }
};

// A command's argument document; a missing one fails as the reader fails
// on empty input, a null one gives empty values.
template <class T>
base::Result<T> readArgs(const base::json::Raw& raw) {
  // Starts from the member defaults, which is what a field absent from the document keeps.
  T args;
  if (auto read = base::json::Unmarshal(raw.text.value_or(""), args); !read) return base::Fail(read.error());
  return args;
}

// What a command did: its success message, or nothing for a queued scan
// (which reports when it ends).
using Outcome = base::Result<std::optional<std::string>>;

}  // namespace

// Runs one command and turns its outcome into a reply. The lambda lets each branch return early
// with an error, a message or nothing, and the three cases are mapped to a Result in one place at
// the end.
protocol::Result Agent::execute(const base::Context& context, const protocol::Command& command) {
  const auto run = [&]() -> Outcome {
    const std::string& type = command.Type;
    if (type == "harden") {
      auto args = readArgs<HardenArgs>(command.Args);
      if (!args) return base::Fail(args.error());
      // The status is held back until PostureAt has been cleared, because a failed change must ask
      // for a new report too.
      const base::Status done = env.harden(args->Check, args->Undo);
      State.PostureAt = base::Time();  // a new report, whatever the outcome
      if (!done) return base::Fail(done.error());
      return (args->Undo ? "ajuste deshecho: " : "ajuste aplicado: ") + args->Check;
    }
    if (type == "isolate" || type == "unisolate") {
      const base::Status done = type == "isolate" ? isolate(context) : unisolate(context);
      if (!done) return base::Fail(done.error());
      return "completado";
    }
    if (type == "scan_path") {
      auto args = readArgs<ScanArgs>(command.Args);
      if (!args) return base::Fail(args.error());
      if (args->Path.empty()) return base::Fail("falta la ruta del escaneo");
      // The job carries the command's ID because the scan's result comes later, after this call
      // has returned.
      if (!startScan(context, scanJob{.command = command.ID, .paths = {args->Path}})) {
        return base::Fail("hay demasiados escaneos en espera");
      }
      return std::nullopt;
    }
    if (type == "kill_process") {
      auto args = readArgs<KillArgs>(command.Args);
      if (!args) return base::Fail(args.error());
      // Zero and negative numbers make kill(2) signal process groups or every process it can
      // reach, 1 is init, and the last test keeps the agent from ending itself.
      if (args->PID < 2 || args->PID == ::getpid()) return base::Fail("proceso protegido");
      // No process has a number beyond int: kill(2) would read it as another one.
      if (args->PID > INT_MAX) return base::Fail(base::SystemError(ESRCH));
      // The value now lies between 2 and INT_MAX, so the cast keeps it. Unchecked, 4294967338
      // would typically narrow to 42.
      if (auto killed = host::Kill(static_cast<int>(args->PID)); !killed) return base::Fail(killed.error());
      return "completado";
    }
    if (type == "collect_inventory") {
      State.PostureAt = base::Time();
      // The reply holds just the system version and a process count; the cleared PostureAt is what
      // asks for the full report.
      return fmt::format("{}, {} procesos", env.osVersion(), env.processes().size());
    }
    if (type == "restore_quarantine") {
      auto args = readArgs<RestoreArgs>(command.Args);
      if (!args) return base::Fail(args.error());
      if (auto restored = restore(args->ID); !restored) return base::Fail(restored.error());
      return "archivo restaurado";
    }
    // Also reached by an empty type.
    return base::Fail("comando desconocido: " + type);
  };
  const Outcome outcome = run();
  if (!outcome) return protocol::Result{.ID = command.ID, .OK = false, .Message = outcome.error().message()};
  // A queued scan gives a Result without the command's ID, which sets it apart from a finished
  // command.
  if (!*outcome) return protocol::Result{};
  return protocol::Result{.ID = command.ID, .OK = true, .Message = **outcome};
}

}  // namespace agent
