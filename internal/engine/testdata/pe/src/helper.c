// The DLL that tool.c imports from, one export by name and one by ordinal only.
int helper_add(int a, int b) { return a + b; }
int helper_secret(void) { return 42; }
int __stdcall DllMainCRTStartup(void* module, unsigned long reason, void* reserved) {
  (void)module; (void)reason; (void)reserved;
  return 1;
}
