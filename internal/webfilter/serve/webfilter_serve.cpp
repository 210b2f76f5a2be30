// webfilter_serve: runs the filtering resolver and its block page with rules
// from list files and names on the command line, printing one JSON line when
// serving, one per report, and the counters when it ends (SIGTERM, SIGINT or
// end of standard input). With --redirect it also points the system's DNS
// settings at itself while it serves (unless a VPN has DNS of its own), keeping
// the original settings in the --snapshot file until they are back.
//
//   webfilter_serve [--listen ADDR]… [--upstream ADDR]… [--block-page ADDR]…
//                   [--list CATEGORY=FILE]… [--block NAME]… [--allow NAME]…
//                   [--audit] [--max-inflight N]
//                   [--redirect [--snapshot FILE] [--platform WORD]]
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/update/manifest.h"
#include "internal/webfilter/dns_settings.h"
#include "internal/webfilter/filter.h"
#include "internal/webfilter/rules.h"
#include "internal/webfilter/serve/redirect.h"

namespace {

// The redirect platform starts as update::kPlatform, so --platform is needed only to override it.
struct Options {
  webfilter::Config config;
  std::vector<std::pair<std::string, std::string>> lists;  // category, file
  std::vector<std::string> block, allow;
  serve::RedirectFlags redirect{.platform = std::string(update::kPlatform)};
};

// Exits with status 2, which tells a bad command line apart from the 1 that fail gives for errors
// found later.
[[noreturn]] void usage(const std::string& message) {
  std::fprintf(stderr,
               "webfilter_serve: %s\nuso: webfilter_serve [--listen ADDR]… [--upstream ADDR]… [--block-page ADDR]… "
               "[--list CATEGORY=FILE]… [--block NAME]… [--allow NAME]… [--audit] [--max-inflight N] "
               "[--redirect [--snapshot FILE] [--platform WORD]]\n",
               message.c_str());
  std::exit(2);
}

// --audit and --redirect stand alone; any other flag takes the next argument as its value, even
// one that begins with dashes: in "--listen --audit" the address is "--audit" and auditing stays
// off. The value is fetched before the flag is recognised, so an unknown flag at the end is
// reported as lacking its value.
Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--audit") {
      o.config.Audit = true;
      continue;
    }
    if (flag == "--redirect") {
      o.redirect.enabled = true;
      continue;
    }
    if (i + 1 >= argc) usage("falta el valor de " + flag);
    const std::string value = argv[++i];
    if (flag == "--listen") {
      o.config.Listen.push_back(value);
    } else if (flag == "--upstream") {
      o.config.Upstreams.push_back(value);
    } else if (flag == "--block-page") {
      o.config.BlockPage.push_back(value);
    } else if (flag == "--list") {
      // Only the first '=' splits, so a path may hold more of them: "ads=/tmp/a=b.txt" gives
      // category "ads" and file "/tmp/a=b.txt".
      size_t eq = value.find('=');
      if (eq == std::string::npos) usage("--list espera CATEGORÍA=ARCHIVO: " + value);
      o.lists.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (flag == "--block") {
      o.block.push_back(value);
    } else if (flag == "--allow") {
      o.allow.push_back(value);
    } else if (flag == "--snapshot") {
      o.redirect.snapshotFile = value;
    } else if (flag == "--platform") {
      o.redirect.platform = value;
    } else if (flag == "--max-inflight") {
      // The whole value must be consumed: "12x" stops at the x and is refused, as are an empty
      // value and a number too large for MaxInFlight.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), o.config.MaxInFlight);
      if (ec != std::errc() || end != value.data() + value.size()) usage("--max-inflight no es un número: " + value);
    } else {
      usage("opción desconocida: " + flag);
    }
  }
  return o;
}

