/*
 * Checks the DNS message code at byte level, first with hand-built wire data and then against
 * dnspython. The parse tests feed raw headers and names to Parse, parseQuestion and formErr, and
 * the encode tests compare queries and block answers with fixed hex. The last test has a Python
 * script make queries, decodes them here, and sends the answers built from them back to the script
 * to be read. Its answers travel in groups of four per query, so their order has to survive the
 * round trip.
 */
#include "internal/webfilter/dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/tools.h"

namespace webfilter {
namespace {

using base::testing::IsOk;

// Run with "make", the script prints one query per line; run with "read", it takes hex messages on
// standard input and prints one JSON object per line.
const char* const kOracle = TESTDATA_DIR "/dns_oracle.py";

std::string hex(std::string_view bytes) { return base::HexEncode(bytes); }

// The text must be valid hex, as the result is dereferenced without a check.
std::string unhex(std::string_view text) { return *base::HexDecode(text); }

// A message with the given header fields and body bytes after the header.
std::string message(uint16_t id, uint16_t flags, uint16_t qdcount, std::string_view body) {
  // Writes the six 16-bit header words with the high byte first, as DNS needs: 0xBEEF becomes be
  // ef. The last three, the answer, authority and additional counts, stay zero.
  std::string m;
  for (uint16_t v : {id, flags, qdcount, uint16_t{0}, uint16_t{0}, uint16_t{0}}) {
    m.push_back(static_cast<char>(v >> 8));
    m.push_back(static_cast<char>(v));
  }
  m.append(body);
  return m;
}

// Type 1 (A) and class 1 (IN). The length is passed because the literal starts with a zero byte
// and would otherwise give an empty string.
const std::string kTypeClassA("\x00\x01\x00\x01", 4);

TEST(DnsParseTest, HeaderAndErrors) {
  dnsMessage msg;
  // Eleven bytes are one short of a DNS header, so there is not even an ID to answer with and
  // formErr returns an empty string.
  EXPECT_TRUE(Parse(std::string(11, '\0'), msg).error().Is(errTruncated()));
  EXPECT_EQ(formErr(std::string(11, '\0')), "");

  std::string empty = message(0xBEEF, 0x0100, 0, "");
  auto st = Parse(empty, msg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errNoQuestion()));
  // The header is filled in before the question is looked at, so the ID is there although Parse
  // failed.
  EXPECT_EQ(msg.Header.ID, 0xBEEF);
  // The flags 0x8181 are QR 0x8000, the copied RD 0x0100, RA 0x0080 and RCODE 1.
  EXPECT_EQ(hex(formErr(empty)),
            "beef"
            "8181"
            "0000"
            "0000"
            "0000"
            "0000");
}

TEST(DnsParseTest, FormErrIsHeaderOnly) {
  std::string req = message(0xBEEF, 0x1100, 0, "");  // Opcode 2, RD
  std::string answer = formErr(req);
  ASSERT_EQ(answer.size(), 12u);
  // The opcode is carried over: 0x8000 + 0x1000 + 0x0100 + 0x0080 + 1 makes 0x9181.
  EXPECT_EQ(hex(answer),
            "beef"
            "9181"
            "0000"
            "0000"
            "0000"
            "0000");
}

// Each row is one question body placed at offset 12; a null err means that the name must decode to
// want.
TEST(DnsParseTest, NamesAndPointers) {
  struct Case {
    std::string name;
    std::string body;  // after the header, QDCOUNT 1
    const base::Error* err;
    std::string want;  // decoded name when no error
  };
  // "example.com" at offset 12, then a question at 12+13+4 that points to it.
  const std::string example(
      "\x07"
      "example\x03"
      "com\x00",
      13);
  // Literals are split after some length bytes because a hex escape swallows following hex digits,
  // so "\x07" must end before "Example". Lengths are given because of the embedded zeros. Among
  // the pointer rows, C0 0C points to offset 12, which is the pointer itself, and C0 20 points to
  // 32, ahead of it. A dot inside a label is refused, since the decoded text could not be told
  // from two labels.
  std::vector<Case> cases = {
      {"plain",
       std::string("\x05MiXeD\x07"
                   "Example\x03"
                   "COM\x00",
                   19) +
           kTypeClassA,
       nullptr, "mixed.example.com"},
      {"root", std::string("\x00", 1) + kTypeClassA, nullptr, ""},
      {"label_0x40", std::string("\x40", 1) + std::string(64, 'a') + std::string("\x00", 1) + kTypeClassA,
       &errBadName(), ""},
      {"label_0x80", std::string("\x80\x00", 2) + kTypeClassA, &errBadName(), ""},
      {"self_pointer", std::string("\xC0\x0C", 2) + kTypeClassA, &errBadName(), ""},
      {"forward_pointer", std::string("\xC0\x20", 2) + kTypeClassA, &errBadName(), ""},
      {"pointer_cut", std::string("\xC0", 1), &errTruncated(), ""},
      {"label_cut",
       std::string("\x05"
                   "ab",
                   3),
       &errTruncated(), ""},
      {"qtype_cut", example + std::string("\x00\x01\x00", 3), &errTruncated(), ""},
      {"dot_in_label",
       std::string("\x03"
                   "a.b\x03"
                   "com\x00",
                   9) +
           kTypeClassA,
       &errBadName(), ""},
      {"raw_bytes_kept",
       std::string("\x03"
                   "a b\x03"
                   "c\xffm\x00",
                   9) +
           kTypeClassA,
       nullptr, "a b.c\xffm"},
  };
  // 255-byte wire names pass, 256 fail: four labels of 63 make 256 with the zero.
  std::string label63 = "\x3f" + std::string(63, 'x');
  // Three labels of 63 take 3 * 64 = 192 bytes, this one takes 62 and the closing zero 1, which
  // makes 255.
  std::string label61 = "\x3d" + std::string(61, 'x');
  cases.push_back(
      {"wire_255", label63 + label63 + label63 + label61 + std::string("\x00", 1) + kTypeClassA, nullptr,
       std::string(63, 'x') + "." + std::string(63, 'x') + "." + std::string(63, 'x') + "." + std::string(61, 'x')});
  // One more byte in the last label gives 192 + 63 + 1 = 256, just over the limit.
  cases.push_back({"wire_256",
                   label63 + label63 + label63 + "\x3e" + std::string(62, 'x') + std::string("\x00", 1) + kTypeClassA,
                   &errBadName(), ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dnsMessage msg;
    auto st = Parse(message(1, 0x0100, 1, c.body), msg);
    if (c.err) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.err)) << st.error().message();
      // A bad question must still leave the ID readable.
      EXPECT_EQ(msg.Header.ID, 1);
    } else {
      ASSERT_THAT(st, IsOk());
      EXPECT_EQ(msg.Question.Name, c.want);
      EXPECT_EQ(msg.Question.Type, 1);
      EXPECT_EQ(msg.Question.Class, 1);
      // End is the offset just past the class: 17 for the root name, whose body is one zero byte
      // plus four bytes of type and class.
      EXPECT_EQ(msg.Question.End, 12 + c.body.size());
    }
  }
}

