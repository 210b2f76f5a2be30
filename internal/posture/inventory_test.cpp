/*
 * Exercises the inventory in two ways: scripted tools run through the real Host, which covers
 * arguments and output handling, and a ScriptedSystem that answers by exact command line and
 * records what ran. An unlisted command counts as a failure there, which is how missing tools are
 * simulated. The expected lists pin down entry order, skipped lines and the cap of 6000.
 */
#include "internal/posture/inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "internal/base/testing/temp_dir.h"
#include "internal/posture/posture_testing.h"

namespace posture {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testing::fixture;

protocol::Package pkg(std::string name, std::string version) { return {std::move(name), std::move(version)}; }

TEST(DarwinSoftware, BundlesInNameOrderWithVersions) {
  testing::FakeTools tools;
  Settings settings;
  settings.applications = tools.dir().Mkdir("Applications");
  // Inner.app lies one level down inside Sub, so it must not be listed; neither must Sub itself
  // nor notes.txt.
  for (const char* bundle : {"Foo.app", "Bar.app", "Zed.app", "alpha.app", "Sub/Inner.app"}) {
    tools.dir().Mkdir(std::string("Applications/") + bundle + "/Contents");
  }
  tools.dir().Write("Applications/notes.txt", "");
  // The sixth argument is the plist path. The branches cover a version with a leading space, a
  // failure with text, a version with an inner space and, for Zed, a silent failure.
  tools.Add("plutil", R"sh(case "$6" in
*/Foo.app/Contents/Info.plist) printf ' 1.2.3\n' ;;
*/Bar.app/Contents/Info.plist) echo "$6: Could not extract value, error: No value at that key path or invalid key path: CFBundleShortVersionString"; exit 1 ;;
*/alpha.app/Contents/Info.plist) echo '10.0 (beta)' ;;
*) exit 1 ;;
esac
)sh");
  // Byte order puts capitals before small letters, so alpha comes after Zed.
  EXPECT_THAT(darwinSoftware(Host(), settings),
              ElementsAre(pkg("Bar", ""), pkg("Foo", "1.2.3"), pkg("Zed", ""), pkg("alpha", "10.0 (beta)")));
  // Bar is asked first although Foo was created first, so the commands follow the sorted order
  // too.
  EXPECT_THAT(tools.Calls(), ::testing::StartsWith("plutil -extract CFBundleShortVersionString raw -o - " +
                                                   settings.applications + "/Bar.app/Contents/Info.plist\n"));
}

TEST(DarwinSoftware, NoBundles) {
  testing::ScriptedSystem system;
  base::testing::TempDir dir;
  Settings settings;
  settings.applications = dir.path().string();
  EXPECT_THAT(darwinSoftware(system, settings), IsEmpty());
  settings.applications = dir.Path("missing");
  EXPECT_THAT(darwinSoftware(system, settings), IsEmpty());
  // Neither the empty folder nor the missing one may start plutil.
  EXPECT_THAT(system.ran, IsEmpty());
}

TEST(DarwinSoftware, CutToTheFirstInNameOrder) {
  base::testing::TempDir dir;
  for (int i = 0; i < 7000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "App%04d.app", i);
    std::ofstream(dir.path() / name).flush();  // any entry named *.app counts; files are quicker to make
  }
  // No commands are scripted, so each plutil run fails and the versions come out empty.
  testing::ScriptedSystem system;
  Settings settings;
  settings.applications = dir.path().string();
  std::vector<protocol::Package> got = software(system, "darwin", settings);
  ASSERT_EQ(got.size(), 6000u);
  EXPECT_EQ(got.front(), pkg("App0000", ""));
  EXPECT_EQ(got.back(), pkg("App5999", ""));
  // Counting the runs shows that the cut happens before the loop: cutting only in software would
  // give 7000 here.
  EXPECT_EQ(system.ran.size(), 6000u);
}

