/*
 * Checks recorded model inputs end to end, from a file on disk to its feature vector. For
 * executables, a Python script reads the same file independently and prints expected numbers and
 * bucket indices as JSON, which expectOracle compares with the output of MLInputsOf. Scripts and
 * plain text are checked only for which vectors exist, their sizes and the language.
 */
#include "internal/engine/mlinputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/base/json.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/engine/mlfeatures.h"
#include "internal/engine/mlscript.h"

namespace engine {
namespace {

// The script's answer: plain features by name, and for each bucket prefix the indices that should
// be set.
struct oracleAnswer {
  std::map<std::string, double> numbers;
  std::map<std::string, std::vector<int64_t>> buckets;
  static constexpr auto json_fields() {
    return base::json::fields(base::json::field("numbers", &oracleAnswer::numbers),
                              base::json::field("buckets", &oracleAnswer::buckets));
  }
};

// The indices of the set buckets of one group of the file vector.
std::vector<int64_t> setBuckets(const std::vector<double>& values, const std::string& prefix) {
  // Indices come out in the order of the names, so the expected list must use that order too. The
  // digits test drops named features that merely share the prefix.
  std::vector<int64_t> out;
  const std::vector<std::string>& names = MLFeatureNames();
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i].starts_with(prefix + "_") || values[i] == 0) continue;
    const std::string index = names[i].substr(prefix.size() + 1);
    if (index.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoll(index));
  }
  return out;
}

// An ASSERT here leaves only this helper, so a caller's loop goes on with its next file; the trace
// puts the path into each failure.
void expectOracle(const std::string& path) {
  SCOPED_TRACE(path);
  base::RunOutput run = base::testing::RunTool(
      {"/usr/bin/python3", std::string(TESTDATA_DIR) + "/ml/executable_oracle.py", path});
  ASSERT_TRUE(run.status) << run.err;
  oracleAnswer want;
  ASSERT_TRUE(base::json::Unmarshal(run.out, want)) << run.out;
  const MLInputs in = MLInputsOf(path);
  ASSERT_TRUE(in.file);
  EXPECT_FALSE(in.script);
  const std::vector<std::string>& names = MLFeatureNames();
  for (const auto& [name, value] : want.numbers) {
    const auto at = std::find(names.begin(), names.end(), name);
    // Guards the subtraction below: an unknown name would otherwise index past the end of the
    // vector.
    ASSERT_NE(at, names.end()) << name;
    // The tolerance allows for rounding where the two programs add or divide in a different order.
    EXPECT_NEAR((*in.file)[static_cast<size_t>(at - names.begin())], value, 1e-12) << name;
  }
  for (const auto& [prefix, indices] : want.buckets) EXPECT_EQ(setBuckets(*in.file, prefix), indices) << prefix;
}

TEST(MLInputs, ExecutablesAgreeWithTheirFormatReaders) {
  VANTOR_REQUIRE_TOOL("/usr/bin/python3");
  const std::string data = TESTDATA_DIR;
  for (const char* file : {"elf/lib.so", "elf/hello-pie", "elf/tiny-static", "pe/lld-x64.exe", "pe/lld-x64.dll",
                           "pe/tool-x86_64.exe", "pe/tool-i686.exe", "pe/helper-x86_64.dll", "macho/hello_x86_64",
                           "macho/hello_arm64", "macho/libshared_arm64.dylib", "macho/librwx.dylib"})
    expectOracle(data + "/" + file);
  expectOracle("/usr/bin/ls");
}

TEST(MLInputs, ProgramBuiltHere) {
  VANTOR_REQUIRE_TOOL("gcc");
  VANTOR_REQUIRE_TOOL("/usr/bin/python3");
  base::testing::TempDir dir;
  // The argument of sqrt is known only at run time, so the call cannot be folded into a constant
  // and the program has a use for libm.
  const std::string source = dir.Write("prog.c", "#include <math.h>\n#include <stdio.h>\n"
                                                  "int main(int c, char** v) { printf(\"%f\\n\", sqrt(c)); return 0; }\n");
  base::RunOutput cc = base::testing::RunTool({"gcc", "-O1", "-o", dir.Path("prog"), source, "-lm"});
  ASSERT_TRUE(cc.status) << cc.err;
  expectOracle(dir.Path("prog"));
}

TEST(MLInputs, ScriptsCarryBothVectorsAndTheirLanguage) {
  base::testing::TempDir dir;
  const MLInputs in = MLInputsOf(dir.Write("run.ps1", "Write-Host 'hola'\n"));
  EXPECT_EQ(in.type, "script");
  EXPECT_EQ(in.language, "powershell");
  ASSERT_TRUE(in.file && in.script);
  EXPECT_EQ(in.file->size(), 574u);
  EXPECT_EQ(in.script->size(), 43u);
  const MLInputs text = MLInputsOf(dir.Write("notes.txt", "nada\n"));
  // Plain text is of no type that either model scores, so neither recorder is called.
  EXPECT_FALSE(text.file || text.script);
}

}  // namespace
}  // namespace engine
