/*
 * Answers both public questions from one cached verdict per file state. check builds the key from
 * stat, looks it up, and verifies only on a miss.
 */
#include "internal/trust/checker.h"

#include <sys/stat.h>

namespace trust {

bool Checker::PlatformSigned(const std::string& path) { return check(path).Platform; }

Checker::PublisherAnswer Checker::Publisher(const std::string& path) {
  Verdict verdict = check(path);
  return {.Publisher = verdict.Publisher, .Signed = verdict.Signed};
}

Checker::Verdict Checker::check(const std::string& path) {
  struct stat info {};
  // Anything but a regular file gets an empty verdict, neither verified nor cached.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  Key key{path, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
  {
    std::lock_guard lock(mu_);
    if (auto cached = cache_.find(key); cached != cache_.end()) return cached->second;
  }
  base::Result<Signature> signature = verify_(path);
  Verdict verdict;
  if (signature) {
    verdict.Signed = signature->Status == "valid";
    verdict.Publisher = verdict.Signed ? signature->Subject : "";
    verdict.Platform = PlatformPublisher(*signature);
  }
  std::lock_guard lock(mu_);
  // The size is tested before the insert, so the map can reach 8193 entries and the next miss
  // clears it.
  if (cache_.size() > kMaxCachedVerdicts) cache_.clear();
  cache_.insert_or_assign(std::move(key), verdict);
  return verdict;
}

std::shared_ptr<Checker> NewChecker() { return std::make_shared<Checker>(); }

}  // namespace trust
