/*
 * Turns plain lists of hashes, names and paths into complete rule groups, each filled while still
 * private to its setter and published as the last step. Incoming hash and name rules are
 * lower-cased, while protected hashes are compared as given and so must already be lower-case.
 * Verdicts live apart in a mutex-guarded map that SetEngine empties.
 */
#include "internal/onaccess/scanner.h"

#include <unistd.h>

#include <climits>

#include "internal/base/hash.h"
#include "internal/base/strings.h"

namespace onaccess {
namespace {

}  // namespace

// Stores an empty group so that Rules() never gives null; for the other two groups null means
// switched off.
Scanner::Scanner() { rules_.store(std::make_shared<const onaccess::Rules>()); }

std::vector<std::string> Scanner::SetRules(const std::vector<std::string>& hashes, const std::vector<std::string>& names,
                                           const std::set<std::string>& protectedHashes, match::Set exclusions) {
  auto next = std::make_shared<onaccess::Rules>();
  std::vector<std::string> refused;
  for (const std::string& hash : hashes) {
    std::string h = base::ToLowerASCII(hash);
    // With "ab12" protected, a rule "AB12" is refused. Repeats are kept in the refused list,
    // though the set of rules stores a hash once.
    if (protectedHashes.contains(h)) {
      refused.push_back(std::move(h));
    } else {
      next->hashes.insert(std::move(h));
    }
  }
  for (const std::string& name : names) next->names.insert(base::ToLowerASCII(name));
  next->exclusions = std::move(exclusions);
  rules_.store(std::move(next));
  return refused;
}

void Scanner::SetApplications(const std::string& mode, match::Set paths, const std::vector<std::string>& hashes,
                              const std::set<std::string>& protectedHashes) {
  if (mode != "audit" && mode != "enforce") {
    apps_.store(nullptr);
    return;
  }
  auto next = std::make_shared<onaccess::Applications>();
  next->enforce = mode == "enforce";
  next->paths = std::move(paths);
  // Starting from the protected hashes keeps them allowed even when the caller's own list omits
  // them.
  next->hashes = protectedHashes;
  for (const std::string& hash : hashes) next->hashes.insert(base::ToLowerASCII(hash));
  apps_.store(std::move(next));
}

void Scanner::SetEngine(std::optional<engine::Engine> engine, const std::string& mode, std::set<std::string> allowed) {
  {
    // Verdicts reached under the old engine or mode must not answer for the new one, so they go
    // even when the heuristics are then switched off.
    std::lock_guard lock(mu_);
    verdicts_.clear();
  }
  if (!engine || (mode != "detect" && mode != "enforce")) {
    heur_.store(nullptr);
    return;
  }
  heur_.store(std::make_shared<const onaccess::Heuristics>(
      onaccess::Heuristics{.engine = *engine, .enforce = mode == "enforce", .allowed = std::move(allowed)}));
}

void Scanner::Remember(const std::string& key, const Verdict& verdict) {
  std::lock_guard lock(mu_);
  verdicts_[key] = verdict;
}

std::optional<Verdict> Scanner::Remembered(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = verdicts_.find(key);
  if (it == verdicts_.end()) return std::nullopt;
  // Copied while the lock is held, so the caller's verdict outlives a later clear.
  return it->second;
}

std::vector<std::string> CriticalFiles() {
  std::vector<std::string> files = {"/bin/sh",       "/bin/bash",          "/sbin/init",
                                    "/lib/systemd/systemd", "/usr/lib/systemd/systemd", "/usr/sbin/nft",
                                    "/usr/bin/dpkg", "/usr/bin/rpm",       "/usr/bin/sudo"};
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  // readlink adds no terminating zero and cuts a long path silently, so a result that fills the
  // buffer may be incomplete and is dropped.
  if (n > 0 && static_cast<size_t>(n) < sizeof self) files.emplace_back(self, static_cast<size_t>(n));
  return files;
}

std::string HashFile(const std::string& path) {
  auto hex = base::Sha256FileHex(path);
  return hex ? *hex : "";
}

}  // namespace onaccess
