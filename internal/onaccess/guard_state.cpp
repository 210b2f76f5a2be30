/*
 * Turns a Settings value into the scanner's rules and picks the engine behind its heuristics. The
 * hash, name and application rules go in first and do not depend on the engine. The held engine
 * and its sequence survive a switch to off, so turning the heuristics on again needs no reload.
 */
#include "internal/onaccess/guard_state.h"

#include <fmt/format.h>

#include <set>

#include "internal/match/set.h"
#include "internal/onaccess/run_guard.h"

namespace onaccess {
namespace {

std::set<std::string> setOf(const base::Slice<std::string>& texts) { return {texts.begin(), texts.end()}; }

}  // namespace

base::Result<engineChoice> guardEngine(const Settings& settings) {
  std::optional<base::Error> packageError;
  const int64_t wanted = settings.DefinitionsSequence;
  // A package must be strictly newer: with embedded 7, a wanted 7 goes straight to the built-in
  // engine.
  if (!settings.DefinitionsDir.empty() && Definitions.embedded < wanted) {
    if (Definitions.open) {
      auto opened = Definitions.open(settings.DefinitionsDir, wanted, AgentVersion);
      if (opened) return engineChoice{.engine = *opened, .sequence = wanted};
      packageError = opened.error();
    } else {
      packageError = ErrNoStoredDefinitions();
    }
  }
  auto builtin = engine::NewDefault();
  if (!builtin) return base::Fail(builtin.error());
  engineChoice choice{.engine = *builtin};
  if (packageError) choice.warning = base::Error::Wrap(fmt::format("definiciones {}", wanted), *packageError);
  return choice;
}

base::Result<std::optional<base::Error>> guardState::apply(const Settings& settings) {
  const std::set<std::string> protectedHashes = setOf(settings.Protected);
  scanner_.SetRules(settings.Hashes, settings.Names, protectedHashes, match::Compile(settings.Exclusions));
  scanner_.SetApplications(settings.AppsMode, match::Compile(settings.AppPaths), settings.AppHashes, protectedHashes);
  std::optional<base::Error> warning;
  const bool engineOn = settings.EngineMode == "detect" || settings.EngineMode == "enforce";
  // The built-in engine is kept under sequence 0, so after package 5 fails, 0 differs from 5 and
  // the next call tries it again.
  if (engineOn && (!detector_ || sequence_ != settings.DefinitionsSequence)) {
    auto choice = guardEngine(settings);
    if (!choice) {
      scanner_.SetEngine(std::nullopt, "off", {});
      return base::Fail(choice.error());
    }
    detector_ = choice->engine;
    sequence_ = choice->sequence;
    warning = choice->warning;
  }
  scanner_.SetEngine(detector_, settings.EngineMode, setOf(settings.Allowed));
  return warning;
}

}  // namespace onaccess
