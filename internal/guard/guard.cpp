/*
 * Drives a child process over two pipes: settings go out as JSON lines, and a reader thread takes
 * in the child's messages. StartCommand starts the child, attaches the reader and then sends the
 * start record. The reader publishes counters and the time of the last message, calls the report
 * function, and cancels done_ once the child has ended; Close waits for that.
 */
#include "internal/guard/guard.h"

#include <signal.h>

#include <chrono>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/onaccess/monitor.h"
#include "internal/onaccess/value_reader.h"

namespace guard {
namespace {

constexpr auto kCloseGrace = std::chrono::seconds(5);

}  // namespace

Guard::Guard(std::unique_ptr<base::Process> child, ReportFunc report)
    : command_(std::move(child)), report_(std::move(report)) {}

std::unique_ptr<Guard> Guard::Attach(std::unique_ptr<base::Process> child, ReportFunc report) {
  std::unique_ptr<Guard> g(new Guard(std::move(child), std::move(report)));
  // Started only after construction, when each member the reader uses exists. The raw pointer
  // holds because the Guard can't be copied or moved and joins the thread when destroyed.
  g->reader_ = std::jthread([raw = g.get()] { raw->watch(); });
  return g;
}

Guard::~Guard() {
  if (!done_.Done()) Close();
}

base::Status Guard::send(std::string line) {
  // Keeps lines from two callers from mixing.
  std::lock_guard lock(mu_);
  return command_->WriteInput(line + "\n");
}

base::Status Guard::Apply(const onaccess::Settings& settings) { return send(base::json::Marshal(settings)); }

// Must not be called from the report function: that runs on the reader thread, which would then
// wait for itself to cancel done_.
void Guard::Close() {
  {
    std::lock_guard lock(mu_);
    command_->CloseInput();
  }
  if (done_.Wait(kCloseGrace)) return;
  (void)command_->Signal(SIGKILL);
  done_.Wait();
}

onaccess::Counters Guard::Stats() const {
  // The loaded pointer keeps this snapshot alive even if the reader stores a newer one during the
  // copy.
  auto stats = stats_.load();
  return stats ? *stats : onaccess::Counters{};
}

void Guard::watch() {
  onaccess::ValueReader reader(command_->output_fd());
  for (;;) {
    auto text = reader.Next();
    if (!text) break;
    onaccess::GuardMessage message;
    if (!base::json::Unmarshal(*text, message)) continue;
    heard_ = base::Time::Now().UnixNano();
    // Stored before the reports below, so a report function that asks for Stats sees the counters
    // of the same message.
    if (message.Stats) stats_.store(std::make_shared<const onaccess::Counters>(*message.Stats));
    if (message.Finding && report_) report_(*message.Finding);
    if (!message.Error.empty() && report_) report_({.Path = message.Error, .Reason = "degraded"});
  }
  (void)command_->Wait();
  done_.Cancel();
}

base::Result<std::unique_ptr<Guard>> StartCommand(const base::Command& command, const onaccess::GuardStart& start,
                                                  ReportFunc report) {
  auto child = base::Process::Start(command, {.input_pipe = true,
                                              .output = base::ChildOutput::Pipe(),
                                              .error = base::ChildOutput::Fd(STDERR_FILENO)});
  if (!child) return base::Fail(child.error());
  auto g = Guard::Attach(std::move(*child), std::move(report));
  if (auto s = g->send(base::json::Marshal(start)); !s) {
    g->Close();
    return base::Fail(s.error());
  }
  return g;
}

base::Result<std::unique_ptr<Guard>> Start(const onaccess::Config&, const onaccess::Settings&, ReportFunc) {
  return base::Fail(onaccess::ErrOnAccessUnsupported());
}

}  // namespace guard
