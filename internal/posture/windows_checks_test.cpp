/*
 * Tests the Windows checks at three levels. The parsers readRegValue and patchAge get literal
 * texts; whole rows run through the real Host against fake reg and powershell scripts on PATH; and
 * Fix and Undo run against a ScriptedSystem that records the commands. Row tests start from a
 * healthy registry and change one thing, so a differing status comes from that change. The clock
 * is set through Settings, which keeps the patch age independent of the day the tests run.
 */
#include "internal/posture/windows_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/base/testing/status_matchers.h"
#include "internal/posture/checks.h"
#include "internal/posture/posture_testing.h"

namespace posture {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using ::testing::ElementsAre;

// Ends in a backslash, unlike the other keys, so that a profile name can be appended directly.
const std::string kFirewall = R"(HKLM\SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy\)";
const std::string kLsa = R"(HKLM\SYSTEM\CurrentControlSet\Control\Lsa)";
const std::string kUAC = R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System)";
const std::string kSMB = R"(HKLM\SYSTEM\CurrentControlSet\Services\LanmanServer\Parameters)";
const std::string kRDP = R"(HKLM\SYSTEM\CurrentControlSet\Control\Terminal Server)";
const std::string kAU = R"(HKLM\SOFTWARE\Policies\Microsoft\Windows\WindowsUpdate\AU)";
// The constants in the tested source are in an unnamed namespace and can't be reached from here,
// so the full text is repeated and compared with the logged call.
const std::string kHotFixQuery =
    "(Get-CimInstance Win32_QuickFixEngineering | Where-Object InstalledOn | Sort-Object InstalledOn | "
    "Select-Object -Last 1).InstalledOn.ToString('yyyy-MM-dd')";
const std::string kEncryptionQuery =
    "(Get-CimInstance -Namespace root\\cimv2\\security\\microsoftvolumeencryption -ClassName Win32_EncryptableVolume "
    "-Filter \"DriveLetter='C:'\").ProtectionStatus";

// What "reg query <key> /v <name>" prints for a DWORD value.
std::string regOutput(const std::string& key, const std::string& name, const std::string& data) {
  // substr(4) cuts "HKLM" and keeps the backslash after it, giving "HKEY_LOCAL_MACHINE\SYSTEM...",
  // since the tool prints the long root name.
  return "\r\nHKEY_LOCAL_MACHINE" + key.substr(4) + "\r\n    " + name + "    REG_DWORD    " + data + "\r\n\r\n";
}

// A fake "reg" answering "query KEY /v NAME" from values (keyed "KEY|NAME"),
// and the error text of the real tool for anything else.
void addReg(testing::FakeTools& tools, const std::map<std::string, std::string>& values) {
  // The call is "query KEY /v NAME", so $2 is the key and $4 the value name.
  std::string script = "case \"$2|$4\" in\n";
  for (const auto& [keyName, data] : values) {
    const std::string key = keyName.substr(0, keyName.find('|'));
    const std::string name = keyName.substr(keyName.find('|') + 1);
    // The script grows on each pass, so its size serves as a file name that doesn't repeat.
    const std::string file = tools.dir().Write("reg/" + std::to_string(script.size()), regOutput(key, name, data));
    // Single quotes keep the backslashes of the key literal and the space in "Terminal Server"
    // inside the pattern. cat needs its absolute path because PATH holds just the fake tools.
    script += "'" + keyName + "') exec /bin/cat '" + file + "' ;;\n";
  }
  // The failure prints text, so Host returns that text rather than an error, and the value counts
  // as missing because readRegValue finds no matching line.
  script += "*) echo 'ERROR: The system was unable to find the specified registry key or value.'; exit 1 ;;\nesac\n";
  tools.Add("reg", script);
}

