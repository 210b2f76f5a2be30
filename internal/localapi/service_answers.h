// Answers shared by the local operations.
#pragma once

#include <string>
#include <string_view>

#include "internal/agent/state.h"
#include "internal/localapi/wire.h"

namespace localapi {

inline constexpr std::string_view kUnreadableState = "no se pudo leer el estado del agente";

// {ok false, code, message}.
inline Response refusal(std::string_view code, std::string_view message) {
  return Response{.Code = std::string(code), .Message = std::string(message)};
}

// Another state-changing operation holds the lock.
inline Response busy() { return refusal("busy", "hay otra operación en curso"); }

// "el equipo ya está administrado por <company>" (or "por una empresa").
inline std::string managedBy(const std::string& company) {
  return "el equipo ya está administrado por " + (company.empty() ? std::string("una empresa") : company);
}

inline Response alreadyEnrolled(const agent::State& state) {
  Response answer = refusal("already_enrolled", managedBy(state.Company));
  answer.Enrolled = true;
  answer.Company = state.Company;
  answer.Console = state.Server;
  return answer;
}

}  // namespace localapi
