/*
 * Runs queued paths through the Decider on background threads; the answers are dropped, since
 * filling its cache is the point. Add records a path in both the channel and queued_, and a worker
 * takes it from both before it filters with Worth and asks for a decision. mu_ guards queued_ and
 * keeps the two in step. Cancelling the context ends the workers' loops.
 */
#include "internal/prefilter/warmer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace prefilter {
namespace {

// 67,108,864 bytes; a file of exactly this size still passes.
constexpr int64_t kMaxWorthBytes = 64 << 20;

// Entries here and below need the dot and lower case, the form extension() returns.
constexpr std::array<std::string_view, 5> kPartialExtensions = {".crdownload", ".part", ".partial", ".download", ".tmp"};

constexpr std::array<std::string_view, 36> kWorthExtensions = {
    ".exe", ".dll", ".scr", ".com", ".sys", ".cpl",  ".ocx", ".msi", ".msp", ".js",  ".jse", ".vbs",
    ".vbe", ".wsf", ".wsh", ".hta", ".ps1", ".psm1", ".bat", ".cmd", ".lnk", ".jar", ".zip", ".rar",
    ".7z",  ".iso", ".img", ".doc", ".docm", ".xls", ".xlsm", ".ppt", ".pptm", ".rtf", ".pdf", ".one"};

// From the last '.' of the last path element, lower-cased; empty without one.
std::string extension(std::string_view path) {
  // i is one past the character looked at, so the unsigned counter can stop at 0. "a.tar.ZIP"
  // gives ".zip"; "/a.b/file" gives "" because the '/' ends the search.
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') {
      return base::ToLowerASCII(path.substr(i - 1));
    }
  }
  return "";
}

bool listed(std::span<const std::string_view> list, std::string_view ext) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

bool startsWithMZ(const std::string& path) {
  auto fd = base::OpenNoFollow(path);
  if (!fd) return false;
  char head[2];
  // A one-byte file makes pread return 1 and fails here.
  return ::pread(fd->get(), head, 2, 0) == 2 && head[0] == 'M' && head[1] == 'Z';
}

}  // namespace

bool Worth(const std::string& path) {
  // Streams of a Windows file and names with a colon are left alone; a drive
  // letter's colon at the very start passes.
  if (path.find(':', 2) != std::string::npos) return false;
  const std::string ext = extension(path);
  // Comes before the MZ check, which a half-downloaded program would pass.
  if (listed(kPartialExtensions, ext)) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 || st.st_size > kMaxWorthBytes) {
    return false;
  }
  if (listed(kWorthExtensions, ext)) return true;
  return startsWithMZ(path);
}

Warmer::Warmer(const base::Context& context, std::shared_ptr<Decider> decider, int workers, PolicyFunc policy)
    : context_(base::WithCancel(context)), decider_(std::move(decider)), policy_(std::move(policy)) {
  // Zero or negative counts still start one worker. Threads start in the body, once all members
  // they use exist.
  for (int i = 0; i < std::max(workers, 1); ++i) workers_.emplace_back([this] { work(); });
}

Warmer::~Warmer() {
  // Must precede the join, or workers waiting on an empty queue would not wake.
  context_.Cancel();
  workers_.clear();  // joins
}

bool Warmer::Add(const std::string& path) {
  // Held across send and insert: a worker that receives the path at once must wait here before
  // erasing it. Otherwise the erase could come first and the path would count as queued for good.
  std::lock_guard lock(mu_);
  if (queued_.contains(path) || !queue_.TrySend(path)) return false;
  queued_.insert(path);
  return true;
}

void Warmer::work() {
  bool running = true;
  while (running) {
    base::Select()
        .OnDone(context_, [&] { running = false; })
        .OnRecv(queue_, [&](std::optional<std::string> path) {
          if (!path) {
            running = false;
            return;
          }
          {
            // Erased before the analysis, so a file that changes meanwhile can be queued again.
            std::lock_guard lock(mu_);
            queued_.erase(*path);
          }
          if (!Worth(*path)) return;
          // Fetched per path, so a policy change applies from the next one on.
          Policy policy = policy_ ? policy_() : Policy{};
          (void)decider_->Decide(policy_ ? &policy : nullptr, *path);
        })
        .Wait();
  }
}

}  // namespace prefilter
