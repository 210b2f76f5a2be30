// The steps of one analysis behind Engine::Analyze and Engine::AnalyzeFile.
// Private to the engine's own files.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/engine/engine.h"
#include "internal/engine/facts_value.h"
#include "internal/engine/read_buffer.h"
#include "internal/engine/score.h"

namespace engine {

struct compiledRule;

// Checks after the read that the file did not change meanwhile; yields the
// note that says so.
using recheckFn = std::function<std::optional<std::string>()>;

// Runs analyze on a worker thread of its own (a reused one when one is
// idle) and waits at most limits.Timeout plus 250 ms for it. The worker owns
// everything it touches, so a late worker is not waited for (only at process
// exit) and never reads freed memory or a reused descriptor; it stops at its
// next look at the cancel flag.
Result analyzeBounded(const Engine& engine, std::shared_ptr<const ByteSource> source, int64_t size,
                      std::string name, recheckFn recheck, Limits limits);

// The pipeline: read, hash, facts, rules, members, models, final rules.
Result analyze(const Engine& engine, const std::shared_ptr<std::atomic<bool>>& cancel, const ByteSource& source,
               int64_t size, const std::string& name, const recheckFn& recheck, const Limits& limits);

// Sees each stretch of bytes just read, in order, while it is still in the
// processor's cache.
using readFn = std::function<void(std::string_view)>;

// The first n bytes of source; fails once cancel is set. each, when set,
// sees the bytes as they arrive, a window at a time.
base::Result<readBuffer> readBounded(const std::atomic<bool>& cancel, const ByteSource& source, int64_t n,
                                      const readFn& each = nullptr);

// The active rules over a facts document: their detections, score and verdict.
judgement evaluate(const std::vector<compiledRule>& rules, const Fact& facts);

}  // namespace engine
