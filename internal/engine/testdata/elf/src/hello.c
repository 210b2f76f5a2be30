// A dynamically linked program: interpreter, DT_NEEDED libc and a build id.
#include <stdio.h>

int main(void) {
  puts("hola");
  return 0;
}
