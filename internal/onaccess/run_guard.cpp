#include "internal/onaccess/run_guard.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/onaccess/guard_state.h"
#include "internal/onaccess/value_reader.h"

namespace onaccess {

std::string AgentVersion = "0";
StoredDefinitions Definitions;

namespace {

constexpr auto kStatsInterval = std::chrono::seconds(2);

base::Status writeMessage(int fd, const GuardMessage& message) {
  return base::WriteAll(fd, base::json::Marshal(message) + "\n", "escribir la salida");
}

// The only writer of the output once the child is ready: queued messages as
// they come and the counters every 2 seconds, until a write fails or the
// context ends.
void writeMessages(const base::Context& context, int output, const base::Channel<GuardMessage>& queue,
                   const Scanner& scanner) {
  auto nextStats = std::chrono::steady_clock::now() + kStatsInterval;
  bool running = true;
  while (running) {
    auto wait = std::max<std::chrono::nanoseconds>(nextStats - std::chrono::steady_clock::now(), {});
    base::Select()
        .OnDone(context, [&] { running = false; })
        .OnRecv(queue, [&](std::optional<GuardMessage> message) {
          running = message && writeMessage(output, *message).has_value();
        })
        .OnTimer(wait, [&] {
          nextStats = std::chrono::steady_clock::now() + kStatsInterval;
          running = writeMessage(output, {.Stats = CountersOf(scanner.Stats)}).has_value();
        })
        .Wait();
  }
}

// The first value of the input.
base::Result<GuardStart> readStart(ValueReader& reader) {
  auto text = reader.Next();
  if (!text) return base::Fail(text.error());
  GuardStart start;
  if (auto s = base::json::Unmarshal(*text, start); !s) return base::Fail(s.error());
  return start;
}

// The protocol after the start: applies its settings, starts the monitor,
// then reports and applies settings until the input ends.
base::Status serve(const GuardStart& start, ValueReader& reader, int output, const MonitorStart& startMonitor) {
  Scanner scanner;
  guardState state(scanner);
  // A package that cannot be used at start is not reported: the built-in
  // engine serves.
  if (auto applied = state.apply(start.settings); !applied) {
    (void)writeMessage(output, {.Error = applied.error().message()});
    return base::Fail(applied.error());
  }

  base::Channel<GuardMessage> queue(kMessageQueue);
  auto monitor = startMonitor(start.config, scanner, queue);
  if (!monitor) {
    (void)writeMessage(output, {.Error = monitor.error().message()});
    return base::Fail(monitor.error());
  }
  struct closer {
    Monitor& m;
    ~closer() { m.Close(); }
  } closeMonitor{**monitor};
  if (auto s = writeMessage(output, {.Ready = true}); !s) return s;

  base::Context writerContext;
  std::jthread writer([&] { writeMessages(writerContext, output, queue, scanner); });
  struct stopper {
    base::Context& c;
    ~stopper() { c.Cancel(); }
  } stopWriter{writerContext};

  for (;;) {
    auto text = reader.Next();
    if (!text) {
      if (text.error().Is(ErrEndOfInput())) return {};
      return base::Fail(text.error());
    }
    Settings settings;
    if (auto s = base::json::Unmarshal(*text, settings); !s) return base::Fail(s.error());
    auto applied = state.apply(settings);
    std::optional<base::Error> problem = applied ? *applied : std::optional(applied.error());
    // A full queue drops the message.
    if (problem) (void)queue.TrySend({.Error = problem->message()});
  }
}

}  // namespace

const base::Error& ErrNoStoredDefinitions() {
  static const base::Error error("los paquetes de definiciones guardados no se pueden abrir en esta versión");
  return error;
}

base::Status RunGuard(int input, int output) {
  ValueReader reader(input);
  auto start = readStart(reader);
  // No monitor exists on this platform, so the child never runs whatever its
  // parent sends: a start it cannot read ends with the same answer as one it
  // can, though without writing it.
  if (!start) return base::Fail(ErrOnAccessUnsupported());
  return serve(*start, reader, output, StartMonitor);
}

base::Status RunGuardWith(int input, int output, const MonitorStart& startMonitor) {
  ValueReader reader(input);
  auto start = readStart(reader);
  if (!start) return base::Fail(start.error());
  return serve(*start, reader, output, startMonitor);
}

}  // namespace onaccess
