// The commands README.md shows under "Run", run as a reader would run them,
// so that the README cannot drift from the program. A block follows the
// marker line kReadmeMarker; "$ " starts a command, the lines after it are
// what the command printed. In a printed line "…" stands for any text, and
// the README may leave lines out, but those it shows come in this order.
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_testing.h"
#include "system_files_testing.h"
#include "internal/base/testing/eventually.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kReadmeMarker = "<!-- cmd/vantor-agent/readme_test.cpp runs the next block -->";
constexpr const char* kReadmeProgram = "build/cmd/vantor-agent/vantor-agent";

const fs::path kReadmeSource = fs::canonical(fs::path(__FILE__).parent_path() / "../..");

struct ReadmeCommand {
  std::string line;                 // after "$ "
  std::vector<std::string> output;  // as shown
};

std::vector<std::string> ReadmeSplit(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) {
    if (separator != ' ' || !part.empty()) parts.push_back(part);
  }
  return parts;
}

// The marked blocks of the README, each a list of commands.
std::vector<std::vector<ReadmeCommand>> ReadmeBlocks(const std::string& readme) {
  std::vector<std::vector<ReadmeCommand>> blocks;
  enum { kText, kMarked, kInBlock } where = kText;
  for (const std::string& line : ReadmeSplit(readme, '\n')) {
    if (where == kText) {
      if (line == kReadmeMarker) where = kMarked;
    } else if (where == kMarked) {
      EXPECT_TRUE(line.starts_with("```")) << "the marker must stand just before a block: " << line;
      blocks.emplace_back();
      where = kInBlock;
    } else if (line.starts_with("```")) {
      where = kText;
    } else if (line.starts_with("$ ")) {
      blocks.back().push_back({line.substr(2), {}});
    } else {
      EXPECT_FALSE(blocks.back().empty()) << "output before any command: " << line;
      if (!blocks.back().empty()) blocks.back().back().output.push_back(line);
    }
  }
  EXPECT_NE(where, kInBlock) << "a marked block is not closed";
  return blocks;
}

// A log line without its date and time, which differ from run to run.
std::string ReadmeWithoutDate(const std::string& line) {
  static const std::regex date(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(line, date, "", std::regex_constants::format_first_only);
}

// True when line is what shown shows, "…" standing for any text.
bool ReadmeLineMatches(const std::string& shown, const std::string& line) {
  const std::vector<std::string> pieces = [&] {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at; (at = shown.find("…", start)) != std::string::npos; start = at + std::strlen("…"))
      out.push_back(shown.substr(start, at - start));
    out.push_back(shown.substr(start));
    return out;
  }();
  if (pieces.size() == 1) return shown == line;
  if (!line.starts_with(pieces.front()) || !line.ends_with(pieces.back())) return false;
  size_t at = pieces.front().size();
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    at = line.find(pieces[i], at);
    if (at == std::string::npos) return false;
    at += pieces[i].size();
  }
  return at + pieces.back().size() <= line.size();
}

// Empty when the lines shown appear among printed in the same order;
// otherwise what is missing.
std::string ReadmeMismatch(const std::string& command, const std::vector<std::string>& shown,
                           const std::string& printed) {
  std::vector<std::string> lines;
  for (std::string line : ReadmeSplit(printed, '\n')) {
    for (size_t at; (at = line.find(kReadmeSource.string() + "/")) != std::string::npos;)
      line.erase(at, kReadmeSource.string().size() + 1);
    lines.push_back(ReadmeWithoutDate(line));
  }
  size_t next = 0;
  for (const std::string& want : shown) {
    while (next < lines.size() && !ReadmeLineMatches(ReadmeWithoutDate(want), lines[next])) ++next;
    if (next == lines.size()) return "$ " + command + "\nshows: " + want + "\nbut printed:\n" + printed;
    ++next;
  }
  return "";
}

// Runs the commands of one block as one shell would, with what a test needs
// in place of the machine's: the program just built, a dry run over a state
// folder and socket in dir, stand-in tools on PATH.
class ReadmeShell {
 public:
  explicit ReadmeShell(const base::testing::TempDir& dir)
      : dir_(dir),
        socket_(dir.Path("run/agent.sock")),
        env_{{"VANTOR_AGENT_SOCKET", socket_}, {"PATH", clitest::FakeToolsPath(dir)}} {}