// Adds the list files, then the --block names, then the --allow names, and builds the rules. The
// first source or list that fails ends the work with its error. A list's source is named by its
// file name without the extension, so ads=/x/ads.txt is reported with source "ads".
base::Result<std::shared_ptr<const webfilter::Rules>> buildRules(const Options& o) {
  webfilter::Builder builder;
  for (const auto& [category, file] : o.lists) {
    auto source = builder.AddSource(std::filesystem::path(file).stem().string(), category, 0, false, 0);
    if (!source) return base::Fail(source.error());
    std::ifstream in(file, std::ios::binary);
    if (!in) return base::Fail("no se puede abrir la lista " + file);
    if (auto counts = builder.LoadList(*source, in); !counts.status) {
      return base::Fail(base::Error::Wrap("lista " + file, counts.status.error()));
    }
  }
  if (!o.block.empty()) {
    auto source = builder.AddSource("política", "custom", 0, true, 0);
    if (!source) return base::Fail(source.error());
    for (const std::string& name : o.block) builder.Add(*source, name);
  }
  for (const std::string& name : o.allow) builder.Allow(name);
  return std::move(builder).Build();
}

// The JSON body of one report. printReport fills it by position, so the order of the members must
// match its initialiser; the order of the keys comes from json_fields.
struct ReportLine {
  std::string domain, rule, category;
  std::vector<std::string> sources;
  int score = 0;
  std::string queryType, client, technique, action;
  int64_t count = 0;
  std::string summary;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("domain", &ReportLine::domain), field("rule", &ReportLine::rule),
                  field("category", &ReportLine::category), field("sources", &ReportLine::sources),
                  field("score", &ReportLine::score), field("queryType", &ReportLine::queryType),
                  field("client", &ReportLine::client), field("technique", &ReportLine::technique),
                  field("action", &ReportLine::action), field("count", &ReportLine::count),
                  field("summary", &ReportLine::summary));
  }
};

// Guards stdout, so that a line and its newline, written in two calls, stay together when several
// threads print.
std::mutex outMu;

// Report lines are buffered and flushed at least every kFlushEveryMillis by the
// main thread, so that a burst of reports costs few writes.
constexpr int kFlushEveryMillis = 100;

void writeLine(const std::string& line, bool flush) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  if (flush) std::fflush(stdout);
}

void printLine(const std::string& line) { writeLine(line, true); }

void flushOutput() {
  std::lock_guard lock(outMu);
  std::fflush(stdout);
}

// Installed as the filter's OnBlock callback. It leaves the line in the buffer for awaitEnd to
// flush, or for the final counters line, which flushes what remains.
void printReport(const webfilter::Block& b) {
  ReportLine line{b.Domain, b.Rule,      b.Category, b.Sources, b.Score,    b.QType,
                  b.Client, b.Technique, b.Action,   b.Count,   b.Summary()};
  writeLine("{\"report\":" + base::json::Marshal(line) + "}", false);
}

void writeList(base::json::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  w.Key(key);
  w.BeginArray();
  for (const std::string& item : items) w.String(item);
  w.EndArray();
}

int fail(const base::Error& error) {
  std::fprintf(stderr, "webfilter_serve: %s\n", error.message().c_str());
  return 1;
}

