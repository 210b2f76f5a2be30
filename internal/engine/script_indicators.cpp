/*
 * Searches script text with a fixed table of regular expressions and reports the rows that match
 * often enough. The compiled table is filled by registerScriptIndicatorPatterns and read through
 * table(), which first asks for initialisation; slot i belongs to row i of kRows, and the
 * functions below depend on that pairing. runIndicatorPass walks the rows and then the context's
 * extra indicators, sending both through considerIndicator, which builds the hit with its samples.
 * matchingIndicators walks the same rows but returns just the IDs.
 */
#include "internal/engine/script_indicators.h"

#include <algorithm>
#include <array>

#include "internal/engine/builtin_patterns.h"
#include "internal/engine/lowercase_runs.h"
#include "internal/engine/package_indicators.h"
#include "internal/engine/pattern_registry.h"
#include "internal/engine/redact.h"
#include "internal/engine/text.h"

namespace engine {
namespace {

// Bounds the work on a text full of matches, and with it the reported count: a row with minimum 1
// that matches 500 times is reported with 20. Rows with a higher minimum raise the limit for
// themselves in considerIndicator.
constexpr int kSearchLimit = 20;
// Further matches add to the count but leave no text in the hit.
constexpr size_t kSamples = 3;
// Counted in bytes of the scanned text, on each side of the match.
constexpr size_t kSampleContext = 20;
// Passed to redactText as the bound of one sample, because a match may itself span hundreds of
// characters.
constexpr size_t kSampleUnits = 160;

// The patterns are ECMAScript source, kept exactly as designed even where they
// look narrow: "CurrentVersion\\\\Run" of persistence-windows, for one, asks
// for two backslashes in the text, as registry paths appear inside string
// literals and .reg files.
constexpr std::array<indicatorSource, 57> kRows = {{
    {"ps-encoded-command", "high", 1, "i",
     R"re((?:^|\s)-(?:e|ec|en|enc|enco|encod|encode|encoded|encodedc|encodedco|encodedcom|encodedcomm|encodedcomma|encodedcomman|encodedcommand)\s+[A-Za-z0-9+/=]{20,})re"},
    {"ps-iex", "high", 1, "i",
     R"re(\b(?:IEX|Invoke-Expression)\b)re"},
    {"ps-download", "high", 1, "i",
     R"re(\b(?:DownloadString|DownloadFile|Net\.WebClient|Invoke-WebRequest|Start-BitsTransfer|Invoke-RestMethod)\b|\b(?:iwr|irm)(?:\s+-\w+)*\s+["'(]?(?:https?:\/\/|\$))re"},
    {"ps-hidden", "medium", 1, "i",
     R"re(-(?:w|windowstyle)\s+["']?hidden|\B-(?:wi|win|wind|windo|window|windows|windowst|windowsty|windowstyl)\s+["']?hidden|-nop\b|-noprofile\b|-executionpolicy\s+["']?bypass|\B-(?:ep|exec)\s+["']?bypass)re"},
    {"ps-amsi-bypass", "critical", 1, "i",
     R"re(\b(?:amsiInitFailed|AmsiScanBuffer|AmsiUtils|amsiContext|wevtutil\s+cl|Clear-EventLog)\b|\bAmsiEnable\b["']?(?:\s*=\s*dword:0{8}\b|\s*,\s*["']?0\b|[^\n]{0,40}?(?:\/d|-Value)\s+["']?0\b|\s+0\b))re"},
    {"ps-reflection", "high", 1, "i",
     R"re(\b(?:Assembly\]::Load|Reflection\.Assembly|CurrentDomain\.Load\s*\(|FromBase64String|GetType\(\s*['"]System\.Reflection))re"},
    {"download-cradle", "high", 1, "i",
     R"re(\b(?:certutil(?:\.exe)?(?:\s+[-\/]\w+)*\s+[-\/]urlcache|bitsadmin(?:\.exe)?\s+\/transfer|mshta(?:\.exe)?\s+https?:|rundll32(?:\.exe)?\s+javascript:|regsvr32(?:\.exe)?\s+\/s\s+\/u\s+\/i:http|(?:curl|wget)\b[^\n|]{0,200}\|\s*(?:sudo\s+)?(?:\/(?:usr\/)?bin\/)?(?:ba|da|z|k)?sh\b))re"},
    {"credential-access", "high", 1, "i",
     R"re(\b(?:lsass|sekurlsa|mimikatz|MiniDumpWriteDump|CredEnumerate|CryptUnprotectData|NTDS\.dit|security\s+(?:find-generic-password|find-internet-password|dump-keychain)|login\.keychain(?:-db)?)\b)re"},
    {"backup-destruction", "critical", 1, "i",
     R"re(\b(?:vssadmin(?:\.exe)?\s+delete\s+shadows|wbadmin(?:\.exe)?\s+delete|bcdedit(?:\.exe)?\s+\/set\s+(?:\{[^}\n]*\}\s+)?(?:recoveryenabled\s+["']?no\b|bootstatuspolicy\s+["']?ignoreallfailures\b)|bcdedit(?:\.exe)?\s+\/delete\b|cipher\s+\/w|wmic(?:\.exe)?\s+shadowcopy\s+delete|Win32_ShadowCopy\b[^\n]{0,80}\b(?:Delete|Remove-(?:CimInstance|WmiObject))|rm\s+-rf\s+\/(?:\s|$)))re"},
    {"persistence-windows", "high", 1, "i",
     R"re(\b(?:CurrentVersion\\\\Run|Winlogon|UserInit|schtasks(?:\.exe)?\s+\/create|CreateService|sc(?:\.exe)?\s+create|reg(?:\.exe)?\s+add)\b)re"},
    {"persistence-macos", "high", 1, "i",
     R"re(\b(?:LaunchAgents|LaunchDaemons|launchctl\s+(?:load|bootstrap)|crontab\s+-|systemctl\s+enable)\b)re"},
    {"gatekeeper-bypass", "high", 1, "i",
     R"re(\b(?:xattr\s+(?:-[a-z]+\s+)*-[a-z]*d[a-z]*\s+(?:-[a-z]+\s+)*com\.apple\.quarantine|spctl\s+--(?:master|global)-disable|tccutil\s+reset|codesign\s+--force\s+--deep\s+--sign\s+-))re"},
    {"execution-proxy", "medium", 1, "i",
     R"re(\b(?:cmd(?:\.exe)?\s+\/c|powershell(?:\.exe)?\s+-|wscript(?:\.exe)?|cscript(?:\.exe)?|mshta(?:\.exe)?|rundll32(?:\.exe)?|osascript\s+-e|bash\s+-c|sh\s+-c)\b)re"},
    {"macos-credential-prompt", "medium", 1, "i",
     R"re(\b(?:display dialog|do shell script|administrator privileges|with administrator privileges)\b)re"},
    {"anti-analysis", "medium", 1, "i",
     R"re(\b(?:IsDebuggerPresent|CheckRemoteDebuggerPresent|VBoxGuest|vmware|sandboxie|SbieDll|ptrace\s+PT_DENY_ATTACH)\b)re"},
    {"obfuscation-constructs", "medium", 1, "i",
     R"re(\b(?:FromBase64String|\[char\]|::Join|Replace\(|Substring\(|-join|\[Convert\]::FromBase64String|String\.fromCharCode|atob\(|eval\())re"},
    {"autoexec-macro", "high", 1, "i",
     R"re(\b(?:AutoOpen|AutoExec|Auto_Open|Document_Open|Workbook_Open|DocumentBeforeClose|Workbook_BeforeClose|AutoClose|AutoNew|AutoExit|Auto_Close|Document_Close|Document_New|Workbook_Activate|(?:Frame|MultiPage)\d*_Layout|InkPicture\d*_Paint(?:ed|ing)|InkEdit\d*_GotFocus|WebBrowser\d*_(?:DocumentComplete|NavigateComplete2|BeforeNavigate2))\b)re"},
    {"macos-hidden-prompt", "high", 1, "i",
     R"re(\bdisplay dialog\b(?:[^\n]|\u00AC\r?\n){0,300}\bhidden answer\b|\bdisplayDialog\s*\([^\n]{0,300}\bhiddenAnswer\s*:\s*true\b)re"},
    {"browser-data-access", "high", 1, "i",
     R"re((?:\/|\\)(?:(?:Login|Web)\\*\s?Data|Cookies|Local\\*\s?State|logins\.json|key4\.db)\b|\bnkbihfbeogaeaoehlefnkodbefgpgknn\b|(?:\/|\\)(?:Exodus|Electrum|atomic|Ledger\\*\s?Live)(?:\/|\\)|(?:\/|\\)Telegram\\*\s?Desktop(?:\/|\\)tdata\b)re"},
    {"exfil-upload", "high", 1, "i",
     R"re(\bcurl\b[^\n|]{0,200}\s(?:-F|--form|-T|--upload-file|--data-binary)\s|\bcurl\b[^\n|]{0,200}\s(?:-d|--data)\s+[\"']?@|\bditto\s+-c\s+-k\b|\bCompress-Archive\b[^\n]{0,300}\bInvoke-(?:WebRequest|RestMethod)\b)re"},
    {"clipboard-command", "high", 1, "i",
     R"re((?:\bclipboard\.writeText|\bexecCommand\(\s*['"]copy)[^\n]{0,400}\b(?:powershell|pwsh|mshta|cmd(?:\.exe)?\s+\/c|curl\s+[^\n]{0,100}\|\s*(?:ba|z)?sh)\b)re"},
    {"defense-tamper", "high", 1, "i",
     R"re(\b(?:DisableAntiSpyware|DisableAntiVirus|DisableBehaviorMonitoring|DisableRealtimeMonitoring|DisableIOAVProtection|DisableScriptScanning)\b["']?(?:\s*=\s*dword:0{7}|\s*[:=]\s*|\s+-?Value\s+|\s+\/t\s+REG_DWORD\s+\/d\s+|\s+)\$?(?:true|1)\b|\b(?:RunAsPPL|EnableLUA|DisableTaskMgr|DisableRegistryTools|DisableCMD|UseLogonCredential|LocalAccountTokenFilterPolicy)\b|\bnetsh\s+(?:advfirewall\s+set\s+\S+\s+state\s+off|firewall\s+set\s+opmode\s+disable)|\bufw\s+disable\b|\biptables\s+-F\b|\bsystemctl\s+(?:stop|disable)\s+(?:firewalld|auditd|falcon-sensor)\b|\bcsrutil\s+disable\b|\bauditctl\s+-e\s*0\b|\bsystemctl\s+stop\s+(?:systemd-journald|rsyslog|syslog)\b|\bservice\s+(?:pf|auditd|rsyslog)\s+stop\b|\bpfctl\s+-d\b|\bsetenforce\s+0\b|\bmdatp\s+config\s+real-time-protection\b|\bchattr\s+-i\b|\bspctl\s+--(?:master|global)-disable\b|\bsc(?:\.exe)?\s+(?:stop|config|delete)\s+(?:WinDefend|WdNisSvc|WdBoot|WdFilter|Sense|wscsvc|SecurityHealthService|MpsSvc|EventLog|Sysmon(?:64)?)\b|\b(?:net(?:\.exe)?\s+stop|Stop-Service(?:\s+-Name)?)\s+["']?(?:WinDefend|WdNisSvc|Sense|wscsvc|SecurityHealthService|MpsSvc|EventLog|Sysmon(?:64)?)\b|\bMpCmdRun(?:\.exe)?["']?\s+-RemoveDefinitions\b|\b(?:Dism(?:\.exe)?\s+\/online\s+\/Disable-Feature|Disable-WindowsOptionalFeature)\b[^\n]{0,80}Windows-Defender|\bMSFT_MpPreference\b[^\n]{0,80}\bExclusion|\bAdd-MpPreference\b[^\n]{0,40}-Exclusion|\bschtasks(?:\.exe)?\s+\/(?:delete|change)\b[^\n]{0,80}Windows Defender|\bfltmc(?:\.exe)?\s+unload\b|\bsysmon(?:64)?(?:\.exe)?\s+-u\b|\b(?:Remove-Item|reg(?:\.exe)?\s+delete)\b[^\n]{0,80}\\AMSI\\Providers\b|\b(?:HypervisorEnforcedCodeIntegrity|EnableVirtualizationBasedSecurity)\b[^\n]{0,80}\/d\s+["']?0\b|\bservice\s+syslogd\s+stop\b|\bsysrc\s+syslogd_enable=["']?NO\b|\bStorage=none\b|\blaunchctl\s+(?:unload|bootout|remove)\b[^\n]{0,80}(?:falcon|crowdstrike|sentinel|carbonblack|cbdaemon|sophos|eset|mdatp|wdav|xprotect)|\b(?:service|systemctl)\s+(?:stop|disable)\s+(?:cbdaemon|falcon-sensor|sentinelone|cylancesvc|sophos\S*|mdatp|osqueryd)\b|\bchkconfig\s+off\s+cbdaemon\b)re"},
    {"log-tamper", "high", 1, "i",
     R"re(\bwevtutil(?:\.exe)?\s+(?:cl|clear-log)\b|\bfsutil\s+usn\s+deletejournal\b|\b(?:Clear|Remove)-EventLog\b|\bhistory\s+-c\b|\bunset\s+HISTFILE\b|\bHIST(?:FILE)?SIZE=0\b|\bHISTFILE=\/dev\/null\b|\bln\s+-[a-z]*s[a-z]*\s+\/dev\/null\s+[^\n]{0,40}_history\b|\blog\s+erase\s+--(?:all|ttl)\b|\bunlink\s+\/var\/log\b|\b(?:rm|shred|unlink|truncate)\b[^\n]{0,60}\.(?:bash|zsh)_history\b|\bauditpol(?:\.exe)?\s+\/clear\b|\b(?:rm|truncate|shred)\b[^\n]{0,80}\/var\/log\b|\bset\s+\+o\s+history\b|\b(?:EnableModuleLogging|EnableScriptBlockLogging|EnableTranscripting)\b(?:[^\n]{0,60}(?:\/d\s+["']?0\b|-Value\s+0\b)|["']?\s*=\s*dword:0{8}\b))re"},
    {"system-lockdown", "high", 1, "i",
     R"re(\\Policies\\+(?:Explorer|System)\b[^\n]{0,160}\b(?:NoRun|NoControlPanel|NoClose|NoLogOff|NoDesktop|NoFind|NoFileMenu|NoSetTaskbar|NoTrayContextMenu|NoPropertiesMyDocuments|NoViewContextMenu|NoFolderOptions|DisableChangePassword|DisableLockWorkstation|HideClock|HideSCA(?:Health|Network|Power|Volume))\b|\b(?:reg(?:\.exe)?\s+add|New-Item)\b[^\n]{0,40}\\SafeBoot\\+(?:Minimal|Network)\\|\\Policies\\+(?:Explorer|System)\][^\[]{0,400}?"(?:NoRun|NoControlPanel|NoClose|NoLogOff|NoDesktop|NoFind|NoFileMenu|NoSetTaskbar|NoTrayContextMenu|NoPropertiesMyDocuments|NoViewContextMenu|NoFolderOptions|DisableChangePassword|DisableLockWorkstation|HideClock|HideSCA(?:Health|Network|Power|Volume))"\s*=\s*dword:0{7}1\b)re"},
    {"lolbin-proxy", "high", 1, "i",
     R"re(\bmavinject(?:\.exe)?\s|\bmshta(?:\.exe)?\s+[\"']?(?:vbscript|javascript|about|https?):|\brundll32(?:\.exe)?\s+(?:advpack|ieadvpack|setupapi|syssetup|url|zipfldr|pcwutl|shell32)\.dll\b|\bregsvr32(?:\.exe)?\s[^\n]{0,60}(?:\/i:|scrobj)|\bodbcconf(?:\.exe)?\s|\bcmstp(?:\.exe)?\s|\bmsiexec(?:\.exe)?\s[^\n]{0,40}https?:|\b(?:InstallUtil|Regasm|Regsvcs|msxsl|InfDefaultInstall|pcalua)(?:\.exe)?\s|\bwmic(?:\.exe)?\s[^\n]{0,60}process\s+call\s+create\b|\bcertutil(?:\.exe)?\s+-decode\b|\bhh(?:\.exe)?\s+https?:|\bscrobj\.dll\s*,\s*NI\s*,\s*["']?https?:)re"},
    {"persistence-autorun", "high", 1, "i",
     R"re(CurrentVersion\\+Run(?:Once(?:Ex)?|Services(?:Once)?)?\b|\\+Policies\\+Explorer\\+Run\b|\\+Winlogon\b|\\+Print\\+Monitors\b|\\+Control\\+Lsa\b|Image File Execution Options|AppInit_DLLs|Active Setup\\+Installed Components|\\+shell\\+[^\n]{0,60}\\+command\b)re"},
    {"credential-search", "high", 1, "i",
     R"re(\bfindstr(?:\.exe)?(?:\s+\/(?:[a-uw-z]\b|[a-z]{2,}|[a-z]:\S*))*\s+[^\n\/]{0,40}\bpassw|\bgrep(?:\s+-[A-Za-z]+)*\s+-[A-Za-z]*r[A-Za-z]*\b[^\n]{0,40}\bpassw|\bSelect-String\b[^\n]{0,60}\bpassw|\b(?:cat|cp|scp|type|Get-Content)\b[^\n]{0,60}\.aws[\/\\]credentials\b|\b(?:Unattend|sysprep)\.xml\b|\bLaZagne\b|\/etc\/shadow\b|\bShadowHashData\b|\bfind\b[^\n]{0,80}(?:\.kube\/config|\.gnupg|id_rsa|\.aws)\b|\.ssh\/id_(?:rsa|ed25519)\b[^\n]{0,60}(?:cat|cp|curl|scp)|\b(?:cat|cp|scp)\b[^\n]{0,60}\.ssh\/id_(?:rsa|ed25519)\b)re"},
    {"domain-recon", "high", 1, "i",
     R"re(\b(?:AdFind|SharpHound|BloodHound|PowerView|Rubeus|adsisearcher)\b|\bnltest(?:\.exe)?\s+\/(?:dclist|domain_trusts)\b|\bnet1?(?:\.exe)?\s+group\b[^\n]{0,40}\/domain\b)re"},
    {"security-recon", "medium", 1, "i",
     R"re(\bSecurityCenter2\b|\bAntiVirusProduct\b)re"},
    {"exfil-tool", "high", 1, "i",
     R"re(\brclone(?:\.exe)?\b[^\n]{0,60}\b(?:copy|sync|move)\b|\bwget\b[^\n]{0,60}--post-file\b|\b(?:dig|nslookup)\b[^\n]{0,80}\bbase64\b)re"},
    {"ps-format-obfuscation", "high", 1, "i",
     R"re(\[type\]\(\s*["']\{\d\}|\bGetType\(\s*\(\s*["']\{\d\})re"},
    {"persistence-unix", "high", 1, "i",
     R"re(\bdefaults\s+write\s+com\.apple\.loginwindow\s+Login(?:Hook|outHook)\b|\b(?:insmod|modprobe|kextload)\s|\bkmutil\s+load\b|\/etc\/pam\.d\/|\/etc\/sudoers\b|\/etc\/rc\.(?:local|common)\b|\/etc\/rc\.d\/rc\.local\b|>>\s*~?[^\n]{0,40}authorized_keys\b|\btee\s[^\n]{0,60}authorized_keys\b|\b(?:cp|mv|install)\s[^\n]{0,120}\sauthorized_keys2?[\"']?\s*(?:\n|$|[;&|)])|\b(?:cp|mv|install)\s[^\n]{0,120}\s~?[^\s;&|]{0,60}\/authorized_keys2?[\"']?\s*(?:\n|$|[;&|)])|\bopen\s*\([^\n]{0,120}authorized_keys[\"']?[^\n]{0,40},\s*[\"'][aw]\+?[\"']|\bappendFile(?:Sync)?\s*\([^\n]{0,120}authorized_keys\b|\btrap\b[^\n]{0,120}\bDEBUG\b)re"},
    {"account-create", "high", 1, "i",
     R"re(\buseradd\b[^\n]{0,80}\s(?:-p|--password)\s|\bnet1?(?:\.exe)?\s+user\s+\S+\s+\S+[^\n]{0,40}\s\/add\b|\bNew-LocalUser\b[^\n]{0,120}\s-Password\b|\bsysadminctl\s+-addUser\b|\bdscl\s+\.\s+-create\s+\/Users\b|\bpw\s+useradd\b|\bpw\s+adduser\b)re"},
    {"js-obfuscator", "medium", 40, "",
     R"re(\b_0x[0-9a-f]{4,6}\b)re"},
    {"wsh-host", "medium", 1, "i",
     R"re(\bWScript\.(?:Shell|CreateObject|Run|Sleep|ScriptFullName)\b|\bnew\s+ActiveXObject\s*\(|\bShell\.Application\b|\bGetObject\s*\(\s*["']winmgmts)re"},
    {"wsh-run", "medium", 1, "",
     R"re(\.(?:Run|Exec|ShellExecute)\s*[("']|\bWin32_Process\b)re"},
    {"long-identifiers", "low", 30, "",
     R"re(\b[A-Z]?[a-z]{21,}\d*\b)re"},
    {"registry-write", "medium", 1, "i",
     R"re(\b(?:reg(?:\.exe)?\s+(?:add|import)|New-ItemProperty|Set-ItemProperty|RegWrite|SetStringValue|SetDWORDValue|SetExpandedStringValue|CreateKey)\b|\.SetValue(?:Ex)?\s*\()re"},
    {"ps-decrypt", "medium", 1, "i",
     R"re(\bCreateDecryptor\b|\bRijndaelManaged\b|\bAesManaged\b|\bAesCryptoServiceProvider\b|\[System\.Security\.Cryptography\.Aes\])re"},
    {"ip-download-exec", "high", 1, "",
     R"re(\b(?:wget|curl|ftpget|tftp)\b[^\n]{0,160}?\b(?:\d{1,3}\.){3}\d{1,3}\b[^\n]{0,160}\n?[^\n]{0,300}?\bchmod\s+(?:[0-7]{3}|\+x)[^\n]{0,200}?(?:\.\/|\/(?:tmp|var\/tmp|dev\/shm)\/)[\w.-]+)re"},
    {"linux-lotl", "medium", 1, "i",
     R"re(\b(?:curl\s+[^|]{0,200}\|\s*(?:ba)?sh|wget\s+[^|]{0,200}\|\s*(?:ba)?sh|\/dev\/tcp\/|nc\s+-e|LD_PRELOAD|chmod\s+\+x)\b)re"},
    {"php-campaign-marker", "high", 1, "",
     R"re(^(?:\uFEFF)?<!--[A-Za-z0-9]{8}-->\r?\n)re"},
    {"php-input-exec", "critical", 1, "i",
     R"re(\b(?:eval|assert|create_function|call_user_func(?:_array)?|system|exec|passthru|shell_exec|popen|proc_open)\s*\(\s*(?:(?:base64_decode|gzinflate|gzuncompress|str_rot13|stripslashes|urldecode|hex2bin)\s*\(\s*)*\$_(?:POST|GET|REQUEST|COOKIE)\b|\$_(?:POST|GET|REQUEST|COOKIE)\s*\[[^\]\n]{1,40}\]\s*\(|\$\w+\s*=\s*(?:["'][^"'\n]{0,20}["'](?:\s*\.\s*["'][^"'\n]{0,20}["'])+|["'](?:system|exec|passthru|shell_exec|assert|popen|proc_open|create_function|call_user_func(?:_array)?)["']|(?:base64_decode|str_rot13|strrev|hex2bin|gzinflate|urldecode)\s*\(\s*["'][^"'\n]{1,80}["']\s*\)|\$_(?:POST|GET|REQUEST|COOKIE)\s*\[[^\]\n]{1,40}\])\s*;[^\u0000]{0,300}?\$\w+\s*\(\s*(?:(?:base64_decode|gzinflate|gzuncompress|str_rot13|stripslashes|urldecode|hex2bin)\s*\(\s*)*\$_(?:POST|GET|REQUEST|COOKIE)\b|\bpack\s*\(\s*[\"']H\*[\"']\s*,\s*\$_(?:POST|GET|REQUEST|COOKIE)\b)re"},
    {"php-tempdir-hunt", "high", 1, "i",
     R"re([\"']\/dev\/shm[\"'][^;]{0,300}\bsys_get_temp_dir\s*\(|\bsys_get_temp_dir\s*\(\s*\)[^;]{0,300}[\"']\/dev\/shm[\"'])re"},
    {"php-request-read", "low", 1, "",
     R"re(\$_(?:POST|REQUEST|COOKIE)\s*\[|\barray_keys\s*\(\s*\$_(?:POST|REQUEST|COOKIE)\s*\))re"},
    {"php-xor-decode", "medium", 1, "i",
     R"re(\bchr\s*\(\s*ord\s*\([^()\n]{1,60}\)\s*\^\s*\d{1,3}\s*\))re"},
    {"php-chunked-concat", "high", 20, "",
     R"re(\$\w{1,3}\s*\.=\s*[\"'][A-Za-z0-9+\/=]{2,8}[\"']\s*;)re"},
    {"php-goto-maze", "medium", 25, "",
     R"re(\bgoto\s+[A-Za-z0-9_]{4,8}\s*;)re"},
    {"php-mixed-escapes", "medium", 10, "",
     R"re(\\x[0-9a-fA-F]{2}\\[0-7]{3})re"},
    {"wp-fake-plugin", "high", 1, "",
     R"re(Plugin Name:[ \t]*Wordfence[ \t]*\r?\n[ \t]*\*[ \t]*Description:[ \t]*\r?\n|\bFLM_CONFIG_(?:URL|KEY)\b)re"},
    {"cgi-request", "medium", 1, "",
     R"re(\bcgi\.FieldStorage\s*\(|\$ENV\{\s*['\"]?(?:REQUEST_METHOD|QUERY_STRING|CONTENT_LENGTH)\b|\$\{?(?:REQUEST_METHOD|QUERY_STRING|CONTENT_LENGTH)\b|\bos\.(?:environ(?:\.get\s*\(|\[)|getenv\s*\()\s*['\"](?:REQUEST_METHOD|QUERY_STRING|CONTENT_LENGTH)|\bENV\[\s*['\"](?:REQUEST_METHOD|QUERY_STRING|CONTENT_LENGTH)\b|\bCGI->new\b|\bnew\s+CGI\b|\buse\s+CGI\b)re"},
    {"decoded-command-exec", "high", 1, "",
     R"re(\b(?:os\.(?:popen\d?|system)|subprocess\.\w+|system|exec|eval|shell_exec|passthru)\s*\(\s*(?:base64\.(?:urlsafe_|standard_)?b64decode|(?:MIME::Base64::)?decode_base64|(?:urlsafe_|standard_)?b64decode|base64_decode|Base64\.decode64)\s*\(|\bbase64\s+(?:--decode|-d|-D)\b[^\u0000]{0,400}?\beval\s|\bbase64\s+(?:--decode|-d|-D)\b[^\n]{0,80}\|\s*(?:\/usr)?(?:\/bin\/)?(?:ba|da|z)?sh\b|\beval\s+[\"']?(?:\$\(|`)[^\n]{0,200}\bbase64\s+(?:--decode|-d|-D)\b|\b\w+\s*=\s*(?:base64\.(?:urlsafe_|standard_)?b64decode|(?:MIME::Base64::)?decode_base64|(?:urlsafe_|standard_)?b64decode|base64_decode|Base64\.decode64)\s*\([^\n]{0,200}\n(?:[^\n]{0,200}\n){0,2}[^\n]{0,80}?\b(?:os\.(?:popen\d?|system)|subprocess\.\w+|system|exec|eval|shell_exec|passthru)\s*\(\s*[\$@]?\w+\s*[,)])re"},
    {"htaccess-cgi-handler", "medium", 1, "i",
     R"re(\bAdd(?:Handler|Type)\s+(?:cgi-script|application\/x-httpd-cgi)\s+\.\w|\bSetHandler\s+(?:cgi-script|application\/x-httpd-cgi)\b)re"},
    {"htaccess-exec-cgi", "medium", 1, "im",
     R"re(^\s*Options\s[^\n]*\+?ExecCGI\b)re"},
    {"htaccess-php-in-media", "high", 1, "i",
     R"re(\bAdd(?:Handler|Type)\s+application\/x-httpd-(?:ea-)?php\w*\s+(?:\.\w+\s+)*\.(?:jpe?g|png|gif|ico|txt|svg|css|bmp|webp)\b|<Files(?:Match)?\s[^>\n]{0,80}\b(?:jpe?g|png|gif|ico|txt|svg|css|bmp|webp)\b[^>\n]{0,80}>[^<]{0,200}?\b(?:SetHandler|ForceType)\s+application\/x-httpd-(?:ea-)?php\w*)re"},
    {"php-eval-fetched", "high", 1, "",
     R"re(\beval\s*\(\s*[\"']\?>[\"']\s*\.\s*(?:\$\w+|(?:file_get_contents|curl_exec)\s*\()|\beval\s*\(\s*(?:file_get_contents|curl_exec)\s*\()re"},
    // The second alternative: a text or PHP file fetched from the raw-file
    // host of a public code-hosting site, a common way to pull a shell.
    {"php-url-fetch", "medium", 1, "i",
     R"re(\b(?:curl_init|file_get_contents|fopen)\s*\(\s*(?:[\"']https?:\/\/|\$url\b)|raw\.githubusercontent\.com\/[^\s\"']+\.(?:php|txt)\b)re"},
}};

// In files typed "text" (notes, READMEs, logs) a bare mention of the
// LaunchAgents folders is common and harmless; only a write into them counts.
constexpr indicatorSource kTextOverride = {
    "persistence-macos", "high", 1, "i",
    R"re(\b(?:launchctl\s+(?:load|bootstrap)|crontab\s+-|systemctl\s+enable)\b|(?:\b(?:cp|mv|ln|install|tee)\s|>)[^\n]{0,200}\b(?:LaunchAgents|LaunchDaemons)\b)re"};

// Every match of long-identifiers holds a maximal run of this many or more
// lowercase letters of its own, so a text with fewer runs than the row's
// minimum count is settled without the regex.
constexpr std::string_view kLongIdentifiers = "long-identifiers";
// Must equal the lower bound of the {21,} in the row's pattern. A larger value here would skip
// texts that the pattern matches, and the hits would vanish without any error.
constexpr size_t kLongIdentifierLetters = 21;

// Usable at compile time, which the assertion below needs. An unknown ID gives an empty view, so
// renaming the row also fails the assertion instead of passing unnoticed.
constexpr std::string_view patternOf(std::string_view id) {
  for (const indicatorSource& row : kRows)
    if (row.id == id) return row.pattern;
  return {};
}
// Compares the whole pattern, so any edit to the row stops the build until the shortcut in
// mayReachMinimum has been checked against the new text.
static_assert(patternOf(kLongIdentifiers) == R"re(\b[A-Z]?[a-z]{21,}\d*\b)re",
              "the lowercase-run test of long-identifiers follows its pattern");

// False when built-in row i cannot reach its minimum count in the text.
bool mayReachMinimum(size_t i, const scan& sc) {
  // True means only that the regex has to decide. The other rows have no cheaper test, so they
  // always go on to it.
  if (kRows[i].id != kLongIdentifiers) return true;
  // With the row's minimum of 30, a text holding 29 such runs is skipped. Enough runs still prove
  // nothing: in a word that starts with two capitals the run counts here, but the pattern allows
  // one capital at most after the word boundary and does not match.
  return hasLowercaseRuns(sc.text(), kLongIdentifierLetters, static_cast<size_t>(std::max(kRows[i].minCount, 1)));
}

// Holds what can exist only after compilation. Minimum counts are not copied into it, so a pass
// needs kRows[i] beside indicators[i].
struct compiledTable {
  std::array<indicator, kRows.size()> indicators{};
  // Stays null until registration, and stands apart from the array because it replaces the pattern
  // of one row for text files and is not a row of its own.
  const jsRe* textOverride = nullptr;
};

// Filled once by registerScriptIndicatorPatterns at start-up.
compiledTable& registered() {
  // A local static is built on first use, so registration may run during start-up without
  // depending on the order in which other globals are initialised.
  static compiledTable table;
  return table;
}

const compiledTable& table() {
  // Readers come through here and not through registered(), so that initialisation has been
  // requested before a pattern pointer is followed.
  initBuiltinPatterns();
  return registered();
}

}  // namespace

