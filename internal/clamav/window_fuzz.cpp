// Fuzz target: any bytes as a scanned file. Scanning them window by window,
// with windows of a few bytes, must give the whole-buffer scan's answer.
#include <cstdint>
#include <sstream>
#include <string>

#include "internal/clamav/builder.h"
#include "internal/clamav/matcher.h"
#include "internal/clamav/source.h"

namespace {

// Bodies with gaps, unanchored first segments, offsets of every kind (one
// that lies past many earlier copies of its bytes), segments several
// patterns share, wide bounded gaps, logical counts, a PCRE, text
// signatures and enough bodies under one 2-byte pair to filter them by the
// bytes next to it.
std::shared_ptr<const clamav::DB> database() {
  static const std::string files[][2] = {
      {"a.ndb",
       "Gap:0:*:41424344{2-9}45464748\n"
       "Star:0:*:3132??33*41424344\n"
       "Nib:0:*:4?46{1}41424344\n"
       "Eof:0:EOF-12,4:50515253\n"
       "Last:0:EOF-4:41424344\n"
       "Ep:1:EP+0,32:e8??000000\n"
       "Sec:6:SE1:7f454c46\n"
       "Text:7:*:68656c6c6f20776f726c64\n"
       "Key1:0:*:41424344*5a59\n"
       "Key2:0:*:41424344*(59|5a)5a\n"
       "Wide:0:*:4142{10-40}4344{-3}5859\n"
       "Pair1:0:*:8b45(01|02)50\n"
       "Pair2:0:*:4?8b45!(01)e8\n"
       "Pair3:0:*:8b45{1}(50|e8)\n"
       "Pair4:0:*:(41|42)8b45{2}4?\n"
       "Later1:0:*:41424344*8b45(01|50)\n"
       "Later2:0:*:58595a5b{-40}(41|42)8b45{1}(e8|50)\n"
       "Window1:0:*:deadbeef(01|02)50\n"
       "Window2:0:*:deadbeef!(01)e8\n"
       "Window3:0:*:deadbeef{3}(50|e8)\n"
       "Window4:0:*:(41|42)deadbeef{2}4?\n"},
      {"b.ldb",
       "Count;Target:0;0>2;41424344\n"
       "Pair;Target:0;0&1;4142{-20}4344;5758595a::iw\n"
       "Regex;Target:0;0&1>1;41424344;0/[A-Z][a-z]+\\s/\n"
       "Html;Target:3;0;3c736372697074\n"
       "Fold;Target:0;0>1;41424344{-64}7a79::i\n"
       "Tail;Target:0;0=3&1;EOF-64,64:4142{0-3}4344;41424344*5a59\n"},
      {"c.hdb", "d41d8cd98f00b204e9800998ecf8427e:*:Empty\n"},
  };
  static const std::shared_ptr<const clamav::DB> db = [] {
    clamav::Builder b = clamav::NewBuilder(false);
    for (const auto& [name, text] : files) {
      std::istringstream in(text);
      (void)b.LoadStream(name, in);
    }
    return b.Build();
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view buffer(reinterpret_cast<const char*>(data), size);
  auto db = database();
  auto whole = db->Scan(buffer);
  if (!whole) return 0;  // cut short: nothing to compare
  for (size_t window : {size_t{1}, size_t{7}, size_t{64}}) {
    if (size / window > 8192) continue;  // keeps a run short on large inputs
    clamav::memorySource source(buffer);
    auto windowed = clamav::scanSource(*db, source, window);
    if (windowed && *windowed != *whole) __builtin_trap();
  }
  return 0;
}
