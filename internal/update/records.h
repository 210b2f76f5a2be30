// Reading and writing the store's JSON records.
#pragma once

#include <string>

#include "internal/base/errno_error.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/json.h"

namespace update {

// Decodes the record at path into destination: false without error when the
// file is missing; a read error, or a decode error (found), is returned.
template <class T>
base::Result<bool> read(const std::string& path, T& destination) {
  auto bytes = base::ReadFile(path);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return false;
    return std::unexpected(bytes.error());
  }
  if (auto decoded = base::json::Unmarshal(*bytes, destination); !decoded) return std::unexpected(decoded.error());
  return true;
}

// Replaces the record at path with value as compact JSON, mode 0600, crash-safe.
template <class T>
base::Status write(const std::string& path, const T& value) {
  return base::WriteFileAtomic(path, base::json::Marshal(value), 0600);
}

}  // namespace update
