// libFuzzer target: any bytes as a model file over a three-name feature set,
// and a model that loads evaluated on a few vectors.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "internal/engine/mlmodel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> names = {"a", "b", "c"};
  auto model = engine::loadModel(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz", names);
  if (!model) return 0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const std::vector<double>& v : {std::vector<double>{0, 0, 0}, {1e300, -1e300, nan}, {0.5, 7, -3}})
    (void)(*model)->score(v);
  return 0;
}
