// The block page: for any request, the requested host is matched against
// the current rule set and the answer is a 403 Spanish HTML page naming the
// category and why it is blocked. Values are escaped for their place in the
// markup, so a hostile host name cannot inject any.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/webfilter/rules.h"

namespace webfilter {

struct httpRequest {
  std::string method;
  std::string host;  // the Host header (or the authority of an absolute target), as received
};

struct httpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Serves one request; runs on several connection tasks at once.
using httpHandler = std::function<httpResponse(const httpRequest&)>;

// The rule set in force when a request arrives.
using RuleSource = std::function<std::shared_ptr<const Rules>()>;

httpHandler blockPageHandler(RuleSource rules);

// The Spanish label of a category (a word outside the table is its own
// label) and its explanation.
std::string categoryLabel(std::string_view category);
std::string_view categoryExplanation(std::string_view category);

}  // namespace webfilter