// A chain of n backward pointers ending at "example.com": the question's
// name is the last pointer.
std::string pointerChain(int n) {
  // The name fills offsets 12 to 24. The first pointer lies at 25 and holds C0 0C, the second at
  // 27 and holds C0 19, so each one points to the one before it.
  std::string body(
      "\x07"
      "example\x03"
      "com\x00",
      13);
  size_t target = 12;
  for (int i = 0; i < n; ++i) {
    size_t here = 12 + body.size();
    // The two top bits mark a pointer, and the other 14 hold the offset from the start of the
    // message.
    body.push_back(static_cast<char>(0xC0 | (target >> 8)));
    body.push_back(static_cast<char>(target & 0xFF));
    target = here;
  }
  return body;
}

// Fixes the limit on jumps: a chain of 17 pointers still decodes, and one of 18 is refused as a
// bad name.
TEST(DnsParseTest, PointerChains) {
  for (int n : {1, 17, 18}) {
    SCOPED_TRACE(n);
    std::string body = pointerChain(n);
    // The last two bytes of the body are the final pointer, so parsing starts there and has to
    // walk the whole chain back.
    size_t start = 12 + body.size() - 2;
    std::string m = message(7, 0x0100, 1, body + kTypeClassA);
    dnsQuestion q;
    auto st = parseQuestion(m, start, q);
    if (n <= 17) {
      ASSERT_THAT(st, IsOk());
      EXPECT_EQ(q.Name, "example.com");
      // Wire holds the name written out in full, without pointers.
      EXPECT_EQ(q.Wire, std::string("\x07"
                                    "example\x03"
                                    "com\x00",
                                    13));
      // End follows the type and class after the first pointer read, not the place where the jumps
      // ended.
      EXPECT_EQ(q.End, m.size());
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(errBadName()));
    }
  }
}

