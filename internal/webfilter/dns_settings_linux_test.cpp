// The Linux plans run for real (tee, rm, ln, mkdir) on files under a
// temporary root; systemctl is a fake that logs its calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/enforce/enforce_testing.h"
#include "internal/webfilter/webfilter_testing.h"
#include "internal/webfilter/dns_settings.h"
#include "internal/webfilter/exec_output.h"

namespace webfilter {
namespace {

namespace fs = std::filesystem;
using base::testing::IsErrorWith;
using base::testing::IsOk;
using base::testing::ReadFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::fixture;

// Root for tests that read, install and restore in turn. The root set here is process-wide, so the
// reader and the plans find their files under root_ without being handed a path.
class LinuxRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLinuxRootForTesting(root_.path());
    tools_.Add("systemctl", "exit 0");
  }
  // Put back even after a failed assertion; otherwise later tests in the process would go on
  // working under this test's directory.
  void TearDown() override { SetLinuxRootForTesting("/"); }

  std::string path(const std::string& name) const { return root_.Path(name); }
  // A failed read is recorded but doesn't end the test: the caller then gets an empty Snapshot,
  // whose Linux member holds nothing.
  Snapshot read() {
    auto snapshot = ReadSnapshot(ctx_, "linux", ExecOutput);
    EXPECT_THAT(snapshot, IsOk());
    return snapshot ? *snapshot : Snapshot{};
  }
  // Takes the Result itself, so that a refused plan fails here before a command runs. ASSERT_THAT
  // leaves just this helper; the calling test goes on.
  void apply(base::Result<enforce::Plan> plan) {
    ASSERT_THAT(plan, IsOk());
    enforce::ExecRunner runner;
    ASSERT_THAT(enforce::Apply(ctx_, runner, *plan), IsOk());
  }

  base::testing::TempDir root_;
  enforce::testing::FakeTools tools_;
  base::Context ctx_;
};

TEST_F(LinuxRoot, PlainFile) {
  const std::string original = fixture("resolv_plain.conf");
  root_.Write("etc/resolv.conf", original);
  const Snapshot snapshot = read();
  ASSERT_TRUE(snapshot.Linux);
  EXPECT_FALSE(snapshot.Linux->Resolved);
  EXPECT_EQ(snapshot.Linux->ResolvConf, original);
  // Upstreams() gives addresses ready to dial, with port 53 added and IPv6 in brackets, while
  // Linux->Upstreams keeps them bare for rendering.
  EXPECT_THAT(Upstreams(snapshot), ::testing::ElementsAre("192.0.2.1:53", "[2001:db8::1]:53", "198.51.100.7:53"));

  apply(InstallPlan(snapshot));
  EXPECT_EQ(ReadFile(path("etc/resolv.conf")), RenderResolvConf(original, snapshot.Linux->Upstreams));
  apply(RestorePlan(snapshot));
  EXPECT_EQ(ReadFile(path("etc/resolv.conf")), original);
  // Without systemd-resolved there is nothing to reload, so neither plan may call systemctl.
  EXPECT_EQ(tools_.calls(), "");
}

TEST_F(LinuxRoot, SymbolicLink) {
  const std::string target = fixture("resolv_plain.conf");
  root_.Write("run/resolvconf/resolv.conf", target);
  root_.Mkdir("etc");
  // The target is relative to etc, so the link resolves inside the temporary root.
  fs::create_symlink("../run/resolvconf/resolv.conf", path("etc/resolv.conf"));
  const Snapshot snapshot = read();
  EXPECT_EQ(snapshot.Linux->Symlink, "../run/resolvconf/resolv.conf");

  apply(InstallPlan(snapshot));
  // The link has to go before the write: tee follows links and would overwrite the file under run,
  // which line by line must stay as it was.
  EXPECT_FALSE(fs::is_symlink(path("etc/resolv.conf")));
  EXPECT_THAT(ReadFile(path("etc/resolv.conf")), StartsWith("# Managed by Sentrovane web filter."));
  EXPECT_EQ(ReadFile(path("run/resolvconf/resolv.conf")), target);

  apply(RestorePlan(snapshot));
  ASSERT_TRUE(fs::is_symlink(path("etc/resolv.conf")));
  // The link text is compared, not just where it leads, since the restore must bring back the
  // relative form.
  EXPECT_EQ(fs::read_symlink(path("etc/resolv.conf")), "../run/resolvconf/resolv.conf");
  EXPECT_EQ(ReadFile(path("etc/resolv.conf")), target);
}

