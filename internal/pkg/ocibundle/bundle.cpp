#include "internal/pkg/ocibundle/bundle.h"

#include <nlohmann/json.hpp>

#include "lib/base/nesting.h"

namespace ow::ocibundle {
namespace {

using nlohmann::json;
using Event = json::parse_event_t;

// Type checks of the members; a value is moved out of the parsed document, never copied.
Result<> Strings(json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(std::string("json: cannot unmarshal member ") + key);
  out.reserve(it->size());
  for (auto& v : *it) {
    if (!v.is_string()) return Fail(std::string("json: cannot unmarshal member ") + key);
    out.push_back(std::move(v.get_ref<std::string&>()));
  }
  return {};
}

Result<> Set(json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(std::string("json: cannot unmarshal member ") + key);
  out.reserve(it->size());
  for (const auto& [k, v] : it->items()) out.push_back(k);
  return {};
}

Result<> Text(json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string("json: cannot unmarshal member ") + key);
  out = std::move(it->get_ref<std::string&>());
  return {};
}

// What the parse may keep of one member: its entries, and for Env and Labels their bytes.
struct MemberBound {
  std::string_view name;
  std::size_t entries;  // 0 for a text: nothing nested in it is kept
  std::size_t bytes;    // 0: bounded by the object's size only
};

// A container takes an image's environment and volumes one by one into its specification, the
// runtime makes a mount for each volume, and the configuration stays with the bundle for the
// container's life: counts far above any real image's are refused. The other lists are held to
// the same counts, so that no member of a configuration within its size grows into a document
// many times that size.
constexpr MemberBound kBounds[] = {
    {"Env", kMaxImageEnv, kMaxImageEnvBytes},
    {"Volumes", kMaxImageVolumes, 0},
    {"Labels", kMaxImageLabels, kMaxImageLabelBytes},
    {"ExposedPorts", kMaxImageVolumes, 0},
    {"Entrypoint", kMaxImageEnv, 0},
    {"Cmd", kMaxImageEnv, 0},
    {"User", 0, 0},
    {"WorkingDir", 0, 0},
    {"StopSignal", 0, 0},
};

std::string Refusal(std::string_view what, std::size_t n, std::string_view unit,
                    std::size_t limit) {
  return "image configuration: " + std::string(what) + " has " + std::to_string(n) + " " +
         std::string(unit) + ", at most " + std::to_string(limit) + " are allowed";
}

// Follows the parse and keeps only what a configuration within its bounds holds: members not
// read here, values nested below a member's entries, and entries past a bound are dropped as
// they are read, while every entry is still counted for the refusal's text.
class Scan {
 public:
  Scan() {
    for (std::size_t i = 0; i < std::size(kBounds); ++i) counted_[i].bound = &kBounds[i];
  }

  bool Keep(int depth, Event event, const json& parsed) {
    if (depth == 1 && event == Event::key) {
      member_ = nullptr;
      for (const auto& b : kBounds) {
        if (b.name == parsed.get_ref<const std::string&>()) member_ = &counted_[&b - kBounds];
      }
      return member_ != nullptr;
    }
    if (depth < 2 || member_ == nullptr) return true;
    if (depth > 2) return false;
    Counted& m = *member_;
    const bool keyed =
        m.bound->name == "Volumes" || m.bound->name == "Labels" || m.bound->name == "ExposedPorts";
    // An entry of a list ends with its value; one of a set or of the labels starts with its key.
    const bool entry_done =
        keyed ? event == Event::key
              : event == Event::value || event == Event::array_end || event == Event::object_end;
    if (entry_done) ++m.entries;
    if (event == Event::key || (event == Event::value && parsed.is_string())) {
      const std::size_t n = parsed.get_ref<const std::string&>().size();
      m.bytes += n;
      if (m.bound->name == "Env" && n >= kMaxImageEnvEntryBytes && longest_env_ == 0) {
        longest_env_ = n;
        longest_env_at_ = m.entries;
      }
    }
    return m.entries <= m.bound->entries && (m.bound->bytes == 0 || m.bytes <= m.bound->bytes) &&
           longest_env_ == 0;
  }

  // The first bound passed, in the order of the members above.
  Result<> Check() const {
    for (const auto& m : counted_) {
      if (m.bound->entries != 0 && m.entries > m.bound->entries) {
        return Fail(Refusal(m.bound->name, m.entries, "entries", m.bound->entries));
      }
      if (m.bound->bytes != 0 && m.bytes > m.bound->bytes) {
        return Fail(Refusal(m.bound->name, m.bytes, "bytes", m.bound->bytes));
      }
    }
    if (longest_env_ != 0) {
      return Fail(Refusal("Env entry " + std::to_string(longest_env_at_), longest_env_, "bytes",
                          kMaxImageEnvEntryBytes - 1));
    }
    return {};
  }

 private:
  struct Counted {
    const MemberBound* bound = nullptr;
    std::size_t entries = 0;
    std::size_t bytes = 0;
  };
  Counted counted_[std::size(kBounds)];
  Counted* member_ = nullptr;
  std::size_t longest_env_ = 0;
  std::size_t longest_env_at_ = 0;
};

}  // namespace

Result<> CheckImageConfigSize(uint64_t bytes) {
  if (bytes <= kMaxImageConfigBytes) return {};
  return Fail(Refusal("oci-config.json", bytes, "bytes", kMaxImageConfigBytes));
}

Result<ImageConfig> ImageConfigFromJson(std::string_view text) {
  if (auto r = CheckImageConfigSize(text.size()); !r) return std::unexpected(r.error());
  if (const std::size_t at = JsonTooDeepAt(text); at != std::string_view::npos) {
    return Fail(json::parse_error::create(101, at + 1, NestingText(), nullptr).what());
  }
  Scan scan;
  json j;
  try {
    j = json::parse(text, [&scan](int depth, Event event, json& parsed) {
      return scan.Keep(depth, event, parsed);
    });
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
  if (!j.is_object()) return Fail("json: cannot unmarshal non-object into image configuration");
  if (auto r = scan.Check(); !r) return std::unexpected(r.error());
  ImageConfig c;
  for (auto r : {Text(j, "User", c.user), Set(j, "ExposedPorts", c.exposed_ports),
                 Strings(j, "Env", c.env), Strings(j, "Entrypoint", c.entrypoint),
                 Strings(j, "Cmd", c.cmd), Set(j, "Volumes", c.volumes),
                 Text(j, "WorkingDir", c.working_dir), Text(j, "StopSignal", c.stop_signal)}) {
    if (!r) return std::unexpected(r.error());
  }
  if (auto it = j.find("Labels"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("json: cannot unmarshal member Labels");
    for (auto& [k, v] : it->items()) {
      if (!v.is_string()) return Fail("json: cannot unmarshal member Labels");
      c.labels.emplace(k, std::move(v.get_ref<std::string&>()));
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
