/*
 * Checks how a peer's ids become a name and an administrator flag, and how connection slots are
 * shared out among users. The credential tests use made-up ids, or a real socket pair whose two
 * ends belong to this process. Each limits test takes one object through a chain of calls, so
 * every expectation depends on the calls before it.
 */
#include "internal/localapi/peer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/localapi/connection_limits.h"

namespace localapi {
namespace {

using base::testing::IsOk;

TEST(PeerTest, AdminIsRootOrGroup80AmongTheFirstSixteen) {
  std::vector<gid_t> fifteenOthers(15, 20);
  std::vector<gid_t> at15 = fifteenOthers;
  at15.push_back(80);  // index 15: the sixteenth, still looked at
  std::vector<gid_t> at16 = at15;
  at16.insert(at16.begin(), 20);  // index 16: beyond the record
  struct Case {
    const char* name;
    PeerCredentials credentials;
    bool admin;
  };
  const Case cases[] = {
      {"root", {0, {0}}, true},
      {"root without groups", {0, {}}, true},
      {"80 primary", {501, {80}}, true},
      {"80 supplementary", {501, {20, 12, 80}}, true},
      {"outside 80", {501, {20, 12}}, false},
      {"no groups", {501, {}}, false},
      {"80 sixteenth", {501, at15}, true},
      {"80 seventeenth", {501, at16}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAdmin(c.credentials), c.admin) << c.name;
}

TEST(PeerTest, UserNameFallsBackToTheNumber) {
  EXPECT_EQ(userName(0), "root");
  // Relies on the system running the test having no account with this id.
  EXPECT_EQ(userName(3'999'001), "uid 3999001");
  EXPECT_EQ(peerOf({3'999'001, {80}}).User, "uid 3999001");
  EXPECT_TRUE(peerOf({3'999'001, {80}}).Admin);
}

TEST(PeerTest, ReadsOwnCredentialsGroupFirst) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  base::UniqueFd a(fds[0]), b(fds[1]);
  auto credentials = ReadPeerCredentials(a.get());
  ASSERT_THAT(credentials, IsOk());
  // Linux records the effective ids of the process that made the pair, hence geteuid and getegid.
  EXPECT_EQ(credentials->UID, ::geteuid());
  ASSERT_FALSE(credentials->Groups.empty());
  EXPECT_EQ(credentials->Groups.front(), ::getegid());
}

TEST(PeerTest, NotASocketIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe's end is a valid descriptor but no socket, so getsockopt itself refuses it.
  base::UniqueFd r(fds[0]), w(fds[1]);
  EXPECT_FALSE(ReadPeerCredentials(r.get()).has_value());
}

TEST(ConnectionLimitsTest, BoundsAllAndEachUser) {
  connectionLimits limits(3, 2);
  EXPECT_TRUE(limits.tryAcquire(1));
  EXPECT_TRUE(limits.tryAcquire(1));
  EXPECT_FALSE(limits.tryAcquire(1));  // the user's bound
  EXPECT_TRUE(limits.tryAcquire(2));
  EXPECT_FALSE(limits.tryAcquire(3));  // the total bound
  // User 1 drops to one slot and the total to two; user 3 takes the free place, and user 4 finds
  // the total at three again.
  limits.release(1);
  EXPECT_TRUE(limits.tryAcquire(3));
  EXPECT_FALSE(limits.tryAcquire(4));
  limits.release(1);
  limits.release(2);
  limits.release(3);
  limits.release(7);  // never acquired: no effect
  EXPECT_TRUE(limits.tryAcquire(4));
  EXPECT_TRUE(limits.tryAcquire(5));
  EXPECT_TRUE(limits.tryAcquire(6));
  // Three fit and the fourth does not, so the count stood at exactly zero; had release(7) lowered
  // it, this one would fit as well.
  EXPECT_FALSE(limits.tryAcquire(7));
}

TEST(ConnectionLimitsTest, OrdinaryUsersLeaveTheAdministratorsRoom) {
  // Ordinary users may hold two of the four slots between them, which 501 and 502 use up with one
  // each.
  connectionLimits limits(4, 2, 2);
  EXPECT_TRUE(limits.tryAcquire(501));
  EXPECT_TRUE(limits.tryAcquire(502));
  EXPECT_FALSE(limits.tryAcquire(503));  // the rest is the administrators'
  EXPECT_TRUE(limits.tryAcquire(0, true));
  EXPECT_TRUE(limits.tryAcquire(504, true));
  EXPECT_FALSE(limits.tryAcquire(0, true));  // the total bound
  limits.release(0, true);
  // The total is down to three of four, but ordinary users still hold their two, and that bound
  // decides.
  EXPECT_FALSE(limits.tryAcquire(503));  // an administrator's slot freed stays theirs
  limits.release(501);
  EXPECT_TRUE(limits.tryAcquire(503));
}

}  // namespace
}  // namespace localapi
