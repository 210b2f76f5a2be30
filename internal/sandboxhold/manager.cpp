/*
 * Decides whether a file may run, from a table of verdicts kept in memory and mirrored to a JSON
 * file. Check adds a file the first time it is asked about and answers from what is stored; Step
 * later asks the console about the stored keys and writes its words into the same entries.
 * Findings and Releases pass those results on. Configure and Written supply what Check weighs: the
 * policy and the recent writes. The private helpers that use this state expect the caller to hold
 * the mutex, which is not recursive.
 */
#include "internal/sandboxhold/manager.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/base/files.h"
#include "internal/secure/dir.h"

namespace sandboxhold {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxEntries = 4096;
constexpr size_t kMaxPaths = 64;
constexpr int kRequestsPerPass = 32;
constexpr auto kAskInterval = 10s;
constexpr auto kWrittenWindow = 24h;
constexpr auto kUploadWindow = 1h;
constexpr char kUploadLimitNote[] = "Límite de tamaño o de envíos; En análisis";

// The hold file's record; its keys are the field names.
struct holdFile {
  base::Map<Entry> Entries;
  base::Slice<base::Time> Attempts;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("Entries", &holdFile::Entries), field("Attempts", &holdFile::Attempts));
  }
};

bool isVerdictWord(const std::string& verdict) {
  return verdict == "clean" || verdict == "malicious" || verdict == "suspicious" || verdict == "unknown";
}

// An identity key can also come out 64 characters long, depending on the path, so its prefix is
// tested too; by length alone it would go to the console as a hash.
bool sendable(const std::string& key) { return key.size() == 64 && !key.starts_with("unhashed:"); }

bool decided(const Entry& e) { return (e.Verdict == "clean" && e.Action == "allow") || e.Action == "release"; }

}  // namespace

std::unique_ptr<Manager> Manager::New(std::string file, Fetch fetch) {
  std::unique_ptr<Manager> m(new Manager(std::move(file), std::move(fetch)));
  m->Now = [] { return base::Time::Now(); };
  if (m->file_.empty()) return m;
  auto text = base::ReadFile(m->file_);
  if (!text) return m;
  holdFile loaded;
  if (!base::json::Unmarshal(*text, loaded) || loaded.Entries.size() > kMaxEntries) return m;
  m->entries_ = std::move(loaded.Entries);
  m->attempts_ = std::move(loaded.Attempts);
  return m;
}

void Manager::Configure(const Policy& policy) {
  std::lock_guard lock(mu_);
  policy_ = policy.Defaults();
}

int64_t Manager::MaxBytes() {
  std::lock_guard lock(mu_);
  return policy_.Defaults().MaxBytes;
}

void Manager::Written(const std::string& path) {
  std::lock_guard lock(mu_);
  // Bounds the map by dropping all earlier marks at once; those paths then count as not recently
  // written.
  if (written_.size() >= kMaxEntries) written_.clear();
  written_[path] = Now();
}

bool Manager::recentlyWritten(const std::string& path, const base::Time& now) const {
  auto it = written_.find(path);
  // The window is half open: a write exactly 24 hours old is no longer recent.
  return it != written_.end() && now.Sub(it->second) < kWrittenWindow;
}

bool Manager::evictDecided() {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (decided(it->second) && (oldest == entries_.end() || it->second.Last.Before(oldest->second.Last))) oldest = it;
  }
  if (oldest == entries_.end()) return false;
  entries_.erase(oldest);
  return true;
}

