/* A program with no library calls, so it links without a macOS SDK. */
int counter;
int start(void) { return ++counter; }
