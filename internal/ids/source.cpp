/*
 * Runs system commands through Runner, or on Windows the event reader for the log part, and turns
 * what they yield into one Sample. Poll drives the steps in order: log evidence, then the
 * inventory of own addresses and gateways, then the TCP table. On Linux the journal comes first,
 * and the authentication files are read just when it fails. The caller's Cursor, started_ and the
 * tails in auth_ carry the reading position from one poll to the next. A step that fails leaves
 * its error in the Sample and the later steps still run.
 */
#include "internal/ids/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstring>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/host/processes.h"
#include "internal/ids/parsers.h"
#include "internal/winaudit/events.h"

namespace ids {
namespace {

constexpr size_t kMaxJournalLine = 1 << 20;
// Bytes read from an authentication log in one call; what lies beyond waits for the next call, so
// a large backlog is worked off in pieces.
constexpr int64_t kMaxAuthRead = 1 << 20;
// 65536 bytes, checked only against text that has no line feed yet, since that is what is carried
// over between calls.
constexpr size_t kMaxAuthLine = 64 << 10;
// With 'Stop' an error of Get-NetRoute ends the script instead of letting it go on. Both families'
// default routes are asked for at once, and next hops of all zeros are dropped later, in safety.
constexpr char kGatewayScript[] =
    "$ErrorActionPreference='Stop'; Get-NetRoute | Where-Object { $_.DestinationPrefix -eq '0.0.0.0/0' -or "
    "$_.DestinationPrefix -eq '::/0' } | Select-Object -ExpandProperty NextHop";

const std::vector<std::string>& defaultAuthPaths() {
  static const std::vector<std::string> paths = {"/var/log/auth.log", "/var/log/secure"};
  return paths;
}

// "2024-03-05 09:07:01 UTC", as journalctl's --since takes it.
std::string journalSince(base::Time t) {
  // Converted to UTC because the text names that zone; the fields of a local time would shift the
  // start of the reading by the zone's offset.
  const base::CivilTime c = t.UTC().Civil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// A member as text: a string, or a byte array as journalctl writes a value
// that is not valid UTF-8; anything else reads as empty text.
std::string memberText(const base::json::Value& entry, std::string_view key) {
  const base::json::Value* member = entry.find(key);
  if (member == nullptr) return {};
  if (member->type() == base::json::Value::Type::String) return member->text();
  if (member->type() != base::json::Value::Type::Array) return {};
  std::string bytes;
  for (const base::json::Value& item : member->array()) {
    int byte = -1;
    const std::string& t = item.text();
    // The number must use up its whole text and lie in 0 to 255: from "1.5" the parser would stop
    // at the point, so end differs and the member is refused.
    auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), byte);
    if (item.type() != base::json::Value::Type::Number || error != std::errc() || end != t.data() + t.size() ||
        byte < 0 || byte > 255) {
      // One bad item gives up the whole member, including the bytes gathered so far, so a
      // half-read text is not returned.
      return {};
    }
    bytes += static_cast<char>(byte);
  }
  return bytes;
}

// Accepts the text only when all of it is one number in range: "12x", an empty text and a value
// past 64 bits give nullopt.
std::optional<int64_t> decimal64(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Leaves out as it was when it returns false. A sign or a blank is refused, which a general number
// parser might let through.
bool twoDigits(std::string_view text, int& out) {
  if (text.size() != 2 || !std::isdigit(static_cast<unsigned char>(text[0])) ||
      !std::isdigit(static_cast<unsigned char>(text[1]))) {
    return false;
  }
  out = (text[0] - '0') * 10 + (text[1] - '0');
  return true;
}

// "Mmm dd hh:mm:ss" (day padded with a blank) in the given year and offset.
std::optional<base::Time> syslogStamp(std::string_view s, int64_t year, int offset) {
  const int month = monthNumber(s.substr(0, 3));
  // The columns are fixed: month at 0, day at 4, hour at 7, minute at 10, second at 13. The
  // indexing needs 15 characters, which authTime makes sure of before it calls.
  if (month == 0 || s[3] != ' ' || s[6] != ' ' || s[9] != ':' || s[12] != ':') return std::nullopt;
  int day = 0, hour = 0, minute = 0, second = 0;
  const std::string_view dayText = s.substr(4, 2);
  if (dayText[0] == ' ' && std::isdigit(static_cast<unsigned char>(dayText[1]))) {
    day = dayText[1] - '0';
  } else if (!twoDigits(dayText, day)) {
    return std::nullopt;
  }
  if (!twoDigits(s.substr(7, 2), hour) || !twoDigits(s.substr(10, 2), minute) ||
      !twoDigits(s.substr(13, 2), second) || day < 1 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  const base::Time t = base::Time::FromCivil(
      {.year = year, .month = month, .day = day, .hour = hour, .minute = minute, .second = second, .nanosecond = 0},
      offset);
  // Relies on FromCivil carrying the surplus days over: Feb 30 of 2024 becomes Mar 1, and day 1 is
  // not the 30 that was read.
  if (t.Civil().day != day) return std::nullopt;  // a day the month does not have
  return t;
}

// The next hop of a route, of one path of a multipath route or of a nexthop
// object: its gateway text when it has one. False for a form not known here
// (a gateway of the other family than the route's, under "via" or not; a
// gateway that is not text), so that the inventory is never taken as
// complete without it: an IPv4 route through an IPv6 gateway names no IPv4
// address of the router it sends through.
bool nextHopGateway(const base::json::Value& hop, bool v4, std::vector<std::string>& texts) {
  if (hop.type() != base::json::Value::Type::Object || hop.find("via") != nullptr) return false;
  const base::json::Value* gateway = hop.find("gateway");
  if (gateway == nullptr) return true;  // on-link
  if (gateway->type() != base::json::Value::Type::String || gateway->text().empty()) return false;
  if ((gateway->text().find(':') == std::string::npos) != v4) return false;
  texts.push_back(gateway->text());
  return true;
}

// The gateways of one route of "ip -j route show default": its own, or every
// path's under "nexthops" (a multipath route). A route without a next hop
// is on-link or has a type that forwards nothing (blackhole and the like).
bool routeGateways(const base::json::Value& route, bool v4, std::vector<std::string>& texts) {
  // On false, texts may already hold gateways of earlier hops. That does no harm because the
  // failure travels up to safety, which returns before it looks at texts.
  if (!nextHopGateway(route, v4, texts)) return false;
  const base::json::Value* hops = route.find("nexthops");
  if (hops == nullptr) return true;
  // A list that is present but empty, or no list at all, is a form that tells nothing about where
  // the route leads, so it counts as a failure and not as on-link.
  if (hops->type() != base::json::Value::Type::Array || hops->array().empty()) return false;
  for (const base::json::Value& hop : hops->array()) {
    if (!nextHopGateway(hop, v4, texts)) return false;
  }
  return true;
}

// The objects of "ip -j nexthop show" by the text of their id.
using nexthopIndex = std::map<std::string, const base::json::Value*, std::less<>>;

// The map points into objects and copies nothing, so objects must outlive it and stay unchanged.
// With a repeated id the first object is kept, as emplace does not overwrite.
nexthopIndex indexNexthops(const base::json::Value& objects) {
  nexthopIndex index;
  for (const base::json::Value& object : objects.array()) {
    const base::json::Value* id = object.find("id");
    if (id != nullptr && id->type() == base::json::Value::Type::Number) index.emplace(id->text(), &object);
  }
  return index;
}

// Serves both the route's "nhid" and the ids of group members; a missing id, one that is not a
// number and one not listed all come back as nullptr.
const base::json::Value* nexthopObject(const nexthopIndex& objects, const base::json::Value* id) {
  if (id == nullptr || id->type() != base::json::Value::Type::Number) return nullptr;
  const auto found = objects.find(id->text());
  return found == objects.end() ? nullptr : found->second;
}

// The gateways of a route through the nexthop object it names ("nhid"): the
// object's own, or those of every member of a group (groups do not nest).
// An object not listed (removed since the routes were read) is not known.
bool objectGateways(const base::json::Value& route, const nexthopIndex& objects, bool v4,
                    std::vector<std::string>& texts) {
  const base::json::Value* object = nexthopObject(objects, route.find("nhid"));
  if (object == nullptr) return false;
  const base::json::Value* group = object->find("group");
  // An object without a group is checked like a plain hop. One with neither "gateway" nor "via",
  // such as a blackhole, adds no text and still succeeds.
  if (group == nullptr) return nextHopGateway(*object, v4, texts);
  if (group->type() != base::json::Value::Type::Array || group->array().empty()) return false;
  for (const base::json::Value& member : group->array()) {
    const base::json::Value* hop = nexthopObject(objects, member.find("id"));
    // One member that cannot be resolved fails the whole route, since leaving it out would hide a
    // router from the inventory.
    if (hop == nullptr || hop->find("group") != nullptr || !nextHopGateway(*hop, v4, texts)) return false;
  }
  return true;
}

}  // namespace

std::optional<base::Time> authTime(std::string_view line, base::Time now) {
  // An RFC 3339 stamp begins with four digits; only then is it worth parsing.
  const size_t start = line.find_first_not_of(" \t\r\v\f");
  // Twenty characters is the shortest full stamp, as in "2024-03-05T09:07:01Z". When the first
  // field does not parse, the line still gets its chance as a syslog stamp below.
  if (start != std::string_view::npos && line.size() - start >= 20 &&
      std::isdigit(static_cast<unsigned char>(line[start]))) {
    const std::string_view rest = line.substr(start);
    const std::string_view first = rest.substr(0, rest.find_first_of(" \t\r\v\f"));
    if (auto stamped = base::Time::Parse(first)) return *stamped;
  }
  if (line.size() < 15) return std::nullopt;
  const base::CivilTime today = now.Civil();
  std::optional<base::Time> t = syslogStamp(line.substr(0, 15), today.year, now.OffsetSeconds());
  // A syslog stamp carries no year. With now at 2024-01-01 00:00:10, "Dec 31 23:59:59" first reads
  // as the end of 2024, far more than a day ahead, so it is read again as 2023. The day of slack
  // keeps stamps of a clock that runs slightly ahead in the current year.
  if (t && t->Sub(now) > std::chrono::hours(24)) t = syslogStamp(line.substr(0, 15), today.year - 1, now.OffsetSeconds());
  return t;
}

enforce::StepOutput HostSource::output(const base::Context& context, std::string name,
                                       std::vector<std::string> args) {
  return Runner->Output(context, enforce::Step{.Name = std::move(name), .Args = std::move(args)});
}

Sample HostSource::Poll(const base::Context& context, base::Time now, Cursor& cursor) {
  // A zero started_ marks the first poll. The journal is read from this time on for as long as
  // there is no cursor, so older entries are not reported.
  if (started_.IsZero()) {
    started_ = now;
    auth_.clear();
  }
  Sample sample;
  if (Platform == "windows") {
    // The first successful poll only notes where the log stands and returns no records; reading
    // starts with the next one. After a failure Initialized stays false and the next poll tries
    // again.
    if (!cursor.Initialized) {
      if (auto latest = winaudit::LatestIDS()) {
        cursor.Windows = *latest;
        cursor.Initialized = true;
      } else {
        sample.Errors.push_back(base::Error::Wrap("Security", latest.error()));
      }
    } else {
      winaudit::Batch<winaudit::SecurityEvent> batch = winaudit::ReadIDS(cursor.Windows);
      if (!batch.Err) sample.Errors.push_back(base::Error::Wrap("Security", batch.Err.error()));
      // Taken over even when the batch reports an error, together with the records that came with
      // it.
      cursor.Windows = batch.Cursor;
      sample.Records = Windows(batch.Records);
    }
  } else if (Platform == "linux") {
    Evidence read = journal(context, cursor);
    sample.Records = std::move(read.Records);
    if (read.Error) {
      // Without a cursor the next poll asks the journal again with --since started_. Moving
      // started_ to now keeps that read from going back to the first start and returning the same
      // entries again.
      cursor.Journal.clear();
      started_ = now;
      sample.Errors.push_back(base::Error::Wrap("journal (sshd/nft)", *read.Error));
      Evidence logs = authLogs(now);
      sample.Records.insert(sample.Records.end(), logs.Records.begin(), logs.Records.end());
      if (logs.Error) sample.Errors.push_back(*logs.Error);
    }
  } else {
    sample.Limit = "solo tabla TCP";
  }

  // Runs on every platform, after the log reading and whatever its outcome; its error goes to
  // SafetyError and not to Errors.
  Inventory inventory = safety(context);
  sample.Protected = std::move(inventory.Protected);
  sample.LAN = std::move(inventory.LAN);
  sample.SafetyError = std::move(inventory.Error);

  if (auto table = connections(context, now)) {
    sample.Connections = std::move(*table);
  } else {
    sample.Errors.push_back(base::Error::Wrap("TCP", table.error()));
  }
  return sample;
}

// journalctl joins matches on the same field with OR, different fields with AND, and the groups
// around "+" with OR. The first group thus means user 0 and either of the two command names.
// Entries read before a failure stay in the returned Evidence.
HostSource::Evidence HostSource::journal(const base::Context& context, Cursor& cursor) {
  std::vector<std::string> args = {"--no-pager", "--output=json", "--no-tail"};
  if (!cursor.Journal.empty()) {
    args.insert(args.end(), {"--after-cursor", cursor.Journal});
  } else {
    args.insert(args.end(), {"--since", journalSince(started_)});
  }
  // Only what sshd wrote while running as root, told by the fields journald
  // records from the sender's credentials (the syslog identifier is any
  // writer's own choice), and the kernel's lines.
  args.insert(args.end(), {"_UID=0", "_COMM=sshd", "_COMM=sshd-session", "+", "_UID=0", "_SYSTEMD_UNIT=ssh.service",
                           "_SYSTEMD_UNIT=sshd.service", "+", "_TRANSPORT=kernel"});
  enforce::StepOutput ran = output(context, "journalctl", std::move(args));
  if (!ran.status) return {.Error = ran.status.error()};

  Evidence read;
  std::string_view rest = ran.output;
  while (!rest.empty()) {
    // find gives npos when the last line has no feed, and min turns that into the rest of the
    // text. The second min, below, keeps remove_prefix from going past the end.
    const size_t end = std::min(rest.find('\n'), rest.size());
    if (end > kMaxJournalLine) {
      read.Error = base::Error("línea del journal demasiado larga");
      return read;
    }
    const std::string line = base::TrimSpace(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // journalctl also prints lines that are not entries, such as "-- No entries --"; these and
    // blank lines are passed over without an error.
    if (line.empty() || line.front() != '{') continue;
    base::Result<base::json::Value> entry = base::json::Parse(line);
    if (!entry || entry->type() != base::json::Value::Type::Object) {
      read.Error = entry ? base::Error("entrada del journal no es un objeto JSON") : entry.error();
      return read;
    }
    const std::string entryCursor = memberText(*entry, "__CURSOR");
    const std::optional<int64_t> micros = decimal64(memberText(*entry, "__REALTIME_TIMESTAMP"));
    // Both are required: the cursor serves as the record's ID and as the place to read on from,
    // and the time dates the observation.
    if (!micros || entryCursor.empty()) {
      read.Error = base::Error("journal sin cursor/timestamp");
      return read;
    }
    std::string message = memberText(*entry, "MESSAGE");
    // The message does not name its program, so the name is put in front before TextRecord sees
    // it. "sshd-session" gets the same "sshd " prefix.
    if (memberText(*entry, "SYSLOG_IDENTIFIER").starts_with("sshd")) message = "sshd " + message;
    // 1709629620500000 microseconds split into 1709629620 seconds and 500000 left over, which
    // times 1000 gives 500000000 nanoseconds.
    const base::Time at = base::Time::Unix(*micros / 1000000, (*micros % 1000000) * 1000).Local();
    if (auto o = TextRecord(entryCursor, message, at, "journald")) read.Records.push_back(std::move(*o));
    // Moved on after each entry, evidence or not, so the next poll does not read the plain ones
    // again.
    cursor.Journal = entryCursor;
  }
  return read;
}

HostSource::Evidence HostSource::authLogs(base::Time now) {
  const std::vector<std::string>& paths = authPaths.empty() ? defaultAuthPaths() : authPaths;
  bool opened = false;
  for (const std::string& path : paths) {
    // Non-blocking, so that a FIFO in the log's place cannot hold the poll.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) continue;
    // Set before the check for a regular file, so a path that opens but is no regular file still
    // counts as readable at the end.
    opened = true;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const int64_t modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;

    auto held = auth_.find(path);
    if (held == auth_.end()) {
      // At first sight only the present size is noted and nothing is read, so earlier history
      // yields no records. The later paths are not tried either: the first regular file that opens
      // settles the call.
      auth_[path] = fileTail{st.st_dev, st.st_ino, st.st_size, {}};
      return {};
    }
    fileTail& tail = held->second;
    // Another device or inode means the log was rotated, and a size below the offset means it was
    // cut. Either way reading starts at 0 and the held partial line goes, as it belonged to the
    // old content.
    if (tail.device != st.st_dev || tail.inode != st.st_ino || st.st_size < tail.offset) {
      tail = fileTail{st.st_dev, st.st_ino, 0, {}};
    }

    std::string chunk(static_cast<size_t>(kMaxAuthRead), '\0');
    const ssize_t n = ::pread(fd.get(), chunk.data(), chunk.size(), tail.offset);
    if (n < 0) return {.Error = base::Error(fmt::format("leer {}: {}", path, std::strerror(errno)))};
    chunk.resize(static_cast<size_t>(n));
    const int64_t start = tail.offset;
    // Counts all bytes read, the unfinished line included; that line lives on in partial and is
    // not read from the file again.
    tail.offset += n;

    std::string text = std::move(tail.partial) + chunk;
    tail.partial.clear();
    const size_t lastFeed = text.rfind('\n');
    if (lastFeed == std::string::npos) {
      // Here partial is already empty and the offset has moved, so the overlong text is dropped
      // and the next call goes on behind it.
      if (text.size() > kMaxAuthLine) return {.Error = base::Error("auth: línea demasiado larga")};
      tail.partial = std::move(text);
      return {};
    }
    tail.partial = text.substr(lastFeed + 1);
    // Cuts the last line feed as well, so Split yields no empty line at the end.
    text.resize(lastFeed);

    Evidence read;
    int64_t number = 0;
    for (std::string_view line : base::Split(text, '\n')) {
      // Counted before the undated lines are skipped, so the number is the line's place in this
      // chunk. With the path, the modification time and the chunk's offset it makes the ID.
      const int64_t lineNumber = number++;
      std::optional<base::Time> at = authTime(line, now);
      if (!at) continue;
      if (auto o = TextRecord({}, line, *at, "auth.log")) {
        // Named only once known to be evidence: most lines are not.
        o->ID = fmt::format("{}:{}:{}:{}", path, modified, start, lineNumber);
        read.Records.push_back(std::move(*o));
      }
    }
    return read;
  }
  if (opened) return {};
  return {.Error = base::Error("auth.log/secure no legibles; sin fallback sshd")};
}

base::Result<std::vector<Connection>> HostSource::connections(const base::Context& context, base::Time now) {
  enforce::StepOutput table;
  if (Platform == "darwin") {
    table = output(context, "lsof", {"-nP", "-iTCP"});
  } else if (Platform == "linux") {
    table = output(context, "ss", {"-H", "-a", "-n", "-t", "-p"});
  } else if (Platform == "windows") {
    table = output(context, "netstat", {"-a", "-n", "-o"});
  } else {
    return base::Fail("plataforma IDS no compatible");
  }
  if (!table.status) return std::unexpected(table.status.error());
  // The connections come from the table alone; their process names and start times are filled in
  // below from ps, matched by PID.
  std::vector<Connection> found = Platform == "darwin" ? ParseLsof(table.output) : ParseTable(Platform, table.output);

  if (Platform == "windows") return base::Fail(host::ErrNoProcessList());
  enforce::StepOutput ps = output(context, "ps", {"-axo", "pid=,lstart=,comm="});
  // Without ps the whole table is given up, rather than returned with connections that lack their
  // process.
  if (!ps.status) return std::unexpected(ps.status.error());
  const std::map<int, Connection> processes = ParseProcesses(ps.output, now);
  for (Connection& c : found) {
    auto process = processes.find(c.PID);
    // A process may end between the two commands; its connection is kept with what the table
    // parser gave it.
    if (process == processes.end()) continue;
    c.Process = process->second.Process;
    c.StartedAt = process->second.StartedAt;
  }
  return found;
}

base::Result<base::json::Value> HostSource::ipList(const base::Context& context, std::vector<std::string> args,
                                                   std::string_view notAList) {
  enforce::StepOutput ran = output(context, "ip", std::move(args));
  if (!ran.status) return std::unexpected(ran.status.error());
  base::Result<base::json::Value> list = base::json::Parse(ran.output);
  // Callers go through array() at once, so any other JSON value must stop here. A parse error is
  // passed on as it is.
  if (list && list->type() != base::json::Value::Type::Array) return base::Fail(std::string(notAList));
  return list;
}

std::optional<base::Error> HostSource::linuxGateways(const base::Context& context, std::vector<std::string>& texts) {
  // The kernel may keep a route's next hops apart, as nexthop objects that
  // the route names by "nhid" alone: they are read once, at the first
  // route that names one.
  std::optional<base::json::Value> listed;
  // Points into listed, so it is filled only after the value has been moved there, and listed is
  // not changed afterwards.
  nexthopIndex objects;
  for (const bool v4 : {true, false}) {
    base::Result<base::json::Value> routes =
        ipList(context, {"-j", v4 ? "-4" : "-6", "route", "show", "default"}, "rutas de ip no son una lista JSON");
    if (!routes) return routes.error();
    for (const base::json::Value& route : routes->array()) {
      // A route that names an object is resolved through that object alone, even when it also
      // carries a copy of the hops, so no gateway is added twice.
      if (route.find("nhid") == nullptr) {
        if (!routeGateways(route, v4, texts)) return base::Error("gateway no interpretable");
        continue;
      }
      if (!listed) {
        base::Result<base::json::Value> read =
            ipList(context, {"-j", "nexthop", "show"}, "nexthops de ip no son una lista JSON");
        if (!read) return read.error();
        listed = std::move(*read);
        objects = indexNexthops(*listed);
      }
      if (!objectGateways(route, objects, v4, texts)) return base::Error("gateway no interpretable");
    }
  }
  return std::nullopt;
}

// On a platform not named here texts stays empty without an error; safety then reports the
// inventory as incomplete.
std::optional<base::Error> HostSource::gateways(const base::Context& context, std::vector<std::string>& texts) {
  if (Platform == "linux") return linuxGateways(context, texts);
  if (Platform == "darwin") {
    for (const char* family : {"inet", "inet6"}) {
      enforce::StepOutput ran = output(context, "netstat", {"-rn", "-f", family});
      if (!ran.status) return ran.status.error();
      for (std::string_view line : base::Split(ran.output, '\n')) {
        const std::vector<std::string_view> f = fields(line);
        // Cuts the zone, so "fe80::1%en0" becomes "fe80::1"; with no "%" the whole field is kept.
        // A field like "link#4" is passed on and refused in safety.
        if (f.size() >= 2 && f[0] == "default") texts.emplace_back(f[1].substr(0, f[1].find('%')));
      }
    }
  } else if (Platform == "windows") {
    enforce::StepOutput ran = output(context, "powershell", {"-NoProfile", "-NonInteractive", "-Command", kGatewayScript});
    if (!ran.status) return ran.status.error();
    for (std::string_view word : fields(ran.output)) {
      for (std::string_view part : base::Split(word, '\n')) {
        const std::string trimmed = base::TrimSpace(part);
        if (!trimmed.empty()) texts.push_back(trimmed);
      }
    }
  }
  return std::nullopt;
}

HostSource::Inventory HostSource::safety(const base::Context& context) {
  Inventory inventory;
  base::Result<std::vector<host::Interface>> listed = interfaces();
  // Without the own addresses the gateways are not asked for, and the result holds nothing but the
  // error.
  if (!listed) return {.Error = listed.error()};
  for (const host::Interface& interface : *listed) {
    for (const host::InterfaceAddress& address : interface.Addresses) {
      if (address.IP.size() != 4 && address.IP.size() != 16) continue;
      IPAddress ip{.v4 = address.IP.size() == 4};
      // Builds the number from the highest byte down: 10, 0, 0, 2 gives 0x0a000002.
      for (unsigned char byte : address.IP) ip.value = (ip.value << 8) | byte;
      // An IPv4 address in its mapped form, ::ffff:a.b.c.d, is turned into plain IPv4, so it is
      // listed the way other IPv4 addresses are.
      if (!ip.v4 && ip.value >> 32 == 0xffff) ip = {.v4 = true, .value = ip.value & 0xffffffffu};
      // Own addresses are protected even on interfaces that are down or loopback; the condition
      // below applies to the LAN list alone.
      inventory.Protected.push_back(canonical(ip));
      if (interface.Up && !interface.Loopback && address.HasMask) {
        inventory.LAN.push_back(Prefix::Of(ip, address.PrefixLength));
      }
    }
  }

  std::vector<std::string> texts;
  if (std::optional<base::Error> failed = gateways(context, texts)) {
    inventory.Error = *failed;
    return inventory;
  }
  for (const std::string& text : texts) {
    std::optional<IPAddress> gateway = enforce::parseAddress(text);
    if (!gateway) {
      inventory.Error = base::Error("gateway no interpretable");
      return inventory;
    }
    if (gateway->value == 0) continue;  // on-link routes
    inventory.Protected.push_back(canonical(*gateway));
  }
  if (texts.empty() || inventory.Protected.empty()) {
    inventory.Error = base::Error("sin inventario completo de IP propias/gateways; bloqueo suspendido");
  }
  return inventory;
}

}  // namespace ids
