// The web-filter driver's records and plain functions: the running DNS
// filter, a rule build's result, the built-in block-list feeds, the rule
// build itself and the two port errors.
//
// Threads: webState belongs to the agent's main task. A rule build runs on a
// background task of its own that owns its inputs and hands one webRules
// back over the agent's webDone queue; buildWebRules and the other plain
// functions keep no state and may run on any task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/channel.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/policy.h"
#include "internal/webfilter/filter.h"
#include "internal/webfilter/rules.h"

namespace agent {

// The running DNS filter; the agent holds at most one.
struct webState {
  std::unique_ptr<webfilter::Filter> filter;
  bool audit = false;    // started in "dns-audit": blocks are only reported
  std::string key;       // JSON of the web policy whose rules the filter holds; "" until the first build
  base::Time feedsAt;    // when the feeds were last fetched; zero when never
  std::string fetched;   // JSON of the feed list last fetched
  bool building = false; // a rule build is in flight
};

// One rule build, handed from its task to the main task.
struct webRules {
  std::shared_ptr<const webfilter::Rules> rules;  // null when the build could not make one
  std::string key;                                // JSON of the web policy it was built from
  bool fetched = false;                           // the feeds were downloaded first
  std::string feeds;                              // JSON of that build's feed list
  std::map<std::string, int64_t> lists;           // domains accepted per list ("política" or a feed name)
  std::optional<base::Error> err;                 // every error of the build, joined
};

// A queue closed when its owner goes away, so that a task that outlives the
// owner ends instead of waiting to hand its result over. Tasks keep a plain
// base::Channel copy of the handle.
template <class T>
class ownedQueue : public base::Channel<T> {
 public:
  explicit ownedQueue(size_t capacity) : base::Channel<T>(capacity) {}
  ownedQueue(const ownedQueue&) = delete;
  ownedQueue& operator=(const ownedQueue&) = delete;
  ~ownedQueue() { this->Close(); }
};

// "el puerto 53 ya lo usa otro servidor DNS de este equipo" and "el puerto 80
// ya lo usa un servidor web de este equipo", compared by identity.
const base::Error& errPort53Taken();
const base::Error& errPort80Taken();

// Whether error is a failure because an address is already in use: the
// system error EADDRINUSE, or its text as the systems print it.
bool portTaken(const base::Error& error);

// The feeds used when a policy names categories but lists no feeds.
const std::vector<protocol::WebFeed>& builtinFeeds();
// The built-in feeds of the given categories, in table order.
std::vector<protocol::WebFeed> feedsFor(const base::Slice<std::string>& categories);
// The policy's own feeds, else the built-in ones of its categories.
std::vector<protocol::WebFeed> policyFeeds(const protocol::WebPolicy& policy);

// Whether a feed name is one the driver stores as a file.
bool validFeedName(std::string_view name);

// Whether the feeds must be fetched again at now: some feeds and either
// feedHours hours (12 when 0 or less) since feedsAt or another list than fetched.
bool feedsDue(const webState& web, size_t feedCount, const std::string& feedsText, int64_t feedHours,
              const base::Time& now);

// Builds a rule set from policy: its blocked and allowed domains and, with
// feeds, every downloaded feed file of dir. Fills rules, lists and err of
// the result (rules stays null only when the policy's own list could not be
// registered); key, fetched and feeds are the caller's.
webRules buildWebRules(const std::string& dir, bool withFeeds, const protocol::WebPolicy& policy);

// The names a hosts block can carry: a leading "*." stripped (the block
// covers the name and its "www." form), repeats dropped, order kept; and the
// names it cannot carry.
struct hostsNames {
  std::vector<std::string> kept;
  std::vector<std::string> omitted;
};
hostsNames hostsDomains(const base::Slice<std::string>& domains);

}  // namespace agent
