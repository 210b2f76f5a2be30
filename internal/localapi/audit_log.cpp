/*
 * Appends audit lines to a file and folds repeated refusals of ordinary users into summaries.
 * record and flush take mu_ and go through flushEnded, which turns finished windows with repeats
 * into summary lines. write runs with mu_ held; it logs the line, makes the folder, moves a full
 * file aside and appends.
 */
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

// The zero bytes keep the parts apart: user "ab" with operation "c" and user "a" with operation
// "bc" would otherwise share a key.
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
  // Ended windows go first, so a refusal arriving after its minute opens a new window instead of
  // being counted in the old one.
  flushEnded(path, limit, entry.At, false);
  if (entry.OK || entry.Admin) {
    write(path, limit, base::json::Marshal(entry));
    return;
  }
  const std::string key = windowKey(entry);
  if (auto it = windows_.find(key); it != windows_.end()) {
    ++it->second.repeats;
    it->second.last = entry.At;
    return;
  }
  if (windows_.size() < kMaxWindows) windows_.emplace(key, window{.first = entry, .last = entry.At});
  write(path, limit, base::json::Marshal(entry));
}

void auditLog::flush(const std::string& path, size_t limit) {
  std::lock_guard lock(mu_);
  flushEnded(path, limit, base::Time::Now().UTC(), true);
}

void auditLog::flushEnded(const std::string& path, size_t limit, const base::Time& now, bool all) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    const window& w = it->second;
    // The minute runs from the first refusal, not the last: one at 10:00:00 is summarised from
    // 10:01:00 on, however recent its repeats.
    if (!all && now.Sub(w.first.At) < kWindow) {
      ++it;
      continue;
    }
    if (w.repeats > 0) {
      const auditEntry& e = w.first;
      write(path, limit,
            base::json::Marshal(auditEntry{.Admin = e.Admin,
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
  // An empty file is never moved. With a limit of 1000, 950 bytes held and a 60-byte record make
  // 1010, so the file moves aside; at exactly 1000 it stays.
  if (fd && ::fstat(fd.get(), &st) == 0 && st.st_size > 0 &&
      static_cast<size_t>(st.st_size) + record.size() > limit) {
    // A descriptor follows its file through a rename, so it is closed here and the path opened
    // again below. After a failed rename that reopens the same file and the line is still
    // appended.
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
