// Readers of the embedded code-signature superblob of a Mach-O image. Nothing
// is verified: they only tell whether a certificate blob is present and which
// entitlement keys the signature grants. They never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace engine {

// true: no CMS signature blob is indexed (ad hoc); false: one is; no value
// when the superblob at [dataoff, dataoff+datasize) cannot be read.
std::optional<bool> isAdHocSignature(std::string_view image, int64_t dataoff, int64_t datasize);

// Keys of the entitlements property list, in document order; empty when the
// signature has none or they cannot be read.
std::vector<std::string> parseEntitlements(std::string_view image, int64_t dataoff, int64_t datasize);

// Texts of the <key> elements of a property list, nested ones included.
std::vector<std::string> entitlementKeys(std::string_view plist);

// Entitlements that weaken code-signing protections or allow debugging.
const std::unordered_set<std::string>& dangerousEntitlementSet();

}  // namespace engine
