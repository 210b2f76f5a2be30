/*
 * Gathers the flags of a command into one CommonFlags value. ParseCommonFlags seeds two fields
 * from the environment, lets the command line overwrite them, and keeps the leftover words in
 * args; UsageExit is the separate way out for a wrong call and doesn't return.
 */
#include "common_flags.h"

#include <cstdio>
#include <cstdlib>

#include "internal/base/flags.h"

namespace cli {

namespace {

std::string Env(const char* name) {
  // getenv gives null for an unset variable, and a std::string can't be built from null; unset and
  // empty thus look the same.
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

CommonFlags ParseCommonFlags(const std::string& word, const std::vector<std::string>& args) {
  CommonFlags f;
  // Set before the parse: done after it, these would overwrite --token and --code.
  f.token = Env("VANTOR_ENROLL_TOKEN");
  f.code = Env("VANTOR_UNINSTALL_CODE");
  base::FlagSet set(word);
  set.String("state", &f.state, "archivo de estado");
  set.String("server", &f.server, "URL del plano de control");
  set.String("token", &f.token, "token de enrolamiento");
  set.Bool("dry-run", &f.dryRun, "calcula los cambios sin aplicarlos");
  set.String("name", &f.name, "configure-from-name: ruta o nombre del instalador");
  set.String("code", &f.code, "código de desinstalación de la consola");
  set.String("mode", &f.mode, "prefilter: enforce niega lo malicioso, detect solo informa");
  set.String("clamdb", &f.clamdb, "prefilter: carpeta con las firmas oficiales de ClamAV");
  if (auto status = set.ParseOrStatus(args)) std::exit(*status);
  f.args = set.remaining();
  return f;
}

void UsageExit() {
  std::fputs(
      "uso: vantor-agent enroll --server URL --token TOKEN | configure --server URL --token TOKEN | "
      "configure-from-name --name INSTALADOR [--server URL] | local … | run [--dry-run] | once [--dry-run] | status | "
      "analyze RUTA... | prefilter [--mode enforce|detect] [--clamdb CARPETA] | behavior-lab [--raw] [--seconds N] | "
      "definitions verify --dir PAQUETE [--public PEM] | clamscan [-d CARPETA] [-r] RUTA... | "
      "authorize-removal [--code CÓDIGO] | cleanup | version\n",
      stderr);
  std::exit(2);
}

}  // namespace cli
