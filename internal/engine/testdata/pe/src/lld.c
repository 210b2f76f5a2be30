// A program for clang and lld-link without any SDK: kernel32 comes from an
// import library made with llvm-dlltool from kernel32.def.
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) void* __stdcall GetModuleHandleA(const char* name);
__declspec(dllimport) void* __stdcall VirtualAlloc(void* at, unsigned long long size, unsigned long type, unsigned long protect);

__declspec(dllexport) int lld_beta(void) { return 2; }
__declspec(dllexport) int lld_alpha(void) { return 1; }

volatile int never;

void start(void) {
  if (never) VirtualAlloc(GetModuleHandleA(0), 16, 0x1000, 0x40);
  ExitProcess(0);
}
