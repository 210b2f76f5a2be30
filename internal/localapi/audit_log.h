// The audit file of the local operations, "local-api.log" beside the state
// file: one JSON line per answer of a state-changing operation, each line
// also logged as "app local: <line>".
//
// Any local user can ask for refusals as fast as the socket answers, so the
// refusals of users who are not administrators are summarised: the first
// refusal of one user, operation and code is written at once; identical
// refusals within the following minute are only counted, and one summary line with the same
// keys plus "count" (how many it stands for) and "at" (the last of them) is
// written when that minute has passed, at the next audit or at Flush. Every
// refusal is thus accounted for. The file is also bounded: a line that would
// take it past the size limit first moves it to "local-api.log.1",
// replacing the older one.
//
// Threads: every operation is safe from several tasks at once; lines are
// written one at a time, each in one write.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "internal/base/json.h"
#include "internal/base/time.h"

namespace localapi {

// One answered request as the audit keeps it.
// Count, left out when 0, is set only on a summary line: how many identical
// refusals it stands for (At is then the last one's).
struct auditEntry {
  bool Admin = false;
  base::Time At;
  std::string Code;
  std::string Company;
  int64_t Count = 0;
  bool OK = false;
  std::string Op;
  std::string User;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("admin", &auditEntry::Admin), field("at", &auditEntry::At), field("code", &auditEntry::Code),
                  field("company", &auditEntry::Company), field("count", &auditEntry::Count, kOmitEmpty),
                  field("ok", &auditEntry::OK), field("op", &auditEntry::Op), field("user", &auditEntry::User));
  }
};

class auditLog {
 public:
  static constexpr std::chrono::minutes kWindow{1};
  // Refusal summaries kept at once; beyond, refusals are written one by one.
  static constexpr size_t kMaxWindows = 4096;

  // Writes or counts entry in the file at path, whose size stays within limit.
  void record(const std::string& path, size_t limit, const auditEntry& entry);
  // Writes the summaries still pending, whatever their minute.
  void flush(const std::string& path, size_t limit);

 private:
  struct window {
    auditEntry first;
    base::Time last;
    int64_t repeats = 0;  // refusals counted after the first
  };

  void flushEnded(const std::string& path, size_t limit, const base::Time& now, bool all);
  void write(const std::string& path, size_t limit, const std::string& line);

  std::mutex mu_;
  std::map<std::string, window> windows_;
};

}  // namespace localapi
