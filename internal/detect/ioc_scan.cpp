#include "internal/detect/ioc_scan.h"

#include <cctype>

#include "internal/detect/clock.h"
#include "internal/detect/file_hash.h"
#include "internal/detect/paths.h"
#include "internal/detect/walk.h"

namespace detect {
namespace {

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

protocol::Event iocMatchEvent(const std::string& path, const std::string& sha256) {
  protocol::Event event;
  event.Kind = "ioc.match";
  event.Severity = "high";
  event.Technique = "T1204.002";
  event.Summary = "Archivo con indicador conocido: " + baseName(path);
  event.OccurredAt = now();
  event.Details = {{"path", base::json::Value::String(path)}, {"sha256", base::json::Value::String(sha256)}};
  return event;
}

// What the scan does with one file the walk hands over: hash it, then decide
// in walk order. Hashing needs nothing shared; the decision touches the seen
// set and the event list.
class fileJudging {
 public:
  fileJudging(const std::vector<std::string>& iocs, SeenSet& seen, const Judge& judge,
              std::vector<protocol::Event>& events)
      : seen_(seen), judge_(judge), events_(events) {
    for (const std::string& ioc : iocs) indicators_.insert(lowerCase(ioc));
  }

  fileOutcome operator()(const std::string& path) {
    auto sha256 = hashFile(path);
    if (!sha256) return fileOutcome::unread;
    decide(path, *sha256);
    return fileOutcome::hashed;
  }

 private:
  void decide(const std::string& path, const std::string& sha256) {
    const bool indicator = indicators_.contains(sha256);
    if (!indicator && !judge_) return;
    if (!seen_.insert(path + "|" + sha256).second) return;
    if (indicator) {
      events_.push_back(iocMatchEvent(path, sha256));
    } else if (auto event = judge_(path, sha256)) {
      events_.push_back(std::move(*event));
    }
  }

  std::unordered_set<std::string> indicators_;
  SeenSet& seen_;
  const Judge& judge_;
  std::vector<protocol::Event>& events_;
};

}  // namespace

ScanResult ScanIOCs(const std::vector<std::string>& roots, const std::vector<std::string>& iocs, SeenSet& seen,
                    const match::Set& exclusions, const Judge& judge, const ScanLimits& limits) {
  ScanResult result;
  fileJudging judging(iocs, seen, judge, result.events);
  walkCounts counts;
  walkRoots(roots, exclusions, limits.maxFiles, counts, [&](const std::string& path) { return judging(path); });
  result.scanned = counts.scanned;
  result.unread = counts.unread;
  result.excluded = counts.excluded;
  return result;
}

}  // namespace detect
