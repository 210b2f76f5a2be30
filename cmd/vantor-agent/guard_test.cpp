#include <gtest/gtest.h>

#include <string>

#include "internal/base/exec.h"

namespace {

base::RunOutput guardChild(const std::string& input) {
  return base::Run(base::Context(), {.argv = {AGENT_PATH, "guard"}},
                   {.input = input, .capture = base::Capture::kSeparate});
}

int exitCode(const base::RunOutput& out) {
  if (out.status) return 0;
  auto* exit = out.status.error().As<base::ExitError>();
  return exit ? exit->code : -1;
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
    EXPECT_EQ(exitCode(out), 1) << start;
    EXPECT_EQ(out.out, std::string(R"({"error":")") + kUnsupported + "\"}\n") << start;
    EXPECT_EQ(out.err, std::string(kUnsupported) + "\n");
  }
}

TEST(GuardCommand, NoStartRecordNoOutput) {
  for (const std::string input : {"", "{\"config\":", "not json"}) {
    auto out = guardChild(input);
    EXPECT_EQ(exitCode(out), 1) << input;
    EXPECT_EQ(out.out, "") << input;
    EXPECT_NE(out.err, "") << input;
  }
}

}  // namespace
