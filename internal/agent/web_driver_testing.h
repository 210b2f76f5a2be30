// Test helpers of the web-filter driver: a task in a network namespace of
// its own, the agent's events of one kind, its "web" status, and the wait
// for a rule build.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/base/channel.h"
#include "internal/base/testing/tools.h"

namespace agent::testing {

// Runs work on a task of its own in a new, empty network namespace with its
// loopback up; everything the task starts (threads, children) stays there.
// Needs root.
inline void inPrivateNetwork(const std::function<void()>& work) {
  std::thread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare";
    ASSERT_TRUE(base::testing::RunTool({"ip", "link", "set", "lo", "up"}).status.has_value());
    work();
  }).join();
}

// The agent's queued events of kind, oldest first.
inline std::vector<protocol::Event> eventsOf(const Agent& agent, std::string_view kind) {
  std::vector<protocol::Event> out;
  for (const auto& event : agent.State.Pending) {
    if (event.Kind == kind) out.push_back(event);
  }
  return out;
}

inline std::string webModule(const Agent& agent) {
  const auto found = agent.modules().find("web");
  return found == agent.modules().end() ? "<none>" : found->second;
}

// The next rule build handed to agent; null after 20 s without one.
inline std::shared_ptr<webRules> takeBuild(Agent& agent) {
  std::shared_ptr<webRules> got;
  base::Select()
      .OnRecv(agent.webDone,
              [&](std::optional<std::shared_ptr<webRules>> result) {
                if (result) got = *result;
              })
      .OnTimer(std::chrono::seconds(20), [] {})
      .Wait();
  return got;
}

}  // namespace agent::testing
