/*
 * Turns a request into the block page in one pass: the Host value is normalised, looked up in the
 * rules, and the category found selects a label and an explanation that fill the template. The
 * parsed template is the one piece of state shared between requests; it is set up once and
 * afterwards only copied, which lets handlers run at the same time. The label and explanation
 * functions depend on nothing but their argument.
 */
#include "internal/webfilter/blockpage.h"

#include <kainjow/mustache.hpp>

#include "internal/base/log.h"
#include "internal/webfilter/netaddr.h"

namespace webfilter {
namespace {

constexpr size_t kMaxHost = 253;

constexpr std::string_view kGeneralExplanation =
    "La política de seguridad de tu organización no permite acceder a este sitio.";
constexpr std::string_view kMalwareExplanation =
    "Este sitio distribuye software malicioso que puede dañar el equipo o cifrar tus archivos.";

// Values appear only as element text, where these five characters are the
// ones that can change the markup.
std::string escapeText(const std::string& text) {
  // Each input byte is looked at once and the output is not scanned again, so text that is already
  // escaped gets escaped a second time. Bytes of multi-byte UTF-8 characters match no case and
  // pass through unchanged.
  std::string out;
  // A lower bound, not the final size: a three-byte "a&b" grows to seven bytes.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The names in double braces must match the keys set in blockPageHandler, and double braces are
// what sends a value through the escape function. The styles are inline because the response's
// content policy allows no other source.
constexpr const char* kTemplate = R"(<!DOCTYPE html>
<html lang="es">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Sitio bloqueado por Sentrovane</title>
<style>
body{margin:0;padding:24px;background:#f2f3f5;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;color:#1d1d1f}
.card{max-width:560px;margin:10vh auto;background:#fff;border-radius:12px;box-shadow:0 2px 12px rgba(0,0,0,.08);padding:32px}
h1{font-size:22px;margin:0 0 12px}
p{line-height:1.5;margin:0 0 20px}
dl{display:grid;grid-template-columns:max-content 1fr;gap:8px 16px;margin:0 0 20px}
dt{color:#6e6e73}
dd{margin:0;font-weight:600;word-break:break-all}
small{color:#6e6e73}
</style>
</head>
<body>
<main class="card">
<h1>Sitio bloqueado por Sentrovane</h1>
<p id="explanation">{{Explanation}}</p>
<dl>
<dt>Sitio</dt><dd id="host">{{Host}}</dd>
<dt>Categoría</dt><dd id="category">{{Category}}</dd>
</dl>
<small>Si crees que es un error, contacta con el administrador de seguridad de tu organización.</small>
</main>
</body>
</html>
)";

// The page template, parsed once; the program stops if it does not parse.
const kainjow::mustache::mustache& pageTemplate() {
  // A local static is initialised once even when several threads arrive together. The object is
  // never deleted, so it stays usable while the program shuts down.
  static const kainjow::mustache::mustache* page = [] {
    auto* t = new kainjow::mustache::mustache(kTemplate);
    if (!t->is_valid()) base::Fatalf("webfilter: plantilla de la página de bloqueo: {}", t->error_message());
    // Set during the one-time initialisation, so no caller can get the template without it.
    t->set_custom_escape(escapeText);
    return t;
  }();
  return *page;
}

// The host as the page shows it: no port, lower case, no trailing dot, at
// most 253 bytes.
std::string pageHost(std::string_view header) {
  // When the value does not split into host and port, it is kept whole. The port has to go before
  // the dot is looked for: "Pay.COIN.test.:8080" becomes "Pay.COIN.test.", then lower case, then
  // "pay.coin.test".
  std::string host(header);
  if (auto parts = SplitHostPort(header)) host = parts->first;
  for (char& c : host) {
    // Changes ASCII letters alone and does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  // Removes one dot at most, and the check for an empty host must come first because back() needs
  // a character.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.size() > kMaxHost) host.resize(kMaxHost);
  return host;
}

}  // namespace

// The result is a string of its own, so it stays valid after the argument is gone. A new category
// works without an entry here, but the page then shows the raw word.
std::string categoryLabel(std::string_view category) {
  static const std::pair<std::string_view, std::string_view> labels[] = {
      {"", "Sin clasificar"},
      {"c2", "Servidor de control de malware"},
      {"ads", "Publicidad"},
      {"scam", "Estafa"},
      {"adult", "Contenido para adultos"},
      {"custom", "Política de la organización"},
      {"malware", "Software malicioso"},
      {"gambling", "Apuestas"},
      {"phishing", "Suplantación de identidad (phishing)"},
      {"tracking", "Rastreo"},
      {"ransomware", "Ransomware"},
  };
  for (const auto& [word, label] : labels) {
    if (word == category) return std::string(label);
  }
  return std::string(category);
}

// The returned view points at string literals and never at the argument, so it can be kept.
// Categories without a text of their own, the empty one included, get the general explanation.
std::string_view categoryExplanation(std::string_view category) {
  if (category == "c2") {
    return "Este dominio lo usa software malicioso para recibir órdenes. Si no lo visitaste a propósito, avisa al "
           "equipo de soporte.";
  }
  if (category == "scam") return "Este sitio está identificado como fraudulento.";
  if (category == "malware" || category == "ransomware") return kMalwareExplanation;
  if (category == "phishing") {
    return "Este sitio intenta hacerse pasar por otro para robar contraseñas o datos personales. No introduzcas "
           "información en él.";
  }
  return kGeneralExplanation;
}

// The source is called again for each request, so a replaced rule set takes effect without
// building a new handler. It must not return null, as the result is dereferenced at once.
httpHandler blockPageHandler(RuleSource rules) {
  pageTemplate();  // parsed once, before the first request
  return [rules = std::move(rules)](const httpRequest& request) {
    const std::string host = pageHost(request.host);
    // The lookup uses the same normalised host that the page displays.
    const MatchResult match = rules()->Match(host);
    httpResponse response{
        .status = 403,
        .headers = {{"Content-Type", "text/html; charset=utf-8"},
                    {"Cache-Control", "no-store"},
                    {"X-Content-Type-Options", "nosniff"},
                    {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"},
                    {"Referrer-Policy", "no-referrer"}},
    };
    // HEAD gets the same status and headers as other methods; returning here leaves the body empty
    // and skips the rendering.
    if (request.method == "HEAD") return response;
    kainjow::mustache::data values;
    values.set("Host", host);
    // Values are handed over unescaped, since rendering escapes them; doing it here too would show
    // the escapes to the reader.
    values.set("Category", categoryLabel(match.Category));
    values.set("Explanation", std::string(categoryExplanation(match.Category)));
    // Rendering records its errors in the template object, so each request
    // renders a copy of the parsed template.
    kainjow::mustache::mustache page = pageTemplate();
    response.body = page.render(values);
    return response;
  };
}

}  // namespace webfilter
