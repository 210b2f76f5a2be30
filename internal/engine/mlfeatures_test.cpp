/*
 * Pins the file feature vector against a stored list of names and hand-computed values. Each test
 * builds facts from JSON with factsOf, runs mlFeatures, and looks a value up by its feature name
 * through valueOf, so most checks do not depend on positions in the vector. The parameterised
 * table covers the single numeric features and also compares mlFeatureValues with mlFeatures,
 * since the model scores the form without names. The bucket tests hash a normalised key themselves
 * with fnv1a and expect the feature code to have set the same slot.
 */
#include "internal/engine/mlfeatures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/base/json.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/engine/ml_testing.h"
#include "internal/engine/mlscript.h"

namespace engine {
namespace {

using namespace mlreaders;

using testing::factsOf;
using testing::valueOf;

// Holds the two name lists of the golden JSON file. json_fields ties each key to its member so
// that Unmarshal can fill the struct.
struct goldenNames {
  std::vector<std::string> file;
  std::vector<std::string> script;
  static constexpr auto json_fields() {
    return base::json::fields(base::json::field("file", &goldenNames::file),
                              base::json::field("script", &goldenNames::script));
  }
};

// Vector equality compares order as well as content, so swapping two features fails here even when
// the set of names is unchanged. The count and the script names are pinned too, because a model is
// matched to its inputs by position.
TEST(MLFeatures, NamesEqualTheGoldenList) {
  goldenNames golden;
  // ASSERT ends the test when the file cannot be parsed; otherwise the comparisons below would run
  // against empty lists and bury the real cause.
  ASSERT_TRUE(base::json::Unmarshal(base::testing::ReadFile(std::string(TESTDATA_DIR) + "/ml/feature_names.json"),
                                    golden));
  EXPECT_EQ(MLFeatureNames(), golden.file);
  EXPECT_EQ(MLFeatureCount(), 574u);
  EXPECT_EQ(mlScriptFeatureNames(), golden.script);
}

// Facts, file type and language may change the values but not the names. The second call uses a PE
// with an import and a script language, so several groups are filled, and the names still have to
// match.
TEST(MLFeatures, EmptyInputIsAllZeroAndNamesNeverChange) {
  mlVector empty = mlFeatures(Fact::object(), "", "");
  EXPECT_EQ(empty.names, MLFeatureNames());
  EXPECT_THAT(empty.values, ::testing::Each(0.0));
  mlVector full = mlFeatures(factsOf(R"({"file":{"type":"pe","size":10},"pe":{"importedFunctions":["a"]}})"),
                             "abc", "powershell");
  EXPECT_EQ(full.names, MLFeatureNames());
}

// Each bin covers 16 byte values and holds a share of the bytes, not a count. 'A' is 0x41, whose
// high nibble is 4, so ten of them give bytes_4 = 1 and leave the other fifteen bins at 0.
TEST(MLFeatures, ByteHistogram) {
  mlVector v = mlFeatures(Fact::object(), std::string(10, 'A'), "");
  for (int k = 0; k < 16; ++k) EXPECT_EQ(valueOf(v, "bytes_" + std::to_string(k)), k == 4 ? 1 : 0) << k;
  // Bytes after the first 8 MiB change no bin.
  std::string big(8 << 20, '\0');
  // Were this tail counted, bytes_0 would be 8388608 / 8389608, about 0.9999, and bytes_15 would
  // be above 0, so the exact 1 and 0 below prove the cut at 8 MiB.
  big += std::string(1000, '\xff');
  v = mlFeatures(Fact::object(), big, "");
  EXPECT_EQ(valueOf(v, "bytes_0"), 1);
  EXPECT_EQ(valueOf(v, "bytes_15"), 0);
}

// One row of the table: JSON facts, the feature to look up and its expected value. The language
// defaults to empty, so only the script rows have to give it.
struct featureCase {
  std::string facts;
  std::string name;
  double want;
  std::string language = "";
};

// Needs no set-up of its own; it only hands each featureCase to the test body.
class MLFeatureValues : public ::testing::TestWithParam<featureCase> {};

// The file data is empty in every row, so the expected value comes from the facts and the language
// alone. The single value is compared with floating-point tolerance, the two whole vectors
// exactly, because both paths must do the same arithmetic.
TEST_P(MLFeatureValues, Value) {
  const featureCase& c = GetParam();
  mlVector v = mlFeatures(factsOf(c.facts), "", c.language);
  EXPECT_DOUBLE_EQ(valueOf(v, c.name), c.want) << c.facts;
  // What the model scores, computed without the names, is the same vector.
  EXPECT_EQ(mlFeatureValues(factsOf(c.facts), headHistogram(""), c.language), v.values) << c.facts;
}

// Rows come in groups around an edge. Rates divide by at least one KB: 100 strings in 512 bytes
// give 100, in 4096 bytes 25. Log features are log2(1 + n): 3 + 4 family matches give log2(8) = 3.
// Some values are capped: an entry point of 12288 in an image of 4096 is 3, stored as 2, and a raw
// ratio of 5000 becomes 1000. Wrongly typed facts count as absent for some features and as present
// for others, so signature_adhoc needs a real true while signature_present accepts "no".
INSTANTIATE_TEST_SUITE_P(
    Table, MLFeatureValues,
    ::testing::Values(
        featureCase{R"({"file":{"size":512},"strings":{"total":100}})", "strings_per_kb", 100},
        featureCase{R"({"file":{"size":4096},"strings":{"total":100}})", "strings_per_kb", 25},
        featureCase{R"({"strings":{"total":100}})", "strings_per_kb", 100},
        featureCase{R"({"strings":{"total":100}})", "size_log2", 0},
        featureCase{R"({"file":{"size":1023}})", "size_log2", 10},
        featureCase{R"({"file":{"type":"pe"}})", "type_pe", 1},
        featureCase{R"({"file":{"type":"pe"}})", "type_elf", 0},
        featureCase{R"({"file":{"type":1}})", "type_pe", 0},
        featureCase{R"({"file":{"parseErrors":["a","b"],"truncated":true}})", "parse_errors", 2},
        featureCase{R"({"file":{"truncated":true}})", "truncated", 1},
        featureCase{R"({"strings":{"suspiciousFamilies":[{"id":"cryptominer","matches":[1,2]},"x"]}})", "families", 0},
        featureCase{R"({"strings":{"suspiciousFamilies":[{"id":"crypto","matches":[1,2,3]},
                                                         {"id":"impact","matches":[1,2,3,4]}]}})",
                    "families", 2},
        featureCase{R"({"strings":{"suspiciousFamilies":[{"id":"crypto","matches":[1,2,3]},
                                                         {"id":"impact","matches":[1,2,3,4]}]}})",
                    "family_matches_log", 3},
        featureCase{R"({"strings":{"suspiciousFamilies":[{"id":"crypto"},{"id":"crypto"}]}})", "families", 2},
        featureCase{R"({"signature":{"adhoc":"true"}})", "signature_adhoc", 0},
        featureCase{R"({"signature":{"adhoc":true}})", "signature_adhoc", 1},
        featureCase{R"({"signature":{"adhoc":1}})", "signature_adhoc", 0},
        featureCase{R"({"signature":{"present":"no"}})", "signature_present", 1},
        featureCase{R"({"heuristics":{"packed":[]}})", "heur_packed", 1},
        featureCase{R"({"heuristics":{"rwxCount":3}})", "heur_rwx", 3},
        featureCase{R"({"heuristics":{"rwxCount":true}})", "heur_rwx", 1},  // num reads a boolean as 1
        featureCase{R"({"embedded":{"pdf":2}})", "embedded_pdf", 2},
        featureCase{R"({"zip":{}})", "zip_inside", 1},
        featureCase{R"({"zip":null})", "zip_inside", 0},
        featureCase{R"({"zip":{"entryCount":7,"executableEntries":["a"]}})", "zip_entries_log", 3},
        featureCase{R"({"zip":{"executableEntries":["a"]}})", "zip_executables", 1},
        // PE group
        featureCase{R"({"pe":{"timestamp":0}})", "pe_timestamp_year", 0},
        featureCase{R"({"pe":{"timestamp":-5}})", "pe_timestamp_year", 0},
        featureCase{R"({"pe":{"timestamp":1577836800}})", "pe_timestamp_year", 1970 + 1577836800.0 / 31556952},
        featureCase{R"({"pe":{"sections":[{"entropy":7.5},{"entropy":2.0},{"entropy":6.0}]}})",
                    "pe_mean_section_entropy", 15.5 / 3},
        featureCase{R"({"pe":{"sections":[{"entropy":7.5},{"entropy":2.0},{"entropy":6.0}]}})",
                    "pe_min_section_entropy", 2},
        featureCase{R"({"pe":{"sections":[{"entropy":7.5},{"entropy":2.0},{"entropy":6.0}]}})",
                    "pe_high_entropy_sections", 1},
        featureCase{R"({"pe":{"sections":["x"]}})", "pe_mean_section_entropy", 0},
        featureCase{R"({"pe":{"sections":["x"]}})", "pe_min_section_entropy", 0},
        featureCase{R"({"pe":{"sections":[]}})", "pe_min_section_entropy", 0},
        featureCase{R"({"pe":{"sections":[{"entropy":7.9}]}})", "pe_min_section_entropy", 7.9},
        featureCase{R"({"pe":{"sections":[{"rawToVirtualRatio":5000}]}})", "pe_max_raw_virtual_ratio", 1000},
        featureCase{R"({"pe":{"sections":[{"executable":true}]}})", "pe_empty_exec_sections", 1},
        featureCase{R"({"pe":{"sections":[{"executable":true,"writable":true,"rawSize":10}]}})",
                    "pe_writable_exec_sections", 1},
        featureCase{R"({"pe":{"entryPoint":12288,"sizeOfImage":4096}})", "pe_entry_position", 2},
        featureCase{R"({"pe":{"entryPoint":1024,"sizeOfImage":4096}})", "pe_entry_position", 0.25},
        featureCase{R"({"pe":{"entryPoint":12288}})", "pe_entry_position", 0},
        featureCase{R"({"elf":{}})", "pe_checksum_zero", 0},
        featureCase{R"({"pe":{}})", "pe_checksum_zero", 1},
        featureCase{R"({"pe":{"checksum":5}})", "pe_checksum_zero", 0},
        featureCase{R"({"pe":{"suspiciousSectionNames":["UPX0"]}})", "pe_packer", 0},
        featureCase{R"({"pe":{"suspiciousSectionNames":["UPX0"]}})", "pe_suspicious_section_names", 1},
        featureCase{R"({"pe":{"packer":{"suspected":true}}})", "pe_packer", 1},
        featureCase{R"({"pe":{"isDll":1,"importCount":"12"}})", "pe_isDll", 1},
        featureCase{R"({"pe":{"importCount":"12"}})", "pe_imports_log", 0},
        featureCase{R"({"pe":{"importedDlls":3}})", "pe_dlls", 0},
        featureCase{R"({"pe":{"overlay":{"ratio":0.5,"size":3}}})", "pe_overlay_log", 2},
        // ELF and Mach-O
        featureCase{R"({"elf":{"interpreter":""}})", "elf_interpreter", 0},
        featureCase{R"({"elf":{"interpreter":"/lib/ld.so"}})", "elf_interpreter", 1},
        featureCase{R"({"elf":{"interpreter":0}})", "elf_interpreter", 1},
        featureCase{R"({"elf":{"buildId":null}})", "elf_build_id", 0},
        featureCase{R"({"elf":{"needed":["libc.so.6","libm.so.6"]}})", "elf_needed", 2},
        featureCase{R"({"macho":{"noHeapExecution":true,"sliceCount":2}})", "macho_noHeapExecution", 1},
        featureCase{R"({"macho":{"sliceCount":2}})", "macho_slices", 2},
        // script group
        featureCase{"{}", "script_powershell", 1, "powershell"},
        featureCase{"{}", "script_javascript", 0, "powershell"},
        featureCase{"{}", "script_powershell", 0, "PowerShell"},
        featureCase{"{}", "script_powershell", 0, "unknown"},
        featureCase{R"({"script":{"bytes":2048,"backtickCount":10}})", "script_backticks_per_kb", 5},
        featureCase{R"({"script":{"bytes":100,"backtickCount":10}})", "script_backticks_per_kb", 10},
        featureCase{R"({"script":{"indicators":[{"id":"ps-iex","severity":"critical"},
                      {"id":"ps-download","severity":"high"},{"id":"system-lockdown","severity":"critical"}]}})",
                    "script_indicators", 2},
        featureCase{R"({"script":{"indicators":[{"id":"ps-iex","severity":"critical"},
                      {"id":"ps-download","severity":"high"},{"id":"system-lockdown","severity":"critical"}]}})",
                    "script_critical", 1},
        featureCase{R"({"script":{"indicators":[{"id":"ps-iex","severity":7}]}})", "script_high", 0},
        featureCase{R"({"script":{"indicators":[{"id":"ps-iex","severity":7}]}})", "script_indicators", 1}));

