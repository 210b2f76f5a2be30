/*
 * Turns a command line into one call on the agent's control socket. The first argument is the
 * operation and the rest are flags, parsed alike for every operation. Only enroll reads a token
 * file and only setLocalPolicy fills in a policy; otherwise those fields go out empty. The
 * operation's name is not checked here but sent as given. The service's answer is printed even
 * when it is a refusal, while errors met on this side go to standard error.
 */
#include "local_command.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/strings.h"
#include "internal/localapi/client.h"
#include "internal/localapi/server.h"

namespace cli {

namespace {

constexpr auto kCallTime = std::chrono::seconds(55);

constexpr const char* kUsage =
    "uso: vantor-agent local status | getProtection | enroll --token-file ARCHIVO [--server URL] | "
    "unenroll [--code CÓDIGO] | setLocalPolicy [--policy-file ARCHIVO|--clear]\n";

// A variable that is set but empty counts as set and gives an empty text, not the fallback.
std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

void printError(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

}  // namespace

std::string LocalSocketPath() { return envOr("VANTOR_AGENT_SOCKET", std::string(localapi::kSocketPath).c_str()); }

int LocalCommand(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string& op = args[0];
  std::string tokenFile, server, policyFile;
  // Filled in before the flags are parsed, so that --code can replace the value from the
  // environment.
  std::string code = envOr("VANTOR_UNINSTALL_CODE", "");
  bool clear = false;
  base::FlagSet set("local " + op);
  set.String("token-file", &tokenFile, "archivo con el token de enrolamiento; se borra después de leerlo");
  set.String("server", &server, "consola; por defecto la de producción");
  set.String("code", &code, "código de desinstalación de la consola");
  set.String("policy-file", &policyFile, "setLocalPolicy: archivo JSON con la política local");
  set.Bool("clear", &clear, "setLocalPolicy: quita la política local");
  if (auto status = set.ParseOrStatus({args.begin() + 1, args.end()})) return *status;

  std::string token;
  if (op == "enroll") {
    if (tokenFile.empty()) {
      printError("enroll necesita --token-file");
      return 2;
    }
    auto content = base::ReadFile(tokenFile);
    if (!content) {
      printError(content.error().message());
      return 1;
    }
    ::unlink(tokenFile.c_str());  // the token is not left lying around, whatever follows
    token = base::TrimSpace(*content);
  }
  std::string policy;
  if (op == "setLocalPolicy") {
    if (clear) {
      // JSON null asks for the policy's removal; tested first, so --clear wins over --policy-file.
      policy = "null";
    } else if (!policyFile.empty()) {
      auto content = base::ReadFile(policyFile);
      if (!content) {
        printError(content.error().message());
        return 1;
      }
      policy = std::move(*content);
    }
  }

  // The time starts here, after the files have been read, and bounds the call alone.
  const base::Context context = base::WithTimeout(base::Context(), kCallTime);
  auto answer = localapi::Call(context, LocalSocketPath(), op, token, server, code, policy);
  if (!answer) {
    printError("el servicio del agente no responde: " + answer.error().message());
    return 1;
  }
  std::printf("%s\n", localapi::MarshalJSON(*answer).c_str());
  return answer->OK ? 0 : 1;
}

}  // namespace cli
