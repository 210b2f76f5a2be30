/*
 * Sets up a store over the folder for a single compile and maps its outcome to an exit status.
 */
#include "clamav_compile.h"

#include <cstdio>

#include "internal/clamav/store.h"

namespace cli {

int ClamavCompile(const std::string& folder) {
  auto compiled = clamav::Store{.Dir = folder}.Compile();
  if (compiled) return 0;
  std::fprintf(stderr, "%s\n", compiled.error().message().c_str());
  return 1;
}

}  // namespace cli
