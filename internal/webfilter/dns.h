// The minimal DNS wire codec of the resolver: the fixed header and the first
// question of a message, the answers the resolver writes itself (block
// answers, the self-probe answer, FORMERR and SERVFAIL) and its one query.
// Everything else passes through byte for byte. Pure functions; decoding
// never reads past the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/webfilter/netaddr.h"

namespace webfilter {

constexpr uint16_t kFlagQR = 0x8000;
constexpr uint16_t kOpcodeMask = 0x7800;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeTXT = 16;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kClassIN = 1;
constexpr uint8_t kRcodeFormErr = 1;
constexpr uint8_t kRcodeServFail = 2;
constexpr size_t kHeaderLen = 12;

struct dnsHeader {
  uint16_t ID = 0, Flags = 0, QDCount = 0, ANCount = 0, NSCount = 0, ARCount = 0;
  friend bool operator==(const dnsHeader&, const dnsHeader&) = default;
};

struct dnsQuestion {
  std::string Name;  // "A"-"Z" folded, labels joined by ".", no trailing dot; "" for the root
  std::string Wire;  // pointers resolved, labels as received, closing zero; at most 255 bytes
  uint16_t Type = 0;
  uint16_t Class = 0;
  size_t End = 0;  // offset just past QCLASS
};

struct dnsMessage {
  dnsHeader Header;
  dnsQuestion Question;
};

struct record {
  uint16_t Type = 0;
  uint32_t TTL = 0;
  std::string RData;
};

const base::Error& errTruncated();   // "dns: mensaje truncado"
const base::Error& errBadName();     // "dns: nombre no válido"
const base::Error& errNoQuestion();  // "dns: sin pregunta"

// Decodes the header and the first question into out. The header is filled
// whenever the message holds 12 bytes, also when an error is returned.
base::Status Parse(std::string_view message, dnsMessage& out);
base::Status parseQuestion(std::string_view message, size_t offset, dnsQuestion& out);

// An answer to the request: QR and RA set, Opcode and RD copied, the given
// RCODE; the question (when it has a wire name) and the records, each owned
// by a pointer to the question name and of class IN.
std::string buildResponse(uint8_t rcode, const std::vector<record>& records, const dnsHeader& header,
                          const dnsQuestion& question);
// A header-only FORMERR answer from the request's raw header; "" when the
// request is shorter than 12 bytes.
std::string formErr(std::string_view request);
// A NOERROR answer: one A (TTL 60) for type A and an IPv4 address, one AAAA
// for type AAAA and an IPv6 address, no records otherwise.
std::string blockAnswer(const IP& blockIPv4, const IP& blockIPv6, const dnsHeader& header, const dnsQuestion& question);

base::Result<std::string> encodeName(std::string_view name);
base::Result<std::string> BuildQuery(uint16_t id, std::string_view name, uint16_t qtype);
std::string qtypeName(uint16_t qtype);

}  // namespace webfilter
