// Judgements of archive member names, shared by the ZIP and tar parsers.
#pragma once

#include <string_view>

namespace engine {

// The name escapes the extraction folder: absolute, drive-lettered, or with a
// ".." segment (backslashes count as separators).
bool isTraversal(std::string_view name);

// The name denotes an Office macro part (VBA project, ActiveX control or
// embedded OLE object).
bool isMacroEntry(std::string_view name);

// The name ends with an executable or installable-package extension.
bool isExecutableName(std::string_view name);

// The name is an OOXML relationship part.
bool isRelationshipName(std::string_view name);

}  // namespace engine
