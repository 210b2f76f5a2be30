/*
 * Checks flag parsing through a small set with two strings, a boolean and an integer, as a command
 * would register them. The cases cover which arguments are consumed, the exact error texts, help
 * requests and the usage listing.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// The set keeps pointers to the sibling members, so a copied Flags would still write into the
// original. Tests build a new one where they need the defaults back.
struct Flags {
  std::string state = "/var/state.json";
  std::string mode = "enforce";
  bool dryRun = false;
  long long seconds = 0;
  FlagSet set{"analyze"};
  Flags() {
    set.String("state", &state, "archivo de estado");
    set.String("mode", &mode, "modo");
    set.Bool("dry-run", &dryRun, "calcula los cambios sin aplicarlos");
    set.Int("seconds", &seconds, "segundos");
  }
};

TEST(FlagSet, ParsesBothDashStylesAndStopsAtArguments) {
  Flags f;
  // "-b" is not registered, yet it causes no error, because parsing has already stopped at "a".
  ASSERT_EQ(f.set.Parse({"--state=/x", "-mode", "detect", "-dry-run", "--seconds", "5", "a", "-b"}),
            FlagSet::Outcome::kOk);
  EXPECT_EQ(f.state, "/x");
  EXPECT_EQ(f.mode, "detect");
  EXPECT_TRUE(f.dryRun);
  EXPECT_EQ(f.seconds, 5);
  EXPECT_EQ(f.set.remaining(), (std::vector<std::string>{"a", "-b"}));

  Flags g;
  // After "--" the text "-state" is an ordinary argument; parsed as a flag it would fail for want
  // of a value.
  ASSERT_EQ(g.set.Parse({"-dry-run=false", "--", "-state"}), FlagSet::Outcome::kOk);
  EXPECT_FALSE(g.dryRun);
  EXPECT_EQ(g.set.remaining(), std::vector<std::string>{"-state"});
}

TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-state"}, "flag needs an argument: -state"},
      {{"-dry-run=maybe"}, "invalid boolean value \"maybe\" for -dry-run: parse error"},
      {{"-seconds", "x"}, "invalid value \"x\" for flag -seconds: parse error"},
      {{"---state"}, "bad flag syntax: ---state"},
  };
  for (const auto& c : cases) {
    Flags f;
    EXPECT_EQ(f.set.Parse(c.args), FlagSet::Outcome::kError);
    EXPECT_EQ(f.set.message(), c.message);
  }
  Flags h;
  // Neither "h" nor "help" is registered here, which is what makes both a help request.
  EXPECT_EQ(h.set.Parse({"-h"}), FlagSet::Outcome::kHelp);
  EXPECT_EQ(h.set.Parse({"--help"}), FlagSet::Outcome::kHelp);
}

TEST(FlagSet, UsageListsFlagsSortedWithDefaults) {
  Flags f;
  // The false and 0 defaults are left out, while string defaults appear in quotes.
  EXPECT_EQ(f.set.Usage(),
            "Usage of analyze:\n"
            "  -dry-run\n    \tcalcula los cambios sin aplicarlos\n"
            "  -mode string\n    \tmodo (default \"enforce\")\n"
            "  -seconds int\n    \tsegundos\n"
            "  -state string\n    \tarchivo de estado (default \"/var/state.json\")\n");
}

}  // namespace
}  // namespace base
