/*
 * Takes the enrolment token out of an installer's file name and leaves it as a request.
 * tokenInName gives empty text for a doubtful name, and configureFromName treats that, like an
 * existing enrolment, as success with nothing written.
 */
#include "configure_from_name.h"

#include <regex>

#include "buildinfo.h"
#include "commands.h"
#include "enrollment_token.h"
#include "internal/agent/state.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace cli {

namespace {

bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string tokenInName(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  const std::string last(slash == std::string_view::npos ? name : name.substr(slash + 1));
  auto found = std::sregex_iterator(last.begin(), last.end(), EnrollmentTokenWithin());
  // The empty check comes first, as std::next must not step past the end iterator.
  if (found == std::sregex_iterator() || std::next(found) != std::sregex_iterator()) return "";
  const size_t end = static_cast<size_t>(found->position() + found->length());
  // A match followed by '.' stands, but one followed by 'x' or '-' is dropped.
  if (end < last.size() && isTokenChar(last[end])) return "";  // the token would run on
  return found->str();
}

base::Status configureFromName(const std::string& statePath, std::string_view name, const std::string& server) {
  const std::string token = tokenInName(name);
  if (token.empty()) {
    base::Log("el nombre del instalador no trae token de enrolamiento");
    return {};
  }
  if (agent::Load(statePath)) {
    base::Log("el equipo ya está enrolado: el token del nombre del instalador no se usa");
    return {};
  }
  // A server made up only of blanks also selects the default console.
  const std::string console = base::TrimSpace(server).empty() ? std::string(buildinfo::kDefaultConsole) : server;
  if (auto written = WriteEnrollment(statePath, console, token); !written) return written;
  base::Logf("enrolamiento por el nombre del instalador preparado para {}", console);
  return {};
}

}  // namespace cli
