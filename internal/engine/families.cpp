#include "internal/engine/families.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <unordered_map>

#include "internal/engine/builtin_patterns.h"
#include "internal/engine/families_workers.h"
#include "internal/engine/pattern_registry.h"
#include "internal/engine/redact.h"
#include "internal/engine/strings_facts.h"
#include "internal/engine/text.h"

namespace engine {
namespace {

constexpr int kMatchesPerFamily = 16;
constexpr size_t kExcerptsPerFamily = 5;
constexpr size_t kExcerptContext = 24;
constexpr size_t kExcerptUnits = 160;

using matchOperation = std::vector<matchSpan> (*)(const scan&, size_t);

std::vector<matchSpan> findUnits(const scan& sc, size_t n) { return findSystemdUnits(sc.text(), n); }
std::vector<matchSpan> findRansomNotes(const scan& sc, size_t n);

struct familyRow {
  std::string_view id;
  std::string_view severity;
  std::string_view pattern;  // ECMAScript dialect; empty when op is set
  std::string_view flags;
  matchOperation op = nullptr;
};

// Table order is the order of strings.suspiciousFamilies.
const std::array<familyRow, 20> kFamilies = {{
    {"systemd-unit-embedded", "medium", "", "", findUnits},
    {"self-exe-reference", "low", R"re(\/proc\/self\/exe)re", ""},
    {"cron-schedule", "low", R"re((?:\*\/?\d*\s+){4}(?:\*|\d+)\s+\S)re", ""},
    {"cron-target", "medium", R"re(\bcrontab\b|\/etc\/cron(?:tab|\.d|\.hourly|\.daily)?|\/var\/spool\/cron)re", ""},
    {"cryptominer", "high", R"re(stratum\+(?:tcp|ssl|tls):\/\/|\bxmrig\b|--donate-level|\bcryptonight\b|\brandomx\b)re",
     "i"},
    {"busybox-reference", "low", R"re(\/bin\/busybox\b)re", ""},
    {"download-chmod", "medium",
     R"re(\b(?:wget|tftp|curl)\s[^\n]{0,200}?chmod\s+(?:777|\+x|755)|chmod\s+(?:777|\+x)[^\n]{0,200}?\b(?:wget|tftp|curl)\s)re",
     ""},
    {"kernel-thread-masquerade", "high",
     R"re(\[(?:kworker\/u?\d+:\d+H?|kthreadd|ksoftirqd\/\d+|kswapd\d+|migration\/\d+|rcu_sched|watchdog\/\d+)\])re", ""},
    {"injection", "high",
     R"re(\b(?:VirtualAllocEx|WriteProcessMemory|CreateRemoteThread|NtUnmapViewOfSection|QueueUserAPC|SetThreadContext|RtlCreateUserThread|NtCreateThreadEx)\b)re",
     "i"},
    // "\\" is one backslash of the text: SAM\SAM and CurrentVersion\Run as registry paths.
    {"credential-access", "high",
     R"re(\b(?:lsass|sekurlsa|mimikatz|MiniDumpWriteDump|CredEnumerate|CryptUnprotectData|SAM\\?SAM|NTDS\.dit)\b)re",
     "i"},
    {"persistence", "medium",
     R"re(\b(?:CurrentVersion\\Run|Winlogon|UserInit|schtasks(?:\.exe)?\s+\/create|CreateService|StartService|sc(?:\.exe)?\s+create)\b)re",
     "i"},
    {"defense-evasion", "high",
     R"re(\b(?:Set-MpPreference|Add-MpPreference|AMSI|amsiInitFailed|DisableRealtimeMonitoring|wevtutil\s+cl|Clear-EventLog|netsh\s+advfirewall\s+set)\b)re",
     "i"},
    {"impact", "high",
     R"re(\b(?:vssadmin(?:\.exe)?\s+delete\s+shadows|wbadmin\s+delete|bcdedit\s+\/set|cipher\s+\/w|Remove-Item\s+-Recurse|del\s+\/f\s+\/s\s+\/q)\b)re",
     "i"},
    // Searched by findRansomNotes: kRansomLatin and kRansomOtherScripts below.
    {"ransom-note", "medium", "", "", findRansomNotes},
    {"anti-analysis", "medium",
     R"re(\b(?:VBoxGuest|VBoxService|vmware|VirtualBox|qemu|sandboxie|SbieDll|IsDebuggerPresent|CheckRemoteDebuggerPresent|NtQueryInformationProcess)\b)re",
     "i"},
    {"download-cradle", "high",
     R"re(\b(?:DownloadString|DownloadFile|WebClient|Invoke-WebRequest|Start-BitsTransfer|certutil(?:\.exe)?\s+-urlcache|bitsadmin\s+\/transfer|mshta(?:\.exe)?\s+https?:|rundll32(?:\.exe)?\s+javascript:|regsvr32(?:\.exe)?\s+\/s\s+\/u\s+\/i:http)\b)re",
     "i"},
    {"keylogging", "high", R"re(\b(?:GetAsyncKeyState|GetKeyboardState|SetWindowsHookEx|WH_KEYBOARD_LL)\b)re", "i"},
    {"crypto", "low", R"re(\b(?:CryptEncrypt|CryptGenKey|BCryptEncrypt|AES-256|chacha20|RSA-2048)\b)re", "i"},
    {"browser-credential-store", "medium",
     R"re(\b(?:Login Data|Web Data|Local State|cookies\.sqlite|logins\.json|key4\.db)\b)re", ""},
    {"crypto-wallet", "medium",
     R"re(\bwallet\.dat\b|\bexodus\.wallet\b|\bElectrum\b|\bMetaMask\b|\bnkbihfbeogaeaoehlefnkodbefgpgknn\b|\bCoinomi\b|\bAtomic Wallet\b)re",
     ""},
}};

// The compiled pattern of each row (null for rows with a match operation).
std::array<const jsRe*, kFamilies.size()>& registered() {
  static std::array<const jsRe*, kFamilies.size()> compiled{};
  return compiled;
}

// The ransom-note phrases, one alternation in two parts: the first two
// phrases in English, and as notes in Spanish, French, German, Portuguese,
// Italian and Polish put them; then the same in Russian and Chinese.
constexpr std::string_view kRansomLatin =
    R"re(\b(?:your files (?:have been|are) encrypted|all your files|decrypt(?:ion)? key|bitcoin wallet|contact us on tor|\.onion)\b|\b(?:todos (?:sus|tus) archivos|(?:sus|tus) archivos han sido (?:cifrados|encriptados)|tous vos fichiers|vos fichiers ont été (?:chiffrés|cryptés)|alle (?:Ihre|deine) Dateien|(?:Ihre|deine) Dateien wurden verschlüsselt|todos os seus arquivos|seus arquivos foram (?:criptografados|encriptados)|tutti i tuoi file|i tuoi file sono stati (?:crittografati|criptati)|wszystkie (?:Twoje|Wasze) pliki|(?:Twoje|Wasze) pliki zostały zaszyfrowane))re";
constexpr std::string_view kRansomOtherScripts =
    R"re([Вв]се ваши файлы|[Вв]аши файлы (?:были )?зашифрованы|[您你]的所有文件|[您你]的文件都?已被加密)re";
// Every phrase of kRansomOtherScripts holds "файл" or "文件", so it holds "ф"
// in one of its two cases or "文件" as written.
constexpr std::array<std::string_view, 3> kOtherScriptMarks = {"\u0444", "\u0424", "\u6587\u4ef6"};

const jsRe*& ransomLatin() {
  static const jsRe* compiled = nullptr;
  return compiled;
}

const jsRe*& ransomOtherScripts() {
  static const jsRe* compiled = nullptr;
  return compiled;
}

const std::array<const jsRe*, kFamilies.size()>& compiledFamilies() {
  initBuiltinPatterns();
  return registered();
}

// The matches of the whole alternation, in two searches: the Latin part is
// gated by its literals, and the other part, which no literal of that table
// can gate (its letters are not ASCII), runs only on a text that holds one of
// its marks. No match of one part can overlap a match of the other: they
// share no character but the space, and each begins with a letter of its own
// part's script. So the two lists, merged in order, are the whole
// alternation's leftmost-first matches, and its first n are among each list's
// first n.
std::vector<matchSpan> findRansomNotes(const scan& sc, size_t n) {
  compiledFamilies();
  std::vector<matchSpan> found = sc.findAll(*ransomLatin(), static_cast<int>(n));
  const std::string& text = sc.text();
  if (std::none_of(kOtherScriptMarks.begin(), kOtherScriptMarks.end(),
                   [&](std::string_view mark) { return text.find(mark) != std::string::npos; }))
    return found;
  std::vector<matchSpan> other = sc.findAll(*ransomOtherScripts(), static_cast<int>(n));
  std::vector<matchSpan> merged(found.size() + other.size());
  std::merge(found.begin(), found.end(), other.begin(), other.end(), merged.begin(),
             [](const matchSpan& a, const matchSpan& b) { return a.start < b.start; });
  merged.resize(std::min(merged.size(), n));
  return merged;
}

std::vector<matchSpan> matchRow(size_t row, const scan& sc) {
  const familyRow& f = kFamilies[row];
  if (f.op) return f.op(sc, kMatchesPerFamily);
  return sc.findAll(*compiledFamilies()[row], kMatchesPerFamily);
}

// Distinct redacted excerpts around the matches, at most 5.
FactList excerpts(std::string_view text, const std::vector<matchSpan>& matches) {
  FactList out;
  for (const matchSpan& m : matches) {
    if (out.size() >= kExcerptsPerFamily) break;
    size_t from = m.start > kExcerptContext ? m.start - kExcerptContext : 0;
    size_t to = std::min(m.end + kExcerptContext, text.size());
    Fact excerpt(redactText(decodeUTF8(text.substr(from, to - from)), kExcerptUnits));
    if (std::find(out.begin(), out.end(), excerpt) == out.end()) out.push_back(std::move(excerpt));
  }
  return out;
}

// The systemd marker search with its remembered answers.
class unitFinder {
 public:
  explicit unitFinder(std::string_view bytes) : bytes_(bytes) {
    for (size_t k = 1; k < kMarkers.size(); ++k)
      for (size_t q = bytes.find(kMarkers[k]); q != std::string_view::npos; q = bytes.find(kMarkers[k], q + 1))
        occurrences_[k].push_back(q);
  }