TEST(LinuxSoftware, DpkgThenRpm) {
  const std::string dpkgCall = "dpkg-query -W -f=${Package}\t${Version}\n";
  const std::string rpmCall = "rpm -qa --qf %{NAME}\t%{VERSION}-%{RELEASE}\n";
  {
    testing::ScriptedSystem system;
    // The line without a tab and the blank one are dropped, the space after the libc6 version is
    // kept, and "odd" keeps its second tab inside the version.
    system.commands[dpkgCall] = "bash\t5.2-1\nno tab here\r\n\nlibc6\t2.36-9+deb12u4 \nodd\ta\tb\n";
    EXPECT_THAT(linuxSoftware(system),
                ElementsAre(pkg("bash", "5.2-1"), pkg("libc6", "2.36-9+deb12u4 "), pkg("odd", "a\tb")));
    // An answer from dpkg-query means rpm is never run.
    EXPECT_THAT(system.ran, ElementsAre(dpkgCall));
  }
  {
    testing::ScriptedSystem system;
    system.commands[rpmCall] = "bash\t5.2.15-3.fc39\n";
    EXPECT_THAT(linuxSoftware(system), ElementsAre(pkg("bash", "5.2.15-3.fc39")));
    // dpkg-query is unscripted here, so it fails first and rpm follows.
    EXPECT_THAT(system.ran, ElementsAre(dpkgCall, rpmCall));
  }
  {
    testing::ScriptedSystem system;
    EXPECT_THAT(linuxSoftware(system), IsEmpty());
  }
  {
    testing::ScriptedSystem system;  // warnings are read through, rpm is not asked
    system.commands[dpkgCall] = "dpkg-query: warning: files list file for package 'x' missing\nbash\t5.2-1\n";
    EXPECT_THAT(linuxSoftware(system), ElementsAre(pkg("bash", "5.2-1")));
    EXPECT_THAT(system.ran, ElementsAre(dpkgCall));
  }
}

TEST(LinuxSoftware, FakeRpmOnPath) {
  testing::FakeTools tools;
  // Only rpm is scripted, so the test counts on dpkg-query not being found.
  tools.Add("rpm", R"sh(printf 'bash\t5.2.15-3.fc39\nzlib\t1.2.13-4.fc39\n')sh");
  EXPECT_THAT(software(Host(), "linux", Settings{}),
              ElementsAre(pkg("bash", "5.2.15-3.fc39"), pkg("zlib", "1.2.13-4.fc39")));
  // The first newline belongs to the format argument itself and the second ends the recorded call.
  EXPECT_EQ(tools.Calls(), "rpm -qa --qf %{NAME}\t%{VERSION}-%{RELEASE}\n\n");
}

TEST(LinuxSoftware, CutToFirst6000) {
  testing::ScriptedSystem system;
  std::string out;
  // The numbers are not padded, so ending at p5999 also shows that the tool's order is kept;
  // sorting would put p10 ahead of p2.
  for (int i = 0; i < 7000; ++i) out += "p" + std::to_string(i) + "\t1\n";
  system.commands["dpkg-query -W -f=${Package}\t${Version}\n"] = out;
  std::vector<protocol::Package> got = software(system, "linux", Settings{});
  ASSERT_EQ(got.size(), 6000u);
  EXPECT_EQ(got.back().Name, "p5999");
}

TEST(ParseUninstall, KeysWithDisplayNames) {
  EXPECT_THAT(parseUninstall(fixture("reg-uninstall.txt")),
              ElementsAre(pkg("7-Zip 23.01 (x64)", "23.01"), pkg("Foo Bar", "1.0")));
  // Early stands before any key line and still counts. Under HKEY_X, the type "SZ" is not a
  // registry type word, Last overwrites Later within the same key, and a version line without data
  // leaves the version empty.
  EXPECT_THAT(parseUninstall("    DisplayName    REG_SZ    Early\r\nHKEY_X\r\n    DisplayName    SZ    NotReg\r\n"
                             "    DisplayName    REG_SZ    Later\r\n    DisplayName    REG_SZ    Last\r\n"
                             "    DisplayVersion    REG_SZ\r\n"),
              ElementsAre(pkg("Early", ""), pkg("Last", "")));
  EXPECT_THAT(parseUninstall(""), IsEmpty());
}

TEST(WindowsSoftware, BothRegistryViews) {
  testing::FakeTools tools;
  // The second argument is the registry key. The 32-bit pattern is tested first and any other key
  // gets the native fixture.
  tools.Add("reg", "case \"$2\" in\n*WOW6432Node*) exec /bin/cat '" + std::string(TESTDATA_DIR) +
                       "/reg-uninstall-wow64.txt' ;;\n*) exec /bin/cat '" + TESTDATA_DIR +
                       "/reg-uninstall.txt' ;;\nesac\n");
  EXPECT_THAT(
      software(Host(), "windows", Settings{}),
      ElementsAre(pkg("7-Zip 23.01 (x64)", "23.01"), pkg("Foo Bar", "1.0"), pkg("Notepad++ (32-bit x86)", "8.6.2")));
  EXPECT_EQ(tools.Calls(),
            "reg query HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall /s\n"
            "reg query HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall /s\n");
}

TEST(WindowsSoftware, OneViewFailing) {
  testing::ScriptedSystem system;
  // Only the 32-bit view is scripted; the native query fails and must not hide the other's
  // programs.
  system.commands["reg query HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall /s"] =
      fixture("reg-uninstall-wow64.txt");
  EXPECT_THAT(windowsSoftware(system), ElementsAre(pkg("Notepad++ (32-bit x86)", "8.6.2")));
}

}  // namespace
}  // namespace posture