TEST_F(LinuxRoot, ResolvedStubWithoutAndWithDropIn) {
  const std::string ours = path("etc/systemd/resolved.conf.d/vantor-dns.conf");
  // Each round ends restored, so the second starts from its own files. Without an earlier drop-in
  // the restore deletes ours; with one it writes the old text back.
  for (const bool hadDropIn : {false, true}) {
    SCOPED_TRACE(hadDropIn);
    root_.Write("etc/resolv.conf", fixture("resolv_stub.conf"));
    root_.Write("run/systemd/resolve/resolv.conf", fixture("resolved_list.conf"));
    const std::string handWritten = "[Resolve]\nDNSSEC=no\n";
    if (hadDropIn) root_.Write("etc/systemd/resolved.conf.d/vantor-dns.conf", handWritten);
    const Snapshot snapshot = read();
    EXPECT_TRUE(snapshot.Linux->Resolved);
    EXPECT_EQ(snapshot.Linux->DropIn.has_value(), hadDropIn);
    EXPECT_THAT(Upstreams(snapshot), ::testing::ElementsAre("192.0.2.53:53", "198.51.100.53:53"));

    apply(InstallPlan(snapshot));
    EXPECT_EQ(ReadFile(ours), RenderResolvedDropIn({"192.0.2.53", "198.51.100.53"}));
    // With the stub in use the redirect lives in the drop-in alone, and resolv.conf keeps pointing
    // at systemd-resolved.
    EXPECT_EQ(ReadFile(path("etc/resolv.conf")), fixture("resolv_stub.conf"));
    apply(RestorePlan(snapshot));
    if (hadDropIn) {
      EXPECT_EQ(ReadFile(ours), handWritten);
    } else {
      EXPECT_FALSE(fs::exists(ours));
    }
  }
  // Two rounds with one reload for the install and one for the restore make four lines.
  EXPECT_EQ(tools_.calls(),
            "systemctl try-reload-or-restart systemd-resolved\n"
            "systemctl try-reload-or-restart systemd-resolved\n"
            "systemctl try-reload-or-restart systemd-resolved\n"
            "systemctl try-reload-or-restart systemd-resolved\n");
}

// After a crash the redirect is still in place and no snapshot was saved:
// what this system wrote must not become the "original".
TEST_F(LinuxRoot, LeftoverRedirectIsNotTakenForTheOriginal) {
  const std::string original = "search corp.example\nnameserver 192.0.2.1\n";
  root_.Write("etc/resolv.conf", original);
  apply(InstallPlan(read()));

  const Snapshot afterCrash = read();
  EXPECT_THAT(afterCrash.Linux->Upstreams, ::testing::ElementsAre("192.0.2.1"));
  apply(RestorePlan(afterCrash));
  const std::string restored = ReadFile(path("etc/resolv.conf"));
  EXPECT_THAT(restored, ::testing::Not(HasSubstr("127.0.0.1")));
  EXPECT_THAT(restored, ::testing::Not(HasSubstr("Sentrovane")));
  EXPECT_EQ(restored, "nameserver 192.0.2.1\nsearch corp.example\n");

  // The stub's drop-in of ours is removed by the restore, not kept.
  root_.Write("etc/resolv.conf", fixture("resolv_stub.conf"));
  root_.Write("run/systemd/resolve/resolv.conf", "nameserver 127.0.0.1\nnameserver 192.0.2.53\n");
  root_.Write("etc/systemd/resolved.conf.d/vantor-dns.conf", RenderResolvedDropIn({"192.0.2.53"}));
  const Snapshot stub = read();
  EXPECT_FALSE(stub.Linux->DropIn.has_value());
  EXPECT_THAT(stub.Linux->Upstreams, ::testing::ElementsAre("192.0.2.53"));
  apply(RestorePlan(stub));
  EXPECT_FALSE(fs::exists(path("etc/systemd/resolved.conf.d/vantor-dns.conf")));
}

// The drop-in read is the one of the system whose resolv.conf is read.
TEST(ReadLinuxTest, TakesTheDropInBesideTheGivenFile) {
  base::testing::TempDir other;
  other.Write("etc/resolv.conf", fixture("resolv_stub.conf"));
  other.Write("run/systemd/resolve/resolv.conf", fixture("resolved_list.conf"));
  const std::string handWritten = "[Resolve]\nDNSSEC=no\n";
  other.Write("etc/systemd/resolved.conf.d/vantor-dns.conf", handWritten);
  base::testing::TempDir elsewhere;  // the standard paths, without a drop-in
  // If the drop-in were looked up under the global root, it would be missing and DropIn would stay
  // unset.
  SetLinuxRootForTesting(elsewhere.path());
  auto snapshot = ReadLinux(other.Path("etc/resolv.conf"), other.Path("run/systemd/resolve/resolv.conf"));
  // Reset before the assertions, which may return early; a plain TEST has no TearDown to do it.
  SetLinuxRootForTesting("/");
  ASSERT_THAT(snapshot, IsOk());
  ASSERT_TRUE(snapshot->Linux && snapshot->Linux->Resolved);
  EXPECT_EQ(snapshot->Linux->DropIn, handWritten);
}

TEST_F(LinuxRoot, ReadErrors) {
  EXPECT_THAT(ReadSnapshot(ctx_, "linux", ExecOutput), IsErrorWith(HasSubstr("resolv.conf")));
  root_.Write("etc/resolv.conf", fixture("resolv_stub.conf"));
  // The stub file alone names no real server, so without the list under run the read fails instead
  // of giving a snapshot with nothing to forward to.
  EXPECT_THAT(ReadSnapshot(ctx_, "linux", ExecOutput),
              IsErrorWith(StartsWith("systemd-resolved sin lista de servidores reales: ")));
}

TEST_F(LinuxRoot, FailingReloadFailsThePlan) {
  // Adding the same name again replaces the fake from SetUp.
  tools_.Add("systemctl", "echo 'Unit systemd-resolved.service not loaded.' >&2; exit 5");
  root_.Write("etc/resolv.conf", fixture("resolv_stub.conf"));
  root_.Write("run/systemd/resolve/resolv.conf", fixture("resolved_list.conf"));
  auto plan = InstallPlan(read());
  ASSERT_THAT(plan, IsOk());
  enforce::ExecRunner runner;
  // Calls Apply directly because apply() demands success. The text on stderr must reach the error,
  // or the cause of the failed reload would be lost.
  EXPECT_THAT(enforce::Apply(ctx_, runner, *plan), IsErrorWith(HasSubstr("systemd-resolved.service not loaded")));
}

}  // namespace
}  // namespace webfilter
