// Cached answers about code-signature trust, for the launch watcher and the
// download hold: whether a program is signed, by whom, and whether by the
// platform maker itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "internal/base/error.h"
#include "internal/trust/signature.h"

namespace trust {

using VerifyFunc = std::function<base::Result<Signature>(const std::string& path)>;

// The cache holds at most this many verdicts plus one; it is emptied at
// once when full rather than evicted entry by entry.
inline constexpr size_t kMaxCachedVerdicts = 8192;

// Safe to call from several tasks. Verify runs outside the lock, so two tasks
// may verify the same new file at once; the later answer is kept.
class Checker {
 public:
  explicit Checker(VerifyFunc verify = Verify) : verify_(std::move(verify)) {}

  // Whether the file is signed by the platform maker's own signing chain.
  bool PlatformSigned(const std::string& path);

  struct PublisherAnswer {
    std::string Publisher;  // the signer's subject; empty when unsigned
    bool Signed = false;
  };
  PublisherAnswer Publisher(const std::string& path);

 private:
  struct Verdict {
    bool Platform = false;
    bool Signed = false;
    std::string Publisher;
  };
  // Path, size, modification seconds and nanoseconds: a rewritten file is asked about again.
  using Key = std::tuple<std::string, int64_t, int64_t, int64_t>;

  Verdict check(const std::string& path);

  const VerifyFunc verify_;
  std::mutex mu_;
  std::map<Key, Verdict> cache_;
};

// A checker with the platform's signature function and an empty cache.
std::shared_ptr<Checker> NewChecker();

}  // namespace trust
