/*
 * Judges a file by the text of its path and the name of its detected type, and collects the
 * answers in one Fact object. The regular expressions are registered through registerPathPatterns
 * and kept in one static set, which pathSignals reaches through patterns() so that initialisation
 * comes first. Comparisons with the prefix tables need a path in lower case with forward slashes,
 * whereas the regular expressions ignore case themselves. SystemFile answers a separate question
 * with its own wider tables and uses no patterns.
 */
#include "internal/engine/path_facts.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <span>

#include "internal/base/paths.h"
#include "internal/base/unicode.h"
#include "internal/engine/builtin_patterns.h"
#include "internal/engine/pattern_registry.h"

namespace engine {
namespace {

using namesT = std::span<const std::string_view>;

// The extension tables are compared exactly, so entries must be in lower case and without the dot,
// as extensionOf returns them.
constexpr std::string_view kExecutableExtensions[] = {
    "exe", "scr", "com", "pif", "bat", "cmd", "msi", "msix", "appx", "ps1", "psm1", "vbs", "vbe",
    "js",  "jse", "wsf", "wsh", "hta", "lnk", "jar", "dll", "sys", "drv", "ocx", "cpl", "so",
    "dylib", "bin", "run", "sh", "command", "app", "pkg", "deb", "rpm", "apk", "dmg"};
constexpr std::string_view kDocumentExtensions[] = {"jpg", "jpeg", "png", "gif", "bmp", "webp", "heic", "pdf",
                                                    "doc", "docx", "xls", "xlsx", "ppt", "pptx", "mp3", "mp4",
                                                    "mov", "avi", "wav", "zip", "rar", "7z"};
constexpr std::string_view kTextExtensions[] = {"txt", "rtf", "csv", "html", "htm"};

struct expectedRow {
  std::string_view type;
  std::vector<std::string_view> extensions;
};
// "gzip" and "tar" have no row: any name suits them.
const expectedRow kExpectedExtensions[] = {
    {"pe", {"exe", "dll", "sys", "scr", "cpl", "ocx", "drv", "com", "efi"}},
    {"macho", {"app", "dylib", "jnilib", "bundle", "o", "bin", "kext", "pkg"}},
    {"elf", {"so", "o", "bin", "elf", "ko", "appimage"}},
    {"pdf", {"pdf"}},
    {"zip", {"zip", "jar", "war", "ear", "aar", "apk", "docx", "xlsx", "pptx", "odt", "ods", "odp", "epub", "ipa",
             "whl", "egg", "nupkg", "vsix", "crx", "xpi"}},
    {"ooxml", {"docx", "docm", "xlsx", "xlsm", "pptx", "pptm", "dotm", "xltm", "potm", "vsdx"}},
    {"ole", {"doc", "xls", "ppt", "msi", "msg", "lnk", "vsd", "mdb"}},
    {"script", {"ps1", "psm1", "bat", "cmd", "vbs", "vbe", "js", "jse", "wsf", "wsh", "hta", "sh", "bash", "zsh",
                "py", "pl", "rb", "php", "vba", "bas", "au3"}},
    {"text", {"txt", "md", "log", "csv", "json", "xml", "yml", "yaml", "ini", "conf", "cfg", "html", "htm", "css"}},
    {"unknown", {}},
};

// Prefixes are in lower case, use forward slashes and end in one, so that "/usr/lib/" does not
// cover "/usr/library". The order matters: extensionMismatch takes the first kUnixTrustedPrefixes
// entries as the Unix ones, so a new Unix prefix belongs among them and the constant must grow
// with it.
constexpr std::string_view kTrustedSystemPrefixes[] = {
    "/usr/bin/",     "/bin/",          "/usr/sbin/",           "/sbin/",
    "/usr/libexec/", "/usr/lib/",      "/lib/",                "/usr/lib64/",
    "/lib64/",       "/usr/share/",    "/etc/selinux/",        "/var/lib/selinux/",
    "/system/",      "/library/apple/", "c:/windows/system32/", "c:/windows/syswow64/",
    "c:/windows/winsxs/", "c:/windows/servicing/", "c:/program files/windowsapps/"};
// The first 14 trusted prefixes (the Unix ones) and the Windows program folders.
constexpr size_t kUnixTrustedPrefixes = 14;
constexpr std::string_view kMismatchExemptWindowsPrefixes[] = {"c:/windows/", "c:/program files/",
                                                               "c:/program files (x86)/"};
constexpr std::string_view kSystemFilePrefixes[] = {"/etc/", "/boot/", "/library/", "c:/windows/",
                                                    "c:/program files/", "c:/program files (x86)/"};
// Lie inside "c:/windows/", so SystemFile has to test them before the prefixes that would accept
// them.
constexpr std::string_view kSystemFileExclusions[] = {"c:/windows/temp/", "c:/windows/systemtemp/"};

// The pointers refer to expressions obtained from the registry and are not owned here, so those
// objects must stay in place for as long as paths are examined. doubleExtension is null until
// registration, and pathSignals uses it without a check.
struct pathPatterns {
  std::vector<const jsRe*> userWritable;
  std::vector<const jsRe*> temporary;
  const jsRe* doubleExtension = nullptr;
};

// Direct access for registerPathPatterns, which fills the set. Code that reads it goes through
// patterns(), which runs initBuiltinPatterns first.
pathPatterns& registered() {
  static pathPatterns p;
  return p;
}

const pathPatterns& patterns() {
  initBuiltinPatterns();
  return registered();
}

bool contains(namesT names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool hasAnyPrefix(std::string_view text, namesT prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

bool anyMatches(const std::vector<const jsRe*>& res, std::string_view text) {
  return std::any_of(res.begin(), res.end(), [&](const jsRe* re) { return re->test(text); });
}

// Replaces backslashes in any path, including a Unix one where a backslash may be part of a name.
std::string withSlashes(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

const expectedRow* expectedFor(std::string_view type) {
  for (const expectedRow& row : kExpectedExtensions)
    if (row.type == type) return &row;
  return nullptr;
}

bool isExecutableExtension(std::string_view ext) { return contains(kExecutableExtensions, ext); }

// Expects ext and lowerPath in lower case. Scripts clash only with document extensions, Mach-O and
// ELF files with document or text ones, and other types with whatever their row does not list. So
// a script named "a.pdf" is a mismatch and "a.txt" is not, while a "pe" named "a.txt" is. A
// missing extension or a type without a row gives false.
bool extensionMismatch(std::string_view type, std::string_view ext, std::string_view lowerPath) {
  const expectedRow* row = expectedFor(type);
  if (type == "unknown" || type == "text" || ext.empty() || row == nullptr) return false;
  bool mismatch;
  if (type == "script") {
    mismatch = contains(kDocumentExtensions, ext);
  } else if (type == "macho" || type == "elf") {
    mismatch = contains(kDocumentExtensions, ext) || contains(kTextExtensions, ext);
  } else {
    mismatch = std::find(row->extensions.begin(), row->extensions.end(), ext) == row->extensions.end();
  }
  // Under these folders a mismatch is dropped whatever the type, so "c:/windows/a.txt" holding a
  // "pe" gives false.
  if (mismatch && (hasAnyPrefix(lowerPath, namesT(kTrustedSystemPrefixes).first(kUnixTrustedPrefixes)) ||
                   hasAnyPrefix(lowerPath, kMismatchExemptWindowsPrefixes)))
    return false;
  return mismatch;
}

const RE2& bundlePattern() {
  // The closing slash demands something below the bundle: "X.app/Contents" matches, "X.app" alone
  // does not.
  static const RE2 re("(?i)\\.(?:app|framework|bundle|[a-z]*plugin|appex|xpc|kext)/");
  return re;
}

}  // namespace

// Appends to the lists, so a second call would leave each expression in them twice. The directory
// expressions match whole path components, apart from the one anchored at "/var/tmp/": "/tmp" and
// "/tmp/a" count, "/tmpfiles" does not.
void registerPathPatterns(patternRegistry& registry) {
  pathPatterns& p = registered();
  for (std::string_view pattern : {
           R"((^|[/\\])Users[/\\][^/\\]+[/\\](?:Downloads|Desktop|Documents|Library|Public|Movies|Music|Pictures)([/\\]|$))",
           R"((^|[/\\])home[/\\][^/\\]+[/\\](?:Downloads|Desktop|Documents|Public)([/\\]|$))",
           R"((^|[/\\])AppData[/\\](?:Local|Roaming|LocalLow)([/\\]|$))",
           R"((^|[/\\])(?:Temp|tmp|Cache|cache)([/\\]|$))",
           R"((^|[/\\])Users[/\\]Shared([/\\]|$))",
           R"((^|[/\\])ProgramData([/\\]|$))",
       })
    p.userWritable.push_back(&registry.mustRe(pattern, "i"));
  for (std::string_view pattern : {
           R"((^|[/\\])(?:Temp|tmp)([/\\]|$))",
           R"((^|[/\\])AppData[/\\]Local[/\\]Temp([/\\]|$))",
           R"(^/var/tmp/)",
       })
    p.temporary.push_back(&registry.mustRe(pattern, "i"));
  p.doubleExtension = &registry.mustRe(
      R"(\.(?:pdf|docx?|xlsx?|pptx?|jpe?g|png|gif|txt|rtf|csv|mp[34]|avi|mov|zip|rar|7z|iso|img|html?|xml|json)\.(?:exe|scr|com|pif|bat|cmd|js|jse|vbs|vbe|wsf|hta|lnk|msi|ps1|dll)$)",
      "i");
}

bool hasBidiControl(std::string_view text) {
  // U+202A-U+202E and U+2066-U+2069 are E2 80 AA-AE and E2 81 A6-A9 in UTF-8.
  // Such a sequence is a whole character wherever it stands, and bytes that
  // are no UTF-8 never form one, so the raw bytes tell.
  for (size_t i = text.find('\xE2'); i != std::string_view::npos && i + 2 < text.size(); i = text.find('\xE2', i + 1)) {
    // char may be signed, and a byte such as 0x80 would then compare as negative, hence the casts.
    const auto second = static_cast<unsigned char>(text[i + 1]), third = static_cast<unsigned char>(text[i + 2]);
    if ((second == 0x80 && third >= 0xAA && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9))
      return true;
  }
  return false;
}

// Strips a drive letter and trailing slashes before taking the last component: "C:a.exe" gives
// "a.exe" and "x/dir/" gives "dir". A bare root such as "/" or "C:\" gives an empty name.
std::string baseName(std::string_view path) {
  std::string s = withSlashes(path);
  std::string_view v = s;
  if (v.size() >= 2 && v[1] == ':' && ((v[0] >= 'a' && v[0] <= 'z') || (v[0] >= 'A' && v[0] <= 'Z')))
    v.remove_prefix(2);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  size_t slash = v.rfind('/');
  return std::string(slash == std::string_view::npos ? v : v.substr(slash + 1));
}

std::string extensionOf(std::string_view path) {
  std::string name = baseName(path);
  size_t dot = name.rfind('.');
  // A name whose only dot comes first, such as ".bashrc", has no extension.
  if (dot == std::string::npos || dot == 0) return "";
  return base::ToLower(std::string_view(name).substr(dot + 1));
}

// Splits at each dot after the first piece: "a.tar.gz" gives "tar" and "gz". Unlike extensionOf it
// counts a leading dot, so ".bashrc" gives "bashrc", and two dots in a row leave an empty piece.
std::vector<std::string> extensionChain(std::string_view path) {
  std::string name = base::ToLower(baseName(path));
  std::vector<std::string> pieces;
  size_t start = name.find('.');
  if (start == std::string::npos) return pieces;
  while (start != std::string::npos) {
    size_t next = name.find('.', start + 1);
    pieces.push_back(name.substr(start + 1, next == std::string::npos ? std::string::npos : next - start - 1));
    start = next;
  }
  return pieces;
}

Fact pathSignals(std::string_view path, std::string_view type) {
  const pathPatterns& p = patterns();
  const std::string slashed = withSlashes(path);
  const std::string lowerPath = base::ToLower(slashed);
  const std::string name = baseName(path);
  const std::string ext = extensionOf(path);
  const std::vector<std::string> chain = extensionChain(path);
  const size_t nameUnits = base::UTF16Length(name);

  // Two ways to qualify: a document extension before an executable one, as in "a.pdf.exe", or two
  // executable ones at the end, as in "a.bat.exe". The size test guards the index of the last
  // piece but one.
  bool doubleExtension = p.doubleExtension->test(name) ||
                         (chain.size() >= 2 && isExecutableExtension(ext) && isExecutableExtension(chain[chain.size() - 2]));
  const expectedRow* expected = expectedFor(type);
  std::vector<std::string> expectedList;
  if (expected) expectedList.assign(expected->extensions.begin(), expected->extensions.end());

  Fact group = Fact::object();
  group.set("basename", name);
  group.set("extension", ext);
  group.set("extensionChain", Fact::texts(chain));
  group.set("executableExtension", isExecutableExtension(ext));
  group.set("doubleExtension", doubleExtension);
  group.set("inUserWritableDirectory", anyMatches(p.userWritable, slashed));
  group.set("trustedSystem", hasAnyPrefix(lowerPath, kTrustedSystemPrefixes));
  group.set("inTempDirectory", anyMatches(p.temporary, slashed));
  group.set("hidden", name.starts_with('.') && nameUnits >= 2);
  group.set("rightToLeftOverride", hasBidiControl(name));
  // Counts UTF-16 units, so a character outside the basic plane weighs two.
  group.set("longName", nameUnits > 180);
  group.set("manyExtensionSegments", chain.size() > 2);
  group.set("extensionMismatch", extensionMismatch(type, ext, lowerPath));
  group.set("inBundle", RE2::PartialMatch(slashed, bundlePattern()));
  // Empty both for a type without a row, such as "gzip", and for "unknown", whose row lists
  // nothing.
  group.set("expectedExtensions", Fact::texts(expectedList));
  return group;
}

bool SystemFile(std::string_view path) {
  std::string t = withSlashes(base::ToLower(path));
  std::string cleaned = base::CleanPath(t);
  // The prefixes end in a slash, so a directory path that lost its own in cleaning would match
  // none of them. "c:/windows/" therefore counts, while "c:/windows" does not.
  if (t.ends_with('/') && cleaned != "/") cleaned += '/';
  if (hasAnyPrefix(cleaned, kSystemFileExclusions)) return false;
  return hasAnyPrefix(cleaned, kSystemFilePrefixes) || hasAnyPrefix(cleaned, kTrustedSystemPrefixes);
}

}  // namespace engine
