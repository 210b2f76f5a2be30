// Byte scans of PDF text: token, call and structure counts, JavaScript signs,
// the embedded file's name and the header version. Each count stops at
// kPdfCountCap, and every scan is linear in its input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

inline constexpr int64_t kPdfCountCap = 10000;

// ASCII letters, digits and "_": a name or keyword goes on through them.
bool isPdfIdentifier(char c);

// Occurrences of token not followed by an identifier character.
int64_t countToken(std::string_view bytes, std::string_view token);
// Occurrences of name not preceded by an identifier character and followed,
// after optional white space, by "(".
int64_t countCall(std::string_view bytes, std::string_view name);
// "<", at least 32 hexadecimal digits or white space, ">".
int64_t countHexStrings(std::string_view bytes);
// "/Type" then "/Page" as a whole name (a /Pages entry does not count).
int64_t countPages(std::string_view bytes);
// "N G obj" headers of indirect objects.
int64_t countObjects(std::string_view bytes);

struct pdfIndicatorCounts {
  int64_t eval = 0;
  int64_t unescape = 0;
  int64_t fromCharCode = 0;
  int64_t appLaunchURL = 0;
  int64_t exportDataObject = 0;

  int64_t sum() const { return eval + unescape + fromCharCode + appLaunchURL + exportDataObject; }
};
pdfIndicatorCounts pdfIndicators(std::string_view bytes);

// "app.alert" or "app.launchURL" standing as a whole word.
bool hasAppCall(std::string_view bytes);
// An MZ header whose e_lfanew leads to "PE\0\0", within the first 4 MiB.
bool hasEmbeddedPE(std::string_view bytes);
// The "/F (name)" that follows an "/EmbeddedFile", as Latin-1 text.
std::optional<std::string> pdfEmbeddedName(std::string_view bytes);
// The "digits.digits" after the first usable "%PDF-" in the first 1,024
// bytes; empty when there is none.
std::string pdfVersion(std::string_view bytes);

}  // namespace engine
