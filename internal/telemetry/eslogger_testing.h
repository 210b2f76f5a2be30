// Test helpers for the activity watch: a stand-in eslogger written into a
// test's folder, event lines in eslogger's layout, and a settable clock.
#pragma once

#include <atomic>
#include <string>

#include "fmt/core.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/telemetry/activity.h"
#include "internal/telemetry/clock.h"

namespace telemetry::testing {

// Points the watch at a shell script in dir whose body follows "#!/bin/sh";
// DIR in the body stands for the folder. Restores the real path on exit.
class FakeEslogger {
 public:
  FakeEslogger(const base::testing::TempDir& dir, const std::string& body) : dir_(dir) {
    std::string text = "#!/bin/sh\n" + body + "\n";
    for (size_t at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at)) {
      text.replace(at, 3, dir.path().string());
    }
    SetEsloggerPath(dir.Write("eslogger", text, 0755));
  }
  ~FakeEslogger() { SetEsloggerPath("/usr/bin/eslogger"); }
  FakeEslogger(const FakeEslogger&) = delete;
  FakeEslogger& operator=(const FakeEslogger&) = delete;

  // Writes the lines the fake plays with Play().
  void Lines(const std::string& text) const { dir_.Write("lines", text); }

 private:
  const base::testing::TempDir& dir_;
};

// Records the arguments, then plays DIR/lines with OWNPID put in for the
// tool's own process id.
inline constexpr const char* kPlay = "printf '%s\\n' \"$@\" > DIR/args\nsed \"s/OWNPID/$$/g\" DIR/lines";

// A small exec line: the process pid, child of ppid, running command.
inline std::string ExecLine(int64_t pid, int64_t ppid, const std::string& command = "ls -l") {
  return fmt::format(
      R"({{"time":"2024-05-02T10:00:00.5Z","process":{{"audit_token":{{"pid":{1}}},"ppid":1,"executable":{{"path":"/bin/zsh"}},"start_time":"2024-05-02T09:00:00Z"}},)"
      R"("event":{{"exec":{{"target":{{"audit_token":{{"pid":{0}}},"ppid":{1},"executable":{{"path":"/bin/ls"}},"start_time":"2024-05-02T10:00:00Z"}},"args":["{2}"]}}}},"event_type":9}})"
      "\n",
      pid, ppid, command);
}

// A small unlink line of process pid.
inline std::string UnlinkLine(int64_t pid, const std::string& path) {
  return fmt::format(
      R"({{"time":"2024-05-02T10:00:01Z","process":{{"audit_token":{{"pid":{0}}},"ppid":1,"executable":{{"path":"/bin/rm"}}}},"event":{{"unlink":{{"target":{{"path":"{1}"}}}}}},"event_type":32}})"
      "\n",
      pid, path);
}

// The package clock held at a settable Unix second, for the file budget.
class ManualSeconds {
 public:
  explicit ManualSeconds(int64_t second) : second_(second) {
    setNowForTesting([this] { return base::Time::Unix(second_.load()); });
  }
  ~ManualSeconds() { setNowForTesting(nullptr); }
  ManualSeconds(const ManualSeconds&) = delete;
  ManualSeconds& operator=(const ManualSeconds&) = delete;
  void Advance() { second_.fetch_add(1); }
  base::Time Now() const { return base::Time::Unix(second_.load()); }

 private:
  std::atomic<int64_t> second_;
};

}  // namespace telemetry::testing