// NoAutoUpdate is left out on purpose: its row passes when the value is missing.
std::map<std::string, std::string> goodValues() {
  return {{kFirewall + "DomainProfile|EnableFirewall", "0x1"},
          {kFirewall + "StandardProfile|EnableFirewall", "0x1"},
          {kFirewall + "PublicProfile|EnableFirewall", "0x1"},
          {kUAC + "|EnableLUA", "0x1"},
          {kSMB + "|SMB1", "0x0"},
          {kRDP + "|fDenyTSConnections", "0x1"},
          {kLsa + "|RunAsPPL", "0x1"}};
}

// Settings whose clock reads the given day, plus seconds, in UTC.
Settings at(int year, unsigned month, unsigned day, int seconds = 0) {
  Settings settings;
  const auto time = std::chrono::sys_days(std::chrono::year_month_day(
                        std::chrono::year(year), std::chrono::month(month), std::chrono::day(day))) +
                    std::chrono::seconds(seconds);
  settings.now = [time] { return std::chrono::system_clock::time_point(time); };
  return settings;
}

// Host finds its commands through PATH, so a FakeTools object must be alive during the call.
std::string windowsStatus(const Settings& settings, const std::string& id) {
  return std::string(report(testing::row(windowsChecks(settings), id), Host()).Status);
}

TEST(Windows, EveryRowGood) {
  testing::FakeTools tools;
  addReg(tools, goodValues());
  // $1 is -NoProfile and $2 is -Command, which makes $3 the query. The second answer ends in a
  // carriage return and line feed, so the encryption row passes only if its output is trimmed.
  tools.Add("powershell", "case \"$3\" in\n*QuickFix*) echo 2024-03-01 ;;\n*) printf '1\\r\\n' ;;\nesac\n");
  std::vector<protocol::PostureCheck> got;
  // 36000 seconds is 10:00 UTC, 19 days after the fake patch date and well inside the 45.
  for (const check& row : windowsChecks(at(2024, 3, 20, 36000))) got.push_back(report(row, Host()));
  std::vector<std::string> summary;
  for (const auto& c : got) {
    summary.push_back(c.ID + "=" + c.Status + (c.Fixable ? " fix" : "") + (c.Undoable ? " undo" : ""));
  }
  // ElementsAre also fixes the order of the rows, on which the indexes below depend.
  EXPECT_THAT(summary,
              ElementsAre("firewall=pass fix", "uac=pass", "smb1=pass", "rdp=pass", "lsa_protection=pass fix undo",
                          "auto_updates=pass", "security_updates=pass", "disk_encryption=pass"));
  EXPECT_EQ(got[6].Title, "Más de 45 días sin parches");
  EXPECT_EQ(got[1], (protocol::PostureCheck{.ID = "uac",
                                            .Title = "El control de cuentas de usuario está apagado",
                                            .Severity = "high",
                                            .Status = "pass",
                                            .Advice = "Activar UAC. Requiere reiniciar."}));
  EXPECT_THAT(tools.Calls(), ::testing::HasSubstr("powershell -NoProfile -Command " + kHotFixQuery + "\n"));
  EXPECT_THAT(tools.Calls(), ::testing::HasSubstr("powershell -NoProfile -Command " + kEncryptionQuery + "\n"));
}

