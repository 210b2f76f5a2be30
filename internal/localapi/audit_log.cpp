#include "internal/localapi/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "internal/agent/state.h"
#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/log.h"

namespace localapi {

namespace {

// One line of the file; keys in sorted order.
struct auditLine {
  bool Admin = false;
  base::Time At;
  std::string Code;
  std::string Company;
  bool OK = false;
  std::string Op;
  std::string User;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("admin", &auditLine::Admin), field("at", &auditLine::At), field("code", &auditLine::Code),
                  field("company", &auditLine::Company), field("ok", &auditLine::OK), field("op", &auditLine::Op),
                  field("user", &auditLine::User));
  }
};

// The line that stands for Count identical refusals; At is the last one's.
struct summaryLine {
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
    return fields(field("admin", &summaryLine::Admin), field("at", &summaryLine::At),
                  field("code", &summaryLine::Code), field("company", &summaryLine::Company),
                  field("count", &summaryLine::Count), field("ok", &summaryLine::OK), field("op", &summaryLine::Op),
                  field("user", &summaryLine::User));
  }
};

std::string lineOf(const auditEntry& e) {
  return base::json::Marshal(auditLine{
      .Admin = e.Admin, .At = e.At, .Code = e.Code, .Company = e.Company, .OK = e.OK, .Op = e.Op, .User = e.User});
}

std::string windowKey(const auditEntry& e) {
  std::string key = e.User;
  key += '\0';
  key += e.Op;
  key += '\0';
  key += e.Code;
  return key;
}

base::UniqueFd openAppend(const std::string& path) {
  return base::UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

}  // namespace

void auditLog::record(const std::string& path, size_t limit, const auditEntry& entry) {
  std::lock_guard lock(mu_);
  flushEnded(path, limit, entry.At, false);
  if (entry.OK || entry.Admin) {
    write(path, limit, lineOf(entry));
    return;
  }
  const std::string key = windowKey(entry);
  if (auto it = windows_.find(key); it != windows_.end()) {
    ++it->second.repeats;
    it->second.last = entry.At;
    return;
  }
  if (windows_.size() < kMaxWindows) windows_.emplace(key, window{.first = entry, .last = entry.At});
  write(path, limit, lineOf(entry));
}

void auditLog::flush(const std::string& path, size_t limit) {
  std::lock_guard lock(mu_);
  flushEnded(path, limit, base::Time::Now().UTC(), true);
}

void auditLog::flushEnded(const std::string& path, size_t limit, const base::Time& now, bool all) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    const window& w = it->second;
    if (!all && now.Sub(w.first.At) < kWindow) {
      ++it;
      continue;
    }
    if (w.repeats > 0) {
      const auditEntry& e = w.first;
      write(path, limit,
            base::json::Marshal(summaryLine{.Admin = e.Admin,
                                            .At = w.last,
                                            .Code = e.Code,
                                            .Company = e.Company,
                                            .Count = w.repeats,
                                            .OK = e.OK,
                                            .Op = e.Op,
                                            .User = e.User}));
    }
    it = windows_.erase(it);
  }
}

void auditLog::write(const std::string& path, size_t limit, const std::string& line) {
  base::Logf("app local: {}", line);
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // Before any identity the state folder may not exist yet; the line is kept all the same.
  if (auto made = agent::MakeStateDirPrivate(folder.empty() ? "." : folder.string()); !made) {
    base::Logf("auditoría local: {}", made.error().message());
    return;
  }
  const std::string record = line + "\n";
  base::UniqueFd fd = openAppend(path);
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) == 0 && st.st_size > 0 &&
      static_cast<size_t>(st.st_size) + record.size() > limit) {
    fd.reset();
    if (::rename(path.c_str(), (path + ".1").c_str()) != 0) {
      base::Logf("auditoría local: {}", base::ErrnoError("renombrar " + path, errno).message());
    }
    fd = openAppend(path);
  }
  if (!fd) {
    base::Logf("auditoría local: {}", base::ErrnoError("abrir " + path, errno).message());
    return;
  }
  // One write of the whole line.
  (void)!::write(fd.get(), record.data(), record.size());
}

}  // namespace localapi