Answer Manager::Check(const std::string& path, const std::string& sha256) {
  std::lock_guard lock(mu_);
  if (!on()) return {true, "off"};
  const bool block = policy_.Mode == "block";
  std::string key = sha256;
  if (sha256.size() != 64) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {!block, "unreadable"};
    // Size and modification time are in the key, so a file that changes in either gets a new
    // entry. A path /a of 10 bytes, modified half a second after second 1700000000, gives
    // "unhashed:/a:10:1700000000500000000".
    int64_t modNanos = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    key = fmt::format("unhashed:{}:{}:{}", path, static_cast<int64_t>(st.st_size), modNanos);
  }
  const base::Time now = Now();
  auto it = entries_.find(key);
  bool changed = false;
  if (it == entries_.end()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {true, "unreadable"};
    // The hook runs under the lock, so one that called Check, Written or another locking method of
    // this Manager would deadlock.
    if (!Eligible || !Eligible(path, st, policy_.TrustedPublishers, recentlyWritten(path, now))) {
      return {true, "ineligible"};
    }
    // A full table gives way only to decided entries: a file that waits or
    // is blocked is never forgotten.
    if (entries_.size() >= kMaxEntries && !evictDecided()) return {!block, "capacity"};
    Entry fresh;
    fresh.SHA256 = key;
    fresh.First = now;
    it = entries_.emplace(key, std::move(fresh)).first;
    changed = true;
  }
  Entry& entry = it->second;
  if (std::find(entry.Paths.begin(), entry.Paths.end(), path) == entry.Paths.end() && entry.Paths.size() < kMaxPaths) {
    entry.Paths.push_back(path);
    changed = true;
  }
  // Checking a known path again changes nothing and so writes no file.
  if (changed) save();
  return answerFor(entry, now);
}

// The order of the tests is the precedence. Report mode allows whatever is stored; a release
// outranks a malicious verdict; a block on a malicious file falls through to the next test to get
// that reason. The timeout comes after these, so it cannot let through a file that is malicious or
// blocked by the console.
Answer Manager::answerFor(const Entry& entry, const base::Time& now) const {
  if (policy_.Mode == "report") return {true, "report"};
  if (entry.Action == "release") return {true, "released"};
  if (entry.Action == "block" && entry.Verdict != "malicious") return {false, "blocked-by-admin"};
  if (entry.Verdict == "malicious") return {false, "malicious"};
  if (entry.Verdict == "clean" && entry.Action == "allow") return {true, "clean"};
  // The limit itself counts as expired: with 60 seconds and a First of 12:00:00, 12:00:59 still
  // waits and 12:01:00 is allowed.
  if (!now.Before(entry.First.Add(std::chrono::seconds(policy_.TimeoutSeconds))) && policy_.TimeoutAction == "allow") {
    return {true, "timeout-allow"};
  }
  return {false, "En análisis"};
}

