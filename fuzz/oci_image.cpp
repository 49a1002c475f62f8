// OCI image manifests, indexes and configurations as a registry serves them (and skopeo lays
// them out): the SIF artifact's layer, the tagged manifest of an index, the manifest's
// configuration, and the execution parameters written into the SIF, whose JSON must parse back
// with every member of the kind the runtime side reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/app/image/oci_puller.h"

namespace image = ow::image;

namespace {

bool WellFormedDigest(const std::string& digest) {
  const auto colon = digest.find(':');
  if (colon == std::string::npos) return false;
  for (char c : std::string_view(digest).substr(colon + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto sif = image::ReadSIFManifest(text)) {
    if (!sif->layer_digest.empty() && (!sif->sif_config || !WellFormedDigest(sif->layer_digest))) {
      std::abort();
    }
  }
  if (auto digest = image::TaggedManifestDigest(text, "tmp")) {
    if (!WellFormedDigest(*digest)) std::abort();
  }
  if (auto digest = image::ManifestConfigDigest(text)) {
    if (!WellFormedDigest(*digest)) std::abort();
  }
  // The digest an index names for this node goes into a manifest URL.
  if (auto digest = image::PlatformManifestDigest(text)) {
    if (!WellFormedDigest(*digest)) std::abort();
  }
  (void)image::DeclaredBytes(text);
  auto config = image::ExecutionConfigJSON(text);
  if (!config) return 0;
  nlohmann::json back;
  try {
    back = nlohmann::json::parse(*config);
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
  if (!back.is_object()) std::abort();
  for (const char* name : {"User", "WorkingDir", "StopSignal"}) {
    if (back.contains(name) && !back[name].is_string()) std::abort();
  }
  for (const char* name : {"Env", "Entrypoint", "Cmd"}) {
    if (!back.contains(name)) continue;
    if (!back[name].is_array()) std::abort();
    for (const auto& item : back[name]) {
      if (!item.is_string()) std::abort();
    }
  }
  for (const char* name : {"ExposedPorts", "Volumes", "Labels"}) {
    if (back.contains(name) && !back[name].is_object()) std::abort();
  }
  return 0;
}
