/*
 * Log builds a complete line, then hands it to the installed output or to standard error under one
 * mutex. Fatal and StandardLog go through Log, so they share its prefix and destination.
 */
#include "internal/base/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace base {

namespace {

struct Logger {
  std::mutex mutex;  // keeps lines whole when tasks log at once
  LogOutput output;
};

// Built on first use, so logging also works during static initialization elsewhere.
Logger& TheLogger() {
  static Logger logger;
  return logger;
}

std::string Prefix() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

void Log(std::string_view message) {
  std::string line = Prefix();
  line += message;
  if (!line.ends_with('\n')) line += '\n';
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mutex);
  if (logger.output) {
    // Runs with the mutex held, so an output must not call Log or SetLogOutput itself.
    logger.output(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void Fatal(std::string_view message) {
  Log(message);
  // _Exit does not flush stdio buffers, so pending output would be lost without this.
  std::fflush(nullptr);
  // Like Go's os.Exit: no static destructors while other threads may still run.
  std::_Exit(1);
}

LogFunc StandardLog() {
  return [](std::string_view message) { Log(message); };
}

LogFunc DiscardLog() {
  return [](std::string_view) {};
}

LogOutput SetLogOutput(LogOutput output) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mutex);
  // Under the lock, no line is still being written to the old output when it is returned.
  std::swap(logger.output, output);
  return output;
}

}  // namespace base
