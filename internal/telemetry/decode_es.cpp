/*
 * Turns one JSON line into a process, exit or file event. decodeES fills an esMessage, then acts
 * on the first event member present. Exec and fork describe their own process, while exits and
 * file events take the pid of the message's process.
 */
#include "internal/telemetry/decode_es.h"

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/telemetry/clock.h"
#include "internal/telemetry/es_message.h"
#include "internal/telemetry/es_scan.h"

namespace telemetry {
namespace {

protocol::ProcessInfo processRecord(const esProcess& p) {
  return {.PID = p.audit_token.pid, .PPID = p.ppid, .Path = p.executable.path, .StartedAt = esTime(p.start_time)};
}

// The argument vector joined with single blanks, cut to its first 2000 bytes
// (a cut may fall inside a character; writers of JSON replace such bytes).
std::string commandText(const std::vector<std::string>& args) {
  std::string command;
  // The size is below the limit before the blank is added, so the subtraction cannot wrap. At 1999
  // bytes the blank makes 2000 and nothing more is appended.
  for (size_t i = 0; i < args.size() && command.size() < kMaxCommandBytes; ++i) {
    if (i > 0) command += ' ';
    command.append(args[i], 0, kMaxCommandBytes - command.size());
  }
  return command;
}

std::string destinationPath(const esDestination& d) {
  // An existing file wins over a new path.
  if (d.existing_file) return d.existing_file->path;
  if (d.new_path && !d.new_path->filename.empty()) {
    std::string_view dir = d.new_path->dir.path;
    // Avoids a double slash: "/" and "a" give "/a", and "/tmp" and "a" give "/tmp/a".
    if (dir.ends_with('/')) dir.remove_suffix(1);
    return std::string(dir) + "/" + d.new_path->filename;
  }
  return "";
}

esEvent fileEvent(const esMessage& m, std::string op, std::string path, std::string oldPath) {
  esEvent e{.kind = esEvent::Kind::kFile};
  e.file = {.PID = m.process.audit_token.pid,
            .Op = std::move(op),
            .Path = std::move(path),
            .OldPath = std::move(oldPath),
            .At = esTime(m.time)};
  return e;
}

}  // namespace

base::Time esTime(std::string_view text) {
  auto parsed = base::Time::Parse(text);
  return parsed ? parsed->UTC() : now();
}

std::optional<esEvent> decodeES(std::string_view line) {
  esMessage m;
  // The scanner reads the usual lines; whatever it does not vouch for goes
  // through the general decoder, which decides.
  if (!scanES(line, m)) {
    // Starts afresh so that nothing filled in by the scanner before it gave up survives.
    m = esMessage();
    if (!base::json::Unmarshal(line, m)) return std::nullopt;
  }
  const esEvents& ev = m.event;
  if (ev.exec) {
    esEvent e{.kind = esEvent::Kind::kProcess, .process = processRecord(ev.exec->target)};
    // Only the ids are replaced; path and start time still come from the target.
    if (ev.exec->target.audit_token.pid == 0) {
      e.process.PID = m.process.audit_token.pid;
      e.process.PPID = m.process.ppid;
    }
    e.process.Command = commandText(ev.exec->args);
    return e;
  }
  if (ev.fork) return esEvent{.kind = esEvent::Kind::kProcess, .process = processRecord(ev.fork->child)};
  if (ev.exit) return esEvent{.kind = esEvent::Kind::kExit, .pid = m.process.audit_token.pid};
  if (ev.rename) return fileEvent(m, "rename", destinationPath(ev.rename->destination), ev.rename->source.path);
  if (ev.unlink) return fileEvent(m, "delete", ev.unlink->target.path, "");
  if (ev.create) return fileEvent(m, "create", destinationPath(ev.create->destination), "");
  return std::nullopt;
}

}  // namespace telemetry
