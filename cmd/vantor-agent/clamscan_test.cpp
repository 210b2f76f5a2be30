// End-to-end runs of "clamscan" and "clamav-compile", with Debian's clamscan
// as the oracle for what is found and for the exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/base/exec.h"
#include "internal/base/json.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/clamav/wide_gaps_testing.h"

namespace {

const std::string kSigned = std::string(SHARED_TESTDATA_DIR) + "/clamav-signed/";
// The standard EICAR antivirus test text, which the signed test database detects. The doubled
// backslash is a single byte in the file.
constexpr const char* kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

struct result {
  int status;
  std::string out, err;
};

// Runs a program to its end with its two outputs kept apart, since the tests check what goes to
// which. The status is -1 when the failure carries no exit code.
result run(std::vector<std::string> argv) {
  auto out = base::Run(base::Context(), {.argv = argv}, {.capture = base::Capture::kSeparate});
  int status = 0;
  if (!out.status) {
    auto* exit = out.status.error().As<base::ExitError>();
    status = exit ? exit->code : -1;
  }
  return {status, out.out, out.err};
}

// Runs the built agent; args starts with the command's word.
result agent(std::vector<std::string> args) {
  args.insert(args.begin(), AGENT_PATH);
  return run(std::move(args));
}

// path -> "OK" or the signature name, from "path: ... FOUND" and "path: OK"
// lines. Debian's clamscan also reports links it passes over and says "Empty
// file" where nothing can match; both are outside what is compared.
std::map<std::string, std::string> verdicts(const std::string& out) {
  std::map<std::string, std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Splitting at the last ": " keeps a path that itself contains ": " whole.
    size_t colon = line.rfind(": ");
    // Every path in these tests is absolute, so a line without a leading slash is part of the
    // summary or blank.
    if (!line.starts_with("/") || colon == std::string::npos || line.ends_with(": Symbolic link")) continue;
    std::string what = line.substr(colon + 2);
    if (what == "Empty file") what = "OK";
    if (what.ends_with(" FOUND")) {
      // Cuts " FOUND", 6 characters, and then ".UNOFFICIAL", 11, which Debian's scanner adds to
      // names from unsigned databases: "Local.Body.UNOFFICIAL FOUND" becomes "Local.Body".
      what.resize(what.size() - 6);
      if (what.ends_with(".UNOFFICIAL")) what.resize(what.size() - 11);
    }
    lines[line.substr(0, colon)] = what;
  }
  return lines;
}

// Gives each test a small database folder and a tree of five regular files, three of which match,
// each through a different kind of signature. Tests may add to the tree or remove parts of it,
// since it is built afresh for each.
class Clamscan : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ + "/db");
    std::filesystem::create_directories(dir_ + "/files/sub/deeper");
    std::filesystem::copy_file(kSigned + "test-6.cvd", dir_ + "/db/test-6.cvd");
    put("db/local.ndb", "Local.Body:0:*:737573706963696f7573\n");             // "suspicious"
    // The 6 is the file's size, which must match along with the hash.
    put("db/local.hdb", "b1946ac92492d2347c6235b4d2611184:6:Local.Hello\n");  // md5 of "hello\n"
    put("files/eicar.com", kEicar);
    put("files/clean.txt", "nothing to see\n");
    put("files/sub/hello", "hello\n");
    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end. It is exact: 2 control bytes and 18 characters.
    put("files/sub/deeper/body.bin", std::string("\0\1 a suspicious tail", 20));
    put("files/sub/deeper/empty", "");
    // The link leads to a file that matches, so a walk that followed it would show up as a sixth
    // file and a fourth find.
    std::filesystem::create_symlink(dir_ + "/files/eicar.com", dir_ + "/files/sub/link");
  }
  void put(const std::string& name, const std::string& bytes) { temp_.Write(name, bytes); }

  // Must stay above dir_, which is initialised from it.
  base::testing::TempDir temp_{"vantor-clamscan"};
  std::string dir_ = temp_.path().string();
};

