// CNI plug-in results as a plug-in prints them (and the same bytes as a configuration list),
// converted into every result version the agent uses: a converted result converts to its own
// version unchanged, and back from there as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/base/json.h"
#include "lib/cni/cni.h"

namespace cni = ow::lib::cni;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The same bytes as a network's configuration list.
  if (auto list =
          cni::ParseConfigList(std::string_view(reinterpret_cast<const char*>(data), size))) {
    for (const auto& plugin : list->plugins) {
      if (!cni::CheckPluginType(plugin.type)) std::abort();
    }
  }
  cni::Json result;
  try {
    // As the agent reads a plug-in's result.
    result = ow::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const cni::Json::exception&) {
    return 0;
  }
  for (const char* to : {"0.3.0", "0.3.1", "0.4.0", "1.0.0"}) {
    auto converted = cni::ConvertResult(result, to);
    if (!converted) continue;
    auto same = cni::ConvertResult(*converted, to);
    if (!same || *same != *converted) std::abort();
    for (const char* other : {"0.3.0", "0.3.1", "0.4.0", "1.0.0"}) {
      auto there = cni::ConvertResult(*converted, other);
      if (!there) continue;
      (void)there->dump();
    }
  }
  (void)cni::SupportedVersion(result.is_object() && result.contains("cniVersion") &&
                                      result["cniVersion"].is_string()
                                  ? result["cniVersion"].get<std::string>()
                                  : std::string());
  return 0;
}
