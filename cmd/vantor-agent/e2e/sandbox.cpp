/*
 * Builds the private network and files the end-to-end tests run in, then gives them ways to act
 * inside the agent's half. EnterSandbox must come first: it leaves the machine's namespaces,
 * mounts the private files and lays the veth link, in that order. The setup helpers return empty
 * text on success and the reason otherwise, so the first failure ends the chain. Later calls share
 * the bundle file and the named namespace made there.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/testing/tools.h"
#include "sandbox_testing.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// The files mounted over the system's, on the private /run: they go with
// the mount namespace.
constexpr char kFilesDir[] = "/run/vantor-e2e";

std::string bundlePath() { return std::string(kFilesDir) + "/ca-certificates.crt"; }

// Call it right after the failing call, before anything else can change errno.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string bindFile(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return errnoText("bind " + target);
  return "";
}

std::string run(const std::vector<std::string>& argv) {
  base::RunOutput ran = base::testing::RunTool(argv);
  if (ran.status) return "";
  std::string line;
  for (const auto& arg : argv) line += arg + " ";
  return line + "failed: " + ran.err;
}

std::string mountPrivateFiles() {
  // Makes the whole mount tree private first, so that the mounts below don't spread back to the
  // machine's own namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errnoText("private /");
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return errnoText("tmpfs /run");
  // A policy that allows USB storage removes the block file: keep the
  // machine's folder out of reach.
  if (fs::is_directory("/etc/modprobe.d") && ::mount("tmpfs", "/etc/modprobe.d", "tmpfs", 0, "mode=0755") != 0)
    return errnoText("tmpfs /etc/modprobe.d");
  if (::mkdir(kFilesDir, 0755) != 0) return errnoText(std::string("mkdir ") + kFilesDir);
  const std::string hosts = std::string(kFilesDir) + "/hosts";
  if (!base::WriteFileAtomic(hosts, std::string("127.0.0.1 localhost\n") + kConsoleAddress + " " + kConsoleName + "\n"))
    return "hosts";
  // Read before the bind below covers this path; the copy then starts from the system's
  // certificates.
  auto system = base::ReadFile(kSystemBundle);
  if (!system) return std::string("read ") + kSystemBundle;
  if (!base::WriteFileAtomic(bundlePath(), *system)) return "bundle";
  ::chmod(bundlePath().c_str(), 0644);
  ::chmod(hosts.c_str(), 0644);
  if (auto failed = bindFile(hosts, "/etc/hosts"); !failed.empty()) return failed;
  return bindFile(bundlePath(), kSystemBundle);
}

// The order matters: the namespace must exist before a link can put its peer there, and ip keeps
// its handle under /run, so the tmpfs has to be mounted already.
std::string joinNamespaces() {
  const std::string ns = kAgentNamespace;
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "netns", "add", ns},
           {"ip", "link", "add", "vconsole", "type", "veth", "peer", "name", "vagent", "netns", ns},
           {"ip", "addr", "add", std::string(kConsoleAddress) + "/24", "dev", "vconsole"},
           {"ip", "link", "set", "vconsole", "up"},
           {"ip", "-n", ns, "link", "set", "lo", "up"},
           {"ip", "-n", ns, "addr", "add", std::string(kAgentAddress) + "/24", "dev", "vagent"},
           {"ip", "-n", ns, "link", "set", "vagent", "up"},
       }) {
    if (auto failed = run(argv); !failed.empty()) return failed;
  }
  return "";
}

}  // namespace

std::string EnterSandbox() {
  if (::geteuid() != 0) return "the end-to-end suite runs as root";
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return errnoText("unshare");
  if (auto failed = mountPrivateFiles(); !failed.empty()) return failed;
  return joinNamespaces();
}

void TrustConsole(const testconsole::Console& console) {
  auto pem = base::ReadFile(console.CAFile());
  // Appends in place, since the bind mount shows this very file: replacing it by a rename would
  // leave the old one mounted.
  std::ofstream(bundlePath(), std::ios::app) << "\n" << pem.value_or("");
}

std::vector<std::string> InAgentNamespace(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", kAgentNamespace});
  return argv;
}

bool AgentHasTable(const std::string& table) {
  const std::string listed = base::testing::RunTool(InAgentNamespace({"nft", "list", "tables"})).out;
  // The newline ends the match at the full name: "inet vantor_isolate" isn't found in "table inet
  // vantor_isolate2".
  return listed.find("table " + table + "\n") != std::string::npos;
}

bool ConnectsFromAgent(const std::string& address, int port) {
  bool connected = false;
  // setns moves only the calling thread, so a short-lived one enters the agent's namespace and the
  // test's own thread stays in the console's.
  std::thread([&] {
    base::UniqueFd ns(::open((std::string("/run/netns/") + kAgentNamespace).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
    // A socket belongs to the network namespace it is created in, so this has to follow setns.
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      connected = true;
      return;
    }
    if (errno != EINPROGRESS) return;
    pollfd wait{.fd = fd.get(), .events = POLLOUT};
    if (::poll(&wait, 1, 1000) != 1) return;
    int error = 0;
    socklen_t size = sizeof error;
    // A refused connection also makes the socket ready, so only SO_ERROR tells success from
    // failure.
    connected = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }).join();
  return connected;
}

Listener::Listener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back; port_
  // stays 0 when a step fails.
  sockaddr_in at{.sin_family = AF_INET};
  ::inet_pton(AF_INET, kConsoleAddress, &at.sin_addr);
  socklen_t size = sizeof at;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd_, 16) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) == 0)
    port_ = ntohs(at.sin_port);
}

Listener::~Listener() { ::close(fd_); }

}  // namespace e2e
