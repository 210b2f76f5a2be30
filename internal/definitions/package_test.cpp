/*
 * Exercises the path from package files to a usable package: indicator parsing, reading through an
 * opener, building, and the self-test that ends each successful build. Most cases start from a
 * minimal valid set of files, change one thing and compare the error text, so the Spanish messages
 * are part of what is pinned down. The manifest is derived from the files either after the change,
 * to get past the size and hash checks and reach a later stage, or before it, to make those checks
 * fail.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/hash.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/definitions/definitions.h"
#include "internal/definitions/definitions_testing.h"

namespace definitions {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The manifest is computed from the same map, so size and hash agree whatever the test put in the
// files. Tests of a mismatch call Build directly with a manifest made earlier.
base::Result<Package> build(const std::map<std::string, std::string>& files) {
  return Build("payload", "signature", files, testing::manifestOf(files));
}

// The built-in rules with extra rules put first.
std::string rulesWith(const std::string& extraRules, bool keepBuiltin = true) {
  std::string rules = testing::builtinRules();
  // The position just after the opening bracket of the list. The search needs this exact spelling,
  // including the space after the colon, in the built-in rules.
  const size_t list = rules.find("\"rules\": [") + std::string_view("\"rules\": [").size();
  if (!keepBuiltin) {
    // Everything after the bracket is dropped and the document closed again, so an empty
    // extraRules leaves a valid empty list.
    rules = rules.substr(0, list) + "]}";
    return extraRules.empty() ? rules : rules.insert(list, extraRules);
  }
  // The comma joins the extra rules to the built-in ones that follow, so extraRules must not be
  // empty on this path.
  return rules.insert(list, extraRules + ",");
}

// The arguments are pasted in without escaping: match must already be a JSON value, while id and
// severity must be plain text. The weight is 40 whatever the severity.
std::string rule(const std::string& id, const std::string& severity, const std::string& match) {
  return R"({"id": ")" + id + R"(", "title": "prueba", "severity": ")" + severity +
         R"(", "weight": 40, "description": "prueba", "tags": [], "references": [], "match": )" + match + "}";
}

TEST(ParseIOCsTest, NormalFormsAndRefusals) {
  auto iocs = parseIOCs(R"({"schema": 1,
      "sha256": [{"value": ")" + std::string(64, 'A') + R"(", "source": "feed"}],
      "domains": [{"value": "Mal.Example.COM."}],
      "urls": [{"value": "https://example.com/x"}],
      "ips": [{"value": "203.0.113.9"}, {"value": "2001:DB8:0:0:0:0:0:1"}, {"value": "::ffff:198.51.100.1"}]})");
  ASSERT_THAT(iocs, IsOk());
  // Values are stored in one normal form: hashes and domains in lower case, a domain without its
  // final dot, IPv6 compressed, and an IPv4-mapped address as plain IPv4.
  EXPECT_EQ(iocs->SHA256[0].Value, std::string(64, 'a'));
  EXPECT_EQ(iocs->SHA256[0].Source, "feed");
  EXPECT_EQ(iocs->Domains[0].Value, "mal.example.com");
  EXPECT_EQ(iocs->IPs[0].Value, "203.0.113.9");
  EXPECT_EQ(iocs->IPs[1].Value, "2001:db8::1");
  EXPECT_EQ(iocs->IPs[2].Value, "198.51.100.1");

  struct row {
    std::string document;
    // Compared as a prefix, so a row may leave out the end of the message.
    std::string message;
  };
  // For sha256, domains and urls the key appears twice in the document, first with an empty list.
  // The expected messages depend on the later list being the one read.
  auto list = [](const std::string& key, const std::string& value) {
    return R"({"schema": 1, "sha256": [], "domains": [], "urls": [], ")" + key + R"(": [{"value": ")" + value +
           R"("}]})";
  };
  // The prefix has 19 characters, so this URL has 2049 and is refused. Its first 2048 characters
  // are accepted further down, which fixes the limit from both sides.
  const std::string longURL = "http://example.com/" + std::string(2030, 'a');
  const std::vector<row> rows = {
      {R"({"schema": 1, "extra": 1})", "iocs.json inválido"},
      {R"({"schema": 1, "sha256": [{"value": "x", "comment": "y"}]})", "iocs.json inválido"},
      {"no json", "iocs.json inválido"},
      {R"({"schema": 2})", "iocs.json: schema no soportado"},
      {list("sha256", std::string(63, 'a')), "iocs.json: sha256 inválido: \"" + std::string(63, 'a') + "\""},
      {list("domains", "localhost"), "iocs.json: dominio inválido: \"localhost\""},
      {list("domains", "-a.example.com"), "iocs.json: dominio inválido: \"-a.example.com\""},
      {list("domains", "a..example.com"), "iocs.json: dominio inválido: \"a..example.com\""},
      {list("domains", std::string(64, 'a') + ".com"), "iocs.json: dominio inválido"},
      {list("urls", "HTTP://example.com/"), "iocs.json: URL inválida: \"HTTP://example.com/\""},
      {list("urls", "ftp://example.com/"), "iocs.json: URL inválida: \"ftp://example.com/\""},
      {list("urls", longURL), "iocs.json: URL inválida"},
  };
  for (const row& r : rows) EXPECT_THAT(parseIOCs(r.document), IsErrorWith(StartsWith(r.message))) << r.document;
  EXPECT_THAT(parseIOCs(list("urls", longURL.substr(0, 2048))), IsOk());

  // Internal addresses come first, including IPv4 ones wrapped as IPv6, then malformed ones: a
  // leading zero, three parts, a zone suffix and a plain word. Both kinds give the same message.
  for (std::string ip : {"10.1.2.3", "172.16.0.1", "192.168.1.1", "127.0.0.1", "0.0.0.0", "169.254.1.1", "::1", "::",
                         "fc00::1", "fd12::1", "fe80::1", "::ffff:10.0.0.1", "::ffff:127.0.0.1", "::ffff:0.0.0.0",
                         "010.1.1.1", "1.2.3", "fe80::1%eth0", "ejemplo"}) {
    EXPECT_THAT(parseIOCs(list("ips", ip)), IsErrorWith("iocs.json: IP inválida o interna: \"" + ip + "\"")) << ip;
  }
}

TEST(ReadFilesTest, ReadsOnlyAgentFilesAndChecksThem) {
  std::map<std::string, std::string> files = testing::minimalFiles();
  Manifest m = testing::manifestOf(files);
  // An entry meant only for the app. Its absence from the opened list shows that it is skipped
  // before the opener is called, not read and then dropped.
  m.Files.push_back({"setup.pkg", std::string(64, 'a'), 5, {{"app"}}});
  std::vector<std::string> opened;
  // The opener records each name with the cap it was given but returns the whole text regardless,
  // so the trimming in ReadFiles is tested too.
  auto serve = [&](std::map<std::string, std::string> served) {
    return [&opened, served](const std::string& name, int64_t max) -> base::Result<std::string> {
      opened.push_back(name + ":" + std::to_string(max));
      auto found = served.find(name);
      if (found == served.end()) return base::Fail("no existe");
      return found->second;
    };
  };
  auto read = ReadFiles(serve(files), m);
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(*read, files);
  EXPECT_THAT(opened, ElementsAre("iocs.json:" + std::to_string(files["iocs.json"].size() + 1),
                                  "rules.json:" + std::to_string(files["rules.json"].size() + 1)));

  // Three bytes are added, yet the error reports only one more than the manifest, because the
  // content is cut at the cap before it is checked.
  std::map<std::string, std::string> longer = files;
  longer["iocs.json"] += "xyz";
  EXPECT_THAT(ReadFiles(serve(longer), m),
              IsErrorWith("iocs.json: tamaño " + std::to_string(files["iocs.json"].size() + 1) +
                          ", el manifiesto dice " + std::to_string(files["iocs.json"].size())));
  std::map<std::string, std::string> changed = files;
  // Replacing the last character keeps the length, so the size check passes and the hash has to
  // catch the change.
  changed["iocs.json"].back() = ' ';
  EXPECT_THAT(ReadFiles(serve(changed), m), IsErrorWith("iocs.json: el sha256 no coincide con el manifiesto"));
  std::map<std::string, std::string> missing = files;
  missing.erase("rules.json");
  EXPECT_THAT(ReadFiles(serve(missing), m), IsErrorWith("rules.json: no existe"));
}

// Build has already run the self-test once; calling it again shows it can be repeated on the
// returned package. The model is present although the two files include none.
TEST(BuildTest, BuiltInRulesPassTheSelfTest) {
  auto package = build(testing::minimalFiles());
  ASSERT_THAT(package, IsOk());
  EXPECT_THAT(package->SelfTest(), IsOk());
  EXPECT_EQ(package->Envelope().Payload, "payload");
  EXPECT_EQ(package->Envelope().Signature, "signature");
  EXPECT_EQ(package->Files().size(), 2u);
  EXPECT_FALSE(package->Engine().MLModel().empty());
}

TEST(BuildTest, FilesMustMatchTheManifest) {
  std::map<std::string, std::string> files = testing::minimalFiles();
  const Manifest m = testing::manifestOf(files);
  std::map<std::string, std::string> missing = files;
  missing.erase("iocs.json");
  EXPECT_THAT(Build("p", "s", missing, m), IsErrorWith(StartsWith("iocs.json: tamaño 0, el manifiesto dice ")));
  std::map<std::string, std::string> changed = files;
  changed["rules.json"].back() = ' ';
  EXPECT_THAT(Build("p", "s", changed, m), IsErrorWith("rules.json: el sha256 no coincide con el manifiesto"));
  // A name outside the manifest is dropped without an error. This matters because Store::Save
  // joins the kept names to a folder path, where this one would lead outside it.
  std::map<std::string, std::string> extra = files;
  extra["../fuera"] = "x";
  auto built = Build("p", "s", extra, m);
  ASSERT_THAT(built, IsOk());
  EXPECT_FALSE(built->Files().contains("../fuera"));
}

TEST(BuildTest, IndicatorHashIsMaliciousWithoutAnalysis) {
  const std::string benign = sample("benigno.txt");
  std::map<std::string, std::string> files = testing::minimalFiles();
  // Only the hash of this short text is listed, so it is malicious by lookup, while the benign
  // sample goes on to the engine and comes out clean.
  files["iocs.json"] = R"({"schema": 1, "sha256": [{"value": ")" + base::Sha256Hex("hola\n") +
                       R"("}], "domains": [], "urls": []})";
  auto package = build(files);
  ASSERT_THAT(package, IsOk());
  EXPECT_EQ(package->Verdict("hola.txt", "hola\n"), "malicious");
  EXPECT_EQ(package->Verdict("benigno.txt", benign), "clean");
  EXPECT_THAT(package->Indicators(), ElementsAre(base::Sha256Hex("hola\n")));
}

TEST(BuildTest, RulesMayOnlyNameIndicatorsThisEngineComputes) {
  // The rule names an indicator that nothing defines yet. The error pairs the rule with the
  // indicator and takes 0.4 from the manifest's MinAgent.
  const std::string uses = rule("SVHE-PKG-MARCA", "low", R"({"fact": "script.indicatorIds", "includes": "pkg-marca"})");
  std::map<std::string, std::string> files = testing::minimalFiles();
  files["rules.json"] = rulesWith(uses);
  EXPECT_THAT(build(files), IsErrorWith("las reglas usan indicadores de script que este motor no calcula (el paquete "
                                        "es para un agente más nuevo que 0.4): SVHE-PKG-MARCA: pkg-marca"));

  // Defining the same id in the package makes the unchanged rules acceptable.
  files["indicators.json"] =
      R"({"schema": 1, "indicators": [{"id": "pkg-marca", "severity": "low", "pattern": "\\bmarca\\b"}]})";
  EXPECT_THAT(build(files), IsOk());

  // Broken JSON is caught while looking for unknown indicators, before the engine is built, hence
  // this prefix and not the engine's.
  files["rules.json"] = "{";
  EXPECT_THAT(build(files), IsErrorWith(StartsWith("rules.json ilegible: ")));
}

TEST(BuildTest, ModelThatFailsToLoad) {
  std::map<std::string, std::string> files = testing::minimalFiles();
  // The other files are valid, so the failure comes from loading the engine parts.
  files["svml.model.gz"] = "esto no es un modelo";
  EXPECT_THAT(build(files), IsErrorWith(StartsWith("el motor no carga el paquete: ")));
}

TEST(BuildTest, SelfTestReportsEveryFailure) {
  // This rule matches none of the samples and replaces the built-in ones. Both detection checks
  // fail, and the joined message shows that the self-test does not stop at the first failure.
  const std::string never = rule("SVHE-PKG-NADA", "low", R"({"fact": "file.type", "eq": "nada"})");
  std::map<std::string, std::string> files = testing::minimalFiles();
  files["rules.json"] = rulesWith(never, false);
  EXPECT_THAT(build(files), IsErrorWith("autoprueba fallida: eicar.com salió suspicious, debía salir malicioso; "
                                        "sonda.ps1 no disparó ninguna regla"));

  // Matches any non-empty file that is not a script, so benigno.txt now fails as well. The
  // 378-byte sonda.ps1 still triggers no rule, which means it is typed as a script.
  const std::string notScripts = rule(
      "SVHE-PKG-TEXTO", "high",
      R"({"all": [{"fact": "file.size", "gte": 1}, {"not": {"fact": "file.type", "eq": "script"}}]})");
  files["rules.json"] = rulesWith(notScripts, false);
  EXPECT_THAT(build(files), IsErrorWith("autoprueba fallida: eicar.com salió suspicious, debía salir malicioso; "
                                        "sonda.ps1 no disparó ninguna regla; "
                                        "benigno.txt salió suspicious, debía salir limpio"));
}

TEST(SampleTest, SizesAndUnscrambledContent) {
  // Unmasking keeps the length, so sizes alone would not reveal scrambled bytes; the text checks
  // on the .bin samples below do.
  EXPECT_EQ(sample("eicar.bin").size(), 68u);
  EXPECT_EQ(sample("sonda.bin").size(), 378u);
  EXPECT_EQ(sample("benigno.txt"), "Hola, este es un archivo de texto benigno.\n");
  EXPECT_THAT(sample("benigno.sh"), StartsWith("#!/bin/sh\n"));
  EXPECT_THAT(sample("eicar.bin"), StartsWith("<?php"));
  EXPECT_THAT(sample("sonda.bin"), HasSubstr("192.0.2.10"));
}

}  // namespace
}  // namespace definitions
