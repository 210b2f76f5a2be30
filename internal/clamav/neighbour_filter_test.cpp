// The neighbour filter of the anchor tables must never keep the anchor
// pass from verifying a segment that verify would accept, in the whole buffer
// or in windows of a few bytes, and must keep a long run of one common pair
// from costing the pass its deadline.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "internal/clamav/anchor_index.h"
#include "internal/clamav/body_compiler.h"
#include "internal/clamav/matcher.h"
#include "internal/clamav/program.h"
#include "internal/clamav/sampled_bodies_testing.h"
#include "internal/clamav/source.h"

namespace clamav {
namespace {

using testing::hex;

// The keys of the random bodies: runs in each 2-byte and each 4-byte table.
constexpr std::string_view kNeighbourKeys[] = {"\x8b\x45", "Ab", "\xde\xad\xbe\xef", "AbCd"};

struct neighbourBody {
  testing::sampledBody sampled;
  bool noCase = false;
};

// Random bodies around the keys, ::i ones among them and some twice (twins),
// and a file of random bytes with their samples planted in it.
struct neighbourFlood {
  std::vector<neighbourBody> bodies;
  std::string data;
};

neighbourFlood makeNeighbourFlood(std::mt19937& rng, int count) {
  neighbourFlood flood;
  for (int i = 0; i < count; ++i) {
    if (!flood.bodies.empty() && rng() % 6 == 0) {
      flood.bodies.push_back(flood.bodies[rng() % flood.bodies.size()]);
      continue;
    }
    const bool noCase = rng() % 3 == 0;
    flood.bodies.push_back(neighbourBody{testing::sampleBody(rng, kNeighbourKeys[rng() % std::size(kNeighbourKeys)], noCase), noCase});
  }
  while (flood.data.size() < 3000) {
    if (rng() % 3 == 0) flood.data += flood.bodies[rng() % flood.bodies.size()].sampled.sample;
    else flood.data += static_cast<char>(testing::sampledByte(rng));
  }
  return flood;
}

// How often body occurs in data: verified at every start.
int64_t occurrencesOf(const neighbourBody& b, std::string_view data) {
  auto compiled = compileBody(b.sampled.body, false, b.noCase);
  if (!compiled) throw std::runtime_error("body refused: " + b.sampled.body);
  const rawSegment& seg = compiled->front();
  int64_t count = 0;
  for (size_t start = 0; start + seg.length <= data.size(); ++start) count += verify(seg.prog, data, start, b.noCase);
  return count;
}

// The case-sensitive bodies as B<i>, i their place in the flood.
std::string bodiesOf(const neighbourFlood& flood) {
  std::string ndb;
  for (size_t i = 0; i < flood.bodies.size(); ++i) {
    if (!flood.bodies[i].noCase) ndb += "B" + std::to_string(i) + ":0:*:" + flood.bodies[i].sampled.body + "\n";
  }
  return ndb;
}

// One logical signature L of every body that holds when each occurs exactly
// as often as verification finds it in data.
std::string logicalOf(const neighbourFlood& flood, std::string_view data) {
  std::string expr, subs;
  for (size_t i = 0; i < flood.bodies.size(); ++i) {
    const neighbourBody& b = flood.bodies[i];
    expr += (i ? "&" : "") + std::to_string(i) + "=" + std::to_string(occurrencesOf(b, data));
    subs += ";" + b.sampled.body + (b.noCase ? "::i" : "");
  }
  return "L;Target:0;" + expr + subs + "\n";
}

// Wherever a run's key occurs, in the whole file or in windows of a few
// bytes, the filter passes every segment worth trying (twins through their
// heads) that fits in the bytes given and that verify accepts, each once.
TEST(NeighbourFilter, PassesEverySegmentVerifyAccepts) {
  std::mt19937 rng(21);
  size_t filteredRuns[4] = {}, passed = 0, spared = 0;  // runs by anchorTable
  for (int trial = 0; trial < 40; ++trial) {
    const neighbourFlood flood = makeNeighbourFlood(rng, 8 + trial);
    auto db = testing::buildFrom({{"a.ndb", bodiesOf(flood)}, {"b.ldb", logicalOf(flood, flood.data)}});
    const scanSummary& summary = db->summary();
    const std::span<const uint64_t> tables[] = {db->anchors4, db->anchors4i, db->anchors2, db->anchors2i};
    for (const anchorTable table : {kAnchors4, kAnchors4i, kAnchors2, kAnchors2i}) {
      const std::span<const uint64_t> entries = tables[table];
      const size_t width = table == kAnchors4 || table == kAnchors4i ? 4 : 2;
      const bool fold = table == kAnchors4i || table == kAnchors2i;
      for (size_t first = 0, end; first < entries.size(); first = end) {
        const uint32_t key = entryKey(entries[first]);
        for (end = first + 1; end < entries.size() && entryKey(entries[end]) == key;) ++end;
        const neighbourFilter::filedRun* filter = summary.neighbours.find(table, first);
        if (!filter) continue;
        ++filteredRuns[table];
        std::set<uint32_t> worth;
        for (size_t i = first; i < end; ++i) {
          if (!summary.twins.passedOver(entrySegment(entries[i]))) worth.insert(entrySegment(entries[i]));
        }
        for (int w = 0; w < 200; ++w) {
          const size_t lo = w == 0 ? 0 : rng() % flood.data.size();
          const size_t hi = w == 0 ? flood.data.size() : std::min(flood.data.size(), lo + 2 + rng() % 12);
          const std::string_view bytes = std::string_view(flood.data).substr(lo, hi - lo);
          for (size_t at = 0; at + width <= bytes.size(); ++at) {
            uint32_t window = 0;
            for (size_t k = 0; k < width; ++k) {
              const auto b = static_cast<uint8_t>(bytes[at + k]);
              window = window << 8 | (fold ? lower(b) : b);
            }
            if (window != key) continue;
            std::vector<uint32_t> visited;
            summary.neighbours.forAllowed(*filter, bytes, at, [&](uint32_t s) { visited.push_back(s); });
            const std::set<uint32_t> once(visited.begin(), visited.end());
            ASSERT_EQ(once.size(), visited.size());
            ASSERT_TRUE(std::ranges::includes(worth, once));
            for (uint32_t s : worth) {
              const segment& seg = db->segments[s];
              const int64_t start = static_cast<int64_t>(at) - seg.anchor;
              if (start < 0 || start + seg.length > static_cast<int64_t>(bytes.size())) continue;
              const bool noCase = db->patterns[seg.pattern].flags & kPatternNoCase;
              if (!verify(db->program(seg), bytes, static_cast<uint64_t>(start), noCase)) continue;
              ASSERT_TRUE(once.contains(s)) << "segment " << s << " at " << lo + at << " in bytes [" << lo << ", "
                                            << hi << ")";
            }
            passed += visited.size();
            spared += worth.size() - visited.size();
          }
        }
      }
    }
  }
  for (const size_t runs : filteredRuns) EXPECT_GT(runs, 5u);
  EXPECT_GT(spared, 2 * passed);
}

// Scans of the random bodies, whole and through windows of a few bytes, find
// what verifying every body at every start finds: the first body that occurs,
// and every body's exact count in a logical signature.
TEST(NeighbourFilter, ScansFindWhatVerifyingEveryStartFinds) {
  std::mt19937 rng(23);
  for (int trial = 0; trial < 30; ++trial) {
    const neighbourFlood flood = makeNeighbourFlood(rng, 12 + trial);
    std::optional<Detection> firstBody;
    bool anyOccurs = false;
    for (size_t i = 0; i < flood.bodies.size(); ++i) {
      const bool occurs = occurrencesOf(flood.bodies[i], flood.data) > 0;
      anyOccurs = anyOccurs || occurs;
      if (occurs && !flood.bodies[i].noCase && !firstBody) firstBody = Detection{"B" + std::to_string(i), "body"};
    }
    const std::optional<Detection> logical =
        anyOccurs ? std::optional(Detection{"L", "logical"}) : std::nullopt;
    const std::pair<std::string, std::optional<Detection>> cases[] = {
        {"a.ndb", firstBody},
        {"b.ldb", logical},
    };
    for (const auto& [file, want] : cases) {
      auto db = testing::buildFrom(
          {{file, file == "a.ndb" ? bodiesOf(flood) : logicalOf(flood, flood.data)}});
      ASSERT_EQ(testing::answer(db->Scan(flood.data)), want) << file << " trial " << trial;
      for (size_t w : {1, 2, 3, 7, 61}) {
        memorySource source(flood.data);
        ASSERT_EQ(testing::answer(scanSource(*db, source, w)), want) << file << " trial " << trial << " window " << w;
      }
    }
  }
}

// 200 bodies whose one literal run is the anchor window, each ruled out by
// the bytes after it, and a plain body at the end of 16 MiB of the window's
// repeats: the stage ran into its deadline before it reached the plain body.
// Two bytes, the first of a common instruction, or four.
TEST(NeighbourFilter, ManyBodiesUnderACommonWindowLeaveTheStageItsTime) {
  struct Case {
    std::string window;
    anchorTable table;
  } cases[] = {{"\x8b\x45", kAnchors2}, {"\xde\xad\xbe\xef", kAnchors4}};
  for (const Case& c : cases) {
    std::string ndb;
    for (int i = 0, made = 0; made < 200; ++i) {
      const int xx = i % 256, yy = (i * 7 + 3) % 256;
      if (xx == 0x8b || yy == 0x8b || xx == 0xde || yy == 0xde || xx == yy) continue;
      const std::string x = hex(std::string(1, static_cast<char>(xx))), y = hex(std::string(1, static_cast<char>(yy)));
      ndb += "Flood" + std::to_string(made++) + ":0:*:" + hex(c.window) + "(" + x + "|" + y + ")50e8(" + y + "|" + x +
             ")8b4d\n";
    }
    const std::string plain = "Plain signature!";
    ndb += "Plain:0:*:" + hex(plain) + "\n";
    auto db = testing::buildFrom({{"a.ndb", ndb}});
    size_t first = 0, end = 0;
    if (c.table == kAnchors2) {
      first = db->summary().runs2[0][0x8b45];
      end = db->summary().runs2[0][0x8b46];
    } else {
      std::tie(first, end) = lookup4(db->anchors4, db->index4, 0xdeadbeef);
    }
    ASSERT_EQ(end - first, 200u) << hex(c.window);
    const neighbourFilter::filedRun* filter = db->summary().neighbours.find(c.table, first);
    ASSERT_NE(filter, nullptr) << hex(c.window);
    // The window alone, and followed by bytes that every body allows (50 e8):
    // at each window the filter passes only the few bodies whose alternatives
    // allow the bytes there, never the whole run.
    for (const std::string& unit : {c.window, c.window + "\x01\x50\xe8"}) {
      std::string data;
      data.reserve((16 << 20) + plain.size() + unit.size());
      while (data.size() < (16 << 20)) data += unit;
      data += plain;
      size_t most = 0;
      for (size_t at = 0; at < 64; at += unit.size()) {
        size_t passed = 0;
        db->summary().neighbours.forAllowed(*filter, data, at, [&](uint32_t) { ++passed; });
        most = std::max(most, passed);
      }
      EXPECT_LE(most, 4u) << hex(unit);
      EXPECT_EQ(testing::answer(db->Scan(data)), (Detection{"Plain", "body"})) << hex(unit);
    }
  }
}

}  // namespace
}  // namespace clamav
