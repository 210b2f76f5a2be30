// Any bytes into the DNS decoder; for a decoded question, what formErr,
// blockAnswer and buildResponse write must decode back to the same question.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/webfilter/dns.h"

namespace {

// Aborts instead of using assert, so the checks also hold when NDEBUG is defined.
void check(bool ok) {
  if (!ok) std::abort();
}

// Wire is compared byte for byte, so a change of letter case fails too. End is left out because a
// compressed name in the request grows when it is written in full.
void sameQuestion(const std::string& answer, const webfilter::dnsMessage& request) {
  webfilter::dnsMessage back;
  check(webfilter::Parse(answer, back).has_value());
  check(back.Header.ID == request.Header.ID);
  check((back.Header.Flags & webfilter::kFlagQR) != 0);
  check(back.Question.Wire == request.Question.Wire);
  check(back.Question.Name == request.Question.Name);
  check(back.Question.Type == request.Question.Type && back.Question.Class == request.Question.Class);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  webfilter::dnsMessage msg;
  const bool decoded = webfilter::Parse(input, msg).has_value();
  const std::string formErr = webfilter::formErr(input);
  // Stands before the early return because formErr must also answer input that Parse refuses.
  check(formErr.size() == (size < webfilter::kHeaderLen ? 0 : webfilter::kHeaderLen));
  if (!decoded) return 0;
  check(msg.Question.Wire.size() <= 255 && msg.Question.End <= size);
  sameQuestion(
      webfilter::blockAnswer(webfilter::IP::V4(127, 0, 0, 1), webfilter::IP::V6Loopback(), msg.Header, msg.Question),
      msg);
  sameQuestion(webfilter::buildResponse(webfilter::kRcodeServFail, {}, msg.Header, msg.Question), msg);
  sameQuestion(
      webfilter::buildResponse(0, {{webfilter::kTypeTXT, 0, std::string("\x01x", 2)}}, msg.Header, msg.Question), msg);
  return 0;
}
