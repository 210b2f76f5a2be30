/*
 * Prints the line "hola" and ends with status 0.
 */
#include <stdio.h>
int main(void) { puts("hola"); return 0; }
