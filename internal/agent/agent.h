// The running agent: the persisted state, the console client and key, the
// command runner, and the queues through which background tasks hand their
// results to the main task.
//
// Threads: one task, the agent's main task (the caller of Run or Cycle),
// owns the agent and its State; only it changes them and only it calls emit.
// Other tasks read only what is published for them: the applied policy
// version, the isolation snapshot the console client dials, and the wake and
// cycled queues of the live channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/clam_driver.h"
#include "internal/agent/definitions_driver.h"
#include "internal/agent/hold_driver.h"
#include "internal/agent/launch_driver.h"
#include "internal/agent/prefilter_driver.h"
#include "internal/agent/ids_driver.h"
#include "internal/agent/state.h"
#include "internal/agent/telemetry_driver.h"
#include "internal/agent/web_driver.h"
#include "internal/base/channel.h"
#include "internal/base/context.h"
#include "internal/base/ed25519.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/clamav/store.h"
#include "internal/detect/ioc_scan.h"
#include "internal/onaccess/scanner.h"
#include "internal/enforce/records.h"
#include "internal/enforce/runner.h"
#include "internal/appcontrol/platform.h"
#include "internal/engine/engine.h"
#include "internal/host/backing.h"
#include "internal/host/disks.h"
#include "internal/guard/guard.h"
#include "internal/host/processes.h"
#include "internal/match/set.h"
#include "internal/protocol/firewall_rule.h"
#include "internal/protocol/records.h"
#include "internal/update/store.h"
#include "internal/webfilter/dns_settings.h"
#include "internal/webfilter/exec_output.h"

