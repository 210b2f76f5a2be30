/*
 * Turns LinuxDNS into JSON and back through linuxWire, a flat copy that adds a base64 partner to
 * each of three texts. Encoding fills a partner only when its text is not valid UTF-8. Decoding
 * lets the codec of linuxWire read the keys, then replaces each text whose partner is usable, and
 * hands the result to the caller as the last step.
 */
#include "internal/webfilter/snapshot.h"

#include "internal/base/encoding.h"
#include "internal/base/unicode.h"

namespace webfilter {
namespace {

// LinuxDNS as written, with the exact bytes of texts that are not UTF-8.
struct linuxWire {
  bool Resolved = false;
  std::string ResolvConf;
  std::string ResolvConfBase64;
  std::string Symlink;
  std::string SymlinkBase64;
  base::Slice<std::string> Upstreams;
  std::optional<std::string> DropIn;
  std::string DropInBase64;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("resolved", &linuxWire::Resolved), field("resolv_conf", &linuxWire::ResolvConf),
                  field("resolv_conf_base64", &linuxWire::ResolvConfBase64, kOmitEmpty),
                  field("symlink", &linuxWire::Symlink, kOmitEmpty),
                  field("symlink_base64", &linuxWire::SymlinkBase64, kOmitEmpty),
                  field("upstreams", &linuxWire::Upstreams), field("drop_in", &linuxWire::DropIn, kOmitEmpty),
                  field("drop_in_base64", &linuxWire::DropInBase64, kOmitEmpty));
  }
};

// The base64 of text when JSON text cannot carry it, else nothing.
std::string exactBytes(std::string_view text) {
  // The bytes "caf" followed by 0xE9 are not UTF-8 and give "Y2Fm6Q=="; plain "cafe" gives an
  // empty string, which kOmitEmpty leaves out of the JSON.
  return base::IsValidUTF8(text) ? std::string() : base::Base64Encode(text);
}

// The exact bytes when they were kept and decode, else the text as read.
void takeExact(const std::string& encoded, std::string& text) {
  // Base64 that does not decode is no error: the text stays as it was read.
  if (encoded.empty()) return;
  if (auto bytes = base::Base64Decode(encoded)) text = std::move(*bytes);
}

}  // namespace
}  // namespace webfilter

namespace base::json {

void Codec<webfilter::LinuxDNS>::Encode(Writer& w, const webfilter::LinuxDNS& v) {
  const webfilter::linuxWire wire{.Resolved = v.Resolved,
                                  .ResolvConf = v.ResolvConf,
                                  .ResolvConfBase64 = webfilter::exactBytes(v.ResolvConf),
                                  .Symlink = v.Symlink,
                                  .SymlinkBase64 = webfilter::exactBytes(v.Symlink),
                                  .Upstreams = v.Upstreams,
                                  .DropIn = v.DropIn,
                                  .DropInBase64 = v.DropIn ? webfilter::exactBytes(*v.DropIn) : std::string()};
  Codec<webfilter::linuxWire>::Encode(w, wire);
}

Status Codec<webfilter::LinuxDNS>::Decode(const Value& v, webfilter::LinuxDNS& out, DecodeState& st) {
  // Starts from the values already in out, while the base64 partners start empty, so that only
  // partners found in this JSON can replace a text.
  webfilter::linuxWire wire{.Resolved = out.Resolved,
                            .ResolvConf = out.ResolvConf,
                            .Symlink = out.Symlink,
                            .Upstreams = out.Upstreams,
                            .DropIn = out.DropIn};
  // Returns before out is assigned, so a failed decode leaves the caller's value as it was.
  if (auto decoded = Codec<webfilter::linuxWire>::Decode(v, wire, st); !decoded) return decoded;
  webfilter::takeExact(wire.ResolvConfBase64, wire.ResolvConf);
  webfilter::takeExact(wire.SymlinkBase64, wire.Symlink);
  // A partner without a drop_in text is ignored, so an absent file stays absent.
  if (wire.DropIn) webfilter::takeExact(wire.DropInBase64, *wire.DropIn);
  out = webfilter::LinuxDNS{.Resolved = wire.Resolved,
                            .ResolvConf = std::move(wire.ResolvConf),
                            .Symlink = std::move(wire.Symlink),
                            .Upstreams = std::move(wire.Upstreams),
                            .DropIn = std::move(wire.DropIn)};
  return {};
}

}  // namespace base::json
