/*
 * Drives the request reader and the answer writer without a socket. bytesReader plays the incoming
 * stream in pieces of a chosen size, and recorder gathers what is written and counts the writes.
 * The reading tests cover the size limit, strict decoding and errors passed through; the answer
 * tests compare the response line that goes out.
 */
#include "internal/localapi/request_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/base/testing/status_matchers.h"
#include "internal/localapi/socket_io.h"

namespace localapi {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using ::testing::HasSubstr;

// A reader over bytes, handing out at most chunk bytes per read, then the end.
readFunc bytesReader(const std::string& bytes, size_t chunk = 65536) {
  // std::function may copy the reader; the shared offset keeps all copies at the same place in the
  // stream.
  auto offset = std::make_shared<size_t>(0);
  return [bytes, chunk, offset](std::span<char> buf) -> base::Result<size_t> {
    if (*offset == bytes.size()) return base::Fail(errEndOfStream());
    size_t n = std::min({chunk, buf.size(), bytes.size() - *offset});
    std::memcpy(buf.data(), bytes.data() + *offset, n);
    *offset += n;
    return n;
  };
}

// A status request of exactly size bytes of JSON, padded with blanks inside.
std::string statusOfSize(size_t size) {
  std::string head = R"({"op":"status")";
  // The one taken off is the closing brace. The head has 14 characters, so a size of 20 gets 5
  // blanks; a size below 15 would wrap around.
  return head + std::string(size - head.size() - 1, ' ') + "}";
}

TEST(ReadRequestTest, LimitsCountTheLineFeed) {
  struct Case {
    std::string name;
    std::string bytes;
    bool tooLong;
  };
  // The limit is 262'144 bytes with the line feed counted, so a line ended by one may hold
  // 262'143, while a line ended by the stream may use them all.
  const Case cases[] = {
      {"262143 bytes and a line feed", statusOfSize(262'143) + "\n", false},
      {"262144 bytes and a line feed", statusOfSize(262'144) + "\n", true},
      {"262144 bytes then the end", statusOfSize(262'144), false},
      {"262145 bytes then the end", statusOfSize(262'145), true},
      {"a megabyte without a line feed", std::string(1 << 20, ' '), true},
  };
  for (const Case& c : cases) {
    // The small chunk spreads a line over many reads; the large one exceeds the reader's buffer,
    // so a single read can fill it whole.
    for (size_t chunk : {size_t{4096}, size_t{1} << 20}) {
      auto request = readRequest(bytesReader(c.bytes, chunk));
      if (c.tooLong) {
        EXPECT_THAT(request, IsErrorWith(errTooLong().message())) << c.name;
        // Identity matters besides the text, because answer picks its message with Is().
        EXPECT_TRUE(!request && request.error().Is(errTooLong())) << c.name;
      } else {
        ASSERT_THAT(request, IsOk()) << c.name;
        EXPECT_EQ(request->Op, "status") << c.name;
      }
    }
  }
}

TEST(ReadRequestTest, DecodesStrictlyTheFirstValueOnly) {
  struct Case {
    std::string bytes;
    bool ok;
    std::string op;
  };
  // Keys match in any case, and text after the first value is ignored even when broken. A brace
  // inside a string does not end the value. null decodes to an empty request, whereas an unknown
  // key, a wrong type, an unclosed object or an empty line is refused.
  const Case cases[] = {
      {"{\"op\":\"status\"}\n", true, "status"},
      {"{\"OP\":\"status\"}\n", true, "status"},
      {"{\"op\":\"status\"} trailing text {\n", true, "status"},
      {"  {\"op\":\"status\"}{\"op\":\"enroll\"}", true, "status"},
      {"{\"op\":\"a}\\\"]\"}x\n", true, "a}\"]"},
      {"null\n", true, ""},
      {"\n", false, ""},
      {"", false, ""},
      {"{\"op\":\"status\",\"extra\":1}\n", false, ""},
      {"{\"op\":1}\n", false, ""},
      {"{\"op\":\"status\"\n", false, ""},
      {"[1,2]\n", false, ""},
      {"\"status\"\n", false, ""},
      {"12\n", false, ""},
      {"{\"op\":\"status\"]\n", false, ""},
  };
  for (const Case& c : cases) {
    auto request = readRequest(bytesReader(c.bytes));
    if (c.ok) {
      ASSERT_THAT(request, IsOk()) << c.bytes;
      EXPECT_EQ(request->Op, c.op) << c.bytes;
    } else {
      ASSERT_FALSE(request.has_value()) << c.bytes;
      // A malformed line must not pass for one that is too long, since each gets its own message.
      EXPECT_FALSE(request.error().Is(errTooLong())) << c.bytes;
    }
  }
}

TEST(ReadRequestTest, KeepsThePolicyTextAndReadsNullAsClear) {
  auto request = readRequest(bytesReader(R"({"op":"setLocalPolicy","policy":{"web":{"mode":"off"}},"token":"t"})"
                                         "\n"));
  ASSERT_THAT(request, IsOk());
  // The policy stays as the JSON text that was sent, to be decoded later and not by the reader.
  EXPECT_EQ(request->Policy.text, R"({"web":{"mode":"off"}})");
  EXPECT_EQ(request->Token, "t");
  auto clear = readRequest(bytesReader("{\"op\":\"setLocalPolicy\",\"policy\":null}\n"));
  ASSERT_THAT(clear, IsOk());
  // An explicit null is kept as the text "null" and does not come out as an empty policy.
  EXPECT_EQ(clear->Policy.text, "null");
}

TEST(ReadRequestTest, ReadErrorIsReturned) {
  base::Error broken("roto");
  auto request = readRequest([&](std::span<char>) -> base::Result<size_t> { return base::Fail(broken); });
  ASSERT_FALSE(request.has_value());
  // An error other than the stream's end comes back as the reader gave it, not wrapped or
  // replaced.
  EXPECT_TRUE(request.error().Is(broken));
}

struct Written {
  std::string bytes;
  int writes = 0;
};

// Holds out by reference, so the Written must outlive the function returned.
writeFunc recorder(Written& out) {
  return [&out](std::string_view bytes) -> base::Status {
    out.bytes += bytes;
    ++out.writes;
    return {};
  };
}

TEST(AnswerTest, ReadErrorsAreBadRequests) {
  // A request that could not be read must never reach the handler; this one fails the test if
  // called.
  Handler never = [](const base::Context&, const Peer&, const Request&) -> Response {
    ADD_FAILURE() << "handler called";
    return {};
  };
  Written tooLong;
  answer(base::Context(), recorder(tooLong), base::Fail(errTooLong()), Peer{}, never);
  // Compares the whole line, so the order of the fields counts too, and an unset company must
  // appear as null instead of being left out.
  EXPECT_EQ(tooLong.bytes,
            R"({"ok":false,"code":"bad_request","message":"mensaje demasiado largo","enrolled":false,"company":null,"managed":false})"
            "\n");
  EXPECT_EQ(tooLong.writes, 1);

  Written invalid;
  // The end of the stream without a request is answered like any other error that is not about
  // length.
  answer(base::Context(), recorder(invalid), base::Fail(errEndOfStream()), Peer{}, never);
  EXPECT_THAT(invalid.bytes, HasSubstr(R"("code":"bad_request","message":"solicitud no válida")"));
}

TEST(AnswerTest, HandlerGetsPeerAndRequestAndItsAnswerIsWrittenOnce) {
  // Copies the peer and the operation into the response, so the written line proves that both
  // reached the handler.
  Handler echo = [](const base::Context&, const Peer& peer, const Request& request) {
    return Response{.OK = peer.Admin, .Message = peer.User + ":" + request.Op, .Company = "Acme"};
  };
  Written out;
  answer(base::Context(), recorder(out), Request{.Op = "status"}, Peer{.User = "ana", .Admin = true}, echo);
  // With no code set the key is absent, unlike company, which is written either way.
  EXPECT_EQ(out.bytes, R"({"ok":true,"message":"ana:status","enrolled":false,"company":"Acme","managed":false})"
                       "\n");
  // The line feed must go out in the same write as the JSON; a separate one would make this two.
  EXPECT_EQ(out.writes, 1);
}

}  // namespace
}  // namespace localapi