  ~ReadmeShell() {
    if (!service_) return;
    ADD_FAILURE() << "the block leaves the service running";
    service_->Stop(SIGTERM);
  }

  // The first word of each command run.
  const std::vector<std::string>& Words() const { return words_; }

  void Run(const ReadmeCommand& command) {
    std::vector<std::string> words = ReadmeSplit(command.line, ' ');
    ASSERT_FALSE(words.empty());
    if (words == std::vector<std::string>{"kill", "%1"}) return stop(command);
    ASSERT_EQ(words[0], kReadmeProgram) << "no test runs: " << command.line;
    ASSERT_GE(words.size(), 2u) << command.line;
    words_.push_back(words[1]);
    const bool background = words.back() == "&";
    if (background) words.pop_back();
    std::vector<std::string> args = substituted(words);
    if (!background) {
      // What only reads is asked again until the agent has caught up, as a
      // reader would after a few seconds.
      const bool reads = args == std::vector<std::string>{"local", "status"};
      std::string mismatch;
      base::testing::Eventually([&] {
        base::RunOutput out = clitest::Agent(args, env_);
        mismatch = ReadmeMismatch(command.line, command.output, out.out);
        if (clitest::ExitCode(out) != 0) mismatch = "$ " + command.line + "\nfailed:\n" + out.out + out.err;
        return !reads || mismatch.empty();
      });
      EXPECT_EQ(mismatch, "");
      return;
    }
    ASSERT_FALSE(service_) << "one service at a time: " << command.line;
    service_.emplace(dir_, args, env_);
    serviceCommand_ = command;
    EXPECT_TRUE(base::testing::Eventually([&] { return fs::exists(socket_); })) << service_->Log();
  }

 private:
  // The words after the program's, the state file in the test's folder.
  std::vector<std::string> substituted(const std::vector<std::string>& words) const {
    std::vector<std::string> args;
    for (size_t i = 1; i < words.size(); ++i) {
      std::string word = words[i];
      if (words[i - 1] == "--state") word = dir_.Path("state/state.json");
      args.push_back(word);
      // The plans are recorded, never applied to this machine.
      if (i == 1 && word == "run") args.push_back("--dry-run");
    }
    return args;
  }

  void stop(const ReadmeCommand& command) {
    words_.push_back("kill");
    ASSERT_TRUE(service_) << "nothing to stop";
    EXPECT_TRUE(command.output.empty()) << command.line;
    EXPECT_EQ(service_->Stop(SIGTERM), 0) << service_->Log();
    EXPECT_EQ(ReadmeMismatch(serviceCommand_.line, serviceCommand_.output, service_->Log()), "");
    service_.reset();
  }

  const base::testing::TempDir& dir_;
  std::string socket_;
  std::vector<base::EnvChange> env_;
  std::optional<clitest::Started> service_;
  ReadmeCommand serviceCommand_;
  std::vector<std::string> words_;
};

TEST(Readme, RunCommandsPrintWhatTheReadmeShows) {
  VANTOR_REQUIRE_ROOT();
  const std::vector<std::vector<ReadmeCommand>> blocks =
      ReadmeBlocks(base::testing::ReadFile(kReadmeSource / "README.md"));
  std::set<std::string> words;
  clitest::WithPrivateSystemFiles([&] {
    // From the checkout's top folder, as a reader runs them: the README's
    // paths stay relative, so what the engine prints does not depend on
    // where the checkout is (a folder under /tmp is a user's folder to it).
    // The body's thread has a file-system context of its own since its
    // unshare, so no other thread changes folder.
    ASSERT_EQ(::chdir(kReadmeSource.c_str()), 0) << std::strerror(errno);
    for (const auto& block : blocks) {
      base::testing::TempDir dir;
      ReadmeShell shell(dir);
      for (const ReadmeCommand& command : block) {
        SCOPED_TRACE("$ " + command.line);
        shell.Run(command);
        if (::testing::Test::HasFatalFailure()) break;
      }
      words.insert(shell.Words().begin(), shell.Words().end());
    }
  });
  // What a newcomer must find there: judging files, and the service under a
  // local policy, set and read through the socket, then stopped.
  for (const char* word : {"analyze", "run", "local", "kill"}) EXPECT_TRUE(words.contains(word)) << word;
}

}  // namespace
