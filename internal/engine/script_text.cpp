/*
 * Decodes first, then scans the decoded text; bytes keeps the undecoded length.
 */
#include "internal/engine/script_text.h"

namespace engine {

scriptText newScriptText(std::string_view head) {
  scriptText t;
  t.bytes = head.size();
  t.decoded = decodeText(head);
  t.sc = newScan(t.decoded);
  return t;
}

}  // namespace engine