namespace agent {

// What the agent reads from the machine and the world, replaceable by tests.
struct Environment {
  // Time of waits, tickers and back-off.
  std::shared_ptr<const base::Clock> clock = base::SystemClock();
  // The wall clock of events, check-in times and expiries.
  std::function<base::Time()> now = [] { return base::Time::Now(); };
  // Uniform in [0, 1), for the back-off's jitter.
  std::function<double()> random;
  // When the computer started; the zero time when unknown.
  std::function<base::Time()> bootTime;
  // The running executable's path; nullopt when the platform cannot tell.
  std::function<std::optional<std::string>()> executable;
  // The security-posture report, made on a task of its own; its commands
  // end when the context does.
  std::function<protocol::Posture(const base::Context& context)> collectPosture;
  // The check-in's host facts.
  std::function<std::string()> hostname;
  std::function<std::string()> osVersion;
  std::function<std::pair<std::vector<std::string>, std::vector<std::string>>()> addresses;  // IPs, MACs
  std::function<std::vector<protocol::Neighbor>()> neighbors;
  // The "harden" command: the fix (or, with undo, the undo) of a posture check.
  std::function<base::Status(const std::string& check, bool undo)> harden;
  // The system resolver: the addresses of a host name in resolver order.
  std::function<base::Result<std::vector<std::string>>(const std::string& host)> resolve;
  // The running processes and the attached external disks of the periodic checks.
  std::function<std::vector<host::Process>()> processes = [] { return host::Processes(); };
  std::function<std::vector<std::string>()> removableVolumes = [] { return host::RemovableVolumes(); };
};

// macOS USB blocking: the external-disk listing, the ejection and the lookup
// of the disks that must never be ejected, with their caches. Owned by the
// agent's main task.
struct macUSB {
  host::ProtocolCache protocols;
  std::function<base::Result<std::vector<host::ExternalDisk>>(host::ProtocolCache&)> list;
  std::function<base::Status(const std::string& id)> eject;
  std::set<std::string> reported;  // disks whose failed ejection was reported
  std::function<base::Result<host::BackingSet>(const std::vector<std::string>& paths)> backing;
  host::BackingSet safe;
  std::optional<base::SteadyTime> safeAt;  // when safe was computed
};
macUSB newMacUSB();

// The addresses of a host name from the system resolver, each once, in
// resolver order; the resolver's error text when it has none.
base::Result<std::vector<std::string>> resolveHost(const std::string& host);

// Lays the local administrator's shield overrides over the console policy
// held in state, when that policy lets administrators do so.
void overlayShields(State& state, std::string_view platform);

// The agent's intervals; tests shorten them.
struct Intervals {
  std::chrono::nanoseconds tick{std::chrono::seconds(1)};
  std::chrono::nanoseconds quick{std::chrono::milliseconds(250)};
  std::chrono::nanoseconds poll{std::chrono::seconds(30)};       // without pollSeconds
  std::chrono::nanoseconds localPoll{std::chrono::seconds(60)};  // without a console
  std::chrono::nanoseconds backoffBase{std::chrono::seconds(1)};
  std::chrono::nanoseconds backoffMax{std::chrono::seconds(60)};
  std::chrono::nanoseconds liveTimeout{std::chrono::seconds(60)};
  std::chrono::nanoseconds liveAbsentRetry{std::chrono::minutes(15)};
  std::chrono::nanoseconds liveFailStep{std::chrono::seconds(5)};
  std::chrono::nanoseconds liveFailMax{std::chrono::seconds(120)};
  std::chrono::nanoseconds liveShort{std::chrono::seconds(2)};
  std::chrono::nanoseconds liveCycleWait{std::chrono::seconds(10)};
  std::chrono::nanoseconds postureEvery{std::chrono::hours(6)};
  std::chrono::nanoseconds updatePause{std::chrono::hours(1)};
  std::chrono::nanoseconds stageLimit{std::chrono::minutes(10)};
};

// The newest detections: those at most 24 hours before now (or later), at most 50.
base::Slice<protocol::Detection> RecentDetections(const base::Slice<protocol::Detection>& list, const base::Time& now);

// Whether the agent may be removed: always without a policy or with tamper
// protection off; otherwise the console-signed removal code must check out
// for the state's agent at now.
base::Status AuthorizeRemoval(const State& state, std::string_view code, const base::Time& now = base::Time::Now());

// A console's or policy's pollSeconds as a delay: fallback when 0 or less,
// saturated at the longest delay the clock holds.
std::chrono::nanoseconds pollDelay(int64_t seconds, std::chrono::nanoseconds fallback);

// max(3 × interval, 120 s) passed since lastAlive, with no restart of the
// computer in between (both times known).
bool stoppedOnPurpose(const base::Time& lastAlive, const base::Time& bootTime, const base::Time& now,
                      std::chrono::nanoseconds interval);

// One scan: from a console command (command set) or from the schedule.
struct scanJob {
  std::string command;             // the console command's id; empty when scheduled
  std::vector<std::string> paths;  // roots, walked in order
  detect::SeenSet seen;            // "path|sha256" keys already judged; the walk adds to it
  bool scheduled = false;
  int64_t clamGen = 0;  // the ClamAV generation when the job was made
};

// A finished scan, handed from its worker to the main task.
struct scanDone {
  scanJob job;
  std::vector<protocol::Event> events;  // in walk order
  int64_t scanned = 0;
  int64_t skipped = 0;
  int64_t excluded = 0;
  std::vector<std::string> with;  // the sources the job used
};

// An engine verdict on a file as an event; details are kept and completed.
protocol::Event engineEvent(const std::string& path, const std::string& sha256, const std::string& verdict,
                            int64_t score, base::Map<base::json::Value> details, const std::vector<std::string>& rules);

// The command result of a scan: its text and whether it succeeded.
std::pair<std::string, bool> scanMessage(const scanDone& done);
// Whether path lies in a virtual machine's guest-tool folder (Windows paths).
bool guestTool(const std::string& path);
// Turns a suspicious verdict on a program signed by publisher into an
// informational event.
void signedSuspicion(protocol::Event& event, const std::string& publisher);
// The policy's engine mode; "off" without a policy or word.
std::string engineMode(const std::optional<protocol::Policy>& policy);
// The policy's script-model mode; "report" without a policy or word.
std::string scriptModelMode(const std::optional<protocol::Policy>& policy);
// A hash list read from the policy, lower-cased, in its order.
std::vector<std::string> lowerHashes(const base::Slice<std::string>& hashes);
// Whether the scan schedule of document asks for a scan at now, the last
// scheduled one having ended at last. Hours are the computer's local time.
bool scanDue(const base::Time& last, const base::Time& now, const protocol::PolicyDocument& document);

class Agent {
 public:
  // Builds an idle agent; fails only when the state names a console key that
  // does not parse. env and intervals may be changed before the first use.
  static base::Result<std::unique_ptr<Agent>> New(agent::State state, std::string statePath,
                                                  std::shared_ptr<enforce::Runner> runner);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  agent::State State;
  std::string StatePath;
  std::shared_ptr<enforce::Runner> Runner;
  std::string Platform;
  std::string HostsPath;
  base::LogFunc Log;
  std::optional<update::Store> Updates;
  std::function<base::Status(const std::string& folder)> CompileClam;
  std::string Version;  // the running version
  Environment env;
  Intervals intervals;