// The bucket that FNV-1a of key selects among n.
std::string bucket(std::string_view prefix, std::string_view key, uint32_t n) {
  // fnv1a hashes the key as it is, so callers must pass it already trimmed and lower-cased. n must
  // equal the size of the group, for example 256 for imports and 64 for libraries, or the name
  // points at the wrong slot.
  return std::string(prefix) + "_" + std::to_string(fnv1a(key) % n);
}

// Adds up the numbered features of one group, which for buckets of 0 or 1 is the number of set
// buckets. The digits-only test keeps out ordinary features that share the prefix, such as
// family_matches_log beside family_0.
double bucketSum(const mlVector& v, std::string_view prefix) {
  double sum = 0;
  for (size_t i = 0; i < v.names.size(); ++i)
    if (v.names[i].starts_with(std::string(prefix) + "_") && v.names[i].substr(prefix.size() + 1).find_first_not_of(
                                                                 "0123456789") == std::string::npos)
      sum += v.values[i];
  return sum;
}

// The facts mix valid names with repeats, other spellings, blanks and wrong types, so each group
// shows both what sets a bucket and what is passed over.
TEST(MLFeatures, Buckets) {
  // The first number is the 32-bit FNV-1a offset basis, the state before a byte is mixed in. A
  // different hash would move names to other buckets and make trained models read the wrong
  // inputs.
  EXPECT_EQ(fnv1a(""), 2166136261u);
  EXPECT_EQ(fnv1a("a"), 0xe40c292cu);
  mlVector v = mlFeatures(factsOf(R"({"pe":{"importedFunctions":["CreateRemoteThread"," createremotethread ",""],
        "importedDlls":["KERNEL32.dll"],"sections":[{"name":".text"},{"name":".TEXT"},{"name":5}]},
        "macho":{"dylibs":["/usr/lib/libSystem.B.dylib","/usr/lib/"],"segments":["x",{"sections":[{"name":"__text"}]}]},
        "elf":{"needed":["libSystem.B.dylib"]},
        "script":{"indicators":[{"id":"ps-iex"},{"id":"system-lockdown"}]},
        "strings":{"suspiciousFamilies":[{"id":"crypto"},{"id":"crypto"}]}})"),
                          "", "");
  // Both spellings of the import trim and lower-case to one key. The bucket is a flag rather than
  // a count, so it stays 1 instead of reaching 2.
  EXPECT_EQ(valueOf(v, bucket("import", "createremotethread", 256)), 1);
  // A total of 1 also shows that the empty import name is skipped and not hashed into a bucket of
  // its own.
  EXPECT_EQ(bucketSum(v, "import"), 1);
  // Only the part of the dylib path after the last slash is hashed, in lower case, which is why a
  // Mach-O path and a bare ELF name meet in one bucket.
  EXPECT_EQ(valueOf(v, bucket("library", "libsystem.b.dylib", 64)), 1);
  EXPECT_EQ(valueOf(v, bucket("library", "kernel32.dll", 64)), 1);
  // At most, not exactly, 2: two different names may fall into the same one of the 64 buckets.
  EXPECT_LE(bucketSum(v, "library"), 2);  // the Mach-O path and the ELF name share one; "/usr/lib/" adds none
  // ".text" and ".TEXT" become one key, and the section whose name is the number 5 has no text to
  // hash.
  EXPECT_EQ(valueOf(v, bucket("section", ".text", 32)), 1);
  // Mach-O sections sit one level down, inside a segment; the segment "x" is not an object and is
  // passed over.
  EXPECT_EQ(valueOf(v, bucket("section", "__text", 32)), 1);
  EXPECT_LE(bucketSum(v, "section"), 2);
  EXPECT_EQ(valueOf(v, bucket("script_indicator", "ps-iex", 32)), 1);
  // system-lockdown is left out here just as it is left out of script_indicators in the table.
  EXPECT_EQ(bucketSum(v, "script_indicator"), 1);
  EXPECT_EQ(valueOf(v, bucket("family", "crypto", 16)), 1);
  // The repeated id sets a single bucket, although the families feature counts both entries.
  EXPECT_EQ(bucketSum(v, "family"), 1);
  // The buckets the model scores, computed without their names, are the same.
  const Fact named = factsOf(R"({"pe":{"importedFunctions":["CreateRemoteThread"],"sections":[{"name":".text"}]},
        "elf":{"needed":["libc.so.6"]}})");
  // Unlike the table rows, this comparison has non-empty head bytes and a language, so the byte
  // and script features take part as well.
  EXPECT_EQ(mlFeatureValues(named, headHistogram("MZ\x90"), "shell"), mlFeatures(named, "MZ\x90", "shell").values);

  // Unicode lower-casing and white space; an invalid byte hashes as U+FFFD.
  mlVector u = mlFeatures(factsOf(R"({"pe":{"importedFunctions":["\u00a0ÉTÉ\u2003"]}})"), "", "");
  // The no-break space and the em space must be trimmed and É lowered to é; ASCII-only handling
  // would produce another key.
  EXPECT_EQ(valueOf(u, bucket("import", "été", 256)), 1);
  Fact bad = factsOf(R"({"pe":{"importedFunctions":[]}})");
  // The bad byte is pushed straight into the fact tree, past the JSON parser. The two [0] steps go
  // through pe to importedFunctions, so adding a member before either one would redirect the push.
  bad.asObject()[0].second.asObject()[0].second.push(Fact(std::string("A\xff")));
  // "\xef\xbf\xbd" is U+FFFD in UTF-8, which makes the expected key a lower-case a followed by the
  // replacement character.
  EXPECT_EQ(valueOf(mlFeatures(bad, "", ""), bucket("import", "a\xef\xbf\xbd", 256)), 1);
}

