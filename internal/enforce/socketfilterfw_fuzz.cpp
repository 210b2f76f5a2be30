// Fuzz target: any bytes as the four answers of socketfilterfw (separated by
// NUL bytes) and as an application's "--getappblocked" answer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/enforce/appfw.h"
#include "internal/enforce/systemfw.h"

namespace {

// Gives the same text as a successful answer to whatever step it is asked to run, so macSnapshot
// parses fuzz input without starting a process.
class AnswerRunner final : public enforce::OutputRunner {
 public:
  explicit AnswerRunner(std::string_view answer) : answer_(answer) {}
  base::Status Run(const base::Context& context, const enforce::Step& step) override {
    return Output(context, step).status;
  }
  enforce::StepOutput Output(const base::Context&, const enforce::Step&) override {
    return {.output = std::string(answer_)};
  }

 private:
  // Only a view: the fuzz input must outlive the runner.
  std::string_view answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  size_t start = 0;
  // At most three cuts are made, so further NUL bytes stay inside the fourth part.
  for (int i = 0; i < 3; ++i) {
    const size_t end = input.find('\0', start);
    if (end == std::string_view::npos) break;
    parts.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  // After a trailing NUL, start equals the input size and this part is empty.
  parts.push_back(input.substr(std::min(start, input.size())));
  // Pads with empty views: "a\0b" becomes "a", "b", "", "".
  parts.resize(4);
  (void)enforce::ParseMacFirewall(parts[0], parts[1], parts[2], parts[3]);
  AnswerRunner runner(input);
  (void)enforce::macSnapshot(base::Context(), runner, "/Applications/X.app");
  return 0;
}