  // Without a console (a local policy).
  bool Local() const { return State.Server.empty(); }

  // One check-in cycle; returns the delay before the next one.
  base::Result<std::chrono::nanoseconds> Cycle(const base::Context& context);
  // A last check-in carrying one more event; the state is left as it is.
  base::Status Farewell(const base::Context& context, protocol::Event event);
  // The service loop: returns when the context ends, when the console refuses
  // the agent (IsDenied), or with update::ErrNewVersion after staging.
  base::Status Run(const base::Context& context);

  // Undoes every change the agent made to the system, whatever fails on the
  // way, and returns the failures joined one per line. Isolation stays; the
  // state is not saved (the caller saves).
  base::Status Cleanup(const base::Context& context);

  // Queues one event (at most 200, the oldest dropped) and keeps the local
  // detection list.
  void emit(std::string kind, std::string severity, std::string technique, std::string summary, base::Time when,
            base::Map<base::json::Value> details = {});
  // The same for a whole event; a zero OccurredAt means now.
  void emit(protocol::Event event);

  // ---- internals, open to this package's tests ----
  std::chrono::nanoseconds retryAfter(int failures) const;
  void checkContinuity();
  // The isolation snapshot the console client dials first.
  std::vector<enforce::Endpoint> isolationSnapshot() const;
  void publishIsolation();

  std::atomic<int64_t> policyVersion{0};
  base::Channel<std::string> wake{1};
  // Signalled at the end of each cycle; cycles counts them, so that a stale
  // signal is told from a new one.
  base::Channel<bool> cycled{1};
  std::atomic<uint64_t> cycles{0};
  std::shared_ptr<base::http::Client> client;
  std::chrono::nanoseconds pollEvery{0};
  bool quick = false;

  // Console commands and isolation.
  protocol::Result execute(const base::Context& context, const protocol::Command& command);
  // Resolves the console's addresses into State.Endpoints; keeps the saved
  // ones when resolution fails.
  base::Result<std::vector<enforce::Endpoint>> controlEndpoints();
  base::Status isolate(const base::Context& context);
  base::Status unisolate(const base::Context& context);
  // Holds (or releases) a pf enable reference under holder; darwin with an
  // executing runner only.
  base::Status holdPF(const base::Context& context, const std::string& holder, bool hold);

  // Policy application.
  void applyPolicy(const base::Context& context);
  // Runs step unless input, as JSON, equals what was last applied under key.
  template <class T>
  base::Status once(const std::string& key, const T& input, const std::function<base::Status()>& step) {
    return onceText(key, base::json::Marshal(input), step);
  }
  base::Status onceText(const std::string& key, const std::string& input, const std::function<base::Status()>& step);
  base::Status applyApplicationFirewall(const base::Context& context,
                                        const std::vector<protocol::FirewallRule>& rules);
  base::Status syncSystemFirewall(const base::Context& context, bool on);
  base::Status restoreSystemFirewall(const base::Context& context);
  void reportModule(const std::string& key, const base::Status& outcome);
  // One pass of USB ejection on macOS while the policy blocks USB storage.
  void blockMacUSB();
  const base::Map<std::string>& modules() const { return modules_; }

  // Response: quarantine, playbooks, decoys and the periodic checks.
  std::string quarantineDir() const;
  // The lower-case SHA-256 of every readable critical system file.
  std::set<std::string> protectedHashes() const;
  // The indicators the agent acts on: the policy's hashes, lower-cased,
  // without those of protected files.
  std::vector<std::string> indicators() const;
  // One on-access finding.
  void handleFinding(const base::Context& context, const onaccess::Finding& finding);
  void respond(const base::Context& context, protocol::Event& event);
  void handleMatch(const base::Context& context, protocol::Event event);
  base::Status restore(const std::string& id);
  bool checkCanaries(const base::Context& context);
  void watch(const base::Context& context);

