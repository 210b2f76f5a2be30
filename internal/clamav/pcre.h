// PCRE sub-signatures of logical signatures, translated to RE2 syntax or refused.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/clamav/offset.h"

namespace re2 {
class RE2;
}

namespace clamav {

struct parsedPCRE {
  clamav::offset offset;
  std::string trigger;
  std::string expr;  // RE2 syntax
  bool anchored = false;
};

base::Result<parsedPCRE> parsePCRE(std::string_view subsig);

// Compiles a translated expression the way the matcher runs it (Perl mode,
// UTF-8 text in which each file byte is one character); null when it fails.
std::unique_ptr<re2::RE2> compilePCRE(std::string_view expr);

}  // namespace clamav
