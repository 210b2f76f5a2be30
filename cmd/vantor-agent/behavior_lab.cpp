#include "behavior_lab.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/telemetry/activity.h"
#include "internal/telemetry/behavior.h"
#include "internal/telemetry/rewrites.h"
#include "internal/telemetry/tracker.h"
#include "signal_context.h"

namespace cli {
namespace {

using base::json::Value;
using Record = std::map<std::string, Value>;  // keys written in sorted order

constexpr std::chrono::seconds kStatsInterval{5};
// Longer runs are cut to a century, which still fits a time-out in nanoseconds.
constexpr long long kMaxSeconds = 100LL * 365 * 24 * 3600;

struct labFlags {
  long long seconds = 0;
  bool raw = false;
  bool files = true;
  bool network = true;
  long long maxEvents = telemetry::kDefaultMaxEventsPerSecond;
};

labFlags parseFlags(const std::vector<std::string>& args) {
  labFlags f;
  base::FlagSet set("behavior-lab");
  set.Int("seconds", &f.seconds, "termina a los N segundos (0: hasta Ctrl+C)");
  set.Bool("raw", &f.raw, "imprime cada evento con sus propiedades de ETW");
  set.Bool("files", &f.files, "operaciones de archivos");
  set.Bool("network", &f.network, "conexiones");
  set.Int("max-events", &f.maxEvents, "eventos por segundo como máximo");
  if (auto status = set.ParseOrStatus(args)) std::exit(*status);
  return f;
}

// Writes records as JSON lines on standard output, one whole line at a
// time, from any task.
class labPrinter {
 public:
  explicit labPrinter(std::function<base::Time()> clock) : clock_(std::move(clock)) {}

  void Print(Record record) {
    std::lock_guard lock(mu_);
    record["at"] = Value::String(clock_().UTC().Format());
    Value object = Value::MakeObject();
    for (auto& [key, value] : record) object.object().emplace_back(key, std::move(value));
    base::json::Writer writer;
    writer.WriteValueInOrder(object);  // nested records keep their field order
    std::string line = writer.Take();
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
  std::function<base::Time()> clock_;
};

template <class T>
Value toValue(const T& record) {
  return base::json::Parse(base::json::Marshal(record)).value_or(Value());
}

uint64_t heapMB() { return ::mallinfo2().uordblks >> 20; }

std::string remoteText(std::string_view address, int port) {
  const bool v6 = address.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(address) + "]" : std::string(address)) + ":" + std::to_string(port);
}

// Prints one behaviour match with the chain behind it and any extra fields.
void printMatch(labPrinter& out, const telemetry::Behavior& match, std::string_view trigger,
                const telemetry::Chain& chain, Record extra = {}) {
  Record record = std::move(extra);
  record["kind"] = Value::String("behavior");
  record["trigger"] = Value::String(std::string(trigger));
  record["rule"] = Value::String(match.ID);
  record["title"] = Value::String(match.Title);
  record["severity"] = Value::String(match.Severity);
  record["technique"] = Value::String(match.Technique);
  record["chain"] = toValue(chain);
  out.Print(std::move(record));
}

void printStats(labPrinter& out, const telemetry::ActivityStats& stats) {
  out.Print({{"kind", Value::String("stats")},
             {"events", Value::Uint(stats.Events.load())},
             {"dropped", Value::Uint(stats.Dropped.load())},
             {"unparsed", Value::Uint(stats.Unparsed.load())},
             {"lost", Value::Uint(stats.Lost.load())},
             {"buffersLost", Value::Uint(stats.BuffersLost.load())},
             {"heapMB", Value::Uint(heapMB())}});
}

// The sensor's callbacks: each process, match and mass rewrite becomes a record.
class labSession {
 public:
  explicit labSession(labPrinter& out)
      : out_(out), tracker_(telemetry::NewTracker()), rewrites_(telemetry::NewRewrites(std::chrono::seconds(10), 20, 30)) {
    telemetry::Seed(*tracker_);
  }

  telemetry::ActivityHandlers Handlers() {
    return {.onProcess = [this](const protocol::ProcessInfo& process) { onProcess(process); },
            .onExit = [this](int64_t pid) { rewrites_->Forget(pid); },
            .onFile = [this](const telemetry::FileActivity& file) { onFile(file); },
            .onConnect = [this](int64_t pid, std::string_view address, int port) { onConnect(pid, address, port); }};
  }

 private:
  void onProcess(const protocol::ProcessInfo& process) {
    const telemetry::Chain chain = tracker_->Observe(process);
    out_.Print({{"kind", Value::String("process")},
                {"pid", Value::Int(process.PID)},
                {"ppid", Value::Int(process.PPID)},
                {"path", Value::String(process.Path)},
                {"command", Value::String(process.Command)}});
    for (const telemetry::Behavior& match : telemetry::Evaluate(chain)) printMatch(out_, match, "process", chain);
  }

  void onFile(telemetry::FileActivity event) {
    if (telemetry::Chain chain = tracker_->Ancestry(event.PID); !chain.empty()) event.PPID = chain.back().PPID;
    if (auto match = rewrites_->Observe(event)) {
      printMatch(out_, *match, "file", tracker_->Ancestry(match->PID),
                 {{"pid", Value::Int(match->PID)}, {"path", Value::String(event.Path)}});
    }
  }

  void onConnect(int64_t pid, std::string_view address, int port) {
    const std::string remote = remoteText(address, port);
    out_.Print({{"kind", Value::String("connection")}, {"pid", Value::Int(pid)}, {"remote", Value::String(remote)}});
    const telemetry::Chain chain = tracker_->Ancestry(pid);
    for (const telemetry::Behavior& match : telemetry::EvaluateConnection(chain, address)) {
      printMatch(out_, match, "connection", chain, {{"remote", Value::String(remote)}});
    }
  }

  labPrinter& out_;
  std::shared_ptr<telemetry::Tracker> tracker_;
  std::unique_ptr<telemetry::Rewrites> rewrites_;
};

}  // namespace

base::Status BehaviorLab(const base::Context& ctx, const std::vector<std::string>& args) {
  const labFlags flags = parseFlags(args);
  const base::Context run =
      flags.seconds > 0 ? base::WithTimeout(ctx, std::chrono::seconds(std::min(flags.seconds, kMaxSeconds))) : base::WithCancel(ctx);
  // Raw event properties come only from the event sources of other platforms.
  if (flags.raw) return base::Fail(telemetry::ErrTelemetryUnsupported());

  labPrinter out([] { return base::Time::Now(); });
  labSession session(out);
  telemetry::ActivityStats stats;
  const base::Context statsRun = base::WithCancel(run);
  std::jthread statsTask([&] {
    while (!statsRun.Wait(kStatsInterval)) printStats(out, stats);
  });

  const telemetry::ActivityConfig config{
      .Files = flags.files,
      .Network = flags.network,
      .MaxEventsPerSecond = static_cast<int>(std::clamp<long long>(flags.maxEvents, INT32_MIN, INT32_MAX))};
  base::Status result = telemetry::WatchActivity(run, config, stats, session.Handlers());
  statsRun.Cancel();
  return result;
}

int RunBehaviorLab(const std::vector<std::string>& args) {
  base::Status result;
  {
    cli::SignalContext signals;
    result = BehaviorLab(signals.context(), args);
  }
  if (!result) base::Fatal(result.error().message());
  return 0;
}

}  // namespace cli
