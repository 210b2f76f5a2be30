// A private view of the system files that the service writes directly, for
// the tests that start it without stand-ins for them: its decoys in
// /var/tmp, the default control socket in /var/run, the hosts file.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"

namespace clitest {

// Moves the calling thread into a mount namespace of its own in which
// /var/tmp and /run (where /var/run leads) are empty folders of dir and
// /etc/hosts is a copy in dir. A fatal failure says why it could not.
inline void EnterPrivateSystemFiles(const base::testing::TempDir& dir) {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  struct Cover {
    std::string source;
    const char* target;
  };
  const Cover covers[] = {
      {dir.Mkdir("var-tmp", 01777), "/var/tmp"},
      {dir.Mkdir("run", 0755), "/run"},
      {dir.Write("hosts", base::testing::ReadFile("/etc/hosts"), 0644), "/etc/hosts"},
  };
  for (const Cover& cover : covers) {
    ASSERT_EQ(::mount(cover.source.c_str(), cover.target, nullptr, MS_BIND, nullptr), 0)
        << cover.target << ": " << std::strerror(errno);
  }
}

// Runs body on a thread of its own inside such a namespace, which the
// programs it starts inherit; the test's other threads keep the machine's
// view. body never runs when the namespace could not be made, so it never
// meets the machine's own files. Needs root.
inline void WithPrivateSystemFiles(const std::function<void()>& body) {
  std::thread([&] {
    base::testing::TempDir system;
    EnterPrivateSystemFiles(system);
    if (!::testing::Test::HasFatalFailure()) body();
  }).join();
}

}  // namespace clitest