// Gives both scanners the same database and paths and compares the exit status and the verdict on
// each path, but not the exact wording.
TEST_F(Clamscan, AgreesWithDebianClamscan) {
  VANTOR_REQUIRE_TOOL("/usr/bin/clamscan");
  // A whole tree, a clean file alone (status 0), a match followed by a clean file (still status
  // 1), and a subfolder with a link in it.
  std::vector<std::vector<std::string>> runs = {
      {"-r", dir_ + "/files"},
      {dir_ + "/files/clean.txt"},
      {dir_ + "/files/eicar.com", dir_ + "/files/clean.txt"},
      {"-r", dir_ + "/files/sub"},
  };
  for (const auto& paths : runs) {
    std::vector<std::string> ours = {"clamscan", "--no-summary", "-d", dir_ + "/db"};
    std::vector<std::string> theirs = {"/usr/bin/clamscan", "--no-summary", "-d", dir_ + "/db"};
    ours.insert(ours.end(), paths.begin(), paths.end());
    theirs.insert(theirs.end(), paths.begin(), paths.end());
    result a = agent(ours), b = run(theirs);
    EXPECT_EQ(a.status, b.status) << paths.back() << "\n" << a.err << b.err;
    EXPECT_EQ(verdicts(a.out), verdicts(b.out)) << paths.back();
  }
  // Checks the verdicts against fixed values too, so that both scanners missing the same file
  // would not pass. The summary is left on for the counts below.
  result all = agent({"clamscan", "-d", dir_ + "/db", "-r", dir_ + "/files"});
  EXPECT_EQ(verdicts(all.out), (std::map<std::string, std::string>{
                                   {dir_ + "/files/clean.txt", "OK"},
                                   {dir_ + "/files/eicar.com", "Eicar-Test-Signature"},
                                   {dir_ + "/files/sub/deeper/body.bin", "Local.Body"},
                                   {dir_ + "/files/sub/deeper/empty", "OK"},
                                   {dir_ + "/files/sub/hello", "Local.Hello"},
                               }));
  // Five files and three finds: the link is not counted. The time is left open, as it differs
  // between runs.
  EXPECT_NE(all.out.find("\n----------- SCAN SUMMARY -----------\nScanned files: 5\nInfected files: 3\nTime: "),
            std::string::npos);
}

TEST_F(Clamscan, OutputLinesAndStatuses) {
  std::string db = dir_ + "/db";
  // No path: the summary alone.
  result none = agent({"clamscan", "-d", db});
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(
      none.out.starts_with("\n----------- SCAN SUMMARY -----------\nScanned files: 0\nInfected files: 0\nTime: "));
  // A folder without -r is passed over silently.
  result folder = agent({"clamscan", "--no-summary", "-d", db, dir_ + "/files"});
  EXPECT_EQ(folder.status, 0);
  EXPECT_EQ(folder.out, "");
  // -i prints only what was found, in walk order.
  result infected = agent({"clamscan", "-i", "--no-summary", "--database", db, "-r", dir_ + "/files"});
  EXPECT_EQ(infected.status, 1);
  // "eicar.com" sorts before "sub", and inside it "deeper" before "hello".
  EXPECT_EQ(infected.out, dir_ + "/files/eicar.com: Eicar-Test-Signature FOUND\n" + dir_ +
                              "/files/sub/deeper/body.bin: Local.Body FOUND\n" + dir_ +
                              "/files/sub/hello: Local.Hello FOUND\n");
  // A missing path is an error; the rest is still scanned.
  result missing = agent({"clamscan", "--no-summary", "-d", db, dir_ + "/none", dir_ + "/files/eicar.com"});
  // The file named after the missing path is still found, but the error decides the status: 2
  // instead of 1.
  EXPECT_EQ(missing.status, 2);
  // The system's own words for the error are not compared.
  EXPECT_TRUE(missing.err.starts_with(dir_ + "/none: lstat " + dir_ + "/none: ")) << missing.err;
  EXPECT_TRUE(missing.err.ends_with(" ERROR\n"));
  EXPECT_EQ(missing.out, dir_ + "/files/eicar.com: Eicar-Test-Signature FOUND\n");
  // A link named on the command line is scanned as a file (its target).
  result link = agent({"clamscan", "--no-summary", "-d", db, dir_ + "/files/sub/link"});
  // The walk passes over this same link; naming it directly is what gets it scanned.
  EXPECT_EQ(link.out, dir_ + "/files/sub/link: Eicar-Test-Signature FOUND\n");
}

TEST_F(Clamscan, TooLargeIsNotAnError) {
  std::string big = dir_ + "/big";
  std::ofstream(big) << "x";
  // Stretches the one-byte file to 104857601 bytes, one over 100 MiB, without writing that much
  // data.
  ASSERT_EQ(truncate(big.c_str(), (100 << 20) + 1), 0);
  result r = agent({"clamscan", "--no-summary", "-d", dir_ + "/db", big});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, big + ": OK (demasiado grande)\n");
  result hidden = agent({"clamscan", "--no-summary", "-i", "-d", dir_ + "/db", big});
  // With -i the note about the size goes the same way as a plain OK.
  EXPECT_EQ(hidden.out, "");
}

// A file whose scan is cut short (here by a database of wide gaps) is an
// error, never OK.
TEST_F(Clamscan, AScanCutShortIsAnError) {
  const clamav::testing::wideGaps flood = clamav::testing::wideGapFlood();
  // Joins the databases already in the folder, so every signature is loaded with it.
  put("db/flood.ldb", flood.ldb);
  put("files/flood.txt", flood.data);
  result r = agent({"clamscan", "--no-summary", "-d", dir_ + "/db", dir_ + "/files/flood.txt"});
  EXPECT_EQ(r.status, 2);
  // No OK line may appear, as the unfinished scan has not shown the file to be free of matches.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, dir_ + "/files/flood.txt: análisis ClamAV sin terminar: demasiadas coincidencias ERROR\n");
}