TEST(Windows, RegistryRows) {
  struct Case {
    std::map<std::string, std::string> changes;  // "" removes the value
    std::string id;
    std::string want;
  };
  // The first two cases pin the order of the firewall profiles: one that is off before a missing
  // one gives fail, and a missing one before one that is off gives unknown.
  const std::vector<Case> cases = {
      {{{kFirewall + "StandardProfile|EnableFirewall", "0x0"}, {kFirewall + "PublicProfile|EnableFirewall", ""}},
       "firewall",
       "fail"},
      {{{kFirewall + "DomainProfile|EnableFirewall", ""}, {kFirewall + "StandardProfile|EnableFirewall", "0x0"}},
       "firewall",
       "unknown"},
      {{{kSMB + "|SMB1", ""}}, "smb1", "pass"},
      {{{kSMB + "|SMB1", "0x1"}}, "smb1", "fail"},
      {{{kLsa + "|RunAsPPL", "0x2"}}, "lsa_protection", "pass"},
      {{{kLsa + "|RunAsPPL", ""}}, "lsa_protection", "fail"},
      {{{kLsa + "|RunAsPPL", "0x0"}}, "lsa_protection", "fail"},
      {{{kAU + "|NoAutoUpdate", "0x1"}}, "auto_updates", "fail"},
      {{{kAU + "|NoAutoUpdate", "0x0"}}, "auto_updates", "pass"},
      {{{kUAC + "|EnableLUA", ""}}, "uac", "unknown"},
      {{{kUAC + "|EnableLUA", "0x0"}}, "uac", "fail"},
      {{{kRDP + "|fDenyTSConnections", "0x0"}}, "rdp", "fail"},
      {{{kRDP + "|fDenyTSConnections", ""}}, "rdp", "unknown"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> values = goodValues();
    for (const auto& [key, data] : c.changes) {
      if (data.empty()) {
        values.erase(key);
      } else {
        values[key] = data;
      }
    }
    // A new set of tools for each case keeps the values of one case out of the next.
    testing::FakeTools tools;
    addReg(tools, values);
    // Default Settings are enough here because registry probes don't read the clock.
    EXPECT_EQ(windowsStatus(Settings{}, c.id), c.want) << c.id;
  }
}

TEST(ReadRegValue, Lines) {
  const std::string printed = base::testing::ReadFile(std::string(TESTDATA_DIR) + "/reg-query.txt");
  EXPECT_EQ(readRegValue(printed, "EnableLUA"), "0x1");
  // The name matches in another case, and the run of blanks inside the data becomes one space.
  EXPECT_EQ(readRegValue("    DisplayName    REG_SZ    Foo   Bar \r\n", "displayname"), "Foo Bar");
  // The first line is skipped because its second column lacks the REG_ prefix, so the answer comes
  // from the second.
  EXPECT_EQ(readRegValue("    EnableLUA    DWORD    0x1\r\n    EnableLUA    REG_DWORD    0x0\r\n", "EnableLUA"), "0x0");
  EXPECT_EQ(readRegValue("    EnableLUA    REG_DWORD\r\n", "EnableLUA"), std::nullopt);
  // Here the first word does equal the name asked for; the type column "The" is what rejects the
  // line.
  EXPECT_EQ(readRegValue("ERROR: The system was unable to find the specified registry key or value.", "ERROR:"),
            std::nullopt);
}

TEST(PatchAge, FortyFiveDaysFromMidnightUTC) {
  using std::chrono::sys_days;
  const auto day = [](int y, unsigned m, unsigned d) {
    return std::chrono::system_clock::time_point(
        sys_days(std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(m), std::chrono::day(d))));
  };
  const auto limit = day(2024, 4, 15);  // 2024-03-01 + 45 days
  EXPECT_EQ(patchAge("2024-03-01", limit), "pass");
  EXPECT_EQ(patchAge("2024-03-01", limit + std::chrono::nanoseconds(1)), "fail");
  // The line ending is trimmed before parsing; otherwise this would be unknown instead of fail.
  EXPECT_EQ(patchAge("2024-03-01\r\n", limit + std::chrono::hours(23)), "fail");
  // One day newer moves the limit to 2024-04-16 00:00, which is still a minute away.
  EXPECT_EQ(patchAge(" 2024-03-02\n", limit + std::chrono::hours(23) + std::chrono::minutes(59)), "pass");
  EXPECT_EQ(patchAge("2030-01-01", limit), "pass");
  // Each text breaks one rule: "2024-02-30" and "2024-13-01" have the right shape but no such day
  // exists, and "+024-03-01" has the right length but a sign among its digits.
  for (const char* bad : {"", "2024-02-30", "2024-13-01", "24-03-01", "2024/03/01", "2024-3-1", "+024-03-01",
                          "2024-03-01x", "The term 'Get-CimInstance' is not recognized"}) {
    EXPECT_EQ(patchAge(bad, limit), "unknown") << bad;
  }
  // The leap day counts: 45 days after 2024-02-29 is 2024-04-14, so this is exactly the limit.
  EXPECT_EQ(patchAge("2024-02-29", day(2024, 4, 14)), "pass");
}

