// The package self-test over the samples built into the program.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "internal/definitions/definitions.h"

namespace definitions {

// Generated from selftest/ (see selftest/make.py).
std::string_view sampleEicar();
std::string_view sampleSonda();
std::string_view sampleBenignText();
std::string_view sampleBenignShell();

namespace {

// The .bin samples are kept scrambled with this byte, so that no scanner
// reading the program or the source tree takes them for what they test.
constexpr char kSampleMask = 0x5A;

bool ruleDetection(const engine::Detection& detection) {
  return detection.ID != "SVHE-ML" && detection.ID != "SVHE-ML-SCRIPT";
}

std::string judged(std::string_view name, std::string_view verdict, std::string_view expected) {
  return std::string(name) + " salió " + std::string(verdict) + ", debía salir " + std::string(expected);
}

}  // namespace

std::string sample(std::string_view name) {
  std::string_view stored;
  if (name == "eicar.bin") stored = sampleEicar();
  if (name == "sonda.bin") stored = sampleSonda();
  if (name == "benigno.txt") stored = sampleBenignText();
  if (name == "benigno.sh") stored = sampleBenignShell();
  std::string bytes(stored);
  if (name.ends_with(".bin")) {
    for (char& c : bytes) c = static_cast<char>(c ^ kSampleMask);
  }
  return bytes;
}

base::Status Package::SelfTest() const {
  std::vector<std::string> failures;
  if (std::string v = Verdict("eicar.com", sample("eicar.bin")); v != engine::kMalicious) {
    failures.push_back(judged("eicar.com", v, "malicioso"));
  }
  const std::string probe = sample("sonda.bin");
  engine::Result result = engine_.Analyze(engine::MemorySource(probe), static_cast<int64_t>(probe.size()),
                                          "sonda.ps1", engine::DefaultLimits());
  if (std::none_of(result.Detections.begin(), result.Detections.end(), ruleDetection)) {
    failures.emplace_back("sonda.ps1 no disparó ninguna regla");
  }
  for (std::string_view name : {"benigno.txt", "benigno.sh"}) {
    if (std::string v = Verdict(name, sample(name)); v != engine::kClean) failures.push_back(judged(name, v, "limpio"));
  }
  if (failures.empty()) return {};
  return base::Fail(fmt::format("autoprueba fallida: {}", fmt::join(failures, "; ")));
}

}  // namespace definitions
