// Two network namespaces of a test's own, joined by a veth pair: the near
// side (192.0.2.1, 2001:db8::1) where plans are applied, and the far side
// listening on 192.0.2.2, 192.0.2.3, 2001:db8::2 and 2001:db8::3, ports 8443
// and 9443. The test process never enters them: it runs tools through
// "ip netns exec", and the fake "nft" that NetnsPair::RouteNft puts first on
// PATH does the same (RouteTool, for any tool and namespace), so ExecRunner
// applies plans for real inside the near namespace. Needs root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/testing/tools.h"
#include "internal/enforce/enforce_testing.h"

namespace enforce::testing {

// Makes the tool on PATH run inside the network namespace ns. The fake calls
// ip and the tool by their real paths, so that it never finds itself (ip
// itself can be routed too).
inline void RouteTool(FakeTools& tools, const std::string& ns, const std::string& name) {
  const std::string fakes = tools.dir().path().string();
  auto ip = base::LookPath("ip");
  auto real = base::LookPath(name);
  ASSERT_TRUE(ip.has_value()) << "ip";
  ASSERT_TRUE(real.has_value()) << name;
  ASSERT_NE(ip->find(fakes), 0u) << "ip is already a fake";
  ASSERT_NE(real->find(fakes), 0u) << name << " is already a fake";
  tools.Add(name, "exec " + *ip + " netns exec " + ns + " " + *real + " \"$@\"");
}

// Runs work on a task of its own that has joined the named network
// namespace; tasks that work starts stay there.
inline void InNamespace(const std::string& name, const std::function<void()>& work) {
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    const int joined = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    ASSERT_EQ(joined, 0) << name;
    work();
  }).join();
}

class NetnsPair {
 public:
  NetnsPair() {
    static std::atomic<int> counter{0};
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    near_ = "vantor-near-" + id;
    far_ = "vantor-far-" + id;
    ok_ = Ip({"netns", "add", near_}) && Ip({"netns", "add", far_}) &&
          Ip({"link", "add", "name", "vnear", "netns", near_, "type", "veth", "peer", "name", "vfar", "netns", far_}) &&
          Side(near_, "vnear", {"192.0.2.1/24"}, {"2001:db8::1/64"}) &&
          Side(far_, "vfar", {"192.0.2.2/24", "192.0.2.3/24"}, {"2001:db8::2/64", "2001:db8::3/64"});
    if (!ok_) return;
    auto server = base::Process::Start({.argv = {"ip", "netns", "exec", far_, "/usr/bin/python3", "-c", kServer}});
    ok_ = server.has_value();
    if (ok_) server_ = std::move(*server);
    // Ready once the far side answers.
    for (int i = 0; ok_ && i < 50 && Connect({"192.0.2.2 8443"}) != "ok\n"; ++i) ::usleep(100000);
  }
  ~NetnsPair() {
    server_.reset();
    Ip({"netns", "del", near_});
    Ip({"netns", "del", far_});
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ok() const { return ok_; }
  const std::string& near() const { return near_; }
  const std::string& far() const { return far_; }

  // Makes "nft" on PATH run inside the near namespace.
  void RouteNft(FakeTools& tools) const { RouteTool(tools, near_, "nft"); }

  // Connects from the near side to each "address port" target with a
  // one-second limit; one line per target, "ok" or "fail". prefix runs
  // the client, e.g. as another user through setpriv.
  std::string Connect(const std::vector<std::string>& targets, std::vector<std::string> prefix = {}) const {
    return ConnectFrom(near_, targets, std::move(prefix));
  }
  // The same from the network namespace ns.
  std::string ConnectFrom(const std::string& ns, const std::vector<std::string>& targets,
                          std::vector<std::string> prefix = {}) const {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns};
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.insert(argv.end(), {"/usr/bin/python3", "-c", kClient});
    argv.insert(argv.end(), targets.begin(), targets.end());
    return base::testing::RunTool(argv).out;
  }

