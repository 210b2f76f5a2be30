/*
 * Tests the USB plans first as data and then, on Linux, by carrying them out. The data tests
 * compare steps and scripts word for word. The live test needs root: it starts this same test
 * binary again inside a private mount namespace where a copy of /etc lies over the real one. There
 * USBHelper applies the plan named by an environment variable and prints the result, which the
 * outer test reads from standard output. The two halves therefore depend on the variable's name,
 * the test's name and the exact form of that output.
 */
#include "internal/enforce/usb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "internal/base/exec.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/tools.h"
#include "internal/enforce/enforce_testing.h"

namespace enforce {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;

TEST(USBPlanTest, Linux) {
  const Plan block = {
      {.Name = "sh", .Args = {"-c", "printf 'install usb-storage /bin/false\\n' > /etc/modprobe.d/vantor-usb-storage.conf"}},
      {.Name = "modprobe", .Args = {"-r", "usb_storage"}, .BestEffort = true}};
  EXPECT_EQ(USBPlan("linux", "block"), base::Result<Plan>(block));
  // The backslash and the n reach printf as two characters.
  EXPECT_NE(block[0].Args[1].find("/bin/false\\n'"), std::string::npos);
  const Plan lift = {{.Name = "rm", .Args = {"-f", "/etc/modprobe.d/vantor-usb-storage.conf"}}};
  // Only the exact word "block" blocks; an empty or capitalised mode gives the same plan as
  // "allow".
  for (std::string mode : {"allow", "audit", "", "Block"}) EXPECT_EQ(USBPlan("linux", mode), base::Result<Plan>(lift));
}

TEST(USBPlanTest, Windows) {
  auto block = USBPlan("windows", "block");
  ASSERT_THAT(block, IsOk());
  // The whole script is spelled out, so any edit to it in the code must be repeated here.
  EXPECT_EQ(testing::PlanText(*block),
            "reg [add] [HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\RemovableStorageDevices] [/v] [Deny_All] [/t] "
            "[REG_DWORD] [/d] [1] [/f]\n"
            "powershell [-NoProfile] [-NonInteractive] [-Command] [$ErrorActionPreference='Stop'\n"
            "$svc='HKLM:\\SYSTEM\\CurrentControlSet\\Services\\USBSTOR'; $own='HKLM:\\SOFTWARE\\Sentrovane\\Agent'\n"
            "if (-not (Test-Path $own) -or $null -eq (Get-ItemProperty -Path $own).UsbStorStart) {\n"
            "  if (-not (Test-Path $own)) { New-Item -Force -Path $own | Out-Null }\n"
            "  New-ItemProperty -Force -Path $own -Name UsbStorStart -PropertyType DWord -Value (Get-ItemProperty "
            "-Path $svc).Start | Out-Null\n"
            "}\n"
            "Set-ItemProperty -Path $svc -Name Start -Value 4\n"
            "Get-PnpDevice -PresentOnly | Where-Object InstanceId -like 'USBSTOR\\*' | ForEach-Object { pnputil "
            "/remove-device $_.InstanceId | Out-Null }\n"
            "exit 0]\n");
  auto lift = USBPlan("windows", "audit");
  ASSERT_THAT(lift, IsOk());
  // Only the reg step is marked best effort: the value may be absent, but a failing lift script
  // must be reported.
  EXPECT_EQ(testing::PlanText(*lift),
            "reg [delete] [HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\RemovableStorageDevices] [/v] [Deny_All] "
            "[/f] (best effort)\n"
            "powershell [-NoProfile] [-NonInteractive] [-Command] [$ErrorActionPreference='Stop'\n"
            "$svc='HKLM:\\SYSTEM\\CurrentControlSet\\Services\\USBSTOR'; $own='HKLM:\\SOFTWARE\\Sentrovane\\Agent'\n"
            "if ((Test-Path $own) -and ($null -ne (Get-ItemProperty -Path $own).UsbStorStart)) {\n"
            "  Set-ItemProperty -Path $svc -Name Start -Value (Get-ItemProperty -Path $own).UsbStorStart\n"
            "  Remove-ItemProperty -Path $own -Name UsbStorStart\n"
            "  pnputil /scan-devices | Out-Null\n"
            "}\n"
            "exit 0]\n");
  EXPECT_FALSE(block->back().Args.back().ends_with("\n"));
  EXPECT_FALSE(lift->back().Args.back().ends_with("\n"));
}

TEST(USBPlanTest, DarwinAndOthers) {
  EXPECT_EQ(USBPlan("darwin", "block"), base::Result<Plan>(Plan{}));
  EXPECT_EQ(USBPlan("darwin", "allow"), base::Result<Plan>(Plan{}));
  EXPECT_THAT(USBPlan("freebsd", "block"), IsErrorWith("plataforma no compatible: freebsd"));
}

// Applies USBPlan("linux", mode) with ExecRunner when the test binary is
// started by the test below inside its mount namespace; a no-op otherwise.
TEST(USBHelper, ApplyFromEnvironment) {
  const char* mode = std::getenv("VANTOR_USB_MODE");
  // In an ordinary run the variable isn't set and the test passes without touching the system.
  if (mode == nullptr) return;
  auto plan = USBPlan("linux", mode);
  ExecRunner runner;
  // A failure to build the plan is turned into a status, so both kinds of failure are reported the
  // same way.
  base::Status applied = plan ? Apply(base::Context(), runner, *plan) : base::Status(std::unexpected(plan.error()));
  // No newline is added, since the outer test compares everything after the marker with the exact
  // text.
  std::printf("%s", applied ? "ok" : applied.error().message().c_str());
  // _Exit doesn't flush stdio buffers, so without this the result could be lost when output goes
  // to a pipe.
  std::fflush(stdout);
  // Ends the process before gtest can print its own result line behind the text. The code is 0
  // even when applying failed; the printed message carries the failure.
  std::_Exit(0);
}

TEST(USBPlanTest, LinuxRunsInPrivateMountNamespace) {
  VANTOR_REQUIRE_ROOT();
  VANTOR_REQUIRE_TOOL("unshare");
  testing::FakeTools tools;  // modprobe here never touches the host's modules
  // The fake always fails, so an "ok" from blocking also proves that the modprobe step is best
  // effort.
  tools.Add("modprobe", "echo 'modprobe: FATAL: Module usb_storage not found.' >&2; exit 1");
  base::testing::TempDir root;
  const std::filesystem::path etc = root.path() / "etc";
  // The child sees this copy as /etc, so it needs the usual files there and not just modprobe.d.
  ASSERT_THAT(base::testing::RunTool({"cp", "-a", "/etc", etc.string()}).status, IsOk());
  std::filesystem::create_directories(etc / "modprobe.d");
  const std::filesystem::path conf = etc / "modprobe.d" / "vantor-usb-storage.conf";
  // Resolved here because in the child /proc/self/exe would name unshare or sh instead.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto apply = [&](const std::string& mode) {
    // sh -c takes the arguments after the script as $0 and $1, so the two paths need no quoting of
    // their own. The bind mount happens inside the new namespace, and private propagation keeps it
    // from reaching the host.
    base::RunOutput ran = base::Run(
        base::Context(),
        {.argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                  "mount --bind \"$0\" /etc && exec \"$1\" --gtest_filter=USBHelper.ApplyFromEnvironment", etc.string(),
                  self},
         .env = {{"VANTOR_USB_MODE", mode}}},
        {.capture = base::Capture::kSeparate});
    EXPECT_THAT(ran.status, IsOk()) << ran.err;
    const std::string marker = "[ RUN      ] USBHelper.ApplyFromEnvironment\n";
    // gtest prints its own header first, so the result is what follows the last marker. If the
    // marker is missing, the whole output is returned and shows up in the failed comparison.
    const size_t start = ran.out.rfind(marker);
    return start == std::string::npos ? ran.out : ran.out.substr(start + marker.size());
  };

  EXPECT_EQ(apply("block"), "ok");
  EXPECT_EQ(base::testing::ReadFile(conf), "install usb-storage /bin/false\n");
  EXPECT_EQ(tools.calls(), "modprobe -r usb_storage\n");
  // The write went to the copy alone; the host's own /etc must not have the file.
  EXPECT_FALSE(std::filesystem::exists("/etc/modprobe.d/vantor-usb-storage.conf"));

  EXPECT_EQ(apply("audit"), "ok");
  EXPECT_FALSE(std::filesystem::exists(conf));
  // The file is already gone, so this shows that lifting twice still succeeds.
  EXPECT_EQ(apply("allow"), "ok");

  std::filesystem::remove(etc / "modprobe.d");
  // Without the directory the redirect fails, and as the first step isn't best effort, its error
  // is returned. The wording and the exit code 2 are those of dash as sh.
  EXPECT_EQ(apply("block"),
            "sh: estado de salida 2: sh: 1: cannot create /etc/modprobe.d/vantor-usb-storage.conf: Directory "
            "nonexistent");
}

}  // namespace
}  // namespace enforce
