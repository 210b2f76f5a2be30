#include <stdio.h>
#include <string.h>
#include <wchar.h>

/* Distinct strings give the signatures in the tests something to find. */
static const char banner[] = "Vantor test fixture: Hello, ClamAV World";
static const wchar_t wide[] = L"WideMarker";

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "--wide") == 0) return (int)sizeof(wide);
  puts(banner);
  return 0;
}
