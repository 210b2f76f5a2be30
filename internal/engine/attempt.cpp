/*
 * Runs an operation and reduces its exceptions to false, with the deadline handler first because
 * the catch-all would swallow it.
 */
#include "internal/engine/attempt.h"

#include "internal/engine/scan_context.h"

namespace engine {

bool attempt(const std::function<void()>& op) {
  try {
    op();
    return true;
  } catch (const deadlineExceeded&) {
    throw;
  } catch (...) {
    return false;
  }
}

}  // namespace engine
