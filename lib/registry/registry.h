// A client of the OCI distribution protocol: HEAD and GET of manifests and
// blobs, Basic and Bearer token authentication, redirects that never carry
// credentials to another host, connect and low-speed timeouts.
//
// Registries are reached over HTTPS with the system's CAs. An insecure
// registry (marked so, or on a loopback host) is tried over HTTPS without
// verification first, then over plain HTTP.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace ow::lib::registry {

inline constexpr std::string_view kDefaultRegistry = "docker.io";
inline constexpr std::string_view kOciManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kOciIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kDockerManifest =
    "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view kDockerManifestList =
    "application/vnd.docker.distribution.manifest.list.v2+json";

// The kind of the error of a registry that answered the TLS handshake in plain HTTP: it is
// reached only when listed as insecure.
inline constexpr std::string_view kErrPlainHttp = "registry.plain-http";
// The kind of the error of bytes that are not what was asked for: a manifest or blob whose digest
// does not match, a blob longer than its declared size.
inline constexpr std::string_view kErrWrongBytes = "registry.wrong-bytes";
// The kind of the error of a transfer that brought less than the low-speed rate for the
// low-speed time.
inline constexpr std::string_view kErrStalled = "registry.stalled";

struct Reference {
  std::string registry{};    // host with its port
  std::string repository{};  // path, "library/<name>" for single names on the default registry
  std::string tag{};         // empty in digest form
  std::string digest{};      // "sha256:..." in digest form
  bool insecure = false;     // marked insecure by the configuration

  // "<registry>/<repository>".
  std::string Name() const;
  // Name() + ":" + tag, or Name() + "@" + digest.
  std::string FullName() const;
  // The tag or the digest, as the manifest URL names it.
  std::string Identifier() const { return digest.empty() ? tag : digest; }
  // Insecure, or a host (without its port) "localhost", "127.0.0.1" or "::1".
  bool IsInsecure() const;

  // "[host[:port]/]path[:tag][@digest]"; a first component that has a "." or ":"
  // or is "localhost" is the registry, else `default_registry` applies.
  static Result<Reference> Parse(std::string_view text,
                                 std::string_view default_registry = kDefaultRegistry);
};

struct BasicAuth {
  std::string username;
  std::string password;
};

struct ClientOptions {
  std::optional<BasicAuth> basic{};
  // The time to connect, and how long a transfer may bring less than `low_speed_bytes` a
  // second, counted over a window that slides (StallWatch): from its first slow second.
  long connect_timeout_seconds = 30;
  long low_speed_seconds = 60;
  long low_speed_bytes = 1;
};

struct Manifest {
  std::string media_type;
  // "sha256:" and 64 lower-case hex digits: of the body received, or (after Head) the
  // registry's Docker-Content-Digest, checked to be of that form.
  std::string digest;
  std::string body;  // empty after Head
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The media type and digest of the reference's manifest, without its body.
  Result<Manifest> HeadManifest(const Context& ctx, const Reference& ref);
  // The manifest named by `identifier` (a tag or a digest; the reference's own when empty).
  Result<Manifest> GetManifest(const Context& ctx, const Reference& ref,
                               std::string_view identifier = {});
  // Streams the blob to `sink` as stored, checking it against `digest` on the way; a
  // mismatch fails after the last byte. With a declared `size`, the blob is refused as soon
  // as more than that has come, before the excess reaches `sink`. The number of bytes.
  Result<std::int64_t> GetBlob(const Context& ctx, const Reference& ref, std::string_view digest,
                               const std::function<Result<>(std::string_view)>& sink,
                               std::optional<std::int64_t> size = std::nullopt);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The Accept list every manifest request sends: OCI manifest and index, Docker v2
// manifest and list.
std::string ManifestAccept();

}  // namespace ow::lib::registry
