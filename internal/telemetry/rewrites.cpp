/*
 * Spots a process that renames many documents to foreign extensions, or deletes many while
 * creating files. Observe first sorts an event into one of three kinds by its operation and paths,
 * and drops the others without taking the lock. It then adds the event's time to the window of the
 * process and to that of its parent, and each window is trimmed and compared with the thresholds
 * on the spot. Windows are made on demand and live until they are forgotten or pruned.
 */
#include "internal/telemetry/rewrites.h"

#include <algorithm>
#include <span>
#include <string>

#include "internal/base/unicode.h"

namespace telemetry {
namespace {

// Both lists are compared with lowered text that includes the dot, so entries must be lower case
// and start with a dot.
constexpr std::string_view kDocumentExtensions[] = {
    ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".pdf",  ".odt", ".ods",   ".odp",   ".rtf",  ".txt", ".csv",
    ".jpg", ".jpeg", ".png", ".gif",  ".bmp", ".tif",  ".tiff", ".psd", ".mp3",   ".mp4",   ".mov",  ".avi", ".zip",
    ".rar", ".7z",   ".sql", ".mdb",  ".accdb", ".pst", ".dwg", ".xml", ".json", ".key", ".pages", ".numbers"};

// Suffixes that backup, editor, download and shortcut tools add.
constexpr std::string_view kBenignExtensions[] = {".bak",  ".old",     ".tmp",  ".temp",       ".orig",
                                                  ".backup", ".swp",   ".partial", ".part", ".crdownload",
                                                  ".download", ".lnk", ".url"};

const Behavior kMassFileRewrite{"mass_file_rewrite", "Reescritura masiva de archivos (posible ransomware)", "T1486",
                                "critical", true};

std::string_view baseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// From the last dot of the base name, dot included; empty without a dot.
std::string_view extension(std::string_view name) {
  // "a.tar.gz" gives ".gz", and a name like ".profile" is all extension.
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool listed(std::span<const std::string_view> list, std::string_view lowered) {
  return std::ranges::find(list, lowered) != list.end();
}

std::string lowerExtension(std::string_view path) { return base::ToLower(extension(baseName(path))); }

// A document renamed to another extension. A backup, editor or download
// suffix is never foreign: "notes.txt" to "notes.txt.bak", or an editor's
// safe save that moves "a.docx" aside as "~WRL0001.tmp", is no encryption.
bool foreignRename(std::string_view oldPath, std::string_view path) {
  if (oldPath.empty()) return false;
  const std::string oldExt = lowerExtension(oldPath);
  if (!listed(kDocumentExtensions, oldExt)) return false;
  const std::string ext = lowerExtension(path);
  // "a.docx" to "a.locked" counts, and so does "a.docx" to "a", whose empty extension is in
  // neither list.
  return !listed(kBenignExtensions, ext) && oldExt != ext;
}

}  // namespace

bool documentPath(std::string_view path) { return listed(kDocumentExtensions, lowerExtension(path)); }

bool appended(std::string_view path) {
  std::string_view name = baseName(path);
  std::string_view last = extension(name);
  const std::string lowered = base::ToLower(last);
  if (last.empty() || listed(kDocumentExtensions, lowered) || listed(kBenignExtensions, lowered)) return false;
  // With the last extension cut off, the rest must itself be a document: "budget.xlsx.crypt"
  // leaves "budget.xlsx" and counts, "photo.crypt" leaves "photo" and does not.
  name.remove_suffix(last.size());
  return documentPath(name);
}

std::optional<Behavior> Rewrites::Observe(const FileActivity& event) {
  kind k;
  if (event.Op == "rename") {
    if (!appended(event.Path) && !foreignRename(event.OldPath, event.Path)) return std::nullopt;
    k = kind::kRenamed;
  } else if (event.Op == "delete") {
    if (!documentPath(event.Path)) return std::nullopt;
    k = kind::kDeleted;
  } else if (event.Op == "create") {
    // Created files count whatever their name, since they matter only together with deleted
    // documents.
    k = kind::kCreated;
  } else {
    return std::nullopt;
  }

  std::lock_guard lock(mu_);
  std::optional<Behavior> match;
  auto countFor = [&](int64_t pid) {
    // count runs before match is tested, so the parent's window gets the event even when the
    // process itself has already matched.
    if (count(pid, k, event.At) && !match) {
      match = kMassFileRewrite;
      match->PID = pid;
    }
  };
  countFor(event.PID);
  // Counting for the parent adds up work spread over several children. Ids below 2 are left out,
  // as process 1 is the parent of many unrelated processes.
  if (event.PPID >= 2 && event.PPID != event.PID) countFor(event.PPID);
  return match;
}

bool Rewrites::count(int64_t pid, kind k, const base::Time& at) {
  const base::Time cutoff = at.Add(-Window);
  auto it = windows_.find(pid);
  if (it == windows_.end()) {
    // Pruning comes before the insertion, which keeps the map within its limit and the new window
    // out of the pruning.
    if (windows_.size() >= kMaxRewriteWindows) prune(cutoff);
    it = windows_.emplace(pid, rewriteWindow{}).first;
  }
  rewriteWindow& window = it->second;
  window.times[static_cast<int>(k)].push_back(at);
  // All three lists are trimmed, not just the one that grew, because the check below reads the
  // others too. A time equal to the cutoff stays.
  for (auto& times : window.times) {
    std::erase_if(times, [&](const base::Time& t) { return t.Before(cutoff); });
    // Drops the oldest times from the front. A threshold above kMaxRewriteTimes could therefore
    // not be reached.
    if (times.size() > kMaxRewriteTimes) times.erase(times.begin(), times.end() - kMaxRewriteTimes);
  }
  const auto held = [&](kind which) { return window.times[static_cast<int>(which)].size(); };
  // A negative threshold would turn into a huge size_t, so it is raised to 0, which any count
  // meets.
  const bool crossed = held(kind::kRenamed) >= static_cast<size_t>(std::max(RenameThreshold, 0)) ||
                       (held(kind::kDeleted) >= static_cast<size_t>(std::max(ReplaceThreshold, 0)) &&
                        held(kind::kCreated) >= static_cast<size_t>(std::max(ReplaceThreshold, 0)));
  // The counts are kept after a report, so a window that stays over the threshold reports again
  // with the first counted event 60 seconds or more later.
  if (!crossed || at.Sub(window.reported) < kRewriteReportGap) return false;
  window.reported = at;
  return true;
}

// Removes the windows with no time at or after the cutoff. If that frees no room, the whole map is
// emptied, which also drops running counts and the times of the last reports.
void Rewrites::prune(const base::Time& cutoff) {
  std::erase_if(windows_, [&](const auto& entry) {
    for (const auto& times : entry.second.times) {
      for (const base::Time& t : times) {
        if (!t.Before(cutoff)) return false;  // not idle
      }
    }
    return true;
  });
  if (windows_.size() >= kMaxRewriteWindows) windows_.clear();
}

// Drops the time of the last report along with the counts, so a later process with the same id
// starts afresh.
void Rewrites::Forget(int64_t pid) {
  std::lock_guard lock(mu_);
  windows_.erase(pid);
}

std::unique_ptr<Rewrites> NewRewrites(base::Duration window, int renameThreshold, int replaceThreshold) {
  return std::make_unique<Rewrites>(window, renameThreshold, replaceThreshold);
}

}  // namespace telemetry