TEST(Windows, PowerShellRows) {
  struct Case {
    std::string body;
    std::string id;
    std::string want;
  };
  // "exit 1" alone makes Run return an error, while a message followed by "exit 1" comes back as
  // text. Both paths must end in unknown.
  const std::vector<Case> cases = {
      {"echo 2024-03-01", "security_updates", "pass"},  // 45 days before the day, at midnight
      {"", "security_updates", "unknown"},              // no hot fix with a date
      {"exit 1", "security_updates", "unknown"},
      {"echo 'You cannot call a method on a null-valued expression.'; exit 1", "security_updates", "unknown"},
      {"echo 0", "disk_encryption", "fail"},
      {"echo 2", "disk_encryption", "unknown"},
      {"echo 'Get-CimInstance : Invalid namespace'", "disk_encryption", "unknown"},
      {"exit 1", "disk_encryption", "unknown"},
  };
  for (const Case& c : cases) {
    testing::FakeTools tools;
    tools.Add("powershell", c.body);
    EXPECT_EQ(windowsStatus(at(2024, 4, 15), c.id), c.want) << c.body;
  }
  testing::FakeTools tools;
  tools.Add("powershell", "echo 2024-03-01");
  // One second past the limit turns the pass of the first case into a fail.
  EXPECT_EQ(windowsStatus(at(2024, 4, 15, 1), "security_updates"), "fail");
}

TEST(Windows, FixesAndUndo) {
  testing::ScriptedSystem system;
  system.commands["netsh advfirewall set allprofiles state on"] = "Ok.\r\n";
  for (const char* profile : {"DomainProfile", "StandardProfile", "PublicProfile"}) {
    system.commands["reg query " + kFirewall + profile + " /v EnableFirewall"] =
        regOutput(kFirewall + profile, "EnableFirewall", "0x1");
  }
  // Fix probes the row again after its command, so the three profiles must be scripted as on for
  // it to succeed.
  EXPECT_THAT(Fix(system, "windows", "firewall"), IsOk());
  EXPECT_EQ(system.ran.front(), "netsh advfirewall set allprofiles state on");

  system.ran.clear();
  system.commands["reg add " + kLsa + " /v RunAsPPL /t REG_DWORD /d 1 /f"] = "The operation completed successfully.";
  // The add command works, but no query is scripted, so the probe afterwards finds no value and
  // answers fail. Fix reports that the machine is unchanged.
  EXPECT_THAT(Fix(system, "windows", "lsa_protection"), IsErrorWith("el ajuste se aplicó pero el equipo sigue igual"));
  EXPECT_THAT(system.ran, ElementsAre("reg add " + kLsa + " /v RunAsPPL /t REG_DWORD /d 1 /f",
                                      "reg query " + kLsa + " /v RunAsPPL"));

  system.ran.clear();
  // The delete command isn't scripted yet, so it fails without output and Undo passes that error
  // on.
  EXPECT_THAT(Undo(system, "windows", "lsa_protection"), IsErrorWith("no se encontró reg"));
  system.commands["reg delete " + kLsa + " /v RunAsPPL /f"] = "ERROR: Access is denied.";
  EXPECT_THAT(Undo(system, "windows", "lsa_protection"), IsOk());
  // Both attempts are logged and no query follows either: Undo doesn't probe the row afterwards.
  EXPECT_THAT(system.ran,
              ElementsAre("reg delete " + kLsa + " /v RunAsPPL /f", "reg delete " + kLsa + " /v RunAsPPL /f"));
}

}  // namespace
}  // namespace posture
