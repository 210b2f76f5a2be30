// The web-filter driver: the policy's web mode turned into the hosts block
// or the filtering DNS resolver with the system DNS pointed at it, the rule
// builds from the policy and block-list feeds, the VPN fallback and the
// block reports as events.
#include "internal/agent/web_driver.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "internal/agent/agent.h"
#include "internal/agent/background.h"
#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/base/http_client.h"
#include "internal/base/strings.h"
#include "internal/enforce/hosts.h"
#include "internal/enforce/patterns.h"
#include "internal/webfilter/download.h"
#include "internal/webfilter/vpn.h"

namespace agent {
namespace {

using base::json::Value;
using namespace std::chrono_literals;

// Covers a whole round of feed downloads, so once it runs out the feeds still waiting fail too;
// kRequestLimit is the HTTP client's own timeout.
constexpr auto kDownloadsLimit = 20min;
constexpr auto kRequestLimit = 10min;
// 256 shifted left by 20 is 268,435,456 bytes, the limit handed to the download of each feed.
constexpr int64_t kMaxFeedBytes = int64_t{256} << 20;
constexpr int64_t kDefaultFeedHours = 12;
// Hours past this still fit a time difference in nanoseconds.
constexpr int64_t kMaxFeedHours = 24 * 365 * 100;
constexpr auto kVPNCheckLimit = 20s;
// Counted from the last detection, whichever caller made it, so a check by syncWeb also postpones
// the next recheck.
constexpr auto kVPNRecheck = 60s;
// The exit step runs after the loop's context ended: it gets its own.
constexpr auto kExitLimit = 1min;
// Source name and count key of the policy's own domains. The "í" is outside the characters
// validFeedName accepts, so no feed can share the key.
constexpr std::string_view kPolicyList = "política";
constexpr std::string_view kLocalDNS = "127.0.0.1:53";

constexpr std::string_view kPhishingDatabase = "https://raw.githubusercontent.com";
constexpr std::string_view kBlockListProject = "https://blocklistproject.github.io";

std::string webMode(const protocol::WebPolicy& policy) { return policy.Mode.empty() ? "hosts" : policy.Mode; }

bool dnsMode(std::string_view mode) { return mode == "dns" || mode == "dns-audit"; }

std::string unavailable(std::string_view why) { return "no disponible: " + std::string(why) + "; el DNS del sistema no se toca"; }

// "prefix: cause", the message of cause kept, identity base: the "%w: %v" of
// a sentinel and the error that made it.
base::Error withSentinel(const base::Error& sentinel, const base::Error& cause) {
  return base::Error::WithCause(sentinel.message() + ": " + cause.message(), sentinel);
}

// A plan that could not be made passes its own error on and nothing is run.
base::Status planned(const base::Context& context, enforce::Runner& runner, const base::Result<enforce::Plan>& plan) {
  if (!plan) return base::Fail(plan.error());
  return enforce::Apply(context, runner, *plan);
}

// A single error comes back as it is, keeping its message and identity; only two or more are
// joined.
std::optional<base::Error> joinedErrors(const std::vector<base::Error>& errors) {
  if (errors.empty()) return std::nullopt;
  if (errors.size() == 1) return errors.front();
  return base::Error::Join(errors);
}

// The hosts block with domains; the names it cannot carry come back as an
// error of their own once the block is written.
struct hostsWrite {
  base::Status written;
  std::optional<base::Error> omitted;
};

// Removes the managed block; a hosts file that does not exist has none.
base::Status clearHosts(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a hosts file that is a symbolic link counts as
  // present even when its target is missing.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  return enforce::ApplyHosts(path, {});
}

hostsWrite writeHosts(const std::string& path, const base::Slice<std::string>& domains) {
  hostsNames names = hostsDomains(domains);
  // With no usable name the block is removed instead of being written empty.
  hostsWrite result{.written = names.kept.empty() ? clearHosts(path) : enforce::ApplyHosts(path, names.kept)};
  // A failed write takes precedence: omitted names are reported only once the block is in place.
  if (!result.written || names.omitted.empty()) return result;
  std::vector<std::string> quoted;
  for (const std::string& name : names.omitted) quoted.push_back(base::Quote(name));
  result.omitted = base::Error(fmt::format("nombres omitidos en hosts: {}", fmt::join(quoted, ", ")));
  return result;
}

Value textList(const std::vector<std::string>& texts) {
  Value::Array items;
  for (const std::string& text : texts) items.push_back(Value::String(text));
  return Value::MakeArray(std::move(items));
}

// The rule build of one refresh, on a task of its own: it owns everything it
// uses and ends without waiting once the agent has gone.
void runBuild(const base::Context& process, std::shared_ptr<webRules> result, bool due,
              const std::vector<protocol::WebFeed>& feeds, const std::string& dir, const protocol::WebPolicy& policy,
              const base::Channel<std::shared_ptr<webRules>>& done) {
  // Download and build errors gather here and travel together in result->err, so one bad feed does
  // not stop the others.
  std::vector<base::Error> errors;
  if (due) {
    const base::Context context = base::WithTimeout(process, kDownloadsLimit);
    const base::http::Client client(base::http::ClientOptions{.timeout = kRequestLimit});
    if (auto made = base::EnsurePrivateDir(dir); !made) errors.push_back(made.error());
    for (const protocol::WebFeed& feed : feeds) {
      if (!validFeedName(feed.Name)) continue;  // the build reports it
      // The file name must stay the one buildWebRules opens: feed "ads" is stored and read as
      // "ads.txt" in dir.
      auto got = webfilter::Download(context, &client, feed.URL, std::filesystem::path(dir) / (feed.Name + ".txt"),
                                     kMaxFeedBytes, feed.SHA256);
      // "Not modified" counts as success: the file already stored is the current one.
      if (!got && !got.error().Is(webfilter::ErrNotModified())) errors.push_back(base::Error::Wrap(feed.Name, got.error()));
    }
    context.Cancel();
  }
  // Runs even when nothing was due or a download failed, and uses whatever feed files dir holds by
  // now.
  webRules built = buildWebRules(dir, true, policy);
  result->rules = std::move(built.rules);
  result->lists = std::move(built.lists);
  if (built.err) errors.push_back(*built.err);
  result->err = joinedErrors(errors);
  // The main task owns the result from here on, so nothing in this function may touch it
  // afterwards.
  done.Send(std::move(result));
}

}  // namespace

const base::Error& errPort53Taken() {
  // One static object for the whole process: syncWeb recognises the error by identity, which a
  // newly made error with the same text would not have.
  static const base::Error error("el puerto 53 ya lo usa otro servidor DNS de este equipo");
  return error;
}

const base::Error& errPort80Taken() {
  static const base::Error error("el puerto 80 ya lo usa un servidor web de este equipo");
  return error;
}

bool portTaken(const base::Error& error) {
  // The error code is the sure sign. The text search below serves errors that carry only a
  // message, and lowers the case first because the phrases are in lower case.
  if (const auto* code = error.As<base::Errno>(); code && code->code == EADDRINUSE) return true;
  const std::string text = base::ToLowerASCII(error.message());
  return text.find("address already in use") != std::string::npos ||
         text.find("only one usage of each socket address") != std::string::npos;
}

const std::vector<protocol::WebFeed>& builtinFeeds() {
  static const std::vector<protocol::WebFeed> feeds = [] {
    const auto project = [](std::string name, std::string category, std::string_view file) {
      return protocol::WebFeed{.Name = std::move(name),
                               .URL = fmt::format("{}/Lists/alt-version/{}", kBlockListProject, file),
                               .Category = std::move(category)};
    };
    return std::vector<protocol::WebFeed>{
        {.Name = "phishing-database",
         .URL = fmt::format("{}/Phishing-Database/Phishing.Database/master/phishing-domains-ACTIVE.txt",
                            kPhishingDatabase),
         .Category = "phishing"},
        project("blocklistproject-phishing", "phishing", "phishing-nl.txt"),
        project("blocklistproject-malware", "malware", "malware-nl.txt"),
        project("blocklistproject-ransomware", "ransomware", "ransomware-nl.txt"),
        project("blocklistproject-scam", "scam", "scam-nl.txt"),
        project("blocklistproject-ads", "ads", "ads-nl.txt"),
        project("blocklistproject-porn", "adult", "porn-nl.txt"),
        project("blocklistproject-gambling", "gambling", "gambling-nl.txt"),
    };
  }();
  return feeds;
}

std::vector<protocol::WebFeed> feedsFor(const base::Slice<std::string>& categories) {
  std::vector<protocol::WebFeed> chosen;
  // Walking the table and not the categories keeps table order and adds a feed once even if its
  // category is repeated. "phishing" picks two feeds, an unknown category none.
  for (const protocol::WebFeed& feed : builtinFeeds()) {
    if (std::find(categories.begin(), categories.end(), feed.Category) != categories.end()) chosen.push_back(feed);
  }
  return chosen;
}

std::vector<protocol::WebFeed> policyFeeds(const protocol::WebPolicy& policy) {
  // Feeds listed in the policy replace the built-in ones altogether; the categories are then not
  // looked at.
  if (!policy.Feeds.empty()) return {policy.Feeds.begin(), policy.Feeds.end()};
  return feedsFor(policy.Categories);
}

bool validFeedName(std::string_view name) {
  // One to 64 characters, the first a letter or digit and none a slash, so name plus ".txt" is
  // always a single file directly inside the feed directory. "../x" and ".hidden" are refused.
  static const RE2 pattern("[a-z0-9][a-z0-9._-]{0,63}");
  return RE2::FullMatch(name, pattern);
}

bool feedsDue(const webState& web, size_t feedCount, const std::string& feedsText, int64_t feedHours,
              const base::Time& now) {
  if (feedCount == 0) return false;
  // A policy value of 6 gives 6 hours, 0 or -1 gives 12, and 1,000,000 is cut to 876,000.
  const int64_t hours = feedHours > 0 ? std::min(feedHours, kMaxFeedHours) : kDefaultFeedHours;
  // A new webState has an empty fetched text, which no JSON list equals, so the first check with
  // feeds is due whatever the clock says.
  return now.Sub(web.feedsAt) >= std::chrono::hours(hours) || web.fetched != feedsText;
}

webRules buildWebRules(const std::string& dir, bool withFeeds, const protocol::WebPolicy& policy) {
  webRules out;
  webfilter::Builder builder;
  if (!policy.BlockedDomains.empty()) {
    // Failing to register the policy's own list ends the build with null rules, while a failing
    // feed below is only noted and skipped.
    auto source = builder.AddSource(std::string(kPolicyList), "custom", 0, true, 0);
    if (!source) {
      out.err = source.error();
      return out;
    }
    // Taking the reference creates the entry, so the list is reported with 0 even when every
    // domain is refused.
    int64_t& accepted = out.lists[std::string(kPolicyList)];
    for (const std::string& domain : policy.BlockedDomains) accepted += builder.Add(*source, domain) ? 1 : 0;
  }
  for (const std::string& domain : policy.AllowedDomains) (void)builder.Allow(domain);

  std::vector<base::Error> errors;
  // startWeb passes false to get a quick rule set from the policy alone; runBuild passes true on
  // its background task.
  const std::vector<protocol::WebFeed> feeds = withFeeds ? policyFeeds(policy) : std::vector<protocol::WebFeed>{};
  for (const protocol::WebFeed& feed : feeds) {
    if (!validFeedName(feed.Name)) {
      errors.emplace_back("nombre de lista no válido " + base::Quote(feed.Name));
      continue;
    }
    std::ifstream file(std::filesystem::path(dir) / (feed.Name + ".txt"), std::ios::binary);
    if (!file) continue;  // not downloaded yet
    auto source = builder.AddSource(feed.Name, feed.Category.empty() ? "custom" : feed.Category, 0, false, 0);
    if (!source) {
      errors.push_back(base::Error::Wrap(feed.Name, source.error()));
      continue;
    }
    const webfilter::ListCounts counts = builder.LoadList(*source, file);
    // Stored before the status is checked, so a list that failed partway still shows how many
    // names it gave.
    out.lists[feed.Name] = counts.added;
    if (!counts.status) errors.push_back(base::Error::Wrap(feed.Name, counts.status.error()));
  }
  // Reached with feed errors too, so a result can carry usable rules and an error at once; callers
  // must look at both.
  out.rules = std::move(builder).Build();
  out.err = joinedErrors(errors);
  return out;
}

hostsNames hostsDomains(const base::Slice<std::string>& domains) {
  hostsNames names;
  for (const std::string& domain : domains) {
    const std::string name = domain.starts_with("*.") ? domain.substr(2) : domain;
    const bool fits = RE2::FullMatch(name, enforce::hostsDomainPattern());
    std::vector<std::string>& list = fits ? names.kept : names.omitted;
    // Kept names lose the "*.", so "*.example.com" and "example.com" become one entry. Omitted
    // names keep the policy's spelling, so the report shows what was written there.
    const std::string& entry = fits ? name : domain;
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
  }
  return names;
}

std::string Agent::webDir() const { return (std::filesystem::path(StatePath).parent_path() / "webfilter").string(); }

// Brings the machine in line with the policy's web mode and records the outcome in modules_. The
// hosts block and the DNS filter exclude each other: each path stops or clears the one it does not
// use before setting up its own. Without a policy nothing changes.
void Agent::syncWeb(const base::Context& context, const moduleReport& given) {
  if (!State.Policy) return;
  const moduleReport report =
      given ? given : [this](const std::string& module, const base::Status& outcome) { reportModule(module, outcome); };
  const protocol::WebPolicy policy = State.Policy->Document.Web;
  const std::string mode = webMode(policy);
  const bool dry = enforce::IsDryRun(*Runner);

  if (mode == "off") {
    if (!dry) {
      // Dropping the filter also restores the system DNS. If that fails, the hosts block stays as
      // it is and the error is reported.
      if (auto stopped = stopWeb(context, true); !stopped) return report("web", stopped);
      if (auto emptied = clearHosts(HostsPath); !emptied) return report("web", emptied);
    }
    modules_["web"] = "apagado";
    return;
  }
  if (mode == "hosts") {
    if (dry) {
      modules_["web"] = "simulado";
      return;
    }
    if (auto stopped = stopWeb(context, true); !stopped) return report("web", stopped);
    hostsWrite hosts = writeHosts(HostsPath, policy.BlockedDomains);
    // Omitted names make the module report an error although the block with the remaining names
    // has been written.
    if (hosts.written && hosts.omitted) return report("web", base::Fail(*hosts.omitted));
    return report("web", hosts.written);
  }
  if (!dnsMode(mode)) return report("web", base::Fail("modo de control web desconocido: " + base::Quote(mode)));
  // An unknown mode is refused above even in a dry run; past this point only a live agent touches
  // the system DNS.
  if (dry || !live_) {
    modules_["web"] = "simulado: el filtro DNS solo corre con el servicio";
    return;
  }

  auto found = detectVPN(context);
  if (!found) log("no se pudo comprobar si hay VPN: " + found.error().message());
  // A failed detection is logged and then handled like finding no VPN, so the DNS filter is still
  // attempted.
  vpn = found ? *found : "";
  if (!vpn.empty()) {
    // With a VPN the original DNS comes back and the policy's blocked domains go into the hosts
    // file instead; the feeds are not used.
    if (auto stopped = stopWeb(context, true); !stopped) return report("web", stopped);
    hostsWrite hosts = writeHosts(HostsPath, policy.BlockedDomains);
    if (!hosts.written) return report("web", hosts.written);
    if (hosts.omitted) report("web", base::Fail(*hosts.omitted));
    // Set last, so the status names the VPN even when omitted names were reported just before.
    modules_["web"] = unavailable(vpn);
    return;
  }
  if (auto emptied = clearHosts(HostsPath); !emptied) return report("web", emptied);
  if (auto started = startWeb(context, mode == "dns-audit"); !started) {
    // A port held by another program is shown as "no disponible" with its reason, not reported as
    // a module error.
    for (const base::Error* taken : {&errPort53Taken(), &errPort80Taken()}) {
      if (started.error().Is(*taken)) {
        modules_["web"] = unavailable(taken->message());
        return;
      }
    }
    return report("web", started);
  }
  // Needed also when startWeb found the filter already running: this is what brings a changed
  // policy's rules into it.
  refreshWebRules(policy);
  modules_["web"] = webStatus();
}

base::Status Agent::startWeb(const base::Context& context, bool audit) {
  if (web) {
    // The audit setting is fixed when the filter is made, so a change closes the filter and makes
    // a new one. State.DNS stays set, and the original servers are not read again while the system
    // points at the filter.
    if (web->audit == audit) return {};
    (void)web->filter->Close();
    web.reset();
  }
  bool fresh = false;
  if (!State.DNS) {
    auto read = webfilter::ReadSnapshot(context, Platform, dnsCommand);
    if (!read) return base::Fail(base::Error::Wrap("no se pudo leer la configuración DNS", read.error()));
    if (webfilter::Upstreams(*read).empty()) {
      return base::Fail(
          "sin servidores DNS originales: el filtro no se instala para no dejar el equipo sin resolución");
    }
    State.DNS = std::move(*read);
    // The original servers are on disk before anything changes the system DNS, so a later run can
    // still restore them if this one ends abruptly.
    if (auto saved = State.Save(StatePath); !saved) {
      State.DNS.reset();
      return saved;
    }
    fresh = true;
  }
  // A copy, because the failure paths reset State.DNS while the plans still need the servers.
  const webfilter::Snapshot snapshot = *State.DNS;
  std::unique_ptr<webfilter::Filter> filter;
  // Every failure before the system is pointed at the filter forgets a
  // snapshot read for this start; one saved before stays.
  const auto fail = [&](const base::Error& error) -> base::Status {
    if (filter) (void)filter->Close();
    if (fresh) {
      State.DNS.reset();
      (void)State.Save(StatePath);
    }
    return base::Fail(error);
  };

  const std::vector<std::string> upstreams = webfilter::Upstreams(snapshot);
  // The callbacks hold copies of the queue handle and the log function, never the agent itself. A
  // block report that does not fit in the queue is dropped, so answering DNS queries does not wait
  // for the main task.
  auto made = webfilter::Filter::New({
      .Upstreams = upstreams,
      .Audit = audit,
      .OnBlock = [blocks = base::Channel<webfilter::Block>(webBlocks)](const webfilter::Block& block) {
        (void)blocks.TrySend(block);
      },
      .Logf = [logFunc = Log](std::string_view line) {
        if (logFunc) logFunc(line);
      },
  });
  if (!made) return fail(made.error());
  filter = std::move(*made);
  const protocol::WebPolicy policy = State.Policy ? State.Policy->Document.Web : protocol::WebPolicy{};
  // Gives the filter the policy's own names from its first query. The key stays empty, so
  // refreshWebRules still starts the full build with the feeds.
  if (webRules built = buildWebRules(webDir(), false, policy); built.rules && !built.err) {
    filter->SetRules(built.rules);
  }
  if (auto started = filter->Start(); !started) {
    if (portTaken(started.error())) return fail(withSentinel(errPort53Taken(), started.error()));
    return fail(base::Error::Wrap("no se pudo abrir el puerto 53 local", started.error()));
  }
  const std::vector<std::string> addresses = filter->Addrs();
  // The system will be pointed at exactly this address, so a start that opened only other
  // addresses is treated as port 53 being taken.
  if (std::find(addresses.begin(), addresses.end(), kLocalDNS) == addresses.end()) {
    return fail(base::Error::WithCause(errPort53Taken().message() + ": 127.0.0.1:53 no está libre", errPort53Taken()));
  }
  // The filter has to pass this probe before the system depends on it; up to here a failure leaves
  // the system DNS untouched.
  if (auto probed = webfilter::Probe(kLocalDNS); !probed) return fail(probed.error());
  for (const base::Error& page : filter->BlockPageErrors()) {
    if (portTaken(page) && page.message().find("127.0.0.1:80") != std::string::npos) {
      return fail(withSentinel(errPort80Taken(), page));
    }
  }

  if (auto installed = planned(context, *Runner, webfilter::InstallPlan(snapshot)); !installed) {
    (void)filter->Close();
    // The install may have been partly applied, so it is undone. The snapshot is forgotten only if
    // that works; otherwise it stays for a later stopWeb to try again.
    if (planned(context, *Runner, webfilter::RestorePlan(snapshot))) {
      State.DNS.reset();
      (void)State.Save(StatePath);
    }
    return base::Fail(base::Error::Wrap("no se pudo apuntar el sistema al filtro", installed.error()));
  }

  // Read before the filter is moved into web on the next line.
  const std::vector<std::string> pages = filter->BlockPageAddrs();
  web = webState{.filter = std::move(filter), .audit = audit};
  emit("web.filter_started", "info", "", "Filtro web por DNS activo", {},
       {{"upstreams", textList(upstreams)}, {"audit", Value::Bool(audit)}, {"blockPage", textList(pages)}});
  return {};
}

base::Status Agent::stopWeb(const base::Context& context, bool restore) {
  if (web) {
    (void)web->filter->Close();
    web.reset();
  }
  // Does not depend on a running filter: a snapshot left by an earlier run or a failed restore is
  // enough to restore the DNS.
  if (!restore || !State.DNS) return {};
  // On failure State.DNS is kept, so the next call can try again.
  if (auto restored = planned(context, *Runner, webfilter::RestorePlan(*State.DNS)); !restored) {
    return base::Fail(base::Error::Wrap("no se pudo restaurar la configuración DNS", restored.error()));
  }
  // A dry run changed nothing: the snapshot still describes the system.
  if (enforce::IsDryRun(*Runner)) return {};
  // Changes memory only; saving the state is left to the caller, as stopWebAtExit does.
  State.DNS.reset();
  emit("web.filter_stopped", "info", "", "Filtro web por DNS apagado y DNS original restaurado", {});
  return {};
}

void Agent::stopWebAtExit() {
  const base::Context context = base::WithTimeout(base::Context(), kExitLimit);
  // Elsewhere the system keeps 127.0.0.1 first with the original servers
  // behind it, and the saved snapshot serves the next start or stop.
  const bool restore = Platform == "linux";
  // Remembered so that the state is saved only when stopWeb really gave up a snapshot.
  const bool held = State.DNS.has_value();
  if (auto stopped = stopWeb(context, restore); !stopped) {
    log(stopped.error().message());
    return;
  }
  if (restore && held && !State.DNS) {
    if (auto saved = State.Save(StatePath); !saved) log(saved.error().message());
  }
}

void Agent::refreshWebRules() {
  if (!State.Policy || !web) return;
  refreshWebRules(State.Policy->Document.Web);
  modules_["web"] = webStatus();
}

void Agent::refreshWebRules(const protocol::WebPolicy& policy) {
  // One build at a time. A policy that changes meanwhile is not queued: its key differs from the
  // finished one, so a later call starts its build.
  if (!web || web->building) return;
  auto result = std::make_shared<webRules>();
  result->key = base::json::Marshal(policy);
  std::vector<protocol::WebFeed> feeds = policyFeeds(policy);
  result->feeds = base::json::Marshal(feeds);
  result->fetched = feedsDue(*web, feeds.size(), result->feeds, policy.FeedHours, env.now());
  // Nothing to do when the filter already holds this policy's rules and the feeds are recent.
  if (result->key == web->key && !result->fetched) return;
  web->building = true;
  const bool due = result->fetched;
  // The task gets copies or sole ownership of all it uses and does not capture the agent, so it
  // may outlive it.
  startBackground([result, due, feeds = std::move(feeds), dir = webDir(), policy,
                   done = base::Channel<std::shared_ptr<webRules>>(webDone)](const base::Context& process) mutable {
    runBuild(process, std::move(result), due, feeds, dir, policy, done);
  });
}

void Agent::finishWebRules(const webRules& result) {
  // The filter was stopped while the build ran; its result has nowhere to go.
  if (!web) return;
  web->building = false;
  if (result.fetched) {
    // Set even when some downloads failed, so those feeds are fetched again after the usual
    // interval and not on the next refresh.
    web->feedsAt = env.now();
    web->fetched = result.feeds;
  }
  // Without new rules the filter keeps the old ones and the old key, so the next refresh builds
  // again.
  if (result.rules) {
    web->filter->SetRules(result.rules);
    web->key = result.key;
  }
  if (result.err) {
    emit("module.error", "low", "", "Algunas listas del filtro web no se pudieron cargar", {},
         {{"error", Value::String(result.err->message())}});
  }
  modules_["web"] = webStatus();
  Value::Object lists;
  for (const auto& [name, count] : result.lists) lists.emplace_back(name, Value::Int(count));
  const size_t names = result.rules ? result.rules->Len() : 0;
  emit("web.rules_updated", "info", "", fmt::format("Filtro web: {} nombres bloqueados", names), {},
       {{"lists", Value::MakeObject(std::move(lists))},
        {"memoryBytes", Value::Uint(result.rules ? result.rules->MemoryBytes() : 0)}});
}

base::Result<std::string> Agent::detectVPN(const base::Context& context) {
  // Noted before the attempt, so a detection that fails also waits out kVPNRecheck.
  vpnAt = env.now();
  if (findVPN) return findVPN(context);
  return webfilter::DetectVPN(base::WithTimeout(context, kVPNCheckLimit), Platform, dnsCommand);
}

void Agent::recheckVPN(const base::Context& context) {
  if (enforce::IsDryRun(*Runner) || !live_ || !State.Policy) return;
  if (!dnsMode(State.Policy->Document.Web.Mode) || env.now().Sub(vpnAt) < kVPNRecheck) return;
  auto found = detectVPN(context);
  // Only a changed answer leads to a new syncWeb; a failed detection leaves the current setup
  // alone.
  if (!found || *found == vpn) return;
  log(fmt::format("VPN o DNS corporativo: {} → {}; se reajusta el filtro web", base::Quote(vpn), base::Quote(*found)));
  // Writes the outcome straight into modules_ in place of the default reportModule.
  syncWeb(context, [this](const std::string& module, const base::Status& outcome) {
    modules_[module] = outcome ? "activo" : "error: " + outcome.error().message();
  });
}

std::string Agent::webStatus() const {
  if (!web) return "apagado";
  const auto rules = web->filter->Rules();
  const webfilter::FilterStats stats = web->filter->Stats();
  return fmt::format("activo: {}, {} nombres, {} consultas, {} bloqueadas", web->audit ? "dns, solo auditoría" : "dns",
                     rules ? rules->Len() : 0, stats.queries, stats.blocked);
}

void Agent::handleWebBlock(const webfilter::Block& block) {
  // Blocks in these two categories still count in the filter's own statistics but are not sent as
  // events.
  if (block.Category == "ads" || block.Category == "tracking") return;
  // Severity depends only on whether the block carries a technique: "low" without one, "medium"
  // with one.
  emit(block.Action == "audited" ? "web.audited" : "web.blocked", block.Technique.empty() ? "low" : "medium",
       block.Technique, block.Summary(), block.At,
       {{"domain", Value::String(block.Domain)},
        {"rule", Value::String(block.Rule)},
        {"category", Value::String(block.Category)},
        {"sources", textList(block.Sources)},
        {"score", Value::Int(block.Score)},
        {"queryType", Value::String(block.QType)},
        {"client", Value::String(block.Client)},
        {"count", Value::Int(block.Count)}});
}

}  // namespace agent
