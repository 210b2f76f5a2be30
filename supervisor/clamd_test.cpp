// End to end with Debian's real clamd in a private directory made here, with
// a configuration of our own (a one-line database, the socket inside the
// directory): nothing of the system's clamd set-up is used.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/testing/tools.h"
#include "supervisor/testing/harness.h"

namespace {

using namespace supervisor_testing;
using namespace std::chrono_literals;

constexpr const char* kClamd = "/usr/sbin/clamd";

// One command over clamd's local socket; the whole answer, or "" when the
// daemon cannot be reached.
std::string AskClamd(const fs::path& socket_path, const std::string& command) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, command.data(), command.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(command.size())) {
    char buffer[256];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, got);
  }
  close(fd);
  return answer;
}

pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may hold spaces: the state and parent
  // follow its closing parenthesis.
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

TEST(Clamd, RunsSupervisedAndIsCleanedUp) {
  VANTOR_REQUIRE_TOOL(kClamd);
  Workspace ws;
  fs::create_directory(ws.dir / "db");
  // MD5 and size of "hello\n" (printf 'hello\n' | md5sum).
  WriteFile(ws.dir / "db" / "test.hdb", "b1946ac92492d2347c6235b4d2611184:6:Supervisor.Test\n");
  fs::path socket_path = ws.dir / "clamd.sock";
  WriteFile(ws.conf, "LocalSocket " + socket_path.string() + "\nDatabaseDirectory " +
                         (ws.dir / "db").string() + "\n");

  Supervisor supervisor(Launch{.args = {kClamd, ws.conf.string()}, .output = ws.output});
  bool ponged = WaitUntil([&] { return AskClamd(socket_path, "nPING\n") == "PONG\n"; },
                          60s);
  ASSERT_TRUE(ponged) << "clamd did not answer; its output:\n" << ReadFile(ws.output);

  std::smatch match;
  std::string owner = ReadFile(ws.dir / "owner.json");
  ASSERT_TRUE(std::regex_match(
      owner, match, std::regex(R"(\{"version":1,"supervisorPid":(\d+),"enginePid":(\d+)\}\n)")))
      << owner;
  EXPECT_EQ(std::stoi(match[1]), supervisor.pid());
  pid_t engine = std::stoi(match[2]);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(engine) + "/exe"), kClamd);
  EXPECT_EQ(ParentOf(engine), supervisor.pid());

  supervisor.CloseInput();
  EXPECT_EQ(supervisor.Wait(), 0);
  EXPECT_FALSE(ProcessExists(engine));
  EXPECT_FALSE(fs::exists(ws.dir));
}

}  // namespace
