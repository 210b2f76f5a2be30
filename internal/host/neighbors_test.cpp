#include "internal/host/neighbors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/exec.h"
#include "internal/base/files.h"

namespace host {
namespace {

using protocol::Neighbor;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

std::string fixture(const std::string& name) { return base::ReadFile(std::string(TESTDATA_DIR) + "/" + name).value(); }

TEST(ParseNeighbors, RealLinuxOutput) {
  const Neighbor gateway{.IP = "192.0.2.1", .MAC = "02:fc:00:00:00:05"};
  EXPECT_THAT(ParseNeighbors(fixture("arp-an.txt")), UnorderedElementsAre(gateway));
  // The IPv6 entry there is FAILED.
  EXPECT_THAT(ParseNeighbors(fixture("ip-neigh.txt")), UnorderedElementsAre(gateway));
}

TEST(ParseNeighbors, Lines) {
  struct Case {
    std::string text;
    std::vector<Neighbor> want;
  } cases[] = {
      // macOS arp prints single hex digits.
      {"? (192.168.1.1) at 0:11:22:33:44:5 on en0 ifscope [ethernet]", {{"192.168.1.1", "00:11:22:33:44:05"}}},
      // Windows arp: address, then the hardware address with dashes.
      {"  192.168.1.20          00-11-22-33-44-55     dynamic", {{"192.168.1.20", "00:11:22:33:44:55"}}},
      {"? (10.0.0.7) at AA:BB:CC:DD:EE:FF on en0", {{"10.0.0.7", "aa:bb:cc:dd:ee:ff"}}},
      {"? (192.168.1.9) at (incomplete) on en0 ifscope [ethernet]", {}},
      {"10.0.0.2 dev eth0 lladdr 52:54:00:12:34:56 REACHABLE", {{"10.0.0.2", "52:54:00:12:34:56"}}},
      {"fe80::1 dev eth0 lladdr 52:54:00:12:34:57 router STALE", {{"fe80::1", "52:54:00:12:34:57"}}},
      {"10.0.0.3 dev eth0 lladdr 52:54:00:12:34:58 FAILED", {}},
      {"10.0.0.4 dev eth0 lladdr 52:54:00:12:34:59 INCOMPLETE", {}},
      {"10.0.0.5 dev eth0  FAILED", {}},
      {"Interface: 192.168.1.5 --- 0x4\r\n  Internet Address      Physical Address      Type", {}},
      // One neighbour per hardware address: the later line wins.
      {"? (10.0.0.1) at 0:1:2:3:4:5 on en0\n? (10.0.0.9) at 00:01:02:03:04:05 on en0",
       {{"10.0.0.9", "00:01:02:03:04:05"}}},
      {"", {}},
      {"\xff\xfe garbage (\n", {}},
  };
  for (const Case& c : cases) EXPECT_THAT(ParseNeighbors(c.text), UnorderedElementsAreArray(c.want)) << c.text;
}

TEST(Neighbors, AgreesWithLinuxNeighbourTable) {
  // arp -an and ip neigh read the same kernel table; compare the IPv4 part.
  auto ip = base::Run(base::Context(), base::Command{.argv = {"ip", "-4", "neigh"}});
  ASSERT_TRUE(ip.status);
  EXPECT_THAT(Neighbors(), UnorderedElementsAreArray(ParseNeighbors(ip.out)));
}

}  // namespace
}  // namespace host
