// A shared library that needs another one (libm) and exports a function.
double lib_root(double x);
double lib_twice(double x) { return 2 * lib_root(x); }