  static constexpr std::array<std::string_view, 4> kMarkers = {"[Unit]", "[Service]", "ExecStart=", "WantedBy="};
  static constexpr int64_t kMaxGapUnits = 2000;
  // Three UTF-8 bytes per unit at most, so a 2000-unit gap fits the window.
  static constexpr size_t kWindowBytes = 6000;

  // End of the chain of markers k..3 that starts at or after p, or -1.
  int64_t find(size_t k, size_t p) {
    if (k == kMarkers.size()) return static_cast<int64_t>(p);
    uint64_t key = static_cast<uint64_t>(p) * kMarkers.size() + k;
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    return memo_[key] = search(k, p);
  }

 private:
  int64_t search(size_t k, size_t p) {
    std::string_view marker = kMarkers[k];
    const size_t windowEnd = std::min(p + marker.size() + kWindowBytes, bytes_.size());
    int64_t gap = 0;
    size_t previous = p;
    // The markers' positions are listed once, so a text of many "[Unit]"
    // without a "[Service]" nearby costs a look-up each, not a window scan.
    const std::vector<size_t>& found = occurrences_[k];
    for (auto it = std::lower_bound(found.begin(), found.end(), p); it != found.end(); ++it) {
      size_t q = *it;
      if (q + marker.size() > windowEnd) break;
      gap += utf16Len(bytes_.substr(previous, q - previous));
      previous = q;
      if (gap > kMaxGapUnits) return -1;
      if (int64_t end = find(k + 1, q + marker.size()); end >= 0) return end;
    }
    return -1;
  }

