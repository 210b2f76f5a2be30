// A small Windows program without the C runtime: many imports (some by
// ordinal from helper.dll), two TLS callbacks and a few exports.
#include <windows.h>

__declspec(dllimport) int helper_add(int a, int b);
__declspec(dllimport) int helper_secret(void);

static void NTAPI on_attach(PVOID module, DWORD reason, PVOID reserved) {
  (void)module; (void)reason; (void)reserved;
}
static void NTAPI on_detach(PVOID module, DWORD reason, PVOID reserved) {
  (void)module; (void)reason; (void)reserved;
}

// Without the runtime the TLS directory is ours: the linker points the
// directory entry at _tls_used.
__attribute__((section(".CRT$XLB"), used)) PIMAGE_TLS_CALLBACK tls_callbacks[] = {on_attach, on_detach, 0};
ULONG _tls_index = 0;
__attribute__((section(".tls"), used)) char tls_start = 0;
__attribute__((used)) const IMAGE_TLS_DIRECTORY _tls_used = {
    (ULONG_PTR)&tls_start, (ULONG_PTR)&tls_start + 1, (ULONG_PTR)&_tls_index, (ULONG_PTR)tls_callbacks, 0, 0};

__declspec(dllexport) int tool_version(void) { return 3; }
__declspec(dllexport) int tool_alpha(void) { return 1; }

volatile int never;

void start(void) {
  if (never) {
    HANDLE p = OpenProcess(PROCESS_ALL_ACCESS, FALSE, 4);
    void* mem = VirtualAllocEx(p, 0, 4096, MEM_COMMIT, PAGE_EXECUTE_READWRITE);
    WriteProcessMemory(p, mem, "x", 1, 0);
    CreateRemoteThread(p, 0, 0, (LPTHREAD_START_ROUTINE)mem, 0, 0, 0);
    DWORD old;
    VirtualProtect(mem, 1, PAGE_READONLY, &old);
    GetProcAddress(LoadLibraryA("ntdll.dll"), "NtUnmapViewOfSection");
    HKEY key;
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key);
    MessageBoxA(0, "hola", "tool", MB_OK);
    never = helper_add(1, 2) + helper_secret();
  }
  ExitProcess(0);
}
