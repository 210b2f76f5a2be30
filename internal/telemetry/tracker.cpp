/*
 * Process records sit in a hash map, beside a queue holding their ids in the order first seen;
 * ancestry and recency are both answered from that pair. Observe changes the two under one mutex,
 * so an id in the queue has a record and appears there once, and Recent looks records up relying
 * on it. The public methods lock and then call the private walk, which must not lock again. Seed
 * fills a tracker from ps output through the same Observe.
 */
#include "internal/telemetry/tracker.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/strings.h"
#include "internal/telemetry/clock.h"

namespace telemetry {
namespace {

// Host facts never wait longer than this on a tool: a ps stuck on a process
// in uninterruptible sleep must not hold the watch's start for ever.
constexpr std::chrono::seconds kPSLimit{10};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The next blank-separated field of line from pos; pos ends after it.
std::string_view nextField(std::string_view line, size_t& pos) {
  while (pos < line.size() && isBlank(line[pos])) ++pos;
  // At the end of the line this gives an empty field, which parseDecimal refuses, so a short line
  // is skipped.
  size_t start = pos;
  while (pos < line.size() && !isBlank(line[pos])) ++pos;
  return line.substr(start, pos - start);
}

// The whole text must be one number that fits: "12x" stops early and fails, though out already
// holds 12, so callers must not use out after false.
bool parseDecimal(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  const char* begin = text.data();
  // A '+' as strconv.Atoi takes it (from_chars takes only '-'), but not both signs.
  if (text.front() == '+') {
    ++begin;
    if (text.size() > 1 && text[1] == '-') return false;
  }
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && begin != end;
}

}  // namespace

Chain Tracker::Observe(protocol::ProcessInfo record) {
  std::lock_guard lock(mu_);
  const int64_t pid = record.PID;
  auto [it, inserted] = records_.insert_or_assign(pid, std::move(record));
  // Only a new id joins the queue. A second entry would outlive the record once the first was
  // evicted, and Recent's at() would throw.
  if (inserted) order_.push_back(pid);
  // The 4097th id pushes out the front one. The id just added is at the back, so the walk below
  // still finds it.
  while (order_.size() > kMaxTrackedProcesses) {
    records_.erase(order_.front());
    order_.pop_front();
  }
  return ancestry(pid);
}

Chain Tracker::Ancestry(int64_t pid) const {
  std::lock_guard lock(mu_);
  return ancestry(pid);
}

std::optional<int64_t> Tracker::Parent(int64_t pid) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(pid);
  if (it == records_.end()) return std::nullopt;
  return it->second.PPID;
}

Chain Tracker::ancestry(int64_t pid) const {
  Chain reversed;  // the process first; turned around at the end
  reversed.reserve(kMaxChain);
  for (size_t step = 0; step < kMaxChain; ++step) {
    auto it = records_.find(pid);
    if (it == records_.end()) break;
    const protocol::ProcessInfo& record = it->second;
    // The last record pushed is the child of this one. Equal start times pass, and an unknown time
    // on either side skips the test.
    if (!reversed.empty()) {
      const base::Time& child = reversed.back().StartedAt;
      if (!record.StartedAt.IsZero() && !child.IsZero() && record.StartedAt.After(child)) break;
    }
    reversed.push_back(record);
    // The record is kept before the walk ends here. Longer loops, such as two ids naming each
    // other, end at kMaxChain at the latest.
    if (record.PPID == record.PID || record.PPID < 2) break;
    pid = record.PPID;
  }
  std::reverse(reversed.begin(), reversed.end());
  return reversed;
}

Chain Tracker::Recent(base::Duration window) const {
  const base::Time cutoff = now().Add(-window);
  std::lock_guard lock(mu_);
  Chain newestFirst;
  // Newness here is the order of first recording, not of start time: an id recorded again keeps
  // its old place.
  for (auto it = order_.rbegin(); it != order_.rend() && newestFirst.size() < kMaxRecent; ++it) {
    const protocol::ProcessInfo& record = records_.at(*it);
    if (!record.StartedAt.IsZero() && record.StartedAt.After(cutoff)) newestFirst.push_back(record);
  }
  return Chain(newestFirst.rbegin(), newestFirst.rend());
}

std::shared_ptr<Tracker> NewTracker() { return std::make_shared<Tracker>(); }

base::Result<std::string> runPS() {
  base::RunOutput run = base::Run(base::WithTimeout(base::Context(), kPSLimit),
                                  {.argv = {"/bin/ps", "-axww", "-o", "pid=,ppid=,comm="}});
  if (!run.status) return base::Fail(base::Error::Wrap("/bin/ps", run.status.error()));
  return std::move(run.out);
}

std::vector<protocol::ProcessInfo> parsePS(std::string_view output) {
  std::vector<protocol::ProcessInfo> records;
  for (std::string_view line : base::Split(output, '\n')) {
    size_t pos = 0;
    int64_t pid = 0, ppid = 0;
    if (!parseDecimal(nextField(line, pos), pid) || !parseDecimal(nextField(line, pos), ppid)) continue;
    std::string path = base::TrimSpace(line.substr(pos));
    if (path.empty()) continue;
    // No start time is set, so seeded processes link into chains but stay out of Recent.
    records.push_back({.PID = pid, .PPID = ppid, .Path = std::move(path)});
  }
  return records;
}

void Seed(Tracker& tracker) { Seed(tracker, runPS); }

void Seed(Tracker& tracker, const PSRunner& ps) {
  auto output = ps();
  if (!output) return;
  for (protocol::ProcessInfo& record : parsePS(*output)) tracker.Observe(std::move(record));
}

}  // namespace telemetry
