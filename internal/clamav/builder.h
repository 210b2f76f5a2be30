// Loading ClamAV database files into a DB: one Builder per load, spent by Build.
#pragma once

#include <istream>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/clamav/container.h"
#include "internal/clamav/db.h"

namespace clamav {

class Builder {
 public:
  explicit Builder(bool pua);

  // Loads one database file; containers (.cvd/.cld/.cud) go through loadContainer.
  base::Status LoadFile(const std::string& path, bool allowUnsigned);
  // Loads every database file of a folder: containers first, then plain files.
  base::Status LoadDir(const std::string& folder, bool allowUnsigned);
  // Reads one plain database file; the extension of name picks the line parser.
  base::Status LoadStream(std::string_view name, std::istream& in);
  // Finishes the tables and hands the DB over; the Builder is spent.
  std::shared_ptr<const DB> Build();

  // Compiles body and files its pattern, segments and anchors; false when the
  // body does not compile (nothing is appended then).
  bool addPattern(std::string_view body, uint8_t target, const offset& where, uint32_t owner, uint16_t sub,
                  uint8_t flags, bool wide);

  void fileHashLine(std::string_view line);
  void sectionLine(std::string_view line);
  void allowLine(std::string_view line);
  void ignoreLine(std::string_view line, bool ign2);
  void bodyLine(std::string_view line);
  void logicalLine(std::string_view line);

  DB& db() { return *db_; }
  // The key that containers must be signed with; ClamAV's official one unless a test replaces it.
  void setKey(const signingKey& key) { key_ = key; }

 private:
  base::Status loadContainer(const std::string& path, bool allowUnsigned);

  std::unique_ptr<DB> db_;
  bool pua_;
  signingKey key_ = officialKey();
  std::set<std::string, std::less<>> ignore_;
};

Builder NewBuilder(bool pua);
// An empty DB whose three hash tables of each kind take MD5, SHA-1 and SHA-256 digests.
std::unique_ptr<DB> newDB();

// The lower-cased extension of a path's last element, from its last "." (empty when none).
std::string extensionOf(std::string_view path);
// "*" is any size (0xFFFFFFFF); otherwise a decimal below 0xFFFFFFFF.
bool parseSize(std::string_view text, uint32_t& size);

}  // namespace clamav