TEST(DnsParseTest, CutAtEveryOffsetNeverSucceedsOrOverreads) {
  // The message has 12 + 13 + 6 + 4 = 35 bytes, and its question starts at 29. Cuts up to 29 leave
  // nothing at the start offset, 30 splits the pointer, and 31 to 34 shorten the type and class.
  std::string full = message(9, 0x0100, 1, pointerChain(3) + kTypeClassA);
  for (size_t cut = 0; cut < full.size(); ++cut) {
    std::string part = full.substr(0, cut);  // exact size, so sanitizers see any overread
    dnsQuestion q;
    // Six bytes from the end: two for the last pointer and four for type and class.
    auto st = parseQuestion(part, full.size() - 6, q);
    ASSERT_FALSE(st) << cut;
    EXPECT_TRUE(st.error().Is(errTruncated())) << cut << ": " << st.error().message();
  }
}

TEST(DnsEncodeTest, NamesQueriesAndTypes) {
  // The empty name is the root, a lone zero byte.
  EXPECT_EQ(*encodeName(""), std::string(1, '\0'));
  EXPECT_EQ(*encodeName("A.b"), std::string("\x01"
                                            "A\x01"
                                            "b\x00",
                                            5));
  // Empty labels in any position, a label of 64 bytes, and a name whose wire form is 3 * 64 + 63 +
  // 1 = 256 bytes.
  for (const std::string& bad : std::vector<std::string>{"a.", ".a", "a..b", std::string(64, 'a') + ".b",
                                                         std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                                                             std::string(63, 'a') + "." + std::string(62, 'a')}) {
    auto r = encodeName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(errBadName()));
  }
  // ID 1234, flags 0100 (RD), one question, then the name, type 16 as 0010 and class 1.
  EXPECT_EQ(hex(*BuildQuery(0x1234, "a.b", 16)),
            "123401000001000000000000"
            "01610162"
            "00"
            "0010"
            "0001");
  // A type without a known name is written as TYPE and its number.
  EXPECT_EQ(qtypeName(0), "TYPE0");
  EXPECT_EQ(qtypeName(99), "TYPE99");
  EXPECT_EQ(qtypeName(65), "HTTPS");
  EXPECT_EQ(qtypeName(28), "AAAA");
}

