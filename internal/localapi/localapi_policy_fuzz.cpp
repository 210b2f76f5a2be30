// Fuzz target: any bytes as the policy patch of "setLocalPolicy". A merge
// either fails and hands back the base untouched, or gives a policy that is
// already valid and normal (validating it again changes nothing).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/localapi/local_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view patch(reinterpret_cast<const char*>(data), size);
  const protocol::LocalPolicy base = protocol::PersonalDefault();
  auto [merged, status] = localapi::mergePolicy(patch, base);
  if (!status) {
    if (!(merged == base)) std::abort();
    return 0;
  }
  protocol::LocalPolicy again = merged;
  if (!again.Validate() || !(again == merged)) std::abort();
  return 0;
}
