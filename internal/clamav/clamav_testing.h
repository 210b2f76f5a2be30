// Helpers shared by the clamav package's tests.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/clamav/builder.h"
#include "internal/clamav/search.h"
#include "internal/clamav/target.h"

namespace clamav::testing {

// A DB built from (file name, contents) pairs, loaded in order.
inline std::shared_ptr<const DB> buildFrom(const std::vector<std::pair<std::string, std::string>>& files,
                                           bool pua = false) {
  Builder b = NewBuilder(pua);
  for (const auto& [name, text] : files) {
    std::istringstream in(text);
    auto status = b.LoadStream(name, in);
    if (!status) throw std::runtime_error(status.error().message());
  }
  return b.Build();
}

// The bytes of testdata/name.
inline std::string fixture(const std::string& name) { return base::testing::ReadFile(std::string(TESTDATA_DIR) + "/" + name); }

// How many lines the database refused for reason.
inline int64_t skipped(const DB& db, const char* reason) {
  if (!db.Stats.Skipped) return 0;
  auto it = db.Stats.Skipped->find(reason);
  return it == db.Stats.Skipped->end() ? 0 : it->second;
}

// Lower-case hex, the spelling of signature bodies.
inline std::string hex(std::string_view bytes) { return base::HexEncode(bytes); }

// count copies of pattern, each after 3 to 9 dots, then "tail.....": with
// more copies than a segment's hit list keeps, the last ones are past it.
inline std::string copiesOf(std::string_view pattern, int count) {
  std::string data;
  for (int i = 0; i < count; ++i) data += std::string(3 + i % 7, '.') + std::string(pattern);
  return data + "tail.....";
}

// A body search over data (which must outlive it) after its anchor pass,
// with a deadline far enough away for a loaded machine.
inline scanState searchedState(const DB& db, std::string_view data) {
  scanState state;
  state.deadline = scanState::clock::now() + std::chrono::seconds(60);
  state.db = &db;
  state.data = data;
  state.info = detect(data);
  state.anchorPass(0, data.size());
  return state;
}

}  // namespace clamav::testing
