// Logical expressions over sub-signature match counts, compiled to postfix words.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace clamav {

enum : uint32_t {
  kExprPush = 1,
  kExprAnd = 2,
  kExprOr = 3,
  kExprEqual = 4,
  kExprGreater = 5,
  kExprLess = 6,
};

inline constexpr uint32_t exprWord(uint32_t op, uint32_t arg = 0) { return op << 28 | arg; }
inline constexpr uint32_t kNoDistinct = 0xFFFFFFFF;

// Parentheses nested deeper than this are refused: the evaluator's stack holds 64 entries.
inline constexpr int kMaxExprDepth = 64;

base::Result<std::vector<uint32_t>> compileExpr(std::string_view text, uint32_t subs);
bool evalExpr(std::span<const uint32_t> words, const std::function<int64_t(uint32_t)>& count);

}  // namespace clamav
