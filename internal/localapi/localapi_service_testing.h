// A local service over a temporary state folder, for the operations' tests.
// The agents its operations build may start background work, which is
// stopped after the last test (background_testing.h).
#pragma once

#include <memory>
#include <regex>
#include <string>

#include "internal/agent/background_testing.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/enforce/runner.h"
#include "internal/localapi/service.h"

namespace localapi::testing {

inline const Peer kAdmin{.User = "ana", .Admin = true};
inline const Peer kUser{.User = "luis", .Admin = false};

// A well-formed enrolment token.
inline std::string token(char fill = 'A') { return "vtk_" + std::string(43, fill); }

// The service of dir/agent/state.json: a recording runner, a fixed host
// name, the program's token form, and a pause that runs the operation at
// once (tests of the loop install the real one).
inline std::unique_ptr<LocalService> newService(const base::testing::TempDir& dir) {
  auto service = LocalService::New(dir.Path("agent/state.json"));
  service->Runner = std::make_shared<enforce::DryRunner>();
  service->Hostname = [] { return std::string("equipo"); };
  service->DefaultServer = "https://default.invalid";
  service->ValidToken = [](std::string_view text) {
    static const std::regex form("^vtk_[A-Za-z0-9_-]{43}$");
    return std::regex_match(text.begin(), text.end(), form);
  };
  service->Pause = [](const base::Context& context, const Operation& operation) { return operation(context); };
  return service;
}

inline Request policyRequest(std::string patch) {
  Request request{.Op = "setLocalPolicy"};
  request.Policy.text = std::move(patch);
  return request;
}

}  // namespace localapi::testing
