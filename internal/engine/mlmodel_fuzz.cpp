// libFuzzer target: any bytes as a model file over a three-name feature set,
// and a model that loads evaluated on a few vectors; the same bytes as model
// text, which the plain reader reads as the JSON codec does whenever it
// vouches for them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/engine/mlmodel_testing.h"
#include "internal/engine/mlmodel.h"
#include "internal/engine/mlmodel_plain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (std::optional<engine::mlModel> plain = engine::readPlainModel(bytes)) {
    engine::mlModel codec;
    if (!base::json::Unmarshal(bytes, codec) || !engine::testing::sameModel(*plain, codec)) std::abort();
  }
  static const std::vector<std::string> names = {"a", "b", "c"};
  auto model = engine::loadModel(bytes, "fuzz", names);
  if (!model) return 0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const std::vector<double>& v : {std::vector<double>{0, 0, 0}, {1e300, -1e300, nan}, {0.5, 7, -3}})
    (void)(*model)->score(v);
  return 0;
}