 private:
  friend class NetnsLan;
  static constexpr char kServer[] = R"(
import selectors, socket
sel = selectors.DefaultSelector()
for port in (8443, 9443):
    s = socket.socket(socket.AF_INET6)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::", port))
    s.listen(64)
    sel.register(s, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        conn, _ = key.fileobj.accept()
        conn.close()
)";
  static constexpr char kClient[] = R"(
import socket, sys
for target in sys.argv[1:]:
    host, port = target.split()
    try:
        socket.create_connection((host, int(port)), timeout=1).close()
        print("ok")
    except OSError:
        print("fail")
)";

  static bool Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::RunOutput ran = base::testing::RunTool(argv);
    if (!ran.status) ADD_FAILURE() << "ip failed: " << ran.err;
    return ran.status.has_value();
  }
  static bool Side(const std::string& ns, const std::string& link, const std::vector<std::string>& v4,
                   const std::vector<std::string>& v6) {
    bool ok = Ip({"-n", ns, "link", "set", "lo", "up"}) && Ip({"-n", ns, "link", "set", link, "up"});
    for (const std::string& a : v4) ok = ok && Ip({"-n", ns, "addr", "add", a, "dev", link});
    for (const std::string& a : v6) ok = ok && Ip({"-n", ns, "addr", "add", a, "dev", link, "nodad"});
    return ok;
  }

  std::string near_, far_;
  bool ok_ = false;
  std::unique_ptr<base::Process> server_;
};

// A third namespace, a LAN that the near side of pair routes for:
// 198.51.100.2 and 2001:db8:1::2 behind the near side's 198.51.100.1 and
// 2001:db8:1::1, which forwards both families; the far side routes the LAN's
// prefixes through the near side. Traffic from the LAN to the far side is
// forwarded traffic of the near namespace. Needs root.
class NetnsLan {
 public:
  explicit NetnsLan(const NetnsPair& pair) : pair_(pair), lan_("vantor-lan-" + pair.near().substr(12)) {
    const std::string& near = pair.near();
    ok_ = pair.ok() && NetnsPair::Ip({"netns", "add", lan_}) &&
          NetnsPair::Ip({"link", "add", "name", "vrouter", "netns", near, "type", "veth", "peer", "name", "vlan",
                         "netns", lan_}) &&
          NetnsPair::Side(near, "vrouter", {"198.51.100.1/24"}, {"2001:db8:1::1/64"}) &&
          NetnsPair::Side(lan_, "vlan", {"198.51.100.2/24"}, {"2001:db8:1::2/64"}) &&
          NetnsPair::Ip({"-n", lan_, "route", "add", "default", "via", "198.51.100.1"}) &&
          NetnsPair::Ip({"-n", lan_, "-6", "route", "add", "default", "via", "2001:db8:1::1"}) &&
          NetnsPair::Ip({"-n", pair.far(), "route", "add", "198.51.100.0/24", "via", "192.0.2.1"}) &&
          NetnsPair::Ip({"-n", pair.far(), "-6", "route", "add", "2001:db8:1::/64", "via", "2001:db8::1"}) &&
          base::testing::RunTool({"ip", "netns", "exec", near, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1",
                                  "net.ipv6.conf.all.forwarding=1"})
              .status.has_value();
  }
  ~NetnsLan() { NetnsPair::Ip({"netns", "del", lan_}); }
  NetnsLan(const NetnsLan&) = delete;
  NetnsLan& operator=(const NetnsLan&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return lan_; }
  // Waits (at most 10 s) until the LAN reaches every target: routes answer
  // once neighbour discovery on both links is done.
  bool Ready(const std::vector<std::string>& targets) const {
    std::string all;
    for (size_t i = 0; i < targets.size(); ++i) all += "ok\n";
    for (int i = 0; i < 20; ++i) {
      if (Connect(targets) == all) return true;
      ::usleep(100000);
    }
    return Connect(targets) == all;
  }
  // Connects from the LAN, as NetnsPair::Connect does from the near side.
  std::string Connect(const std::vector<std::string>& targets) const { return pair_.ConnectFrom(lan_, targets); }

 private:
  const NetnsPair& pair_;
  std::string lan_;
  bool ok_ = false;
};

}  // namespace enforce::testing
