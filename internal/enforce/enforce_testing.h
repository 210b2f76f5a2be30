// Stand-ins for the system tools and runners of the enforce tests.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/enforce/runner.h"
#include "internal/enforce/systemfw.h"

namespace enforce::testing {

// A folder of fake programs placed first on PATH while the object lives.
// Each fake is a shell script; calls() reads the log the fakes append to.
class FakeTools {
 public:
  FakeTools() : path_("PATH", dir_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")) {}

  // Adds a program; body runs under sh after its arguments are logged as one
  // line, "name arg1 arg2 ...". Returns the program's path.
  std::string Add(const std::string& name, const std::string& body) {
    return dir_.Write(name, "#!/bin/sh\necho \"" + name + " $*\" >> '" + log() + "'\n" + body + "\n", 0755);
  }
  std::string log() const { return dir_.Path("calls.log"); }
  std::string calls() const { return base::testing::ReadFile(log()); }
  const base::testing::TempDir& dir() const { return dir_; }

 private:
  base::testing::TempDir dir_;
  base::testing::ScopedEnv path_;
};

// A fake socketfilterfw at the overridable path while the object lives.
class FakeSocketFilter {
 public:
  FakeSocketFilter(FakeTools& tools, const std::string& body) : previous_(SocketFilterPath()) {
    SetSocketFilterPath(tools.Add("socketfilterfw", body));
  }
  ~FakeSocketFilter() { SetSocketFilterPath(previous_); }
  FakeSocketFilter(const FakeSocketFilter&) = delete;
  FakeSocketFilter& operator=(const FakeSocketFilter&) = delete;

 private:
  std::string previous_;
};

// Every nftables script of a plan passes "nft -c" (inside a fresh network
// namespace, so nothing of the machine is looked at). Needs root and nft.
inline void ExpectNftAccepts(const Plan& plan) {
  for (const Step& step : plan) {
    if (step.Name != "nft" || step.Input.empty()) continue;
    base::RunOutput ran = base::testing::RunTool({"unshare", "--net", "nft", "-c", "-f", "-"}, step.Input);
    EXPECT_THAT(ran.status, base::testing::IsOk()) << ran.err << "\n" << step.Input;
  }
}

// A plan as readable text, one line per step: the name and arguments
// (each in brackets), "(best effort)" when so, then the input's lines each
// after "| ".
inline std::string PlanText(const Plan& plan) {
  std::string text;
  for (const Step& step : plan) {
    text += step.Name;
    for (const std::string& arg : step.Args) text += " [" + arg + "]";
    if (step.BestEffort) text += " (best effort)";
    text += "\n";
    size_t start = 0;
    while (start < step.Input.size()) {
      size_t end = step.Input.find('\n', start);
      if (end == std::string::npos) end = step.Input.size() - 1;
      text += "| " + step.Input.substr(start, end - start + 1);
      if (text.back() != '\n') text += "\n";
      start = end + 1;
    }
  }
  return text;
}

// The text of a plan that must have been made.
inline std::string Text(const base::Result<Plan>& plan) {
  EXPECT_THAT(plan, base::testing::IsOk());
  return plan ? PlanText(*plan) : "";
}

// An OutputRunner that records every step and answers from a script of
// the test's own.
class ScriptedRunner final : public OutputRunner {
 public:
  using Answer = std::function<StepOutput(const Step&)>;
  explicit ScriptedRunner(Answer answer = [](const Step&) { return StepOutput{}; }) : answer_(std::move(answer)) {}

  base::Status Run(const base::Context& context, const Step& step) override { return Output(context, step).status; }
  StepOutput Output(const base::Context&, const Step& step) override {
    Steps.push_back(step);
    return answer_(step);
  }

  std::vector<Step> Steps;

 private:
  Answer answer_;
};

}  // namespace enforce::testing
