// Message digests (MD5, SHA-1, SHA-256), streaming and one-shot.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

enum class HashKind { MD5, SHA1, SHA256 };

// Streaming digest. Digest() or HexDigest() finishes the hash: call one of
// them once, after the last Update.
class Hasher {
 public:
  explicit Hasher(HashKind kind);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void Update(std::string_view data);
  // The raw digest bytes (16, 20 or 32).
  std::string Digest();
  // The digest in lower-case hex.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string Md5Hex(std::string_view data);
std::string Sha1Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::string Sha256(std::string_view data);

// SHA-256 of a file's contents, read in chunks so large files need no memory.
Result<std::string> Sha256FileHex(const std::string& path);

}  // namespace base