  std::string_view bytes_;
  std::array<std::vector<size_t>, kMarkers.size()> occurrences_;  // ascending; marker 0 is searched directly
  std::unordered_map<uint64_t, int64_t> memo_;
};

}  // namespace

void registerFamilyPatterns(patternRegistry& registry) {
  auto& compiled = registered();
  for (size_t i = 0; i < kFamilies.size(); ++i)
    if (!kFamilies[i].op) compiled[i] = &registry.mustRe(kFamilies[i].pattern, kFamilies[i].flags);
  ransomLatin() = &registry.mustRe(kRansomLatin, "i");
  ransomOtherScripts() = &registry.mustRe(kRansomOtherScripts, "i");
}

std::vector<matchSpan> findSystemdUnits(std::string_view bytes, size_t n) {
  std::vector<matchSpan> found;
  for (std::string_view marker : unitFinder::kMarkers)
    if (bytes.find(marker) == std::string_view::npos) return found;
  unitFinder finder(bytes);
  const size_t unitLength = unitFinder::kMarkers[0].size();
  for (size_t a = 0; found.size() < n;) {
    size_t unit = bytes.find(unitFinder::kMarkers[0], a);
    if (unit == std::string_view::npos) break;
    int64_t end = finder.find(1, unit + unitLength);
    if (end < 0) {
      a = unit + 1;
      continue;
    }
    found.push_back({unit, static_cast<size_t>(end)});
    a = static_cast<size_t>(end);
  }
  return found;
}

std::vector<std::vector<matchSpan>> matchFamilies(const scanCtx& ctx, const scan& sc) {
  compiledFamilies();
  std::vector<std::vector<matchSpan>> lists(kFamilies.size());
  std::atomic<size_t> nextRow{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  auto cancelled = [&] { return ctx.cancel && ctx.cancel->load(std::memory_order_relaxed); };

  auto worker = [&] {
    try {
      while (!failed.load() && !cancelled()) {
        size_t row = nextRow.fetch_add(1);
        if (row >= kFamilies.size()) return;
        lists[row] = matchRow(row, sc);
      }
    } catch (...) {
      bool expected = false;
      if (failed.compare_exchange_strong(expected, true)) failure = std::current_exception();
    }
  };
  workerPool& pool = familyPool();
  pool.runShared(pool.threads(), worker);
  if (failure) std::rethrow_exception(failure);
  return lists;
}

suspiciousFamilies findSuspicious(const scanCtx& ctx, std::string_view text) { return findSuspicious(ctx, newScan(text)); }

suspiciousFamilies findSuspicious(const scanCtx& ctx, const scan& sc) {
  std::vector<std::vector<matchSpan>> lists = matchFamilies(ctx, sc);
  ctx.check();
  suspiciousFamilies out;
  for (size_t i = 0; i < kFamilies.size(); ++i) {
    if (lists[i].empty()) continue;
    FactObject family;
    family.emplace_back("id", kFamilies[i].id);
    family.emplace_back("severity", kFamilies[i].severity);
    family.emplace_back("matches", excerpts(sc.text(), lists[i]));
    out.families.emplace_back(std::move(family));
    out.ids.emplace_back(kFamilies[i].id);
  }
  return out;
}

}  // namespace engine
