// Helpers shared by the clamav package's tests.
#pragma once

#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/clamav/builder.h"
#include "internal/clamav/wide_gaps_testing.h"
#include "internal/clamav/search.h"
#include "internal/clamav/target.h"

namespace clamav::testing {

// The answer of a scan that must not be cut short; a cut fails the test.
inline std::optional<Detection> answer(const base::Result<std::optional<Detection>>& scanned) {
  if (!scanned) throw std::runtime_error("scan cut short: " + scanned.error().message());
  return *scanned;
}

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

// count copies of pattern, each after 3 to 9 dots, then "tail.....".
inline std::string copiesOf(std::string_view pattern, int count) {
  std::string data;
  for (int i = 0; i < count; ++i) data += std::string(3 + i % 7, '.') + std::string(pattern);
  return data + "tail.....";
}

// count copies of unit, each after minApart to maxApart bytes of 0x01 drawn
// at random: with a spread of distances, occurrences at no fixed stride.
inline std::string irregularCopies(std::string_view unit, size_t count, int minApart, int maxApart) {
  std::mt19937 rng(3);
  std::string data;
  data.reserve(count * (unit.size() + static_cast<size_t>(maxApart)));
  for (size_t i = 0; i < count; ++i) {
    data.append(static_cast<size_t>(minApart + static_cast<int>(rng() % (maxApart - minApart + 1))), '\x01');
    data += unit;
  }
  return data;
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

// A file crafted against many signatures "Test.GapN" of two 16-byte
// segments within 10 bytes, and one plain "Test.Plain" at the file's start:
// each second segment once, far from the first ones, then 64 copies of
// every first segment, then tail bytes of random lower-case text.
struct craftedFile {
  std::string ndb;
  std::string data;
};
inline craftedFile manyPatternsWithManyHits(int patterns, size_t tail) {
  std::mt19937 rng(5);
  auto printable = [&](size_t n, int from, int to) {
    std::string out(n, ' ');
    for (char& c : out) c = static_cast<char>(from + rng() % (to - from));
    return out;
  };
  std::vector<std::string> first, second;
  craftedFile crafted;
  for (int i = 0; i < patterns; ++i) {
    first.push_back(printable(16, 0x21, 0x7f));
    second.push_back(printable(16, 0x21, 0x7f));
    crafted.ndb += "Test.Gap" + std::to_string(i) + ":0:*:" + hex(first[i]) + "{0-10}" + hex(second[i]) + "\n";
  }
  const std::string plain = "Plain signature!";
  crafted.ndb += "Test.Plain:0:*:" + hex(plain) + "\n";
  crafted.data = plain + "--";
  for (const std::string& s : second) crafted.data += s + "-";
  for (int copy = 0; copy < 64; ++copy) {
    for (const std::string& f : first) crafted.data += f + "-";
  }
  crafted.data += printable(tail, 'a', 'z' + 1);
  return crafted;
}

}  // namespace clamav::testing