void registerScriptIndicatorPatterns(patternRegistry& registry) {
  // Takes registered() and not table(), because filling the table must not itself ask for the
  // initialisation that table() requests.
  compiledTable& t = registered();
  // The table keeps the addresses of what mustRe returns, not copies. Those objects must stay
  // where they are for as long as scripts are scanned.
  for (size_t i = 0; i < kRows.size(); ++i)
    t.indicators[i] = {kRows[i].id, kRows[i].severity, &registry.mustRe(kRows[i].pattern, kRows[i].flags)};
  // Kept under its own pointer, so the row with the same ID retains its ordinary pattern for
  // scripts.
  t.textOverride = &registry.mustRe(kTextOverride.pattern, kTextOverride.flags);
}

// The span looks into the static table, so it stays valid after the call. It carries the ordinary
// patterns only; a caller that handles text files has to take the override separately.
std::span<const indicator> builtinScriptIndicators() { return table().indicators; }

// Source text only, so this needs no compiled patterns and works before registration.
std::span<const indicatorSource> builtinIndicatorSources() { return kRows; }

const indicatorSource& textFileOverride() { return kTextOverride; }

std::span<const std::string_view> builtinIndicatorIds() {
  // Built once, on the first call, and safe when several threads make that call together, as the
  // language guarantees for local statics. The IDs come out in table order, and the returned span
  // refers to this array for the rest of the program.
  static const std::array<std::string_view, kRows.size()> ids = [] {
    std::array<std::string_view, kRows.size()> out;
    for (size_t i = 0; i < kRows.size(); ++i) out[i] = kRows[i].id;
    return out;
  }();
  return ids;
}

