#include <gtest/gtest.h>

#include <string>

#include "cli_testing.h"
#include "internal/base/exec.h"

namespace {

using clitest::ExitCode;

base::RunOutput guardChild(const std::string& input) {
  return base::Run(base::Context(), {.argv = {AGENT_PATH, "guard"}},
                   {.input = input, .capture = base::Capture::kSeparate});
}

constexpr char kUnsupported[] = "análisis al acceso no disponible en esta plataforma";

TEST(GuardCommand, AValidStartEndsWithOneErrorLine) {
  const std::vector<std::string> starts = {
      R"({"config":{"mode":"enforce"},"settings":{"engineMode":"detect"}})",
      // An older stored package than the built-in definitions: not opened.
      R"({"config":{"mode":"audit"},"settings":{"engineMode":"enforce","definitionsDir":"/nonexistent","definitionsSequence":0}})",
      // A newer one that is missing: the built-in engine serves, silently.
      R"({"config":{"mode":"audit"},"settings":{"engineMode":"enforce","definitionsDir":"/nonexistent","definitionsSequence":12}})",
  };
  for (const std::string& start : starts) {
    auto out = guardChild(start + "\n" + R"({"hashes":[]})" + "\n");
    EXPECT_EQ(ExitCode(out), 1) << start;
    EXPECT_EQ(out.out, std::string(R"({"error":")") + kUnsupported + "\"}\n") << start;
    EXPECT_EQ(out.err, std::string(kUnsupported) + "\n");
  }
}

// Without a start record there is nothing to answer on, but the end is the
// same.
TEST(GuardCommand, NoStartRecordNoOutput) {
  for (const std::string input : {"", "{\"config\":", "not json"}) {
    auto out = guardChild(input);
    EXPECT_EQ(ExitCode(out), 1) << input;
    EXPECT_EQ(out.out, "") << input;
    EXPECT_EQ(out.err, std::string(kUnsupported) + "\n") << input;
  }
}

}  // namespace
