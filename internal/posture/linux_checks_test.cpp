/*
 * Runs rows of the Linux table, with their fixes and undos, against fake command-line programs and
 * private folders, then compares statuses, file contents, error texts and the commands that were
 * run. SSHTools and KernelTools each pair a FakeTools with Settings whose paths lead into its
 * temporary folder, and a test hands those same Settings to the probe, Fix and Undo so that they
 * act on one set of files. The command log grows over the life of a FakeTools, so where a test
 * compares it whole, each earlier status, Fix or Undo call counts. ScriptedSystem takes the place
 * of Host where the content of a file, or the error from reading it, is the input.
 */
#include "internal/posture/linux_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/testing/status_matchers.h"
#include "internal/posture/posture_testing.h"

namespace posture {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using base::testing::ReadFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds the table anew from settings and runs the probe of one row, so a path changed in settings
// takes effect at the next call.
std::string status(const Settings& settings, const std::string& id, const System& system = Host()) {
  return std::string(testing::row(linuxChecks(settings), id).probe(system));
}

// Fake sshd and systemctl over a private sshd_config.d: "sshd -T" reports
// root login off only while the agent's drop-in is there.
class SSHTools {
 public:
  // The arguments are shell bodies: test runs for "sshd -t", the other two for "systemctl reload"
  // of the unit ssh or sshd. A body fails by printing something, by its exit status, or both, and
  // the tests use each of these.
  SSHTools(const std::string& test, const std::string& reloadSSH, const std::string& reloadSSHD) {
    settings.sshd_config_dir = tools.dir().Mkdir("sshd_config.d");
    dropIn = settings.sshd_config_dir + "/00-sentrovane.conf";
    // The drop-in is looked for each time the script runs, so one fake answers yes before a fix,
    // no after it and yes again after an undo. Its content plays no part, which is why a test has
    // to compare the file's text itself.
    tools.Add("sshd", "case \"$1\" in\n-T) if [ -e '" + dropIn +
                          "' ]; then echo 'permitrootlogin no'; else echo 'permitrootlogin yes'; fi\n"
                          "echo 'passwordauthentication yes' ;;\n-t) " +
                          test + " ;;\nesac\n");
    // In "systemctl reload ssh" the unit is the second argument, hence $2.
    tools.Add("systemctl", "case \"$2\" in\nssh) " + reloadSSH + " ;;\nsshd) " + reloadSSHD + " ;;\nesac\n");
  }
  testing::FakeTools tools;
  Settings settings;
  std::string dropIn;
};

// As a reload body this stands for a machine that lacks the unit ssh, where the reload must go on
// to sshd.
constexpr const char* kUnitMissing = "echo 'Failed to reload ssh.service: Unit ssh.service not found.'; exit 1";

TEST(SSH, RootLoginFixAndUndo) {
  SSHTools ssh("true", "true", kUnitMissing);
  EXPECT_EQ(status(ssh.settings, "ssh_root_login"), "fail");
  EXPECT_EQ(status(ssh.settings, "ssh_password_auth"), "fail");
  // The fix writes its file first, because "sshd -t" can only judge settings that are already in
  // place.
  ASSERT_THAT(Fix(Host(), "linux", "ssh_root_login", ssh.settings), IsOk());
  EXPECT_EQ(ReadFile(ssh.dropIn), "PermitRootLogin no\n");
  struct stat info {};
  ASSERT_EQ(::stat(ssh.dropIn.c_str(), &info), 0);
  // The mask keeps the permission bits with setuid, setgid and sticky and drops the file type, so
  // the comparison is exact: owner writes, others read.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(status(ssh.settings, "ssh_root_login"), "pass");
  ASSERT_THAT(Undo(Host(), "linux", "ssh_root_login", ssh.settings), IsOk());
  EXPECT_FALSE(std::filesystem::exists(ssh.dropIn));
  // The first two "sshd -T" are the status calls before the fix. Between the two reloads one more
  // is a status call and the other is a probe made by Fix or Undo itself. Undo tests and reloads
  // just as Fix does, since removing a file also changes the daemon's settings.
  EXPECT_EQ(ssh.tools.Calls(),
            "sshd -T\nsshd -T\nsshd -t\nsystemctl reload ssh\nsshd -T\nsshd -T\nsshd -t\nsystemctl reload ssh\n");
}

TEST(SSH, FailedFixesRemoveTheDropIn) {
  struct Case {
    std::string test, reloadSSH, reloadSSHD, error;
  };
  // Output counts as failure even with exit status 0: the first case only echoes a warning, and
  // the last one only echoes a message for sshd. A silent exit 255 is a failure too, with nothing
  // after the colon. When both units fail, the error carries what sshd's reload printed, not
  // ssh's.
  const std::vector<Case> cases = {
      {"echo '/etc/ssh/sshd_config line 3: Deprecated option UsePrivilegeSeparation'", "true", "true",
       "la configuración de SSH no es válida: /etc/ssh/sshd_config line 3: Deprecated option UsePrivilegeSeparation"},
      {"exit 255", "true", "true", "la configuración de SSH no es válida: "},
      {"true", "exit 1", "echo 'Failed to reload sshd.service: Access denied'; exit 1",
       "no se pudo recargar SSH: Failed to reload sshd.service: Access denied"},
      {"true", kUnitMissing, "echo 'Job for sshd.service canceled.'",
       "no se pudo recargar SSH: Job for sshd.service canceled."},
  };
  for (const Case& c : cases) {
    SSHTools ssh(c.test, c.reloadSSH, c.reloadSSHD);
    EXPECT_THAT(Fix(Host(), "linux", "ssh_root_login", ssh.settings), IsErrorWith(c.error));
    // A drop-in left behind would take effect at the daemon's next start, although the agent had
    // reported that the fix failed.
    EXPECT_FALSE(std::filesystem::exists(ssh.dropIn)) << c.error;
    EXPECT_THAT(ssh.tools.Calls(), Not(HasSubstr("sshd -T"))) << "no probe after a failed fix";
  }
  SSHTools ssh("true", kUnitMissing, "true");  // the unit is called sshd here
  EXPECT_THAT(Fix(Host(), "linux", "ssh_root_login", ssh.settings), IsOk());
}

// A missing sshd prints nothing, so the setting reads as empty and the row says "na". The fix ends
// in the same error as a silent "exit 255", and its file is withdrawn again.
TEST(SSH, WithoutSSHD) {
  testing::FakeTools tools;
  Settings settings;
  settings.sshd_config_dir = tools.dir().Mkdir("sshd_config.d");
  EXPECT_EQ(status(settings, "ssh_root_login"), "na");
  EXPECT_EQ(status(settings, "ssh_password_auth"), "na");
  EXPECT_THAT(Fix(Host(), "linux", "ssh_root_login", settings), IsErrorWith("la configuración de SSH no es válida: "));
  EXPECT_TRUE(std::filesystem::is_empty(settings.sshd_config_dir));
}

// The missing file is noticed before any command runs, so the daemon is not reloaded for nothing.
TEST(SSH, UndoWithoutDropInReloadsNothing) {
  SSHTools ssh("true", "true", "true");
  EXPECT_THAT(Undo(Host(), "linux", "ssh_root_login", ssh.settings), IsErrorWith(HasSubstr(ssh.dropIn)));
  EXPECT_EQ(ssh.tools.Calls(), "");
}

// Fix must not create the folder: sshd reads drop-ins only from places its own configuration
// includes, so a new folder could hold a setting that never applies.
TEST(SSH, MissingConfigFolder) {
  SSHTools ssh("true", "true", "true");
  ssh.settings.sshd_config_dir = ssh.tools.dir().Path("absent");
  EXPECT_FALSE(Fix(Host(), "linux", "ssh_root_login", ssh.settings));
  EXPECT_FALSE(std::filesystem::exists(ssh.settings.sshd_config_dir));
}

TEST(ReadSSHSetting, FirstMatchingLine) {
  const std::string printed = ReadFile(std::string(TESTDATA_DIR) + "/sshd-T.txt");
  EXPECT_EQ(readSSHSetting(printed, "permitrootlogin"), "prohibit-password");
  EXPECT_EQ(readSSHSetting(printed, "passwordauthentication"), "yes");
  EXPECT_EQ(readSSHSetting(printed, "port"), "22");
  // Spaces end the key, not colons, so an address with its port comes back whole.
  EXPECT_EQ(readSSHSetting(printed, "listenaddress"), "[::]:22");
  // The key must match the whole word: the first line starts with the same letters but goes on
  // with an x. The second has two spaces before the value and a space and carriage return after
  // it, and still gives "no".
  EXPECT_EQ(readSSHSetting("permitrootloginx no\r\npermitrootlogin  no \r\n", "permitrootlogin"), "no");
  // A key without a value gives the same empty result as an absent key.
  EXPECT_EQ(readSSHSetting("permitrootlogin\n", "permitrootlogin"), "");
}

TEST(Linux, EmptyPasswords) {
  struct Case {
    std::optional<std::string> shadow;
    std::string want;
  };
  // The second field decides. In "guest::" it is empty, so the row fails; "!" and "*" are not
  // empty and pass. A line without a colon is skipped, while "nobody:" has an empty field that the
  // line's end closes and fails. A file with no accounts passes.
  const std::vector<Case> cases = {
      {std::nullopt, "unknown"},
      {"root:$y$j9T$abc:19700:0:99999:7:::\nguest::19700:0:99999:7:::\n", "fail"},
      {"root:!:19700::::::\ndaemon:*:19700:0:99999:7:::\nbroken line\n\n", "pass"},
      {"nobody:\n", "fail"},
      {"", "pass"},
  };
  for (const Case& c : cases) {
    testing::ScriptedSystem system;
    // Without an entry the read fails and the row says "unknown"; an empty string is a file that
    // can be read and has no lines.
    if (c.shadow) system.files["/etc/shadow"] = *c.shadow;
    EXPECT_EQ(status(Settings{}, "empty_passwords", system), c.want) << c.shadow.value_or("(none)");
  }
}

TEST(Linux, SecurityUpdates) {
  struct Case {
    std::string apt;  // absent when empty
    std::string dnf;
    std::string want;
  };
  // For apt only "Inst" lines count, and they count when an origin names security, in either
  // letter case and at any place in the list; the "Conf" line that names it is ignored. When apt
  // fails in silence or prints an "E:" line, even after a warning, dnf decides: text means updates
  // wait, blank lines mean none, and a silent failure leaves "unknown".
  const std::vector<Case> cases = {
      {"", "", "unknown"},
      {"echo 'Inst libssl3 [3.0.11-1~deb12u1] (3.0.13-1~deb12u1 Debian-Security:12/stable-SECURITY [amd64])'", "",
       "fail"},
      {"echo 'Inst tzdata [2024a-0+deb12u1] (2024b-0+deb12u1 Debian:12.7/stable, Debian-Security:12/stable [all])'", "",
       "fail"},
      {"echo 'Inst bash [5.2.15-2] (5.2.15-2+b2 Debian:12.5/stable [amd64])'; echo 'Conf security-tool (1 "
       "Debian-Security)'",
       "", "pass"},
      {"echo 'Reading package lists...'; echo '0 upgraded, 0 newly installed.'", "", "pass"},
      // apt's own error lines mean apt said nothing about updates
      {"echo 'E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)'", "", "unknown"},
      {"echo 'W: some warning'; echo 'E: The package lists or status file could not be parsed or opened.'",
       "echo 'FEDORA-2024-1 Important/Sec. openssl-3.1.1-4.fc39.x86_64'", "fail"},
      {"exit 100", "printf '\\n  \\n'", "pass"},
      {"exit 100", "exit 1", "unknown"},
  };
  for (const Case& c : cases) {
    testing::FakeTools tools;
    // An empty body leaves the program uninstalled, which is not the same as one that runs and
    // prints nothing.
    if (!c.apt.empty()) tools.Add("apt-get", c.apt);
    if (!c.dnf.empty()) tools.Add("dnf", c.dnf);
    EXPECT_EQ(pendingUpdates(Host()), c.want) << c.apt << " / " << c.dnf;
    if (!c.apt.empty()) {
      // apt must be asked first, and only to simulate: -s installs nothing, and without the lock
      // the question works while another apt runs.
      EXPECT_THAT(tools.Calls(), ::testing::StartsWith("apt-get -s -o Debug::NoLocking=1 upgrade\n"));
    }
    if (!c.dnf.empty()) {
      EXPECT_THAT(tools.Calls(), HasSubstr("dnf -q updateinfo list --security\n"));
    }
  }
}

TEST(Linux, AutoUpdatesAndDiskEncryption) {
  struct Case {
    std::string systemctl, lsblk, autoUpdates, disk;
  };
  // One enabled unit is enough, even the last one asked. The word must be exactly "enabled" once
  // spaces are trimmed, so "enabled-runtime" fails. For disks, crypto_LUKS on one line passes
  // among other types and blank lines. A failing lsblk gives "unknown" only when it prints
  // nothing: a silent exit 1 does, exit 32 with a message gives "fail".
  const std::vector<Case> cases = {
      {R"sh(case "$2" in dnf-automatic-install.timer) echo enabled ;; *) echo disabled; exit 1 ;; esac)sh",
       "printf 'crypto_LUKS\\next4\\n\\nvfat\\n'", "pass", "pass"},
      {"echo enabled-runtime", "printf 'ext4\\nvfat\\nswap\\n'", "fail", "fail"},
      {"exit 1", "exit 1", "fail", "unknown"},
      {"printf ' enabled \\n'", "echo 'lsblk: failed to access sysfs directory: /sys/dev/block'; exit 32", "pass",
       "fail"},
  };
  for (const Case& c : cases) {
    testing::FakeTools tools;
    tools.Add("systemctl", c.systemctl);
    tools.Add("lsblk", c.lsblk);
    EXPECT_EQ(status(Settings{}, "auto_updates"), c.autoUpdates) << c.systemctl;
    EXPECT_EQ(status(Settings{}, "disk_encryption"), c.disk) << c.lsblk;
  }
  // A new set of tools starts with an empty log. Answering "disabled" makes the probe go through
  // all three units, and the log then shows their order.
  testing::FakeTools tools;
  tools.Add("systemctl", "echo disabled");
  status(Settings{}, "auto_updates");
  EXPECT_EQ(tools.Calls(),
            "systemctl is-enabled unattended-upgrades\nsystemctl is-enabled dnf-automatic.timer\n"
            "systemctl is-enabled dnf-automatic-install.timer\n");
}

// Kernel parameters in a private /proc/sys copy, set by a fake sysctl.
class KernelTools {
 public:
  // The folders must exist beforehand, because the fake's redirection can create a file but not
  // the folder it lies in.
  KernelTools() {
    settings.proc_sys = tools.dir().Mkdir("proc/sys");
    settings.sysctl_dir = tools.dir().Mkdir("sysctl.d");
    tools.dir().Mkdir("proc/sys/kernel");
    tools.dir().Mkdir("proc/sys/net/ipv4/conf/all");
    // The call is "sysctl -q -w key=value", so the pair is $3. For kernel.randomize_va_space=2 the
    // key is cut at the first "=", its dots become slashes, and "2" goes into
    // kernel/randomize_va_space below proc_sys. The full path to tr makes the script independent
    // of PATH.
    setSysctl(
        "key=${3%%=*}; value=${3#*=}\n"
        "path=$(printf '%s' \"$key\" | /usr/bin/tr . /)\n"
        "printf '%s\\n' \"$value\" > '" +
        settings.proc_sys + "'/\"$path\"\n");
  }
  // A later body replaces the one from the constructor, which is how tests make sysctl refuse or
  // do nothing.
  void setSysctl(const std::string& body) { tools.Add("sysctl", body); }
  // A parameter has no file until this is called, and its row then says "na". The line break is
  // added as the kernel prints it, so live() returns "1\n" for "1".
  void setLive(const std::string& path, const std::string& value) {
    tools.dir().Write("proc/sys/" + path, value + "\n");
  }
  std::string live(const std::string& path) const { return ReadFile(settings.proc_sys + "/" + path); }
  std::string dropIn(const std::string& name) const { return settings.sysctl_dir + "/" + name; }

