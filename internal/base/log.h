// The standard logger: "YYYY/MM/DD HH:MM:SS message" lines in local time on
// standard error, one whole line per write.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "fmt/core.h"

namespace base {

// A logging function that components keep and call with finished messages;
// commands hand them StandardLog() or something of their own.
using LogFunc = std::function<void(std::string_view message)>;

// Where finished lines (prefix and line feed included) are written.
using LogOutput = std::function<void(std::string_view line)>;

// Writes one line; a line feed is added unless the message ends with one.
void Log(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the message and ends the process with status 1 at once.
[[noreturn]] void Fatal(std::string_view message);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// The standard logger as a LogFunc, and one that drops everything.
LogFunc StandardLog();
LogFunc DiscardLog();

// Replaces the destination of the standard logger (standard error when
// empty) and returns the previous one, so tests can capture lines.
LogOutput SetLogOutput(LogOutput output);

}  // namespace base