TEST(DnsEncodeTest, BlockAnswersByType) {
  const IP v4 = IP::V4(127, 0, 0, 1), v6 = IP::V6Loopback();
  // Builds a query, overwrites its flag bytes at offsets 2 and 3, parses it, and returns the block
  // answer as hex.
  auto answerTo = [&](uint16_t qtype, const IP& a, const IP& b, uint16_t flags = 0x0100) {
    std::string q = *BuildQuery(0x55AA, "MiXeD.Example.COM", qtype);
    q[2] = static_cast<char>(flags >> 8);
    q[3] = static_cast<char>(flags);
    dnsMessage msg;
    EXPECT_THAT(Parse(q, msg), IsOk());
    return hex(blockAnswer(a, b, msg.Header, msg.Question));
  };
  // ID, flags 8180, one question and one answer, then the question name with its letters in the
  // case they were sent.
  const std::string head =
      "55aa8180000100010000000005"
      "4d69586544"
      "074578616d706c6503434f4d00";
  // The record names its owner by c00c, a pointer to the question at offset 12. The TTL 3c is 60
  // seconds, and four address bytes follow.
  EXPECT_EQ(answerTo(1, v4, v6), head +
                                     "00010001"
                                     "c00c"
                                     "0001"
                                     "0001"
                                     "0000003c"
                                     "0004"
                                     "7f000001");
  EXPECT_EQ(answerTo(28, v4, v6), head +
                                      "001c0001"
                                      "c00c"
                                      "001c"
                                      "0001"
                                      "0000003c"
                                      "0010"
                                      "00000000000000000000000000000001");
  // MX has no address to give, so the reply is a success with the question and an answer count of
  // zero.
  EXPECT_EQ(answerTo(15, v4, v6),
            "55aa8180000100000000000005"
            "4d69586544"
            "074578616d706c6503434f4d00"
            "000f0001");
  // With a default IP in the IPv4 place, a type A query gets no record; the IPv6 address does not
  // stand in for it.
  EXPECT_EQ(answerTo(1, IP{}, v6),
            "55aa8180000100000000000005"
            "4d69586544"
            "074578616d706c6503434f4d00"
            "00010001");
  // Opcode 2 and RD copied, AA, TC and CD dropped.
  EXPECT_EQ(answerTo(15, v4, v6, 0x1710).substr(4, 4), "9180");
}

// One line of the script's "read" output. The question and answers stay raw JSON because their
// arrays mix text and numbers: a question is name, type, class, and an answer is name, TTL, class,
// type and a list of values.
struct OracleMessage {
  uint16_t id = 0;
  bool qr = false, ra = false, rd = false, aa = false;
  int opcode = 0, rcode = 0;
  base::json::Value question, answers;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("id", &OracleMessage::id), field("qr", &OracleMessage::qr), field("ra", &OracleMessage::ra),
                  field("rd", &OracleMessage::rd), field("aa", &OracleMessage::aa),
                  field("opcode", &OracleMessage::opcode), field("rcode", &OracleMessage::rcode),
                  field("question", &OracleMessage::question), field("answers", &OracleMessage::answers));
  }
};

// Sends every message to one process and returns the results in output order, which the caller
// relies on to match them up. It uses EXPECT because ASSERT cannot be used in a function that
// returns a value.
std::vector<OracleMessage> oracleRead(const std::vector<std::string>& wires) {
  std::string input;
  for (const std::string& w : wires) input += hex(w) + "\n";
  auto out = base::testing::RunTool({"/usr/bin/python3", kOracle, "read"}, input);
  EXPECT_THAT(out.status, IsOk()) << out.err;
  std::vector<OracleMessage> messages;
  for (std::string_view line : base::Split(out.out, '\n')) {
    if (line.empty()) continue;
    messages.emplace_back();
    EXPECT_THAT(base::json::Unmarshal(line, messages.back()), IsOk()) << line;
  }
  return messages;
}

