#include "internal/telemetry/decode_es.h"

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/telemetry/clock.h"

namespace telemetry {
namespace {

using base::json::field;
using base::json::fields;

// Only the members read below are described; everything else in a line is ignored.
struct esFile {
  std::string path;
  static constexpr auto json_fields() { return fields(field("path", &esFile::path)); }
};

struct esAuditToken {
  int64_t pid = 0;
  static constexpr auto json_fields() { return fields(field("pid", &esAuditToken::pid)); }
};

struct esProcess {
  esAuditToken audit_token;
  int64_t ppid = 0;
  esFile executable;
  std::string start_time;
  static constexpr auto json_fields() {
    return fields(field("audit_token", &esProcess::audit_token), field("ppid", &esProcess::ppid),
                  field("executable", &esProcess::executable), field("start_time", &esProcess::start_time));
  }
};

struct esNewPath {
  esFile dir;
  std::string filename;
  static constexpr auto json_fields() {
    return fields(field("dir", &esNewPath::dir), field("filename", &esNewPath::filename));
  }
};

struct esDestination {
  std::optional<esFile> existing_file;
  std::optional<esNewPath> new_path;
  static constexpr auto json_fields() {
    return fields(field("existing_file", &esDestination::existing_file), field("new_path", &esDestination::new_path));
  }
};

struct esExec {
  esProcess target;
  std::vector<std::string> args;
  static constexpr auto json_fields() { return fields(field("target", &esExec::target), field("args", &esExec::args)); }
};

struct esFork {
  esProcess child;
  static constexpr auto json_fields() { return fields(field("child", &esFork::child)); }
};

struct esPresent {
  static constexpr auto json_fields() { return fields(); }
};

struct esRename {
  esFile source;
  esDestination destination;
  static constexpr auto json_fields() {
    return fields(field("source", &esRename::source), field("destination", &esRename::destination));
  }
};

struct esUnlink {
  esFile target;
  static constexpr auto json_fields() { return fields(field("target", &esUnlink::target)); }
};

struct esCreate {
  esDestination destination;
  static constexpr auto json_fields() { return fields(field("destination", &esCreate::destination)); }
};

struct esEvents {
  std::optional<esExec> exec;
  std::optional<esFork> fork;
  std::optional<esPresent> exit;
  std::optional<esRename> rename;
  std::optional<esUnlink> unlink;
  std::optional<esCreate> create;
  static constexpr auto json_fields() {
    return fields(field("exec", &esEvents::exec), field("fork", &esEvents::fork), field("exit", &esEvents::exit),
                  field("rename", &esEvents::rename), field("unlink", &esEvents::unlink),
                  field("create", &esEvents::create));
  }
};

struct esMessage {
  std::string time;
  esProcess process;
  esEvents event;
  static constexpr auto json_fields() {
    return fields(field("time", &esMessage::time), field("process", &esMessage::process),
                  field("event", &esMessage::event));
  }
};

protocol::ProcessInfo processRecord(const esProcess& p) {
  return {.PID = p.audit_token.pid, .PPID = p.ppid, .Path = p.executable.path, .StartedAt = esTime(p.start_time)};
}

// The argument vector joined with single blanks, cut to its first 2000 bytes
// (a cut may fall inside a character; writers of JSON replace such bytes).
std::string commandText(const std::vector<std::string>& args) {
  std::string command;
  for (size_t i = 0; i < args.size() && command.size() < kMaxCommandBytes; ++i) {
    if (i > 0) command += ' ';
    command.append(args[i], 0, kMaxCommandBytes - command.size());
  }
  return command;
}

std::string destinationPath(const esDestination& d) {
  if (d.existing_file) return d.existing_file->path;
  if (d.new_path && !d.new_path->filename.empty()) {
    std::string_view dir = d.new_path->dir.path;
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
  if (!base::json::Unmarshal(line, m)) return std::nullopt;
  const esEvents& ev = m.event;
  if (ev.exec) {
    esEvent e{.kind = esEvent::Kind::kProcess, .process = processRecord(ev.exec->target)};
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
