#include "behavior_lab.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stop_token>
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

using base::json::Writer;

constexpr std::chrono::seconds kStatsInterval{5};
// Longer runs are cut to a century, which still fits a time-out in nanoseconds.
constexpr long long kMaxSeconds = 100LL * 365 * 24 * 3600;
// Records wait this long at most before they leave, so that a burst of them
// leaves in few writes.
constexpr std::chrono::milliseconds kFlushDelay{20};
constexpr size_t kOutputBatch = 64 * 1024;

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

// Writes records as JSON lines on standard output, whole lines only, from any
// task. The lines of a burst are gathered and written together, at the latest
// kFlushDelay after the first of them, by a task of the printer's own; all
// are written when the printer is destroyed.
class labPrinter {
 public:
  explicit labPrinter(std::function<base::Time()> clock)
      : clock_(std::move(clock)), flusher_([this](std::stop_token stop) { flushLoop(stop); }) {}
  ~labPrinter() {
    flusher_.request_stop();
    flusher_.join();
    write();
  }

  // Prints one record: "at" and then the members that members(writer) adds,
  // whose keys must all sort after "at" and come in sorted order.
  template <class Members>
  void Print(Members&& members) {
    std::lock_guard lock(mu_);
    writer_.Clear();
    writer_.BeginObject();
    writer_.Key("at");
    writer_.String(clock_().UTC().Format());
    members(writer_);
    writer_.EndObject();
    pending_ += writer_.Text();
    pending_ += '\n';
    if (pending_.size() >= kOutputBatch) write();
    if (!pending_.empty() && !waiting_) {
      waiting_ = true;
      wake_.notify_one();
    }
  }

 private:
  void write() {  // under mu_, or once the flusher has ended
    std::fwrite(pending_.data(), 1, pending_.size(), stdout);
    std::fflush(stdout);
    pending_.clear();
  }

  void flushLoop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (wake_.wait(lock, stop, [this] { return waiting_; })) {
      wake_.wait_for(lock, stop, kFlushDelay, [] { return false; });  // let the burst gather
      write();
      waiting_ = false;
    }
  }

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::function<base::Time()> clock_;
  Writer writer_;
  std::string pending_;   // whole lines not yet written
  bool waiting_ = false;  // the flusher has lines to write
  std::jthread flusher_;  // last: it uses every member above
};

uint64_t heapMB() { return ::mallinfo2().uordblks >> 20; }

std::string remoteText(std::string_view address, int port) {
  const bool v6 = address.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(address) + "]" : std::string(address)) + ":" + std::to_string(port);
}

void stringMember(Writer& w, std::string_view key, std::string_view value) {
  w.Key(key);
  w.String(value);
}

void intMember(Writer& w, std::string_view key, int64_t value) {
  w.Key(key);
  w.Int(value);
}

// Prints one behaviour match with the chain behind it; extra(writer) adds the
// members of this trigger, whose keys sort between "kind" and "rule".
template <class Extra>
void printMatch(labPrinter& out, const telemetry::Behavior& match, std::string_view trigger,
                const telemetry::Chain& chain, Extra&& extra) {
  out.Print([&](Writer& w) {
    w.Key("chain");
    base::json::Codec<telemetry::Chain>::Encode(w, chain);
    stringMember(w, "kind", "behavior");
    extra(w);
    stringMember(w, "rule", match.ID);
    stringMember(w, "severity", match.Severity);
    stringMember(w, "technique", match.Technique);
    stringMember(w, "title", match.Title);
    stringMember(w, "trigger", trigger);
  });
}

void printStats(labPrinter& out, const telemetry::ActivityStats& stats) {
  auto count = [](Writer& w, std::string_view key, uint64_t value) {
    w.Key(key);
    w.Uint(value);
  };
  out.Print([&](Writer& w) {
    count(w, "buffersLost", stats.BuffersLost.load());
    count(w, "dropped", stats.Dropped.load());
    count(w, "events", stats.Events.load());
    count(w, "heapMB", heapMB());
    stringMember(w, "kind", "stats");
    count(w, "lost", stats.Lost.load());
    count(w, "unparsed", stats.Unparsed.load());
  });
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
    out_.Print([&](Writer& w) {
      stringMember(w, "command", process.Command);
      stringMember(w, "kind", "process");
      stringMember(w, "path", process.Path);
      intMember(w, "pid", process.PID);
      intMember(w, "ppid", process.PPID);
    });
    for (const telemetry::Behavior& match : telemetry::Evaluate(chain)) {
      printMatch(out_, match, "process", chain, [](Writer&) {});
    }
  }

  void onFile(telemetry::FileActivity event) {
    if (auto parent = tracker_->Parent(event.PID)) event.PPID = *parent;
    if (auto match = rewrites_->Observe(event)) {
      printMatch(out_, *match, "file", tracker_->Ancestry(match->PID), [&](Writer& w) {
        stringMember(w, "path", event.Path);
        intMember(w, "pid", match->PID);
      });
    }
  }

  void onConnect(int64_t pid, std::string_view address, int port) {
    const std::string remote = remoteText(address, port);
    out_.Print([&](Writer& w) {
      stringMember(w, "kind", "connection");
      intMember(w, "pid", pid);
      stringMember(w, "remote", remote);
    });
    const telemetry::Chain chain = tracker_->Ancestry(pid);
    for (const telemetry::Behavior& match : telemetry::EvaluateConnection(chain, address)) {
      printMatch(out_, match, "connection", chain, [&](Writer& w) { stringMember(w, "remote", remote); });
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