// Blocks until SIGTERM, SIGINT or the end of standard input.
void awaitEnd(int signals) {
  // A timeout or a failed poll flushes and goes round again. Bytes on standard input are read and
  // thrown away, since only its end or a read error counts; without that read, poll would keep
  // reporting them. With /dev/null as input the read gives 0 at once and the program ends.
  pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  char buf[4096];
  for (;;) {
    int ready = ::poll(fds, 2, kFlushEveryMillis);
    flushOutput();
    if (ready <= 0) continue;
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0 && ::read(STDIN_FILENO, buf, sizeof buf) <= 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parseArgs(argc, argv);
  // Every thread inherits the blocked signals, so only the signalfd sees them.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  // Done before the filter is started and before any DNS setting is changed. A SIGTERM during
  // start-up does not kill the process: it stays pending until awaitEnd polls the signalfd, so the
  // normal path with Restore still runs.
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  int signals = ::signalfd(-1, &mask, SFD_CLOEXEC);

  const base::Context ctx;
  std::optional<serve::Redirect> redirect;
  if (options.redirect.enabled) {
    auto prepared = serve::Redirect::Prepare(ctx, options.redirect);
    if (!prepared) return fail(prepared.error());
    if (!prepared->vpn().empty()) {
      printLine("{\"vpn\":" + base::json::Quote(prepared->vpn()) + ",\"redirected\":false}");
      return 0;
    }
    redirect = std::move(*prepared);
    // Upstreams given by flag win; otherwise the servers come from the snapshot. If both are
    // empty, the run ends before anything is changed.
    if (options.config.Upstreams.empty()) options.config.Upstreams = webfilter::Upstreams(redirect->snapshot());
    if (options.config.Upstreams.empty()) {
      redirect->Abandon();
      return fail(base::Error("sin servidores DNS originales: no se puede filtrar sin dejar respaldo"));
    }
  }
  // Copied because the configuration is moved into the filter below, while the ready line still
  // lists the upstreams.
  const std::vector<std::string> upstreams = options.config.Upstreams;

  const auto started = std::chrono::steady_clock::now();
  auto rules = buildRules(options);
  // From here until Install, each failing step calls Abandon, because the system's settings are
  // still as the user had them.
  if (!rules) {
    if (redirect) redirect->Abandon();
    return fail(rules.error());
  }
  const double buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  options.config.OnBlock = printReport;
  options.config.Logf = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); };
  auto filter = webfilter::Filter::New(std::move(options.config));
  if (!filter) {
    if (redirect) redirect->Abandon();
    return fail(filter.error());
  }
  (*filter)->SetRules(*rules);
  if (auto st = (*filter)->Start(); !st) {
    if (redirect) redirect->Abandon();
    return fail(st.error());
  }
  if (redirect) {
    // Only a resolver that answers as this filter may take the system's DNS.
    base::Status ready = webfilter::Probe((*filter)->Addrs().front());
    // A failed probe has changed nothing, so the snapshot is dropped; a failed Install undoes its
    // own changes and gets no Abandon here. Either way the filter is closed and the status is 1.
    if (!ready) redirect->Abandon();
    if (ready) ready = redirect->Install(ctx);
    if (!ready) {
      (*filter)->Close();
      return fail(ready.error());
    }
  }

  base::json::Writer w;
  w.BeginObject();
  writeList(w, "dns", (*filter)->Addrs());
  writeList(w, "blockPage", (*filter)->BlockPageAddrs());
  w.Key("names");
  w.Uint((*rules)->Len());
  w.Key("buildSeconds");
  w.Double(buildSeconds);
  w.Key("memoryBytes");
  w.Uint((*rules)->MemoryBytes());
  if (redirect) {
    writeList(w, "upstreams", upstreams);
    w.Key("vpn");
    w.String(redirect->vpn());
    w.Key("redirected");
    w.Bool(true);
  }
  w.EndObject();
  printLine(w.Take());

  awaitEnd(signals);
  (*filter)->Close();
  // The result is held back so that the counters are printed even when the settings could not be
  // restored; the status is then 1. The counters are read after Close, once the filter has been
  // stopped.
  const base::Status restored = redirect ? redirect->Restore(ctx) : base::Status();
  const webfilter::FilterStats s = (*filter)->Stats();
  base::json::Writer stats;
  stats.BeginObject();
  stats.Key("stats");
  stats.BeginObject();
  for (const auto& [key, value] : {std::pair<std::string_view, uint64_t>{"queries", s.queries},
                                   {"blocked", s.blocked},
                                   {"audited", s.audited},
                                   {"forwarded", s.forwarded},
                                   {"upstreamFailures", s.upstreamFailures},
                                   {"dropped", s.dropped},
                                   {"malformed", s.malformed},
                                   {"reportsDropped", s.reportsDropped}}) {
    stats.Key(key);
    stats.Uint(value);
  }
  stats.EndObject();
  stats.EndObject();
  printLine(stats.Take());
  if (!restored) return fail(restored.error());
  return 0;
}
