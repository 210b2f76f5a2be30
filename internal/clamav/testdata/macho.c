/* Returns a marker string's first byte, so main refers to the string. */
const char marker[] = "Vantor Mach-O fixture marker";
int main(void) { return marker[0]; }
