/*
 * Loads gzip-compressed tree models and scores feature vectors with them. loadModel unpacks the
 * text, parses it and runs check before it hands out a shared model. predict then walks the trees
 * without bounds checks, relying on that validation and on a vector as long as Features. score
 * turns the prediction into a rounded probability, a level and the names of the strongest
 * features.
 */
#include "internal/engine/mlmodel.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>

#include "internal/base/gofmt.h"
#include "internal/engine/mlfeatures.h"
#include "internal/engine/mlmodel_plain.h"

namespace engine {
namespace {

// Bounds the memory that a small compressed input can expand into.
constexpr size_t kMaxModelText = 64 << 20;
constexpr size_t kTopFeatures = 5;
constexpr double kRawLimit = 60;

base::Error unreadable(std::string_view why) {
  return base::Error::Wrap("modelo ML ilegible", base::Error(std::string(why)));
}

// The decompressed text of a gzip stream (members one after another), cut
// silently at kMaxModelText. A bad header, corrupt data or a trailer that
// does not match fails.
base::Result<std::string> gunzip(std::string_view data) {
  if (data.empty()) return base::Fail(unreadable("fin de los datos antes de la cabecera gzip"));
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept only a gzip wrapper and verify its trailer.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return base::Fail(unreadable("zlib no se inicia"));
  std::string out;
  std::string_view rest = data;
  char chunk[1 << 16];
  std::string failure;
  while (out.size() < kMaxModelText) {
    if (z.avail_in == 0 && !rest.empty()) {
      // avail_in is narrower than size_t on 64-bit platforms, so large input is fed in pieces of
      // at most 1 GiB.
      const size_t n = std::min<size_t>(rest.size(), 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
      z.avail_in = static_cast<uInt>(n);
      rest.remove_prefix(n);
    }
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    // The last chunk may cross the limit; only the part that still fits is appended.
    out.append(chunk, std::min(sizeof chunk - z.avail_out, kMaxModelText - out.size()));
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0 && rest.empty()) break;
      inflateReset(&z);  // another gzip member follows
    } else if (rc == Z_BUF_ERROR && z.avail_in == 0 && rest.empty()) {
      // zlib wants more input and none is left, so the stream stops before its end marker.
      failure = "fin inesperado de los datos gzip";
      break;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failure = z.msg ? z.msg : "datos gzip corruptos";
      break;
    }
  }
  inflateEnd(&z);
  if (!failure.empty()) return base::Fail(unreadable(failure));
  return out;
}

// A negative feature marks a leaf, whose child indices are ignored. Children must lie after their
// parent, so each step of a walk moves forward and it must end: with three nodes, 0 may point to 1
// and 2, but 1 may not point back to 0.
bool wellFormed(const mlTree& t, size_t features) {
  const size_t n = t.Feature.size();
  if (n == 0 || t.Threshold.size() != n || t.Left.size() != n || t.Right.size() != n || t.Value.size() != n)
    return false;
  for (size_t k = 0; k < n; ++k) {
    const int64_t f = t.Feature[k];
    if (f < 0) continue;
    const auto node = static_cast<int64_t>(k), size = static_cast<int64_t>(n);
    if (static_cast<uint64_t>(f) >= features) return false;
    if (!(node < t.Left[k] && t.Left[k] < size && node < t.Right[k] && t.Right[k] < size)) return false;
  }
  return true;
}

// Names are compared position by position, because the trees refer to features by index only.
base::Status check(const mlModel& m, std::string_view featureSet, const std::vector<std::string>& names) {
  if (m.Format != kModelFormat) return base::Fail("formato de modelo ML desconocido: " + base::Quote(m.Format));
  if (m.FeatureVersion != featureSet || m.Features.size() != names.size())
    return base::Fail("el modelo ML se entrenó con otras características");
  for (size_t i = 0; i < names.size(); ++i)
    if (m.Features[i] != names[i])
      return base::Fail("el modelo ML espera la característica " + base::Quote(m.Features[i]) +
                        " donde el motor produce " + base::Quote(names[i]));
  const mlThresholds& t = m.Thresholds;
  // Written as a negated conjunction so that a NaN threshold, for which every comparison is false,
  // is rejected too.
  if (m.Trees.empty() || !(0 < t.Suspicious && t.Suspicious < 1 && t.Suspicious <= t.Malicious && t.Malicious <= 1))
    return base::Fail("el modelo ML no tiene árboles o umbrales válidos");
  for (size_t i = 0; i < m.Trees.size(); ++i)
    if (!wellFormed(m.Trees[i], names.size()))
      return base::Fail("árbol " + std::to_string(i) + " del modelo ML mal formado");
  return {};
}

}  // namespace

base::Result<mlModelPtr> loadModel(std::string_view data, std::string_view featureSet,
                                   const std::vector<std::string>& names) {
  base::Result<std::string> text = gunzip(data);
  if (!text) return std::unexpected(text.error());
  auto model = std::make_shared<mlModel>();
  // The built-in models are in the plain form; the codec reads any other text.
  if (std::optional<mlModel> plain = readPlainModel(*text))
    *model = std::move(*plain);
  else if (base::Status s = base::json::Unmarshal(*text, *model); !s)
    return base::Fail(base::Error::Wrap("modelo ML inválido", s.error()));
  if (base::Status s = check(*model, featureSet, names); !s) return std::unexpected(s.error());
  return mlModelPtr(std::move(model));
}

base::Result<mlModelPtr> loadMLModel(std::string_view data) {
  return loadModel(data, kFileFeatureSet, MLFeatureNames());
}

mlModel::prediction mlModel::predict(const std::vector<double>& values) const {
  double raw = Base;
  std::vector<double> sums(Features.size(), 0);
  for (const mlTree& t : Trees) {
    size_t node = 0;
    while (t.Feature[node] >= 0) {
      const auto f = static_cast<size_t>(t.Feature[node]);
      // A value equal to the threshold goes left.
      const size_t next = static_cast<size_t>(values[f] <= t.Threshold[node] ? t.Left[node] : t.Right[node]);
      sums[f] += t.Value[next] - t.Value[node];
      node = next;
    }
    raw += t.Value[node];
  }
  prediction p;
  for (size_t f = 0; f < sums.size(); ++f)
    if (sums[f] > 0) p.top.push_back({Features[f], sums[f]});
  std::ranges::sort(p.top, [](const mlContribution& a, const mlContribution& b) {
    // Equal contributions are ordered by name, so the same input gives the same list.
    return a.value != b.value ? a.value > b.value : a.name < b.name;
  });
  if (p.top.size() > kTopFeatures) p.top.resize(kTopFeatures);
  // Clamping keeps the exponential finite even for extreme sums.
  p.raw = std::clamp(raw, -kRawLimit, kRawLimit);
  p.probability = 1 / (1 + std::exp(-p.raw));
  return p;
}

MLScore mlModel::score(const std::vector<double>& values) const {
  const prediction p = predict(values);
  MLScore s;
  s.Model = ID;
  s.Probability = std::round(p.probability * 10000) / 10000;
  s.Suspicious = Thresholds.Suspicious;
  s.Malicious = Thresholds.Malicious;
  // Levels use the unrounded probability: with a threshold of 0.9, 0.89996 is reported as 0.9 but
  // does not reach that level.
  if (p.probability >= Thresholds.Malicious)
    s.Level = std::string(kMalicious);
  else if (p.probability >= Thresholds.Suspicious)
    s.Level = std::string(kSuspicious);
  for (const mlContribution& c : p.top) s.Top.push_back(c.name);
  return s;
}

}  // namespace engine
