// How posture checks reach the computer: read a file, run a command. Checks
// never touch the host any other way (except the drop-in files that fixes
// write and remove), so a scripted System can stand in for the machine.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace posture {

// Implementations must allow calls from several tasks at once.
class System {
 public:
  virtual ~System() = default;
  // The whole content of the file at path, or the read error.
  virtual base::Result<std::string> Read(const std::string& path) const = 0;
  // What the program name printed when run with args. An error comes only
  // from a command that failed and printed nothing; a failed command that
  // printed something is judged by its text.
  virtual base::Result<std::string> Run(const std::string& name, const std::vector<std::string>& args) const = 0;
};

inline constexpr std::chrono::seconds kCommandLimit{60};

// The real machine. Run looks a name without "/" up in PATH, gives the
// command no standard input and this process's environment, captures its
// standard output and error together as written, and kills its whole process
// group at the time limit or when the context ends (a command asked for
// after that fails at once). Stateless: one Host may serve every task.
class Host final : public System {
 public:
  Host() = default;
  explicit Host(base::Context context) : context_(std::move(context)) {}
  // Another time limit for each command; tests shorten it.
  explicit Host(std::chrono::nanoseconds limit) : limit_(limit) {}

  base::Result<std::string> Read(const std::string& path) const override;
  base::Result<std::string> Run(const std::string& name, const std::vector<std::string>& args) const override;

 private:
  base::Context context_;
  std::chrono::nanoseconds limit_ = kCommandLimit;
};

}  // namespace posture