// The common step for built-in and extra indicators. It either appends one complete hit or leaves
// hits untouched. It does not look for an ID already present, so an extra indicator that shares a
// built-in row's ID gets an entry of its own and is counted again.
void considerIndicator(const scan& sc, std::string_view id, std::string_view severity, const jsRe& re,
                       int minCount, indicatorHits& hits) {
  // A minimum of zero or less is read as 1; otherwise a pattern with no match at all would pass
  // the size test and be reported with an empty sample list.
  const size_t m = static_cast<size_t>(std::max(minCount, 1));
  const std::vector<matchSpan> found = sc.findAll(re, std::max(kSearchLimit, static_cast<int>(m)));
  if (found.size() < m) return;
  const std::string_view text = sc.text();
  FactList samples;
  // Takes the earliest matches, or fewer than three when the search found fewer.
  for (size_t i = 0; i < std::min(kSamples, found.size()); ++i) {
    // Offsets are unsigned, so subtracting first would wrap around near the start of the text. A
    // match at 7 begins its sample at 0, one at 50 begins at 30.
    const size_t from = found[i].start > kSampleContext ? found[i].start - kSampleContext : 0;
    // Keeps the window inside the text: a match ending at 95 in 100 bytes gives 100, not 115.
    const size_t to = std::min(found[i].end + kSampleContext, text.size());
    // The window is cut by bytes and may begin or end inside a multi-byte character, so the slice
    // passes through decodeUTF8 before redactText shortens it. Samples end up in the result, which
    // is why they are redacted here and not left to a reader of the hit.
    samples.emplace_back(redactText(decodeUTF8(text.substr(from, to - from)), kSampleUnits));
  }
  Fact hit = Fact::object();
  hit.set("id", id);
  hit.set("severity", severity);
  // The number of matches collected, which stops at the search limit; read it as "at least" once
  // it equals that limit.
  hit.set("count", found.size());
  hit.set("matches", Fact(std::move(samples)));
  hits.indicators.push_back(std::move(hit));
  // indicators and ids grow together, so the same index names the same hit in both.
  hits.ids.emplace_back(id);
  // Exact comparison, so medium and low hits appear in the lists but in neither counter.
  if (severity == "high") ++hits.highCount;
  if (severity == "critical") ++hits.criticalCount;
}

