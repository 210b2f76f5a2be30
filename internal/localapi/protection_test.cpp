/*
 * Fixes how a module's text becomes a state, and how a policy and those texts together become
 * shields. Both functions are called directly on values built here, so no service or state file is
 * involved. An expected Shield lists its on flag, mode, state and detail in that order.
 */
#include <gtest/gtest.h>

#include "internal/localapi/local_policy.h"

namespace localapi {
namespace {

TEST(ModuleState, Prefixes) {
  struct Case {
    std::string text;
    ModuleState want;
  } cases[] = {
      {"activo", {"active", ""}},
      {"activo (3 reglas)", {"active", "(3 reglas)"}},
      {"apagado: sin política", {"off", "sin política"}},
      {"apagado::  nota  ", {"off", "nota"}},
      {"simulado: el filtro DNS solo corre con el servicio", {"off", "el filtro DNS solo corre con el servicio"}},
      {"error: nft falló", {"error", "nft falló"}},
      {"no disponible en esta plataforma", {"unavailable", "en esta plataforma"}},
      {"sin efecto", {"unavailable", ""}},
      {"sin permiso: root", {"unavailable", "root"}},
      {"sin driver", {"unavailable", ""}},
      {"vigilando 3 carpetas", {"active", "vigilando 3 carpetas"}},
  };
  for (const auto& c : cases) EXPECT_EQ(moduleState(c.text), c.want) << c.text;
}

TEST(Shields, FromModuleTexts) {
  protocol::PolicyDocument document;
  document.OnAccess.Mode = "exec";
  document.Web.Mode = "dns";
  document.Firewall.System = true;
  document.Firewall.Rules = {
      protocol::FirewallRule{.Direction = "in", .Action = "allow", .Protocol = "tcp", .Port = 22}};
  document.Ransomware.Enabled = true;
  document.Devices.USBStorage = "block";
  document.IDS.Enabled = false;
  // Nothing for "ransomware", which is why that shield, though on, shows "arrancando" below.
  base::Map<std::string> modules = {
      {"onaccess", "error: sin monitor"},
      {"launch", "activo"},
      {"web", "simulado: el filtro DNS solo corre con el servicio"},
      {"systemfw", "activo"},
      {"firewall", "error: nft falló"},
      {"usb", "activo (montajes vigilados)"},
  };
  auto got = shields(modules, document);
  // The active launch module outranks the error of onaccess, which does not show at all.
  EXPECT_EQ(got["files"], (Shield{true, "exec", "active", ""}));
  EXPECT_EQ(got["web"], (Shield{true, "dns", "limited", "simulado (dry-run)"}));
  // systemfw is active, but the failing port rules replace its state and detail; the mode stays
  // "system".
  EXPECT_EQ(got["firewall"], (Shield{true, "system", "error", "nft falló"}));
  EXPECT_EQ(got["ransomware"], (Shield{true, "", "limited", "arrancando"}));
  EXPECT_EQ(got["usb"], (Shield{true, "block", "limited", "montajes vigilados"}));
  EXPECT_EQ(got["ids"], (Shield{false, "", "off", ""}));
}

TEST(Shields, WhenEachIsOn) {
  const base::Map<std::string> none;
  protocol::PolicyDocument document;
  // An empty policy asks for nothing, so no shield reaches the point of looking for modules.
  for (const auto& [name, shield] : shields(none, document)) EXPECT_EQ(shield.State, "off") << name;

  // From here one document gathers settings step by step, so each check also depends on what was
  // set before it.
  document.Web.Mode = "hosts";
  EXPECT_FALSE(shields(none, document)["web"].On);
  document.Web.BlockedDomains = {"a.example.com"};
  EXPECT_TRUE(shields(none, document)["web"].On);
  document.Web.Mode = "off";
  // The blocked domain is still listed; "off" outweighs it.
  EXPECT_FALSE(shields(none, document)["web"].On);

  document.Firewall.Rules = {
      protocol::FirewallRule{.Direction = "in", .Action = "deny", .Protocol = "udp", .Port = 53}};
  // Without the system firewall, the rules alone turn the shield on, under the mode "rules".
  EXPECT_EQ(shields({{"firewall", "activo"}}, document)["firewall"], (Shield{true, "rules", "active", ""}));
  document.Ransomware.CanaryDirs = {"/srv"};
  EXPECT_TRUE(shields(none, document)["ransomware"].On);
  document.Ransomware.Enabled = false;
  // "/srv" is still listed, but an explicit false outweighs it.
  EXPECT_FALSE(shields(none, document)["ransomware"].On);
  document.Devices.USBStorage = "allow";
  EXPECT_FALSE(shields(none, document)["usb"].On);
}

}  // namespace
}  // namespace localapi