// Indices 222 to 573 are 352 values, as many as the 256 import, 64 library and 32 section buckets
// together. The bounds are written out, so a change to the layout has to move them.
TEST(MLFeatures, NoExecutableSectionsLeavesNameBucketsZero) {
  mlVector v = mlFeatures(factsOf(R"({"file":{"type":"script","size":100},"script":{"lines":3}})"), "abc", "shell");
  for (size_t i = 222; i < 574; ++i) EXPECT_EQ(v.values[i], 0) << v.names[i];
}

// A path without a slash is kept whole, and one that ends in a slash gives an empty name. Empty
// results stay in the list, so output i still belongs to path i.
TEST(MLFeatures, LibraryNames) {
  EXPECT_THAT(libraryNames({"/usr/lib/libz.dylib", "libc.so", "/a/", ""}),
              ::testing::ElementsAre("libz.dylib", "libc.so", "", ""));
}

// A NaN or an infinity would upset the comparisons in the model's trees, so add replaces it with 0
// when it is stored.
TEST(MLVector, AddStoresNonFiniteAsZero) {
  mlVector v;
  v.add("a", std::numeric_limits<double>::quiet_NaN());
  v.add("b", -std::numeric_limits<double>::infinity());
  v.flag("c", true);
  EXPECT_THAT(v.values, ::testing::ElementsAre(0, 0, 1));
  Fact facts = factsOf(R"({"file":{"entropy":0}})");
  // JSON has no way to write NaN, so it is set on the parsed fact by hand to follow it through the
  // whole feature code.
  facts.asObject()[0].second.set("entropy", Fact(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(valueOf(mlFeatures(facts, "", ""), "entropy"), 0);
  // log2(1 + -1) would be minus infinity, and log2p gives 0 instead; log2(1 + 7) is 3.
  EXPECT_EQ(log2p(-1), 0);
  EXPECT_EQ(log2p(7), 3);
}

}  // namespace
}  // namespace engine