// Hits keep a fixed order, built-in rows as they stand in the table and then the extras in the
// order of their list, so the same input gives the same result. The language is consulted only for
// the extras; each built-in row is tried on every script.
indicatorHits runIndicatorPass(const scanCtx& ctx, const scan& sc, std::string_view language, bool textFile) {
  const compiledTable& t = table();
  indicatorHits hits;
  for (size_t i = 0; i < kRows.size(); ++i) {
    // Asked once per row, so a cancelled analysis stops between two searches. The exception leaves
    // this function and the hits gathered so far are lost with it.
    ctx.check();
    if (!mayReachMinimum(i, sc)) continue;
    // Only the pattern is swapped; ID, severity and minimum still come from the row. In a text
    // file "see ~/Library/LaunchAgents" gives no hit, while "cp a.plist ~/Library/LaunchAgents"
    // does, because the copy command and the folder stand on one line.
    const jsRe* re = textFile && kRows[i].id == kTextOverride.id ? t.textOverride : t.indicators[i].re;
    considerIndicator(sc, kRows[i].id, kRows[i].severity, *re, kRows[i].minCount, hits);
  }
  // A context without extra indicators is normal and simply ends the pass here.
  if (!ctx.extra) return hits;
  for (const extraIndicator& x : *ctx.extra) {
    ctx.check();
    // The text-file override is not applied to extras, even to one that carries the same ID.
    if (x.applies(language)) considerIndicator(sc, x.id, x.severity, x.re, x.minCount, hits);
  }
  return hits;
}

// The light variant for callers that need just the IDs, in table order. It has no context, so it
// runs without a deadline and without extras, and it uses the ordinary persistence-macos pattern
// even if the text is a plain note.
std::vector<std::string> matchingIndicators(std::string_view text) {
  const compiledTable& t = table();
  // One scan serves all rows, so whatever it prepares from the text is prepared once.
  const scan sc = newScan(text);
  std::vector<std::string> ids;
  for (size_t i = 0; i < kRows.size(); ++i) {
    const jsRe& re = *t.indicators[i].re;
    const int m = kRows[i].minCount;
    if (!mayReachMinimum(i, sc)) continue;
    // One match settles a row with minimum 1, so nothing is collected for it. For the others the
    // limit is the minimum itself, which makes equality mean "at least": a text with 100 matches
    // of php-goto-maze returns 25, exactly its minimum, and counts as a hit.
    const bool hit = m <= 1 ? sc.match(re) : sc.findAll(re, m).size() == static_cast<size_t>(m);
    if (hit) ids.emplace_back(kRows[i].id);
  }
  return ids;
}

}  // namespace engine
