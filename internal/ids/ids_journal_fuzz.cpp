// The journal reader over arbitrary journalctl output.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/ids/source.h"

namespace {

// Answers every command with the fuzz input.
class EchoRunner final : public enforce::OutputRunner {
 public:
  explicit EchoRunner(std::string output) : output_(std::move(output)) {}
  base::Status Run(const base::Context&, const enforce::Step&) override { return {}; }
  // Hands back the same bytes whatever the step asks for, so the input alone decides what the
  // reader sees.
  enforce::StepOutput Output(const base::Context&, const enforce::Step&) override { return {.output = output_}; }

 private:
  std::string output_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto runner = std::make_shared<EchoRunner>(std::string(reinterpret_cast<const char*>(data), size));
  ids::HostSource source("linux", runner);
  // Runner, source and cursor are new for each input; a position left over from an earlier one
  // would make a crash hard to reproduce.
  ids::Cursor cursor;
  source.journal(base::Context(), cursor);
  return 0;
}
