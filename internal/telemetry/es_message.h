// The members of an eslogger line that the activity watch reads, described
// once for the general JSON codec and filled directly by the line scanner
// (es_scan.h). Package-private.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace telemetry {

// Only the members decodeES reads are described; everything else in a line is ignored.
struct esFile {
  std::string path;
  static constexpr auto json_fields() { return base::json::fields(base::json::field("path", &esFile::path)); }
  // The fuzz target compares the scanner's message with the general decoder's through these
  // defaulted operators, so a member added to a struct joins that check by itself.
  friend bool operator==(const esFile&, const esFile&) = default;
};

struct esAuditToken {
  // decodeES takes 0 in an exec target to mean that the target has no pid of its own, and then
  // uses the message's process.
  int64_t pid = 0;
  static constexpr auto json_fields() { return base::json::fields(base::json::field("pid", &esAuditToken::pid)); }
  friend bool operator==(const esAuditToken&, const esAuditToken&) = default;
};

// Serves three places: the message's own process, the target of an exec and the child of a fork.
struct esProcess {
  esAuditToken audit_token;
  int64_t ppid = 0;
  esFile executable;
  // Kept as text; esTime parses it when the record is built.
  std::string start_time;
  static constexpr auto json_fields() {
    return base::json::fields(base::json::field("audit_token", &esProcess::audit_token),
                              base::json::field("ppid", &esProcess::ppid),
                              base::json::field("executable", &esProcess::executable),
                              base::json::field("start_time", &esProcess::start_time));
  }
  friend bool operator==(const esProcess&, const esProcess&) = default;
};

// The two parts stay separate here and destinationPath joins them. An empty filename yields no
// path, even when dir is set.
struct esNewPath {
  esFile dir;
  std::string filename;
  static constexpr auto json_fields() {
    return base::json::fields(base::json::field("dir", &esNewPath::dir),
                              base::json::field("filename", &esNewPath::filename));
  }
  friend bool operator==(const esNewPath&, const esNewPath&) = default;
};

// The type allows both members or neither. destinationPath looks at existing_file first and
// returns an empty path when neither is usable.
struct esDestination {
  std::optional<esFile> existing_file;
  std::optional<esNewPath> new_path;
  static constexpr auto json_fields() {
    return base::json::fields(base::json::field("existing_file", &esDestination::existing_file),
                              base::json::field("new_path", &esDestination::new_path));
  }
  friend bool operator==(const esDestination&, const esDestination&) = default;
};

struct esExec {
  esProcess target;
  // One entry per argument; commandText joins them and cuts the result to kMaxCommandBytes.
  std::vector<std::string> args;
  static constexpr auto json_fields() {
    return base::json::fields(base::json::field("target", &esExec::target), base::json::field("args", &esExec::args));
  }
  friend bool operator==(const esExec&, const esExec&) = default;
};

// Carries no arguments, so the process record of a fork has an empty Command.
struct esFork {
  esProcess child;
  static constexpr auto json_fields() { return base::json::fields(base::json::field("child", &esFork::child)); }
  friend bool operator==(const esFork&, const esFork&) = default;
};

// Has no members to read: inside an optional it records merely that the event was there. Two
// values are always equal, so comparing the optionals comes down to presence.
struct esPresent {
  static constexpr auto json_fields() { return base::json::fields(); }
  friend bool operator==(const esPresent&, const esPresent&) = default;
};

// In the file event, source becomes OldPath and destination becomes Path.
struct esRename {
  esFile source;
  esDestination destination;
  static constexpr auto json_fields() {
    return base::json::fields(base::json::field("source", &esRename::source),
                              base::json::field("destination", &esRename::destination));
  }
  friend bool operator==(const esRename&, const esRename&) = default;
};

// Becomes a "delete" event with the target's path and an empty OldPath.
struct esUnlink {
  esFile target;
  static constexpr auto json_fields() { return base::json::fields(base::json::field("target", &esUnlink::target)); }
  friend bool operator==(const esUnlink&, const esUnlink&) = default;
};

// Shares the destination form with a rename, so a create too may name an existing file or a
// directory and filename.
struct esCreate {
  esDestination destination;
  static constexpr auto json_fields() {
    return base::json::fields(base::json::field("destination", &esCreate::destination));
  }
  friend bool operator==(const esCreate&, const esCreate&) = default;
};

// Optionals tell an absent event from one with empty contents. The type does not stop several from
// being set; decodeES then uses the first in its own order, so exec wins over fork.
struct esEvents {
  std::optional<esExec> exec;
  std::optional<esFork> fork;
  std::optional<esPresent> exit;
  std::optional<esRename> rename;
  std::optional<esUnlink> unlink;
  std::optional<esCreate> create;
  static constexpr auto json_fields() {
    return base::json::fields(
        base::json::field("exec", &esEvents::exec), base::json::field("fork", &esEvents::fork),
        base::json::field("exit", &esEvents::exit), base::json::field("rename", &esEvents::rename),
        base::json::field("unlink", &esEvents::unlink), base::json::field("create", &esEvents::create));
  }
  friend bool operator==(const esEvents&, const esEvents&) = default;
};

// time stamps file events only, since process records use start_time and exits carry no time. A
// new member must be both listed in json_fields and filled by the scanner, or the fuzz comparison
// aborts on a line where the two results differ.
struct esMessage {
  std::string time;
  esProcess process;
  esEvents event;
  static constexpr auto json_fields() {
    return base::json::fields(base::json::field("time", &esMessage::time),
                              base::json::field("process", &esMessage::process),
                              base::json::field("event", &esMessage::event));
  }
  friend bool operator==(const esMessage&, const esMessage&) = default;
};

}  // namespace telemetry
