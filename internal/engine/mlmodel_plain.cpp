#include "internal/engine/mlmodel_plain.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace engine {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the plain form front to back; the first departure from it clears ok
// for good, and every later read then fails at once.
class plainReader {
 public:
  explicit plainReader(std::string_view text) : s_(text) {}

  bool ok() const { return ok_; }
  std::string_view rest() const { return s_.substr(p_); }

  bool expect(char c) {
    if (ok_ && p_ < s_.size() && s_[p_] == c) return ++p_, true;
    return ok_ = false;
  }
  bool peek(char c) const { return ok_ && p_ < s_.size() && s_[p_] == c; }

  // "key": as written.
  bool key(std::string_view k) {
    if (!expect('"') || s_.substr(p_, k.size()) != k) return ok_ = false;
    p_ += k.size();
    return expect('"') && expect(':');
  }
  // ,"key": as written.
  bool nextKey(std::string_view k) { return expect(',') && key(k); }

  std::string text() {
    if (!expect('"')) return {};
    const size_t start = p_;
    while (p_ < s_.size() && s_[p_] != '"' && s_[p_] != '\\' && s_[p_] >= 0x20 && s_[p_] <= 0x7E) ++p_;
    std::string out(s_.substr(start, p_ - start));
    expect('"');
    return out;
  }

  // A JSON number as a double, converted from its text as the codec converts
  // it. Refused: a value beyond double, and "-0", which the codec reads as
  // an integer and so as +0.
  double number() {
    const size_t start = p_;
    if (scanNumber() && s_[start] == '-' && s_[start + 1] == '0') ok_ = false;
    if (!ok_) return 0;
    double v = 0;
    const auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + p_, v);
    if (ec != std::errc() || end != s_.data() + p_ || !std::isfinite(v)) ok_ = false;
    return v;
  }

  // A JSON integer (no fraction, no exponent) that fits in 64 bits.
  int64_t integer() {
    const size_t start = p_;
    if (!scanNumber()) ok_ = false;
    if (!ok_) return 0;
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + p_, v);
    if (ec != std::errc() || end != s_.data() + p_) ok_ = false;
    return v;
  }

  // [item,item,...] with each item read by read().
  template <typename T, typename Read>
  std::vector<T> list(Read read) {
    std::vector<T> out;
    if (!expect('[')) return out;
    if (peek(']')) return ++p_, out;
    for (out.push_back(read()); peek(','); out.push_back(read())) ++p_;
    expect(']');
    return out;
  }

 private:
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? at p_; true when it has
  // neither fraction nor exponent.
  bool scanNumber() {
    if (!ok_) return false;
    if (p_ < s_.size() && s_[p_] == '-') ++p_;
    if (p_ < s_.size() && s_[p_] == '0') {
      ++p_;
    } else if (p_ < s_.size() && isDigit(s_[p_])) {
      while (p_ < s_.size() && isDigit(s_[p_])) ++p_;
    } else {
      return ok_ = false;
    }
    bool integral = true;
    if (p_ < s_.size() && s_[p_] == '.') {
      integral = false;
      if (++p_ >= s_.size() || !isDigit(s_[p_])) return ok_ = false;
      while (p_ < s_.size() && isDigit(s_[p_])) ++p_;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      integral = false;
      if (++p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (p_ >= s_.size() || !isDigit(s_[p_])) return ok_ = false;
      while (p_ < s_.size() && isDigit(s_[p_])) ++p_;
    }
    return integral;
  }

  std::string_view s_;
  size_t p_ = 0;
  bool ok_ = true;
};

mlTree readTree(plainReader& r) {
  mlTree t;
  r.expect('{');
  r.key("feature");
  t.Feature = r.list<int64_t>([&] { return r.integer(); });
  r.nextKey("threshold");
  t.Threshold = r.list<double>([&] { return r.number(); });
  r.nextKey("left");
  t.Left = r.list<int64_t>([&] { return r.integer(); });
  r.nextKey("right");
  t.Right = r.list<int64_t>([&] { return r.integer(); });
  r.nextKey("value");
  t.Value = r.list<double>([&] { return r.number(); });
  r.expect('}');
  return t;
}

}  // namespace

std::optional<mlModel> readPlainModel(std::string_view text) {
  plainReader r(text);
  mlModel m;
  r.expect('{');
  r.key("format");
  m.Format = r.text();
  r.nextKey("id");
  m.ID = r.text();
  r.nextKey("featureVersion");
  m.FeatureVersion = r.text();
  r.nextKey("features");
  m.Features = r.list<std::string>([&] { return r.text(); });
  r.nextKey("base");
  m.Base = r.number();
  r.nextKey("trees");
  m.Trees = r.list<mlTree>([&] { return readTree(r); });
  r.nextKey("thresholds");
  r.expect('{');
  r.key("suspicious");
  m.Thresholds.Suspicious = r.number();
  r.nextKey("malicious");
  m.Thresholds.Malicious = r.number();
  r.expect('}');
  r.expect(',');
  if (!r.ok()) return std::nullopt;
  // The training notes, the last member and a few hundred bytes, through the codec.
  base::Result<base::json::Value> tail = base::json::Parse("{" + std::string(r.rest()));
  if (!tail || tail->type() != base::json::Value::Type::Object || tail->object().size() != 1 ||
      tail->object()[0].first != "calibration" || !base::json::FromValue(tail->object()[0].second, m.Calibration))
    return std::nullopt;
  return m;
}

}  // namespace engine