void Manager::Step(const base::Context& context) {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mu_);
    if (busy_ || !on() || !fetch_) return;
    busy_ = true;
    // Keys are copied because Check may add or evict entries while the lock is released for a
    // request; each one is looked up again before use.
    for (const auto& [key, entry] : entries_) keys.push_back(key);
  }
  // Clears the flag on every way out of the pass, without which no later pass would start. Its
  // destructor takes the lock, so the returns below must stay outside the locked blocks.
  struct clearBusy {
    Manager* m;
    ~clearBusy() {
      std::lock_guard lock(m->mu_);
      m->busy_ = false;
    }
  } clear{this};

  int requests = 0;
  for (const std::string& key : keys) {
    if (requests >= kRequestsPerPass || context.Done()) return;
    Entry asked;
    Policy policy;
    base::Time now;
    std::string path;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it == entries_.end()) continue;
      asked = it->second;
      policy = policy_;
      now = Now();
      bool recent = !asked.Last.IsZero() && now.Sub(asked.Last) < kAskInterval;
      // Only "clean" with "allow" is final. Blocked, malicious and released entries are asked
      // about again, so that a later change of the console's word is picked up.
      if (!sendable(key) || (asked.Verdict == "clean" && asked.Action == "allow") || !on() || asked.Paths.empty() ||
          recent) {
        continue;
      }
      path = asked.Paths.back();
      // Set before the request, so an entry whose request fails also waits out the interval.
      it->second.Last = now;
    }

    base::Result<Reply> reply = fetch_(context, key, path, false);
    std::string note;
    if (reply && reply->Status == "missing") {
      bool allowed = false;
      {
        std::lock_guard lock(mu_);
        // Starts exactly one hour old are dropped too, which frees their place in the budget.
        std::erase_if(attempts_, [&](const base::Time& t) { return !(now.Sub(t) < kUploadWindow); });
        struct stat st {};
        allowed = ::stat(path.c_str(), &st) == 0 && st.st_size <= policy.MaxBytes &&
                  attempts_.size() < static_cast<size_t>(policy.MaxPerHour);
        if (allowed) {
          // The attempt counts even when the upload then fails.
          attempts_.push_back(now);
          // Saved before the upload begins, so that a restart does not forget the attempt.
          save();
        }
      }
      if (allowed) {
        reply = fetch_(context, key, path, true);
      } else {
        // An empty Reply is a success without a verdict: the block below stores the note as the
        // entry's Error, and the pass goes on to the next key.
        reply = Reply{};
        note = kUploadLimitNote;
      }
    }

    {
      std::lock_guard lock(mu_);
      // The entry as it is now: paths added meanwhile are kept. A full table
      // may have dropped a decided entry during the request.
      auto it = entries_.find(key);
      if (it == entries_.end()) continue;
      Entry& entry = it->second;
      if (!reply) {
        entry.Error = reply.error().message();
      } else if (reply->Status != "" && reply->Status != "missing") {
        if (isVerdictWord(reply->Verdict)) {
          // Compared before the fields are overwritten. A change in either word clears the mark,
          // which lets Findings report the entry again.
          if (reply->Verdict != entry.Verdict || reply->Action != entry.Action) entry.Notified = false;
          entry.Verdict = reply->Verdict;
          entry.Action = reply->Action;
          entry.Uploaded = true;
          entry.Error.clear();
        }
      } else {
        entry.Error = note.empty() ? asked.Error : note;
      }
      save();
    }
    if (!reply) return;
    ++requests;
  }
}

// Marks what it returns and saves the marks, so a restart does not repeat a report. Outside block
// mode it returns before marking, so those entries are still reported once the mode becomes
// "block".
std::vector<Entry> Manager::Findings() {
  std::lock_guard lock(mu_);
  std::vector<Entry> found;
  if (policy_.Mode != "block") return found;
  for (auto& [key, entry] : entries_) {
    if (entry.Action == "release" || entry.Notified) continue;
    if (entry.Verdict != "malicious" && entry.Action != "block") continue;
    entry.Notified = true;
    found.push_back(entry);
  }
  if (!found.empty()) save();
  return found;
}

std::vector<std::string> Manager::Releases() {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [key, entry] : entries_) {
    if (entry.Action == "release") keys.push_back(key);
  }
  return keys;
}

void Manager::save() const {
  if (file_.empty()) return;
  holdFile record;
  record.Entries = entries_;
  if (!attempts_.empty()) record.Attempts = attempts_;
  const std::filesystem::path target(file_);
  // A bare file name has an empty parent, which stands for the current folder.
  if (!secure::Dir(target.parent_path().empty() ? "." : target.parent_path().string())) return;
  (void)base::WriteFileAtomic(target, base::json::Marshal(record), 0600);
}

bool InternetOrigin(const std::string& path) {
  // The stream is a few lines of text; more than this is not a zone mark.
  constexpr std::streamsize kMaxRead = 64 * 1024;
  // On Windows this name opens a stream attached to the file; elsewhere it is an ordinary file
  // whose name contains a colon.
  std::ifstream in(path + ":Zone.Identifier", std::ios::binary);
  if (!in) return false;
  std::string text(kMaxRead, '\0');
  in.read(text.data(), kMaxRead);
  // A text shorter than the buffer ends the read early, and gcount tells how much arrived; the
  // rest of the buffer is cut off.
  text.resize(static_cast<size_t>(in.gcount()));
  return text.find("ZoneId=3") != std::string::npos || text.find("ZoneId=4") != std::string::npos;
}

}  // namespace sandboxhold
