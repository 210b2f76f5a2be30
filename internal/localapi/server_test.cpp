/*
 * Exercises the server over real sockets, from socket file handling and shutdown to limits,
 * request decoding and caller identity. Most tests start a RunningServer in a temporary folder
 * with a small handler whose message shows which handler ran or whom it saw. Answers are compared
 * as raw bytes where the wire format matters and through Call elsewhere. Tests that need other
 * user ids require root and run a Python script that connects under those ids. Time bounds are set
 * so that a server that hangs fails the test.
 */
#include "internal/localapi/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/localapi/client.h"
#include "internal/localapi/localapi_testing.h"

namespace localapi {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using base::testing::RunTool;
using base::testing::TempDir;
using localapi::testing::RunningServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kPython = "/usr/bin/python3";

// Answers with the operation's name as its message.
Response echoOp(const base::Context&, const Peer&, const Request& request) {
  return Response{.OK = true, .Message = request.Op};
}

// Answers with who the caller is: "user|admin" or "user|user".
Response whoAmI(const base::Context&, const Peer& peer, const Request&) {
  return Response{.OK = true, .Message = peer.User + (peer.Admin ? "|admin" : "|user")};
}

// Returns the descriptor even when connecting failed; the failed expectation is recorded and the
// caller's later steps fail on their own.
base::UniqueFd connectTo(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and one byte is held back, so the path stays NUL-terminated even if
  // it is cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  // Bounds readAll: a server that never closes the connection makes the test fail instead of
  // hanging it.
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Everything the server sends until it closes (or 10 s pass).
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is a close, negative an error or the receive timeout. They look alike to the caller, so
    // a test that cares must also check the elapsed time.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string fileMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  // The mask drops the file type bits and leaves at most four octal digits, so a socket with
  // permissions 0666 gives "0666" and the buffer always suffices.
  std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
  return text;
}

TEST(ListenTest, MakesFolderAndOpenSocketAndRemovesItAtTheEnd) {
  TempDir dir;
  // mkdir applies the process umask to its mode, so the umask is fixed for a predictable result:
  // 0755 without the bits of 022 is still 0755. The socket's 0666 comes from chmod, which ignores
  // the umask.
  mode_t old = ::umask(022);
  {
    RunningServer server(dir, echoOp);
    EXPECT_EQ(fileMode(dir.Path("run")), "0755");
    EXPECT_EQ(fileMode(server.path()), "0666");
    // Stopped explicitly, so the file can be checked after serving has ended while the server
    // object still exists.
    EXPECT_THAT(server.Stop(), IsOk());
    EXPECT_EQ(fileMode(server.path()), "missing");
  }
  ::umask(old);
}

TEST(ListenTest, ReplacesALeftoverSocket) {
  TempDir dir;
  std::filesystem::create_directories(dir.Path("run"));
  {
    // Closing a bound socket does not remove its file, so the end of this block leaves exactly
    // what a service that died would leave.
    base::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, dir.Path("run/agent.sock").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  // A new socket file gets 0777 without the umask bits, here 022, which gives 0755. The server's
  // own socket would show 0666.
  ASSERT_EQ(fileMode(dir.Path("run/agent.sock")), "0755");  // left behind, not listening
  RunningServer server(dir, echoOp);
  // The old file was there before the server, so wait for the new one to answer.
  base::Result<Response> answer = base::Fail("no intentado");
  // Calls fail until the new listener is up; 200 tries with 10 ms between them allow about two
  // seconds.
  for (int i = 0; i < 200 && !answer; ++i) {
    answer = Call(base::Context(), server.path(), "status", "", "", "", "");
    if (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer->Message, "status");
}

TEST(ListenTest, RefusesAndKeepsAnythingThatIsNotASocket) {
  TempDir dir;
  std::string path = dir.Write("run/agent.sock", "keep me");
  // Can be called directly, without a thread, because the refusal returns before any serving
  // starts.
  base::Status result = Listen(base::Context(), path, echoOp);
  EXPECT_THAT(result, IsErrorWith(path + " existe y no es un socket"));
  // The content is compared as well, since the refusal must not delete or replace the file.
  EXPECT_EQ(base::testing::ReadFile(path), "keep me");
}

TEST(ListenTest, RefusesASocketAServiceAnswersOn) {
  TempDir dir;
  RunningServer first(dir, echoOp);
  // Bounded: a second server that took the socket over would serve until then.
  EXPECT_THAT(Listen(base::WithTimeout(base::Context(), std::chrono::seconds(5)), first.path(), whoAmI),
              IsErrorWith("ya hay un servicio del agente escuchando en " + first.path()));
  // The two servers have different handlers: echoOp answers "status", whoAmI would answer with a
  // user name. The message therefore shows that the first server still owns the socket.
  auto answer = Call(base::Context(), first.path(), "status", "", "", "", "");
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer->Message, "status");
}

TEST(ListenTest, BindFailureIsReturned) {
  TempDir dir;
  // 200 characters are a valid file name but more than sun_path holds, so the failure comes from
  // the length check before a socket is made.
  std::string path = dir.Path(std::string(200, 'x'));
  EXPECT_FALSE(Listen(base::Context(), path, echoOp).has_value());
}

TEST(ListenTest, StopCutsOffAConnectionStillSendingAndReturnsAtOnce) {
  TempDir dir;
  RunningServer server(dir, echoOp);
  base::UniqueFd slow = connectTo(server.path());
  // Five bytes of an unfinished request: with neither a line feed nor a close, the server has to
  // keep reading.
  ASSERT_EQ(::send(slow.get(), "{\"op\"", 5, 0), 5);
  // Gives the server time to accept the connection and start waiting on it, which is the state
  // Stop has to interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(server.Stop(), IsOk());
  // Far below the default connection deadline of 45 seconds, so passing means the wake ended the
  // read, not the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(fileMode(server.path()), "missing");
}

TEST(ServeTest, DeadlineClosesASilentConnectionWithoutAnAnswer) {
  TempDir dir;
  RunningServer server(dir, echoOp, {.ConnectionDeadline = std::chrono::milliseconds(300)});
  base::UniqueFd silent = connectTo(server.path());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readAll(silent.get()), "");
  // An empty result alone could also be the client's own 10 second receive timeout; the shorter
  // bound shows that the server closed the connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ServeTest, UnreadableCredentialsAreAnsweredWithoutReading) {
  TempDir dir;
  std::atomic<bool> called = false;
  RunningServer server(
      dir,
      [&](const base::Context& ctx, const Peer& peer, const Request& request) {
        called = true;
        return echoOp(ctx, peer, request);
      },
      {.ReadCredentials = [](int) -> base::Result<PeerCredentials> { return base::Fail("sin credenciales"); }});
  base::UniqueFd conn = connectTo(server.path());
  EXPECT_EQ(readAll(conn.get()),
            R"({"ok":false,"code":"failed","message":"no se pudo identificar al usuario","enrolled":false,"company":null,"managed":false})"
            "\n");
  // Checked after the answer has arrived and the connection has closed, when the decision about
  // this caller is complete.
  EXPECT_FALSE(called);
}

TEST(ServeTest, ConnectionsOverTheTotalAreBusy) {
  TempDir dir;
  RunningServer server(dir, echoOp, {.MaxConnections = 2});
  base::UniqueFd first = connectTo(server.path());
  base::UniqueFd second = connectTo(server.path());
  // Connections are accepted in the order they were made, so the two silent ones hold both slots
  // when this one is looked at.
  base::UniqueFd third = connectTo(server.path());
  EXPECT_EQ(readAll(third.get()),
            R"({"ok":false,"code":"busy","message":"demasiadas conexiones con el servicio","enrolled":false,"company":null,"managed":false})"
            "\n");
  first.reset();
  second.reset();
  // The slots come back once those connections are done.
  Response last;
  // The server notices the closes on its own threads, so early calls may still be refused. A busy
  // answer is a successful Call with OK false, which is why the loop looks at OK; it allows about
  // two seconds.
  for (int i = 0; i < 100; ++i) {
    auto answer = Call(base::Context(), server.path(), "status", "", "", "", "");
    ASSERT_THAT(answer, IsOk());
    last = *answer;
    if (last.OK) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(last.OK);
}

TEST(ServeTest, CallerThatLeavesBeforeTheAnswerDoesNotStopTheServer) {
  TempDir dir;
  std::atomic<int> answered = 0;
  RunningServer server(dir, [&](const base::Context& ctx, const Peer& peer, const Request& request) {
    // Holds the answer back long enough for the client below to have closed its socket.
    if (request.Op == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ++answered;
    return echoOp(ctx, peer, request);
  });
  {
    base::UniqueFd gone = connectTo(server.path());
    // The line feed completes the request, so the handler runs although the caller leaves right
    // after sending. The spaces behind it are not part of the request line.
    std::string line = "{\"op\":\"slow\"}\n" + std::string(1000, ' ');
    ASSERT_EQ(::send(gone.get(), line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
  }
  // The count rises before the handler returns, so the write to the closed socket comes just after
  // this wait ends, around the time of the next call.
  for (int i = 0; i < 100 && answered == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The answer went to a closed socket: no SIGPIPE, and the next caller is served.
  auto answer = Call(base::Context(), server.path(), "status", "", "", "", "");
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer->Message, "status");
}

// Raw bytes from socat, which closes its sending side at the end of its input.
TEST(WireTest, RequestLimitsAndDecodingOverTheSocket) {
  VANTOR_REQUIRE_TOOL("socat");
  TempDir dir;
  RunningServer server(dir, echoOp);
  // Pads with spaces before the closing brace, which JSON ignores, to reach an exact length. The
  // head has 14 characters, so size 262143 takes 262128 spaces and one brace. A size below 15
  // would make the subtraction wrap.
  auto status = [](size_t size) {
    std::string head = R"({"op":"status")";
    return head + std::string(size - head.size() - 1, ' ') + "}";
  };
  const std::string ok = R"({"ok":true,"message":"status","enrolled":false,"company":null,"managed":false})"
                         "\n";
  const std::string tooLong =
      R"({"ok":false,"code":"bad_request","message":"mensaje demasiado largo","enrolled":false,"company":null,"managed":false})"
      "\n";
  const std::string invalid =
      R"({"ok":false,"code":"bad_request","message":"solicitud no válida","enrolled":false,"company":null,"managed":false})"
      "\n";
  struct Case {
    const char* name;
    std::string input;
    std::string answer;
  };
  // The size limit is 262144 bytes with the line feed counted: 262143 plus a line feed fits and
  // 262144 plus one does not, while 262144 ended by a close fits again. The other rows fix the
  // decoding: an unknown field is refused, but a key in another case and text after the object are
  // accepted.
  const Case cases[] = {
      {"262143 bytes and a line feed", status(262'143) + "\n", ok},
      {"262144 bytes and a line feed", status(262'144) + "\n", tooLong},
      {"262144 bytes then close", status(262'144), ok},
      {"262145 bytes then close", status(262'145), tooLong},
      {"empty line", "\n", invalid},
      {"close before any byte", "", invalid},
      {"unknown field", "{\"op\":\"status\",\"extra\":1}\n", invalid},
      {"key in another case", "{\"OP\":\"status\"}\n", ok},
      {"trailing text", "{\"op\":\"status\"} and more\n", ok},
  };
  for (const Case& c : cases) {
    // After its input ends, socat waits up to 10 seconds for the other side, so an answer to a
    // request ended by a close is still collected.
    auto out = RunTool({"socat", "-t", "10", "-", "UNIX-CONNECT:" + server.path()}, c.input);
    EXPECT_EQ(out.out, c.answer) << c.name << "\n" << out.err;
  }
}

TEST(IdentityTest, PeersUnderOtherIdentities) {
  VANTOR_REQUIRE_ROOT();
  VANTOR_REQUIRE_TOOL(kPython);
  TempDir dir;
  std::string script = testing::PeerScript(dir, TESTDATA_DIR);
  RunningServer server(dir, whoAmI);
  struct Case {
    const char* name;
    std::vector<std::string> identity;  // uid, gid, groups
    std::string message;
  };
  // Group 80 makes a caller an administrator whether it is the primary group, the only
  // supplementary one or one of several. An id without an account is named "uid" and its number,
  // so these rows do not depend on the machine's users.
  const Case cases[] = {
      {"no account", {"3999011", "3999011", "-"}, "uid 3999011|user"},
      {"80 supplementary", {"3999012", "3999012", "80"}, "uid 3999012|admin"},
      {"80 among several", {"3999013", "3999013", "20,12,80"}, "uid 3999013|admin"},
      {"80 primary", {"3999014", "80", "-"}, "uid 3999014|admin"},
      {"uid 0", {"0", "0", "-"}, "root|admin"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kPython, script, "request", server.path()};
    argv.insert(argv.end(), c.identity.begin(), c.identity.end());
    auto out = RunTool(argv, "{\"op\":\"status\"}\n");
    Response answer;
    ASSERT_THAT(base::json::Unmarshal(out.out, answer), IsOk()) << c.name << ": " << out.err;
    EXPECT_EQ(answer.Message, c.message) << c.name;
  }
}

TEST(IdentityTest, NinthConnectionOfOneUserIsBusyWhileAnotherUserIsServed) {
  VANTOR_REQUIRE_ROOT();
  VANTOR_REQUIRE_TOOL(kPython);
  TempDir dir;
  std::string script = testing::PeerScript(dir, TESTDATA_DIR);
  // Long enough that the held connections do not reach their deadline, and free their slots,
  // before the ninth is tried.
  RunningServer server(dir, whoAmI, {.ConnectionDeadline = std::chrono::seconds(20)});
  auto out = RunTool({kPython, script, "caps", server.path(), "3999021", "3999022", "8"});
  ASSERT_TRUE(out.status.has_value()) << out.err;
  std::istringstream lines(out.out);
  // The script's first line is the answer to the user over the limit, the second the answer to the
  // other user.
  std::string busy, served;
  std::getline(lines, busy);
  std::getline(lines, served);
  EXPECT_EQ(busy,
            R"({"ok":false,"code":"busy","message":"demasiadas conexiones con el servicio","enrolled":false,"company":null,"managed":false})")
      << out.err;
  EXPECT_THAT(served, HasSubstr(R"("message":"uid 3999022|user")")) << out.err;
}

TEST(IdentityTest, AdministratorsAreServedWhileOrdinaryUsersHoldEverySlotTheyMay) {
  VANTOR_REQUIRE_ROOT();
  VANTOR_REQUIRE_TOOL(kPython);
  struct Case {
    const char* name;
    uid_t users;
    size_t each;
  };
  // Of 32 connections 8 are kept for administrators, so ordinary users may hold 24. Four users
  // with eight each ask for 32 without passing the limit of 8 per user, and forty with one each
  // ask for 40; both reach the shared bound, the second with no user near the personal one.
  const Case cases[] = {
      {"four users with eight idle connections each", 4, 8},
      {"forty users with one idle connection each", 40, 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string script = testing::PeerScript(dir, TESTDATA_DIR);
    // The idle connections must outlast the three requests below, or expired ones would free slots
    // and the test would prove nothing.
    RunningServer server(dir, whoAmI, {.ConnectionDeadline = std::chrono::seconds(30)});
    std::vector<std::unique_ptr<testing::IdleConnections>> holders;
    for (uid_t i = 0; i < c.users; ++i) {
      // Ids count up from 60001, at most to 60040, so each holder is a different user and none is
      // the 60501 asked with below.
      holders.push_back(std::make_unique<testing::IdleConnections>(server.path(), 60001 + i, c.each));
    }
    for (auto& holder : holders) ASSERT_TRUE(holder->Ready()) << c.name;
    // Accepted in order: the held connections are counted before these.
    auto ask = [&](std::vector<std::string> identity) {
      std::vector<std::string> argv = {kPython, script, "request", server.path()};
      argv.insert(argv.end(), identity.begin(), identity.end());
      auto out = RunTool(argv, "{\"op\":\"status\"}\n");
      std::string line = out.out.substr(0, out.out.find('\n'));
      // The script's error output is appended so that a failed match shows why the script failed.
      return line + out.err;
    };
    EXPECT_THAT(ask({"0", "0", "-"}), HasSubstr(R"("message":"root|admin")")) << c.name;
    EXPECT_THAT(ask({"60501", "60501", "80"}), HasSubstr(R"("message":"uid 60501|admin")")) << c.name;
    // Made by the test process itself, which runs as root here, so it covers the program's own
    // client as an administrator.
    auto answer = Call(base::Context(), server.path(), "status", "", "", "", "");
    ASSERT_THAT(answer, IsOk()) << c.name;
    EXPECT_EQ(answer->Message, "root|admin") << c.name;
  }
}

TEST(StressTest, HostileClientsOfOneUserDoNotStarveAnotherNorMultiplyThreads) {
  VANTOR_REQUIRE_ROOT();
  VANTOR_REQUIRE_TOOL(kPython);
  TempDir dir;
  std::string script = testing::PeerScript(dir, TESTDATA_DIR);
  // Taken before the server starts, so the growth measured later includes the server's own thread.
  const size_t before = testing::ThreadsOf(::getpid());
  RunningServer server(dir, echoOp, {.ConnectionDeadline = std::chrono::seconds(2)});

  std::atomic<bool> hostileDone = false;
  base::RunOutput hostile;
  // Declared after the flag and the output it writes. If an assertion leaves the test early, its
  // destructor joins the thread while both still exist.
  std::jthread attacker([&] {
    hostile = RunTool({kPython, script, "hostile", server.path(), "3999031", "100", "4"});
    hostileDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let them pile up

  int answered = 0;
  size_t most = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Stops once the load script ends, so the answers and thread counts are gathered mostly under
  // load.
  while (std::chrono::steady_clock::now() < until && !hostileDone) {
    auto answer = Call(base::Context(), server.path(), "status", "", "", "", "");
    ASSERT_THAT(answer, IsOk());
    // A busy answer would pass the assertion above, so OK is checked as well: this user must get a
    // slot on each try.
    EXPECT_TRUE(answer->OK) << answer->Code << " " << answer->Message;
    ++answered;
    most = std::max(most, testing::ThreadsOf(::getpid()));
  }
  // The output is not atomic, so it may be read only after the join.
  attacker.join();
  EXPECT_GT(answered, 5);
  // The server thread, the attacker's thread, and connection threads for at
  // most 8 connections of the attacker and 1 of ours, with slack for the
  // runner and for threads a loaded machine still lists for a moment: far
  // below one per hostile client (100).
  EXPECT_LE(most, before + 2 + 9 + 8) << "before " << before;
  // The script reports problems by printing, so silence is its success.
  EXPECT_THAT(hostile.out + hostile.err, ::testing::IsEmpty());
}

}  // namespace
}  // namespace localapi
