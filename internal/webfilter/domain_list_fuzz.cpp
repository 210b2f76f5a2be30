// A block list through ParseList -> Add -> Build -> Match: every name
// the builder took must match as blocked, with itself as the rule.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "internal/webfilter/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webfilter::Builder builder;
  auto source = builder.AddSource("fuzz", "malware", 0, false, 0);
  if (!source) std::abort();
  std::vector<std::string> taken;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  webfilter::ParseList(in, [&](std::string_view name) {
    if (!builder.Add(*source, name)) return false;
    std::string normalized;
    if (!webfilter::normalizeDomain(normalized, name)) std::abort();
    taken.push_back(normalized);
    return true;
  });
  auto rules = std::move(builder).Build();
  for (const std::string& name : taken) {
    webfilter::MatchResult m = rules->Match(name);
    if (!m.Blocked || m.Domain.size() > name.size() || !name.ends_with(m.Domain)) std::abort();
  }
  return 0;
}
