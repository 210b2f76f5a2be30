// The agent's side of the guard child protocol: a Guard writes settings to
// a running guard child and reads its messages (ready, errors, findings,
// statistics) in a task of its own.
//
// Threads: Apply, Close, Alive and Stats may be called from any task; writes
// to the child's input are serialised. The report function is called from
// the reader task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/onaccess/protocol.h"

namespace guard {

// Receives each Finding of the child; an error message of the child comes as
// a Finding with the reason "degraded" and the text in Path.
using ReportFunc = std::function<void(const onaccess::Finding&)>;

class Guard {
 public:
  // Takes over a started child whose standard input and output are pipes.
  static std::unique_ptr<Guard> Attach(std::unique_ptr<base::Process> child, ReportFunc report);
  // Ends the child if it still runs.
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Sends new settings as one JSON line; the write's error when it fails.
  base::Status Apply(const onaccess::Settings& settings);
  // Closes the child's input and waits for its end, killing it after 5 seconds.
  void Close();
  // True while the child runs.
  bool Alive() const { return !done_.Done(); }
  // The last counters received; zero before any.
  onaccess::Counters Stats() const;
  // When the child last wrote a message, in nanoseconds since 1970; 0 before.
  int64_t Heard() const { return heard_.load(); }

 private:
  friend base::Result<std::unique_ptr<Guard>> StartCommand(const base::Command&, const onaccess::GuardStart&,
                                                           ReportFunc);
  Guard(std::unique_ptr<base::Process> child, ReportFunc report);
  base::Status send(std::string line);
  void watch();

  std::unique_ptr<base::Process> command_;
  std::mutex mu_;  // the input side
  const ReportFunc report_;
  std::atomic<std::shared_ptr<const onaccess::Counters>> stats_;
  std::atomic<int64_t> heard_{0};
  base::Context done_;  // cancelled once the child has ended and its output is read
  std::jthread reader_;
};

// Starts command as a guard child (its standard error is this process's) and
// writes the start record.
base::Result<std::unique_ptr<Guard>> StartCommand(const base::Command& command, const onaccess::GuardStart& start,
                                                  ReportFunc report);

// Starts this program as the guard child. On this platform there is no
// on-access monitor: always onaccess::ErrOnAccessUnsupported.
base::Result<std::unique_ptr<Guard>> Start(const onaccess::Config& config, const onaccess::Settings& settings,
                                           ReportFunc report);

}  // namespace guard
