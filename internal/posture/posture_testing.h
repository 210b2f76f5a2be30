// Stand-ins for the computer in posture tests: fake tools on PATH for the
// real Host, and a System that answers from tables.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/posture/checks.h"
#include "internal/posture/system.h"

namespace posture::testing {

// The bytes of a file of the package's testdata folder.
inline std::string fixture(const std::string& name) {
  return base::testing::ReadFile(std::string(TESTDATA_DIR) + "/" + name);
}

// A folder of shell scripts that is the whole PATH while the object lives,
// so a tool not added is missing. Scripts may use shell built-ins and
// absolute paths only. Every call is logged as "name args" to Calls().
// Host looks commands up in PATH; tests in one binary run one at a time, so
// nothing else reads it meanwhile.
class FakeTools {
 public:
  FakeTools() : path_("PATH", dir_.Mkdir("bin")) {}

  // Adds a tool whose body runs after the call is logged.
  void Add(const std::string& name, const std::string& body) {
    dir_.Write("bin/" + name, "#!/bin/sh\nprintf '%s\\n' \"" + name + " $*\" >> '" + dir_.Path("calls") + "'\n" + body,
               0755);
  }
  std::string Calls() const { return base::testing::ReadFile(dir_.Path("calls")); }
  const base::testing::TempDir& dir() const { return dir_; }

 private:
  base::testing::TempDir dir_{"posture-tools"};
  base::testing::ScopedEnv path_;
};

// A System whose files and commands are looked up in tables; anything not in
// them fails without output. Commands are keyed "name arg1 arg2 ...".
class ScriptedSystem : public System {
 public:
  std::map<std::string, base::Result<std::string>> files;
  std::map<std::string, base::Result<std::string>> commands;

  base::Result<std::string> Read(const std::string& path) const override {
    auto found = files.find(path);
    if (found == files.end()) return base::Fail("no existe: " + path);
    return found->second;
  }
  base::Result<std::string> Run(const std::string& name, const std::vector<std::string>& args) const override {
    std::string key = name;
    for (const std::string& arg : args) key += " " + arg;
    ran.push_back(key);
    auto found = commands.find(key);
    if (found == commands.end()) return base::Fail("no se encontró " + name);
    return found->second;
  }

  // Every command run so far, keyed as above.
  mutable std::vector<std::string> ran;
};

// The row of table with this id; the test fails when there is none.
inline check row(const std::vector<check>& table, std::string_view id) {
  for (const check& c : table) {
    if (c.id == id) return c;
  }
  ADD_FAILURE() << "no row " << id;
  return check{.probe = [](const System&) { return std::string_view("no row"); }};
}

}  // namespace posture::testing