  testing::FakeTools tools;
  Settings settings;
};

TEST(Kernel, FixAndUndo) {
  KernelTools kernel;
  kernel.setLive("kernel/randomize_va_space", "1");
  const std::string dropIn = kernel.dropIn("90-sentrovane-kernel-randomize_va_space.conf");
  EXPECT_EQ(status(kernel.settings, "aslr"), "fail");
  ASSERT_THAT(Fix(Host(), "linux", "aslr", kernel.settings), IsOk());
  // The first line keeps the value found before the change, for Undo to restore; sysctl takes it
  // for a comment. The second is what applies at boot.
  EXPECT_EQ(ReadFile(dropIn), "# previous=1\nkernel.randomize_va_space = 2\n");
  struct stat info {};
  ASSERT_EQ(::stat(dropIn.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(kernel.live("kernel/randomize_va_space"), "2\n");
  // Fixed again: the value from before the first fix stays on record.
  ASSERT_THAT(Fix(Host(), "linux", "aslr", kernel.settings), IsOk());
  // The live value was 2 at the second fix. Had that been recorded, the undo would set 2 instead
  // of 1.
  EXPECT_EQ(ReadFile(dropIn), "# previous=1\nkernel.randomize_va_space = 2\n");
  ASSERT_THAT(Undo(Host(), "linux", "aslr", kernel.settings), IsOk());
  EXPECT_EQ(kernel.live("kernel/randomize_va_space"), "1\n");
  EXPECT_FALSE(std::filesystem::exists(dropIn));
  // One call for each fix and one for the undo: probes read the value's file and never run sysctl.
  EXPECT_EQ(kernel.tools.Calls(),
            "sysctl -q -w kernel.randomize_va_space=2\nsysctl -q -w kernel.randomize_va_space=2\n"
            "sysctl -q -w kernel.randomize_va_space=1\n");
}

TEST(Kernel, RowsAndTheirFiles) {
  KernelTools kernel;
  kernel.setLive("kernel/dmesg_restrict", "1");
  kernel.setLive("net/ipv4/tcp_syncookies", "0");
  kernel.setLive("net/ipv4/conf/all/accept_redirects", "1");
  EXPECT_EQ(status(kernel.settings, "dmesg_restrict"), "pass");
  EXPECT_EQ(status(kernel.settings, "syn_cookies"), "fail");
  EXPECT_EQ(status(kernel.settings, "redirects"), "fail");
  EXPECT_EQ(status(kernel.settings, "aslr"), "na");
  // Already as wanted: still recorded and set.
  ASSERT_THAT(Fix(Host(), "linux", "dmesg_restrict", kernel.settings), IsOk());
  EXPECT_EQ(ReadFile(kernel.dropIn("90-sentrovane-kernel-dmesg_restrict.conf")),
            "# previous=1\nkernel.dmesg_restrict = 1\n");
  ASSERT_THAT(Fix(Host(), "linux", "redirects", kernel.settings), IsOk());
  EXPECT_EQ(ReadFile(kernel.dropIn("90-sentrovane-net-ipv4-conf-all-accept_redirects.conf")),
            "# previous=1\nnet.ipv4.conf.all.accept_redirects = 0\n");
  ASSERT_THAT(Undo(Host(), "linux", "redirects", kernel.settings), IsOk());
  EXPECT_EQ(kernel.live("net/ipv4/conf/all/accept_redirects"), "1\n");
  std::vector<protocol::PostureCheck> reports;
  for (const check& row : linuxChecks(kernel.settings)) reports.push_back(report(row, Host()));
  ASSERT_EQ(reports.size(), 10u);
  std::string flags;
  for (const auto& r : reports) flags += r.ID + (r.Fixable ? "+fix" : "") + (r.Undoable ? "+undo" : "") + " ";
  // The flags tell what a row can do, not what it needs: dmesg_restrict passes and aslr is "na"
  // here, yet both are fixable. The string also pins the order of the table.
  EXPECT_EQ(flags,
            "ssh_root_login+fix+undo ssh_password_auth empty_passwords security_updates auto_updates "
            "disk_encryption aslr+fix+undo syn_cookies+fix+undo dmesg_restrict+fix+undo redirects+fix+undo ");
  // The undo above put the live value back to 1, so the last row fails again.
  EXPECT_EQ(reports[9], (protocol::PostureCheck{.ID = "redirects",
                                                .Title = "El equipo acepta redirecciones ICMP",
                                                .Severity = "medium",
                                                .Status = "fail",
                                                .Advice = "Apagar net.ipv4.conf.all.accept_redirects.",
                                                .Fixable = true,
                                                .Undoable = true}));
}

// The live value is read before anything is written, since without it there is nothing to record
// for an undo.
TEST(Kernel, MissingParameterWritesNothing) {
  KernelTools kernel;
  EXPECT_THAT(Fix(Host(), "linux", "aslr", kernel.settings), IsErrorWith(HasSubstr("randomize_va_space")));
  EXPECT_TRUE(std::filesystem::is_empty(kernel.settings.sysctl_dir));
  EXPECT_EQ(kernel.tools.Calls(), "");
}

// The drop-in is written before sysctl runs, so when it cannot be written the live value stays as
// it was.
TEST(Kernel, MissingDropInFolder) {
  KernelTools kernel;
  kernel.setLive("kernel/dmesg_restrict", "0");
  kernel.settings.sysctl_dir = kernel.tools.dir().Path("absent");
  EXPECT_FALSE(Fix(Host(), "linux", "dmesg_restrict", kernel.settings));
  EXPECT_FALSE(std::filesystem::exists(kernel.settings.sysctl_dir));
  EXPECT_EQ(kernel.tools.Calls(), "");
}

// Unlike the SSH fix, a failed one keeps its file here, because it holds the only record of the
// previous value. With no output from sysctl, the error gives the exit status.
TEST(Kernel, SysctlFailureKeepsTheDropIn) {
  KernelTools kernel;
  kernel.setLive("kernel/dmesg_restrict", "0");
  kernel.setSysctl("exit 255");
  EXPECT_THAT(Fix(Host(), "linux", "dmesg_restrict", kernel.settings), IsErrorWith("estado de salida 255"));
  EXPECT_EQ(ReadFile(kernel.dropIn("90-sentrovane-kernel-dmesg_restrict.conf")),
            "# previous=0\nkernel.dmesg_restrict = 1\n");
  EXPECT_THAT(Undo(Host(), "linux", "dmesg_restrict", kernel.settings), IsErrorWith("estado de salida 255"));
  EXPECT_TRUE(std::filesystem::exists(kernel.dropIn("90-sentrovane-kernel-dmesg_restrict.conf")));
}

// Both fakes exit with status 0 and change nothing, so Undo has to read the live value again: it
// finds 1 where 0 was to be restored. The error then ends with what sysctl printed or, if it was
// silent, with the current value.
TEST(Kernel, UndoRefusedBySysctlKeepsTheDropIn) {
  KernelTools kernel;
  kernel.setLive("kernel/dmesg_restrict", "1");
  kernel.tools.dir().Write("sysctl.d/90-sentrovane-kernel-dmesg_restrict.conf",
                           "# previous=0\nkernel.dmesg_restrict = 1\n");
  kernel.setSysctl("echo 'sysctl: permission denied on key \"kernel.dmesg_restrict\"'");
  EXPECT_THAT(Undo(Host(), "linux", "dmesg_restrict", kernel.settings),
              IsErrorWith("no se pudo restaurar kernel.dmesg_restrict=0: sysctl: permission denied on key "
                          "\"kernel.dmesg_restrict\""));
  EXPECT_TRUE(std::filesystem::exists(kernel.dropIn("90-sentrovane-kernel-dmesg_restrict.conf")));
  kernel.setSysctl("true");
  EXPECT_THAT(Undo(Host(), "linux", "dmesg_restrict", kernel.settings),
              IsErrorWith("no se pudo restaurar kernel.dmesg_restrict=0: el valor actual es 1"));
}

TEST(Kernel, HandEditedDropIns) {
  KernelTools kernel;
  kernel.setLive("kernel/dmesg_restrict", "1");
  const std::string dropIn = kernel.dropIn("90-sentrovane-kernel-dmesg_restrict.conf");
  // Without the marker the whole first line is the value to restore.
  kernel.tools.dir().Write("sysctl.d/90-sentrovane-kernel-dmesg_restrict.conf", "0\n");
  ASSERT_THAT(Undo(Host(), "linux", "dmesg_restrict", kernel.settings), IsOk());
  EXPECT_EQ(kernel.live("kernel/dmesg_restrict"), "0\n");
  EXPECT_FALSE(std::filesystem::exists(dropIn));
  // ...and a fix over such a file records the live value.
  kernel.tools.dir().Write("sysctl.d/90-sentrovane-kernel-dmesg_restrict.conf", "kernel.dmesg_restrict = 1\n");
  ASSERT_THAT(Fix(Host(), "linux", "dmesg_restrict", kernel.settings), IsOk());
  // The undo above left 0 as the live value. The old first line lacks the marker, so it is not
  // taken for a previous value.
  EXPECT_EQ(ReadFile(dropIn), "# previous=0\nkernel.dmesg_restrict = 1\n");
}

TEST(Kernel, UndoOfAChangeNeverMade) {
  testing::ScriptedSystem system;
  // The same error is looked for again below, to show that the Spanish text wraps the cause and
  // does not replace it.
  const base::Error missing("open: No such file or directory");
  Settings settings;
  system.files[sysctlFile(settings, "net.ipv4.tcp_syncookies")] = base::Fail(missing);
  base::Status got = Undo(system, "linux", "syn_cookies", settings);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "este ajuste no lo hizo el agente: open: No such file or directory");
  EXPECT_TRUE(got.error().Is(missing));
  EXPECT_TRUE(system.ran.empty());
  // With default settings these are the real system paths. Dots turn into dashes or folders, while
  // the underscore in tcp_syncookies stays.
  EXPECT_EQ(sysctlFile(settings, "net.ipv4.tcp_syncookies"),
            "/etc/sysctl.d/90-sentrovane-net-ipv4-tcp_syncookies.conf");
  EXPECT_EQ(sysctlPath(settings, "net.ipv4.tcp_syncookies"), "/proc/sys/net/ipv4/tcp_syncookies");
}

}  // namespace
}  // namespace posture
