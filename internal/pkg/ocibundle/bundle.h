// A container's OCI bundle as every part of the agent sees it, and the injector chain that
// completes its runtime specification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/ocirt/spec.h"

namespace ow::ocibundle {

namespace specs = ow::lib::ocirt::specs;

// The `config` object of an OCI image configuration: what the image says about running it.
struct ImageConfig {
  std::string user;
  std::vector<std::string> exposed_ports;  // the keys of the set
  std::vector<std::string> env;
  std::vector<std::string> entrypoint;
  std::vector<std::string> cmd;
  std::vector<std::string> volumes;  // the keys of the set, in the set's order
  std::string working_dir;
  std::map<std::string, std::string> labels;
  std::string stop_signal;
};

// Bounds on an image configuration. The object itself is refused from its size, before it is
// read: 4 MiB is far past real images (a few KiB), and a creation holds a few times it at most
// while it reads and parses one.
inline constexpr std::size_t kMaxImageConfigBytes = 4 << 20;
// Environment entries and volumes.
inline constexpr std::size_t kMaxImageEnv = 10000;
inline constexpr std::size_t kMaxImageVolumes = 1000;
// The environment goes to execve, which takes arguments and environment together up to a
// quarter of the stack limit (2 MiB under the usual 8 MiB) and each string up to 128 KiB with
// its NUL: an image's environment is kept to half of the 2 MiB, so that the request's
// arguments and environment and what the agent adds still fit.
inline constexpr std::size_t kMaxImageEnvBytes = 1 << 20;
inline constexpr std::size_t kMaxImageEnvEntryBytes = 128 << 10;
// Labels are only carried; they stay with the bundle for the container's life.
inline constexpr std::size_t kMaxImageLabels = 1000;
inline constexpr std::size_t kMaxImageLabelBytes = 256 << 10;

// Decodes the JSON form ("User", "ExposedPorts", "Env", "Entrypoint", "Cmd", "Volumes",
// "WorkingDir", "Labels", "StopSignal"); unknown members are ignored, null counts as absent.
// A bound passed fails with "image configuration: Env has <n> entries, at most <bound> are
// allowed" (Volumes, Labels; ExposedPorts at the volumes' bound, Entrypoint and Cmd at the
// environment's), "image configuration: Env has <n> bytes, at most <bound> are allowed" (Labels:
// keys and values), "image configuration: Env entry <i> has <n> bytes, at most 131071 are
// allowed" (counted from 1) and "image configuration: oci-config.json has <n> bytes, at most
// <bound> are allowed" for a longer text. Only what the bounds admit is kept while the text is
// parsed.
Result<ImageConfig> ImageConfigFromJson(std::string_view text);
// The size refusal of ImageConfigFromJson, for an object whose size is known before it is read.
Result<> CheckImageConfigSize(uint64_t bytes);

class Injector;
using Injectors = std::vector<std::shared_ptr<Injector>>;

class Bundle {
 public:
  virtual ~Bundle() = default;
  // Assembles the bundle from `spec` (kept and edited in place) and the injectors in order.
  virtual Result<> Create(std::shared_ptr<specs::Spec> spec, const Injectors& injectors) = 0;
  // Unmounts and removes the bundle.
  virtual Result<> Delete() = 0;
  // The image configuration read by Create; empty before.
  virtual const ImageConfig& GetImageConfig() const = 0;
  virtual std::string ImagePath() const = 0;
  virtual std::string Path() const = 0;
  virtual std::string Rootfs() const = 0;
  // The specification given to Create; null before.
  virtual std::shared_ptr<specs::Spec> RuntimeConfig() const = 0;
  virtual std::string Volumes() const = 0;
};

class Injector {
 public:
  virtual ~Injector() = default;
  // Edits the bundle's specification and may stage files in the bundle directory or in
  // `writable_dir`, the overlay's writable layer.
  virtual Result<> Inject(Bundle& bundle, const std::string& writable_dir) = 0;
  // "*injector." and the type's name, for the chain's error text.
  virtual std::string_view TypeName() const = 0;
};

// The sections of a specification the bundle and its injectors rely on, in this order: "bad OCI
// spec provided: Root is nil" (then "Linux is nil", "Process is nil").
Result<> CheckSpecSections(const specs::Spec& spec);

// Runs injectors in order over one bundle.
class SpecInjector {
 public:
  // Refuses a specification without root, Linux or process section (CheckSpecSections).
  static Result<SpecInjector> New(Bundle& bundle, std::string writable_dir);
  // Stops at the first failure: "<type name>: <error>".
  Result<> Inject(const Injectors& injectors);

 private:
  SpecInjector(Bundle& bundle, std::string writable_dir)
      : bundle_(&bundle), writable_dir_(std::move(writable_dir)) {}
  Bundle* bundle_;
  std::string writable_dir_;
};

}  // namespace ow::ocibundle