  // Scan jobs: one worker at a time, at most kMaxWaitingScans behind it.
  static constexpr size_t kMaxWaitingScans = 8;
  // Accepts a job; false only when the queue is full.
  bool startScan(const base::Context& context, scanJob job);
  void launchScan(scanJob job);
  // The job on the calling task, without pauses.
  scanDone runScan(scanJob job);
  // The sources a job judges by, given its indicators.
  std::vector<std::string> scanSources(const std::vector<std::string>& iocs) const;
  // The policy's excluded paths.
  match::Set scanExclusions() const;
  // The per-file judge of a job, with the engine and exempt hashes of now;
  // empty with the engine off or while neither an engine nor a signature
  // database is loaded. Safe to call from several tasks at once; in the
  // background each judgement is followed by a pause as long as it took.
  detect::Judge inspector(bool background) const;
  // Hashing and judging tasks of a scan job; 0: one per usable CPU.
  int scanWorkers = 0;
  int scanTasks() const;
  // Code-signature answers of the judge: a platform-signed program, and the
  // signer of a program. Code signatures are checked on Windows only; here
  // both answer no.
  std::function<bool(const std::string& path)> trusted = [](const std::string&) { return false; };
  std::function<std::string(const std::string& path)> publisher = [](const std::string&) { return std::string(); };
  void finishScan(const base::Context& context, scanDone done);
  void handleScanEvent(const base::Context& context, protocol::Event event);

  base::Channel<std::shared_ptr<scanDone>> scans{1};
  bool scanning = false;
  bool scheduledScan = false;
  std::deque<scanJob> scanQueue;
  detect::SeenSet seen;  // scan keys "path|sha256" and on-access keys "app|…", "engine|…"
  int64_t clamGen = 0;
  bool guardLost = false;  // the on-access monitor stopped; the next cycle starts it again

  // The on-access driver.
  void syncGuard();
  void stopGuard();
  // The engine the scans and gates judge by, kept in step with the policy;
  // restores call it so that the guard learns the restored hashes.
  void syncEngine();
  // syncEngine's engine and definitions steps, without the settings push.
  void loadEngine();
  // The settings of the on-access monitor.
  onaccess::Settings guardSettings() const;
  // Sends fresh settings to a running monitor; a refusal becomes a "stopped"
  // finding.
  void pushGuard();
  // The check-in cycle's look at the monitor: one that ended is reported
  // stopped, a lost one is started again, a running one's counters shown.
  void checkGuard();
  // Offers a finding to the main task without waiting; a full queue is
  // counted in the scanner's overflow. Safe on any task.
  void deliver(const onaccess::Finding& finding) const;
  std::shared_ptr<onaccess::Scanner> scanner = std::make_shared<onaccess::Scanner>();
  base::Channel<onaccess::Finding> findings{256};
  // Starts the monitor; tests put a stand-in child here.
  std::function<base::Result<std::unique_ptr<guard::Guard>>(const onaccess::Config&, const onaccess::Settings&,
                                                            guard::ReportFunc)>
      startGuard = guard::Start;
  std::unique_ptr<guard::Guard> monitor;  // never started on this platform
  std::string guardKey;
  // Tests set the service loop running to queue scans.
  void setLive(bool live) { live_ = live; }

  // The definitions driver (main task only, except its download task).
  definitionsState defs;
  // The engines built from the loaded definitions (baseEngine) and with the
  // policy's script-model mode (detector): built by the engine driver,
  // cleared when a package is adopted, replaced whole, never changed.
  std::shared_ptr<const engine::Engine> baseEngine;
  std::shared_ptr<const engine::Engine> detector;
  base::Result<definitions::Checks> definitionsChecks() const;
  // The loaded package's sequence, else the built-in one.
  int64_t definitionsSequence() const;
  // "<script-model mode>|<loaded sequence>": the key of verdict caches.
  std::string engineKey() const;
  void startDefinitions();
  void pickDefinitions();
  void syncDefinitions();
  void finishDefinitions(const definitionsResult& result);
  void adoptDefinitions(std::shared_ptr<const definitions::Package> pkg, bool announce);
  base::Result<engine::Engine> newEngine() const;
  // hashes with the package's indicators, sorted and once each; hashes as
  // they came without a package.
  std::vector<std::string> definitionIndicators(const std::vector<std::string>& hashes) const;
  std::string definitionsModule() const;

  // The ClamAV driver. clam is read without locks by any task, which keeps
  // the DB it loaded; only the main task stores it (and clamGen, clamBusy).
  std::atomic<std::shared_ptr<const clamav::DB>> clam;
  bool clamBusy = false;
  base::Channel<std::shared_ptr<clamResult>> clamDone{1};
  clamav::Store clamStore() const;
  // The driver step; nothing without a policy.
  void syncClam();
  void finishClam(const clamResult& result);

  // Both drivers: the update interval of the policy's ClamAV settings (4 h
  // by default), the judged files forgotten under new content, and a
  // console client for background work that holds nothing of the agent.
  std::chrono::hours updateInterval() const;
  void forgetJudged();
  std::shared_ptr<base::http::Client> detachedClient() const;

