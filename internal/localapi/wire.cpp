#include "internal/localapi/wire.h"

#include <string_view>

namespace localapi {

namespace {

// The fields, keys and rules of Response under the codec's own encoder.
struct plain : Response {};

}  // namespace

std::string MarshalJSON(const Response& response) {
  std::string text = base::json::Marshal(plain{response});
  if (response.Company.empty()) {
    // Strings are escaped, so the first match is the member itself.
    constexpr std::string_view kEmpty = R"("company":"")";
    constexpr std::string_view kNull = R"("company":null)";
    if (size_t at = text.find(kEmpty); at != std::string::npos) text.replace(at, kEmpty.size(), kNull);
  }
  return text;
}

}  // namespace localapi

namespace base::json {

Status Codec<localapi::Response>::Decode(const Value& v, localapi::Response& out, DecodeState& st) {
  localapi::plain decoded{out};
  if (auto s = Codec<localapi::plain>::Decode(v, decoded, st); !s) return s;
  out = static_cast<localapi::Response&&>(decoded);
  return {};
}

}  // namespace base::json
