// A program without the C library, linked statically or for other targets.
static volatile int counter;

void _start(void) {
  for (;;) ++counter;
}