  // The IDS driver (main task only, except its poll task): the settings in
  // force, the blocks kept in line with them, the polls and their results.
  std::unique_ptr<idsWatch> ids = newIDSWatch();
  // At every policy application and one-second tick.
  void syncIDS(const base::Context& context, const base::Time& now);
  // A poll result, taken at now.
  void handleIDS(const base::Context& context, const base::Time& now, idsResult result);
  // Emits one detection and, in block mode, adds the lease of its source to
  // the state when due and the block to due, or notes in due that the lease
  // limit refused it.
  void idsDetection(const base::Time& now, protocol::Event event, idsDue& due);
  // Rebuilds the block set once for all of due, then reports each block
  // installed; the caller saves the state.
  void installIDSBlocks(const base::Context& context, const base::Time& now, std::vector<idsBlock> due);
  // Shows error as the "ids" status; emits each distinct text once.
  void idsError(const base::Error& error);
  // Removes every IDS object whatever the settings; the state is saved.
  base::Status cleanupIDS(const base::Context& context);

  // The web-filter driver (main task only; the resolver's report dispatcher
  // and the rule build meet it through webBlocks and webDone).
  std::optional<webState> web;  // the running DNS filter
  std::string vpn;              // the last VPN description; "" when none
  base::Time vpnAt;             // when the VPN check last ran
  // Replaces the VPN check when set; same contract as detectVPN.
  std::function<base::Result<std::string>(const base::Context&)> findVPN;
  // Runs the commands that read the DNS settings; tests script it.
  webfilter::CommandFunc dnsCommand = webfilter::ExecOutput;
  base::Channel<webfilter::Block> webBlocks{256};
  ownedQueue<std::shared_ptr<webRules>> webDone{1};
  // report(module, outcome): the caller's way of telling a module's result.
  using moduleReport = std::function<void(const std::string& module, const base::Status& outcome)>;
  // Applies the policy's web section; without report, policy application's.
  void syncWeb(const base::Context& context, const moduleReport& report = {});
  base::Status startWeb(const base::Context& context, bool audit);
  // Closes the DNS filter and, with restore, puts the saved DNS settings back.
  base::Status stopWeb(const base::Context& context, bool restore);
  // The service loop's last step: restores only on linux.
  void stopWebAtExit();
  // The cycle's step: a rule build when due, and the status.
  void refreshWebRules();
  void refreshWebRules(const protocol::WebPolicy& policy);
  void finishWebRules(const webRules& result);
  base::Result<std::string> detectVPN(const base::Context& context);
  void recheckVPN(const base::Context& context);
  std::string webStatus() const;
  void handleWebBlock(const webfilter::Block& block);
  std::string webDir() const;

  // The behaviour telemetry driver (main task only; the watcher task shares
  // the tracker, the behaviors queue and the scanner's overflow counter).
  bool watching = false;
  std::unique_ptr<activityState> activity;  // the running watcher's run
  // Watchers that did not end within the stop's wait; joined when dropped.
  std::vector<std::unique_ptr<activityState>> stoppedWatchers;
  uint64_t watcherRuns = 0;  // counts starts; a delivery names its run
  base::Channel<observed> behaviors{256};
  std::shared_ptr<telemetry::Tracker> tracker = telemetry::NewTracker();
  // Report key -> when it was last reported; at most 1024 keys.
  std::map<std::string, base::Time> reported;
  // Records the running processes in the tracker when a watcher starts.
  std::function<void(telemetry::Tracker&)> seedTracker = [](telemetry::Tracker& t) { telemetry::Seed(t); };
  // Starts, restarts or stops the watcher as the policy says; only in the
  // service loop with an executing runner.
  void syncTelemetry(const base::Context& context);
  // Stops a running watcher, waiting for it at most 10 s.
  void stopTelemetry();
  // The running watcher's counters as the "behavior" status.
  void behaviorStatus();
  // One delivery of the watcher, as events.
  void handleBehavior(const base::Context& context, const observed& delivery);
  // Ends the delivery's acting process while its id still names the process
  // that was observed; false (and logged) otherwise.
  bool endObserved(const observed& delivery);

  // The App Control driver: the deployment hooks, the deny list's record of
  // an indicator match, its deployment and its removal.
  appcontrol::Platform appControl = appcontrol::WindowsPlatform();
  void recordAppControl(const std::string& path, const std::string& sha256, base::Map<base::json::Value>& details);
  bool isSelf(const std::string& path) const;
  std::optional<std::string> appControlExemption(const std::string& path, const std::string& sha256) const;
  void syncAppControl();
  base::Status revertAppControl();

