/*
 * Runs the built program with one command line at a time and checks its exit status, standard
 * output and standard error. Most cases sit in tables: a row gives the arguments and the expected
 * result, and one loop starts a new process for it through Agent. The rows stop at flag parsing,
 * at a missing argument or at an early failure, so no server is needed. The texts are part of the
 * contract, so a changed message in the program needs the same change here.
 */
#include <gtest/gtest.h>

#include <regex>

#include "cli_testing.h"
#include "internal/base/testing/temp_dir.h"

namespace {

using clitest::Agent;
using clitest::ExitCode;

// Rows that put "=" before this text compare the whole of standard error with it, so accents,
// spacing and the final newline must match the program's output exactly.
constexpr const char* kUsage =
    "uso: vantor-agent enroll --server URL --token TOKEN | configure --server URL --token TOKEN | "
    "configure-from-name --name INSTALADOR [--server URL] | local … | run [--dry-run] | once [--dry-run] | status | "
    "analyze RUTA... | prefilter [--mode enforce|detect] [--clamdb CARPETA] | behavior-lab [--raw] [--seconds N] | "
    "definitions verify --dir PAQUETE [--public PEM] | clamscan [-d CARPETA] [-r] RUTA... | "
    "authorize-removal [--code CÓDIGO] | cleanup | version\n";

TEST(Cli, Version) {
  auto out = Agent({"version"});
  EXPECT_EQ(ExitCode(out), 0);
  EXPECT_EQ(out.out, "0.4.7\n");
}

// Status 2 goes with a command line that cannot be used, 0 with a request for help, and 1 with a
// well-formed command that then fails.
TEST(Cli, UsageAndStatuses) {
  base::testing::TempDir dir;
  // The folder "nada" is not created, so the state cannot be loaded: status then exits 1, while
  // authorize-removal takes it as nothing to protect and exits 0 in silence.
  const std::string missing = dir.Path("nada/state.json");
  struct Case {
    std::vector<std::string> args;
    // Added after the entries Agent sets itself, which clear VANTOR_ENROLL_TOKEN, so a token in
    // the caller's environment does not reach a row that gives none.
    std::vector<base::EnvChange> env;
    int status;
    // Text without "=" is a prefix, except that text starting with "invalid" may stand anywhere.
    // An empty string therefore accepts whatever was written.
    std::string errStart;  // "=" + text: the whole of standard error
  } cases[] = {
      {{}, {}, 2, std::string("=") + kUsage},
      {{"frobnicate"}, {}, 2, std::string("=") + kUsage},
      {{"local"}, {}, 2, "=uso: vantor-agent local status | getProtection | enroll --token-file ARCHIVO [--server URL] | "
                          "unenroll [--code CÓDIGO] | setLocalPolicy [--policy-file ARCHIVO|--clear]\n"},
      {{"configure-from-name", "-h"}, {}, 0, "Usage of configure-from-name:\n"},
      {{"clamav-compile"}, {}, 2, std::string("=") + kUsage},
      {{"definitions"}, {}, 2, "uso: vantor-agent definitions verify --dir PAQUETE"},
      {{"definitions", "verify"}, {}, 1, "=rechazado: falta --dir\n"},
      {{"clamav-compile", "a", "b"}, {}, 2, std::string("=") + kUsage},
      {{"version", "-nope"}, {}, 2, "flag provided but not defined: -nope\nUsage of version:\n"},
      {{"watchdog", "--nope"}, {}, 2, "flag provided but not defined: -nope\nUsage of watchdog:\n"},
      {{"watchdog", "-h"}, {}, 0, "Usage of watchdog:\n  -clamdb string\n"},
      {{"watchdog"}, {}, 0, "="},
      {{"run", "-h"}, {}, 0, "Usage of run:\n"},
      {{"once", "-h"}, {}, 0, "Usage of once:\n"},
      {{"enroll", "-h"}, {}, 0, "Usage of enroll:\n"},
      {{"configure", "-help"}, {}, 0, "Usage of configure:\n"},
      {{"status", "-h"}, {}, 0, "Usage of status:\n"},
      {{"cleanup", "-h"}, {}, 0, "Usage of cleanup:\n"},
      {{"prefilter", "-h"}, {}, 0, "Usage of prefilter:\n"},
      {{"authorize-removal", "-h"}, {}, 0, "Usage of authorize-removal:\n"},
      {{"run", "--dry-run=maybe"}, {}, 2, "invalid boolean value"},
      {{"enroll", "--server", "https://c.invalid"}, {}, 2, std::string("=") + kUsage},
      {{"enroll", "--token", "t"}, {}, 2, std::string("=") + kUsage},
      {{"configure", "--server", "https://c.invalid", "--state", missing}, {}, 2, std::string("=") + kUsage},
      {{"configure", "--token", "t", "--state", missing}, {{"VANTOR_ENROLL_TOKEN", "t"}}, 2,
       std::string("=") + kUsage},
      {{"status", "--state", missing}, {}, 1, ""},
      {{"authorize-removal", "--state", missing}, {}, 0, "="},
      // The guard child has no monitor here, whatever its input (none).
      {{"guard"}, {}, 1, "=análisis al acceso no disponible en esta plataforma\n"},
      {{"prefilter"}, {}, 1, ""},
  };
  for (const auto& c : cases) {
    auto out = Agent(c.args, c.env);
    EXPECT_EQ(ExitCode(out), c.status) << testing::PrintToString(c.args) << "\n" << out.err;
    // For "=" alone, substr(1) is empty, so the command must write nothing to standard error; that
    // is how the silent watchdog row is checked.
    if (c.errStart.starts_with("="))
      EXPECT_EQ(out.err, c.errStart.substr(1)) << testing::PrintToString(c.args);
    else if (c.errStart.starts_with("invalid"))
      EXPECT_NE(out.err.find(c.errStart), std::string::npos) << out.err;
    else
      EXPECT_TRUE(out.err.starts_with(c.errStart)) << testing::PrintToString(c.args) << "\n" << out.err;
    // Holds for the help rows too: flag help goes to standard error.
    EXPECT_EQ(out.out, "") << testing::PrintToString(c.args);
  }
}

// The fatal log path: a dated line on standard error, status 1.
TEST(Cli, FatalLines) {
  base::testing::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    // Looked for anywhere in the output, since the line starts with a changing time and the state
    // path lies in a temporary folder.
    std::string text;
  } cases[] = {
      {{"status", "--state", dir.Path("nada/state.json")}, "nada/state.json"},
      {{"prefilter"}, "VantorFlt solo existe en Windows\n"},
      {{"once", "--state", dir.Path("nada/state.json")}, "nada/state.json"},
  };
  for (const auto& c : cases) {
    auto out = Agent(c.args);
    EXPECT_EQ(ExitCode(out), 1) << out.err;
    // Anchored at the start, so nothing may be printed before the time stamp; the trailing space
    // separates it from the message.
    EXPECT_TRUE(std::regex_search(out.err, std::regex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ")))
        << out.err;
    EXPECT_NE(out.err.find(c.text), std::string::npos) << out.err;
  }
}

}  // namespace
