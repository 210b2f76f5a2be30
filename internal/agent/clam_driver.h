// The ClamAV driver's records and its free functions: the update task's
// hand-back, the compile step run in a child process, and the ClamAV
// judgement of one file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/clamav/db.h"
#include "internal/protocol/records.h"

namespace agent {

// An update's outcome: a newly compiled and opened DB (or none) and the
// error, if any. Both may come back: a database that failed to download
// does not keep the other's new signatures out.
struct clamResult {
  std::shared_ptr<const clamav::DB> db;
  std::optional<base::Error> err;
};

// Compiles the downloaded databases of dir into its cache by running this
// program's "clamav-compile" in a child (10 minutes at most), so that the
// service never holds the text signatures. The child's output comes back in
// the error: "<run error>: <output>".
base::Status compileClam(const std::string& dir);

// The program compileClam runs; empty (the default) is the running
// executable. For tests; safe from any task.
void SetClamCompiler(std::string path);

// The signature the file at path matches, if any: none also when the file
// cannot be scanned (too large included). A scan cut short by its time or
// memory bound is logged for the file, since the file is then not known to
// be clean. Safe on any task; db is not changed.
std::optional<clamav::Detection> clamHit(const clamav::DB& db, const std::string& path, const base::LogFunc& log);

// The ClamAV judgement of the file at path: an "engine.detection" for a
// signature hit (clamHit), none without a DB or without a hit.
std::optional<protocol::Event> clamEvent(const clamav::DB* db, const std::string& path, const std::string& sha256,
                                         const base::LogFunc& log);

}  // namespace agent
