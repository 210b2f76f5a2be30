/*
 * Exact, case-sensitive lookups in constant sets; the walker in members.cpp tests its own sets of
 * the same names, so the two must change together.
 */
#include "internal/engine/member_types.h"

#include <set>
#include <string>

namespace engine {
namespace {

// The transparent std::less<> lets contains take a string_view without building a std::string.
const std::set<std::string, std::less<>> kMemberTypes = {"pe",     "macho",  "elf", "zip",  "ooxml",
                                                         "pdf",    "ole",    "script", "gzip", "tar"};
// Each is in kMemberTypes too, since a member is analysed before it is walked into.
const std::set<std::string, std::less<>> kContainerTypes = {"zip", "ooxml", "gzip", "tar"};
// Matched against a format's hint, not its type; a hit rules the member out whatever its type.
const std::set<std::string, std::less<>> kUnreadableHints = {"rar", "7z", "xz", "bzip2", "zstd", "cab"};

}  // namespace

bool analysedMemberType(std::string_view type) { return kMemberTypes.contains(type); }
bool containerMemberType(std::string_view type) { return kContainerTypes.contains(type); }
bool unreadableMemberHint(std::string_view hint) { return kUnreadableHints.contains(hint); }

}  // namespace engine
