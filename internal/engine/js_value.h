// The values rules compare, with ECMAScript's strict equality, Number(),
// String() and truthiness, and the evidence lines a matched rule leaves.
//
// Where this departs from ECMAScript, on purpose: a comparison ("gt" and the
// like) with null, undefined or a blank text is always false; lists compare
// by their contents; undefined equals nothing, not even undefined; the
// infinities print as "+Inf" and "-Inf" and numbers never use an exponent.
//
// Undefined (a fact or member that does not exist) is the null pointer
// wherever a value is passed as `const Fact*`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/facts_value.h"

namespace base::json {
class Value;
}

namespace engine {

// A value read by a rule: undefined, a fact borrowed from a document (valid
// as long as the document), or a value of its own (a length, an evidence text).
class jsValue {
 public:
  jsValue() = default;  // undefined
  static jsValue borrow(const Fact& fact);
  static jsValue own(Fact fact);

  bool isUndefined() const { return get() == nullptr; }
  // The value, or null for undefined.
  const Fact* get() const { return own_ ? &*own_ : ref_; }

 private:
  const Fact* ref_ = nullptr;
  std::optional<Fact> own_;
};

// A value of a rules document: numbers become 64-bit floats, and of members
// with the same key the last one counts.
Fact factFromJSON(const base::json::Value& value);

bool truthy(const Fact* v);
// The number a comparison reads, if any: finite numbers, booleans as 1 or 0,
// and texts that are not blank and read as a finite number.
std::optional<double> numeric(const Fact* v);
// ECMAScript Number().
double toNumber(const Fact* v);
bool strictEqual(const Fact* a, const Fact* b);
bool deepEqual(const Fact* a, const Fact* b);
// ECMAScript String().
std::string jsString(const Fact* v);
// A list holds an element equal to the operand (without case: the lower-cased
// String() forms are equal); a text holds the operand's String().
bool includes(const Fact* v, const Fact* operand, bool ignoreCase);

// The form in which a value is cited: objects and lists become short texts,
// long texts are cut.
jsValue evidenceValue(const Fact* v);

// One fact that made a leaf true.
struct evidence {
  std::string path;
  jsValue value;
};

// The detection's text lines for the evidence of a matched rule: at most 5,
// each "path = value", labelled with the section or segment name where the
// path points into one, and redacted.
std::vector<std::string> formatEvidence(const Fact& facts, const std::vector<evidence>& entries);

}  // namespace engine
