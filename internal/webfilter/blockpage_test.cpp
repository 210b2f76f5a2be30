/*
 * Checks the texts chosen for each category, then the handler as a whole with a small rule set
 * built in memory. The handler is called directly as a function, so no server or socket is
 * involved, and the rule set is swapped halfway to show that the handler holds on to the source
 * and not to the rules.
 */
#include "internal/webfilter/blockpage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace webfilter {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Written out again because the constant in the implementation is local to its file; a change of
// wording there has to be repeated here.
constexpr std::string_view kGeneral = "La política de seguridad de tu organización no permite acceder a este sitio.";

TEST(BlockPageTest, CategoryTexts) {
  struct Case {
    std::string category, label;
    std::string_view explanation;
  };
  // Covers each word in the label table, plus "cripto", which is not in it and so has to come back
  // as its own label with the general explanation.
  const Case cases[] = {
      {"", "Sin clasificar", kGeneral},
      {"c2", "Servidor de control de malware",
       "Este dominio lo usa software malicioso para recibir órdenes. Si no lo visitaste a propósito, avisa al equipo "
       "de soporte."},
      {"scam", "Estafa", "Este sitio está identificado como fraudulento."},
      {"malware", "Software malicioso",
       "Este sitio distribuye software malicioso que puede dañar el equipo o cifrar tus archivos."},
      {"ransomware", "Ransomware",
       "Este sitio distribuye software malicioso que puede dañar el equipo o cifrar tus archivos."},
      {"phishing", "Suplantación de identidad (phishing)",
       "Este sitio intenta hacerse pasar por otro para robar contraseñas o datos personales. No introduzcas "
       "información en él."},
      {"ads", "Publicidad", kGeneral},
      {"adult", "Contenido para adultos", kGeneral},
      {"custom", "Política de la organización", kGeneral},
      {"gambling", "Apuestas", kGeneral},
      {"tracking", "Rastreo", kGeneral},
      {"cripto", "cripto", kGeneral},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(categoryLabel(c.category), c.label) << c.category;
    EXPECT_EQ(categoryExplanation(c.category), c.explanation) << c.category;
  }
}

TEST(BlockPageTest, HandlerMatchesTheCurrentRules) {
  Builder b;
  // The list is named "odd" and its category is "cripto", so the page check can tell which of the
  // two is displayed.
  b.Add(*b.AddSource("odd", "cripto", 0, false, 0), "coin.test");
  std::shared_ptr<const Rules> rules = std::move(b).Build();
  // Captured by reference, so assigning to rules further down changes what the handler sees.
  httpHandler handler = blockPageHandler([&] { return rules; });

  // Port, upper case and trailing dot are all present at once, and the name is a subdomain of the
  // listed one. The angle brackets in the expected strings pin the full text of an element, so a
  // leftover dot or port would fail.
  httpResponse page = handler({.method = "GET", .host = "Pay.COIN.test.:8080"});
  EXPECT_EQ(page.status, 403);
  EXPECT_THAT(page.body, AllOf(HasSubstr(">pay.coin.test<"), HasSubstr(">cripto<"), HasSubstr(std::string(kGeneral)),
                               Not(HasSubstr(">odd<"))));  // list names are not shown
  EXPECT_EQ(page.headers.size(), 5u);

  httpResponse head = handler({.method = "HEAD", .host = "coin.test"});
  EXPECT_EQ(head.status, 403);
  EXPECT_EQ(head.headers, page.headers);
  EXPECT_EQ(head.body, "");

  // An empty host, an address with a port and a plain address match no rule, yet still get a full
  // page with the label of the empty category.
  for (const std::string host : {"", "[::1]:80", "192.0.2.1"}) {
    httpResponse other = handler({.method = "GET", .host = host});
    EXPECT_THAT(other.body, HasSubstr(">Sin clasificar<")) << host;
  }
  rules = std::make_shared<const Rules>();  // a new rule set applies to the next request
  EXPECT_THAT(handler({.method = "GET", .host = "coin.test"}).body, HasSubstr(">Sin clasificar<"));
}

}  // namespace
}  // namespace webfilter