TEST(DnsOracleTest, DnspythonQueriesDecodeAndAnswersReadBack) {
  VANTOR_REQUIRE_PATH("/usr/lib/python3/dist-packages/dns/message.py");
  auto made = base::testing::RunTool({"/usr/bin/python3", kOracle, "make"});
  ASSERT_THAT(made.status, IsOk()) << made.err;
  std::vector<std::string> answers;
  std::vector<dnsMessage> decoded;
  for (std::string_view line : base::Split(made.out, '\n')) {
    if (line.empty()) continue;
    auto cols = base::Split(line, '\t');
    // The columns are the message in hex, the name, the type and the class.
    ASSERT_EQ(cols.size(), 4u);
    std::string wire = unhex(cols[0]);
    dnsMessage msg;
    ASSERT_THAT(Parse(wire, msg), IsOk()) << cols[1];
    // 4660 is 0x1234.
    EXPECT_EQ(msg.Header.ID, 4660);
    EXPECT_EQ(msg.Question.Name, cols[1]);
    EXPECT_EQ(std::to_string(msg.Question.Type), cols[2]);
    EXPECT_EQ(std::to_string(msg.Question.Class), cols[3]);
    decoded.push_back(msg);
    // Four replies per query in a fixed order: block answer, SERVFAIL, TXT record, FORMERR. The
    // checks below find reply k of query i at 4 * i + k.
    answers.push_back(blockAnswer(IP::V4(127, 0, 0, 1), IP::V6Loopback(), msg.Header, msg.Question));
    answers.push_back(buildResponse(kRcodeServFail, {}, msg.Header, msg.Question));
    answers.push_back(buildResponse(0, {{kTypeTXT, 0, std::string("\x05hello", 6)}}, msg.Header, msg.Question));
    answers.push_back(formErr(wire));
  }
  auto read = oracleRead(answers);
  // Has to stop the test on a mismatch, because the loop below indexes read without further
  // checks.
  ASSERT_EQ(read.size(), answers.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    const dnsQuestion& q = decoded[i].Question;
    SCOPED_TRACE(q.Name);
    for (size_t k = 0; k < 4; ++k) {
      const OracleMessage& m = read[4 * i + k];
      EXPECT_EQ(m.id, 4660);
      EXPECT_TRUE(m.qr && m.ra && m.rd && !m.aa);
      EXPECT_EQ(m.opcode, 0);
    }
    const OracleMessage& block = read[4 * i];
    EXPECT_EQ(block.rcode, 0);
    ASSERT_EQ(block.question.array().size(), 1u);
    EXPECT_EQ(block.question.array()[0].array()[1].text(), std::to_string(q.Type));
    EXPECT_EQ(block.question.array()[0].array()[2].text(), std::to_string(q.Class));
    std::string qname = block.question.array()[0].array()[0].text();
    // The reply keeps the case of the query while q.Name is lowered, so case is ignored. The
    // script writes names with a final dot, and the root as a single dot.
    EXPECT_TRUE(base::json::EqualFold(qname, q.Name + ".") || (q.Name.empty() && qname == ".")) << qname;
    if (q.Type == kTypeA) {
      ASSERT_EQ(block.answers.array().size(), 1u);
      EXPECT_EQ(base::json::Marshal(block.answers.array()[0]), "[\"" + qname + "\",60,1,1,[\"127.0.0.1\"]]");
    } else if (q.Type == kTypeAAAA) {
      ASSERT_EQ(block.answers.array().size(), 1u);
      EXPECT_EQ(base::json::Marshal(block.answers.array()[0]), "[\"" + qname + "\",60,1,28,[\"::1\"]]");
    } else {
      EXPECT_TRUE(block.answers.array().empty());
    }
    EXPECT_EQ(read[4 * i + 1].rcode, 2);
    EXPECT_EQ(read[4 * i + 1].question.array().size(), 1u);
    // The 05 in the record data is the length of the TXT string. It reads back as hello in quotes,
    // which JSON then escapes.
    EXPECT_EQ(base::json::Marshal(read[4 * i + 2].answers.array()[0]),
              "[\"" + qname + "\",0,1,16,[\"\\\"hello\\\"\"]]");
    // FORMERR is a bare header, so no question comes back with it.
    EXPECT_EQ(read[4 * i + 3].rcode, 1);
    EXPECT_TRUE(read[4 * i + 3].question.array().empty());
  }
}

}  // namespace
}  // namespace webfilter
