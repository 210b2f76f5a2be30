// vantor-agent: the service and its command-line tool share one executable;
// the first argument chooses the command.
#include <cstdio>
#include <string_view>

#include "buildinfo.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    std::printf("%s\n", buildinfo::kVersion);
    return 0;
  }
  std::fprintf(stderr, "uso: vantor-agent <comando> [opciones]\n");
  return 2;
}
