#include "internal/pkg/ocibundle/bundle.h"

#include <nlohmann/json.hpp>

#include "lib/base/json.h"

namespace ow::ocibundle {
namespace {

using nlohmann::json;

Result<> Strings(const json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(std::string("json: cannot unmarshal member ") + key);
  for (const auto& v : *it) {
    if (!v.is_string()) return Fail(std::string("json: cannot unmarshal member ") + key);
    out.push_back(v.get<std::string>());
  }
  return {};
}

Result<> Set(const json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(std::string("json: cannot unmarshal member ") + key);
  for (const auto& [k, v] : it->items()) out.push_back(k);
  return {};
}

Result<> Text(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string("json: cannot unmarshal member ") + key);
  out = it->get<std::string>();
  return {};
}

// A container takes an image's environment and volumes one by one into its specification, and
// the runtime makes a mount for each volume: counts far above any real image's are refused.
Result<> CheckCount(const json& j, const char* key, std::size_t limit) {
  auto it = j.find(key);
  if (it == j.end() || !(it->is_array() || it->is_object()) || it->size() <= limit) return {};
  return Fail(std::string("image configuration: ") + key + " has " + std::to_string(it->size()) +
              " entries, at most " + std::to_string(limit) + " are allowed");
}

}  // namespace

Result<ImageConfig> ImageConfigFromJson(std::string_view text) {
  json j;
  try {
    j = ParseJson(text);
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
  if (!j.is_object()) return Fail("json: cannot unmarshal non-object into image configuration");
  for (auto r : {CheckCount(j, "Env", kMaxImageEnv), CheckCount(j, "Volumes", kMaxImageVolumes)}) {
    if (!r) return std::unexpected(r.error());
  }
  ImageConfig c;
  for (auto r : {Text(j, "User", c.user), Set(j, "ExposedPorts", c.exposed_ports),
                 Strings(j, "Env", c.env), Strings(j, "Entrypoint", c.entrypoint),
                 Strings(j, "Cmd", c.cmd), Set(j, "Volumes", c.volumes),
                 Text(j, "WorkingDir", c.working_dir), Text(j, "StopSignal", c.stop_signal)}) {
    if (!r) return std::unexpected(r.error());
  }
  if (auto it = j.find("Labels"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("json: cannot unmarshal member Labels");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return Fail("json: cannot unmarshal member Labels");
      c.labels[k] = v.get<std::string>();
    }
  }
  return c;
}

Result<> CheckSpecSections(const specs::Spec& spec) {
  if (!spec.root) return Fail("bad OCI spec provided: Root is nil");
  if (!spec.linux) return Fail("bad OCI spec provided: Linux is nil");
  if (!spec.process) return Fail("bad OCI spec provided: Process is nil");
  return {};
}

Result<SpecInjector> SpecInjector::New(Bundle& bundle, std::string writable_dir) {
  auto spec = bundle.RuntimeConfig();
  if (!spec) return Fail("empty OCI spec provided");
  if (auto r = CheckSpecSections(*spec); !r) return Fail(std::move(r.error()));
  return SpecInjector(bundle, std::move(writable_dir));
}

Result<> SpecInjector::Inject(const Injectors& injectors) {
  for (const auto& injector : injectors) {
    if (auto r = injector->Inject(*bundle_, writable_dir_); !r) {
      return Fail(Wrap(injector->TypeName(), r.error()));
    }
  }
  return {};
}

}  // namespace ow::ocibundle
