/*
 * Splits a sub-signature of the form offset:trigger/expression/flags and rewrites the expression
 * for RE2. Flags turn into an inline prefix or an anchor, and the result must compile before it is
 * returned. A part that does not fit is refused with an error.
 */
#include "internal/clamav/pcre.h"

#include <re2/re2.h>

namespace clamav {

std::unique_ptr<re2::RE2> compilePCRE(std::string_view expr) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(expr.data(), expr.size()), options);
  if (!re->ok()) return nullptr;
  return re;
}

base::Result<parsedPCRE> parsePCRE(std::string_view subsig) {
  static const re2::RE2 form("^(?:([^:/]+):)?([0-9&|()<>=, ]+)/(.*)/([a-zA-Z]*)$");
  std::string offsetText, trigger, expr, flags;
  // The piece keeps a null pointer when the optional group takes no part in the match, which tells
  // an absent offset from a given one.
  re2::StringPiece offsetPiece;
  if (!RE2::FullMatch(re2::StringPiece(subsig.data(), subsig.size()), form, &offsetPiece, &trigger, &expr, &flags))
    return std::unexpected(errUnsupportedSyntax());
  parsedPCRE result;
  if (offsetPiece.data() != nullptr) {
    auto where = parseOffset(std::string_view(offsetPiece.data(), offsetPiece.size()));
    if (!where) return std::unexpected(where.error());
    result.offset = *where;
  }
  std::string inline_;
  for (char f : flags) {
    switch (f) {
      case 'A': result.anchored = true; break;
      case 'E': case 'e': case 'g': case 'r': break;
      case 'U': case 'i': case 'm': case 's': inline_ += f; break;
      default: return std::unexpected(errUnsupportedSyntax());
    }
  }
  std::string text = inline_.empty() ? expr : "(?" + inline_ + ")" + expr;
  // The group binds the anchor to every branch: a|b with flags Ai becomes \A(?:(?i)a|b).
  if (result.anchored) text = "\\A(?:" + text + ")";
  if (!compilePCRE(text)) return std::unexpected(errUnsupportedSyntax());
  result.trigger = std::move(trigger);
  result.expr = std::move(text);
  return result;
}

}  // namespace clamav