TEST_F(Clamscan, NoDatabases) {
  std::filesystem::create_directory(dir_ + "/empty");
  result r = agent({"clamscan", "-d", dir_ + "/empty", dir_ + "/files/eicar.com"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ClamAV: no hay bases de firmas en " + dir_ + "/empty\n");
  // Not even a summary, though none was declined: the command ends at the failed load.
  EXPECT_EQ(r.out, "");
}

TEST_F(Clamscan, CacheIsWrittenThenUsedAlone) {
  // The folder "cache" does not exist yet, so the first run has to create it as well.
  std::string cache = dir_ + "/cache/compiled.svclam";
  result first = agent({"clamscan", "--no-summary", "-d", dir_ + "/db", "--cache", cache, dir_ + "/files/eicar.com"});
  EXPECT_EQ(first.status, 1);
  ASSERT_TRUE(std::filesystem::exists(cache));
  // The databases are gone: only the cache can find anything now.
  std::filesystem::remove_all(dir_ + "/db");
  // -d still names the removed folder, which goes unread because the cache opens.
  result second = agent({"clamscan", "--no-summary", "-d", dir_ + "/db", "--cache", cache, "-r", dir_ + "/files"});
  EXPECT_EQ(second.status, 1) << second.err;
  // This file is known only by its hash, so hash signatures must survive the trip through the
  // cache.
  EXPECT_EQ(verdicts(second.out)[dir_ + "/files/sub/hello"], "Local.Hello");
  // A cache that does not open is replaced by a fresh build; without databases that fails.
  std::ofstream(cache, std::ios::trunc) << "damaged";
  // No path is needed, since the command fails while loading.
  result third = agent({"clamscan", "-d", dir_ + "/db", "--cache", cache});
  EXPECT_EQ(third.status, 2);
  EXPECT_TRUE(third.err.starts_with("ClamAV: ")) << third.err;
}

TEST_F(Clamscan, StatsLine) {
  result r = agent({"clamscan", "--stats", "--no-summary", "-d", dir_ + "/db", dir_ + "/files/eicar.com"});
  // The whole of standard error is parsed, so the test also fails if anything but the one JSON
  // line is printed there.
  auto parsed = base::json::Parse(r.err);
  ASSERT_TRUE(parsed) << r.err;
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed->object()) keys.push_back(key);
  // The full list is compared, so a key added to the line has to be added here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"files", "found", "heapMB", "loadMs", "scanMs", "signatures", "sysMB",
                                            "tablesMB"}));
  EXPECT_EQ(parsed->find("files")->text(), "1");
  EXPECT_EQ(parsed->find("found")->text(), "1");
  const auto* databases = parsed->find("signatures")->find("databases");
  ASSERT_NE(databases, nullptr);
  // The two local text databases are loaded as well but are not listed here.
  ASSERT_EQ(databases->array().size(), 1u);
  EXPECT_EQ(databases->array()[0].find("name")->text(), "test-6.cvd");
  EXPECT_EQ(databases->array()[0].find("dsig"), nullptr);
}

// Neither run names a database: flags are dealt with before one is loaded. Usage goes to standard
// error in both cases, and only the status tells a mistake from a request for help.
TEST_F(Clamscan, Flags) {
  result bad = agent({"clamscan", "--nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -nope\nUsage of clamscan:\n")) << bad.err;
  result help = agent({"clamscan", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(
      help.err.find(
          "  -d string\n    \tigual que --database (default \"/Library/Application Support/Sentrovane/agent/clamav\")"),
      std::string::npos)
      << help.err;
}

// Compiles a folder with one command and scans with the result through the other, which shows that
// both agree on the cache's format and that compiled.svclam is the name to look for.
TEST_F(Clamscan, CompileCommand) {
  std::filesystem::create_directory(dir_ + "/store");
  std::filesystem::copy_file(kSigned + "test-6.cvd", dir_ + "/store/daily.cvd");
  result ok = agent({"clamav-compile", dir_ + "/store"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  ASSERT_TRUE(std::filesystem::exists(dir_ + "/store/compiled.svclam"));
  // No -d is given, so the compiled file alone is meant to supply the signatures.
  result scan =
      agent({"clamscan", "--no-summary", "--cache", dir_ + "/store/compiled.svclam", dir_ + "/files/eicar.com"});
  EXPECT_EQ(scan.status, 1);

  // A folder without databases is a failure of the work itself, status 1, while a wrong number of
  // arguments below is a usage error, status 2.
  std::filesystem::create_directory(dir_ + "/nothing");
  result none = agent({"clamav-compile", dir_ + "/nothing"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "no hay bases de ClamAV descargadas\n");
  // One folder is required: none and two are both refused. The element type is spelled out because
  // the loop cannot deduce it from nested braces.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"clamav-compile"}, std::vector<std::string>{"clamav-compile", "a", "b"}}) {
    result usage = agent(args);
    EXPECT_EQ(usage.status, 2);
    EXPECT_TRUE(usage.err.starts_with("uso: vantor-agent ")) << usage.err;
  }
}

}  // namespace