  // The download hold, the launch watcher and the driver pre-filter
  // (hold_driver.cpp, launch_driver.cpp, prefilter_driver.cpp); inert
  // unless the platform word is "windows".
  std::optional<base::Context> runCtx;            // the service loop's, set by Run
  std::shared_ptr<sandboxhold::Manager> sandbox;  // made at the first step, kept for the agent's life
  bool sandboxStarted = false;                    // the step task started
  std::function<base::Result<std::string>()> holdNonce = sandboxNonce;
  // Tells the user that a file is held pending analysis; nothing here.
  std::function<void(const std::string& path)> sandboxNotice = [](const std::string&) {};
  std::shared_ptr<sandboxhold::Manager> newSandbox();
  // The hold's one-second step; context null: the step task is not started.
  void syncSandbox(const base::Context* context);
  void releaseSandbox();
  void blockSandboxFinding(const sandboxhold::Entry& entry);
  // Ends the running programs of path, noting "stopped" or "stopError".
  void stopPrograms(const std::string& path, base::Map<base::json::Value>& details);
  void checkLaunches();
  // The launch watcher's inspect hook, else the detector's analysis; empty without either.
  prefilter::AnalyzeFunc launchAnalysis() const;
  void handleLaunch(const base::Context& context, const launchFound& found);
  // context null: the policy and analysis are stored, nothing is started.
  void syncPrefilter(const base::Context* context, prefilter::Policy policy);
  void handlePrefilter(const base::Context& context, const prefilterHit& hit);
  // Starts the held-file notice on a task of its own.
  void noticeHeld(const std::string& path);
  // Whether key was reported within the last 60 s; noteReported notes it now.
  bool reportedRecently(const std::string& key) const;
  void noteReported(const std::string& key);
  // The service loop's exit step: ends the hold's step task and the
  // pre-filter's connection and warmer.
  void stopLaunchTasks();
  driverTask sandboxTask;
  launchWatch launch;
  prefilterState prefilter;

  std::map<std::string, std::string> applied;  // step key -> JSON of the input last applied
  macUSB usb;

 private:
  Agent() = default;
  std::string url(std::string_view path) const { return State.Server + std::string(path); }
  std::string authorization() const { return "Agent " + State.AgentToken; }
  void log(const std::string& message) const;

  // Cycle pieces.
  base::Result<std::chrono::nanoseconds> localCycle();
  protocol::Checkin gatherCheckin();
  void applyAnswer(const base::Context& context, const protocol::CheckinReply& reply, std::vector<std::string>& slow,
                   bool& applied);
  std::optional<protocol::Posture> collectPosture(const base::Context& context);
  void commitUpdate();
  void reportRollbacks();
  bool takeUpdate(const base::Context& context, const std::optional<protocol::Envelope>& notice);

  // Run pieces.
  base::Result<bool> wait(const base::Context& context, std::chrono::nanoseconds delay,
                          const base::Channel<bool>& tick, bool backingOff);
  void listen(const base::Context& context);
  bool sleep(const base::Context& context, std::chrono::nanoseconds duration) const;

  // Starts the scheduled scan when it is due.
  void scheduleScan(const base::Context& context);
  // The windows firewall profiles before isolation, saved at once.
  base::Status saveFirewallProfiles(const base::Context& context);
  // The one-second housekeeping; true when a decoy alarm asks for a quick check-in.
  bool tickModules(const base::Context& context) {
    const bool alarm = checkCanaries(context);
    syncSandbox(runCtx ? &*runCtx : nullptr);
    blockMacUSB();
    pickDefinitions();
    checkLaunches();
    return alarm;
  }

  std::optional<base::PublicKey> key_;
  std::atomic<std::shared_ptr<const std::vector<enforce::Endpoint>>> isolation_;
  base::Map<std::string> modules_;
  bool live_ = false;
  base::SteadyTime watchedAt_{};
  base::Time updateAfter_;
  // The posture report hand-off (one slot) and its collector.
  std::mutex postureMu_;
  std::optional<protocol::Posture> postureReady_;
  std::atomic<bool> collecting_{false};
  base::Context postureContext_;  // the collector's; cancelled when the agent ends
  std::jthread postureTask_;
  // The scan worker; last, so that it ends before anything it reports to.
  // Its stop (at the agent's end) cuts the running scan short.
  std::jthread scanTask_;
};

}  // namespace agent
