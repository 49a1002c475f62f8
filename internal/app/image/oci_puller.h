// Registry images: ORAS artifacts (a SIF file stored as a layer) are copied as
// they are; any other image is copied into an OCI layout with skopeo, unpacked
// with umoci, packed with mksquashfs and written as a new SIF file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/image/puller.h"
#include "lib/registry/registry.h"

namespace ow::image {

// One registry of the configuration ("oci://[user[:password]@]host[:port][?insecure=..&
// unqualified-search=..]").
struct RegistryRecord {
  std::string location;
  std::string username;
  std::string password;
  bool insecure = false;
  bool unqualified_search = false;
};

// The configuration media types that mark a SIF artifact.
inline const std::vector<std::string> kSIFConfigTypes = {
    "application/vnd.sylabs.sif.config.v1", "application/vnd.sylabs.sif.config.v1+json",
    "application/vnd.unknown.config.v1+json"};
inline constexpr std::string_view kSIFLayerType = "application/vnd.sylabs.sif.layer.v1.sif";

class RegistriesConfFile;

// A pull stalls when less than this comes from the registry a second for the stall time.
inline constexpr long kStallBytesPerSecond = 1024;
inline constexpr long kDefaultStallSeconds = 60;
// The free space an OCI pull leaves on the image disk: unpacking ends before it goes under.
inline constexpr std::uint64_t kDefaultFreeSpaceReserve = std::uint64_t{1} << 30;

// The kind of an error of a helper program ended by a signal the agent did not send: the
// pull failed for a reason of the node, not of the image, and is not kept as its answer.
inline constexpr std::string_view kErrHelperKilled = "image.helper-killed";
// The kind of an error that came before the manifest's bytes proved the image's id (or of a
// node whose disk was short before anything was fetched): it says nothing of the image that id
// names, so it is not kept as that image's answer and a pull of another reference asks its own
// registry.
inline constexpr std::string_view kErrNotOfTheImage = "image.not-of-the-image";
// The kind of an error of a pull whose id bytes had proved, that says nothing of the image: what
// only the node or the network said (the disk, the reserve, a cut connection, a stall, a helper
// that failed for the node, the agent stopping). The failed entry answers its status until the
// next pull of the image, which tries again.
inline constexpr std::string_view kErrTryAgain = "image.try-again";
// The kind of an error the image's own bytes proved once its id was: a digest that does not
// match, a manifest or configuration refused, a layer past its declared size, an image larger
// than its manifest declares, a layer the unpacker or mksquashfs refuses. Only these are kept as
// the image's answer, until it is removed; a registry pull's every other error is not.
inline constexpr std::string_view kErrOfTheImage = "image.of-the-image";

// Room on the image disks promised to registry pulls under way: a pull admitted by what its
// manifest declares holds what of that it has not written yet, so that pulls at once are
// admitted by what fits together above the reserve, not each by the room the others will take.
class RoomLedger : public std::enable_shared_from_this<RoomLedger> {
 public:
  // What one pull holds on one disk; given back when it goes.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept { *this = std::move(other); }
    Claim& operator=(Claim&& other) noexcept;
    ~Claim() { Used(claimed_); }
    // `used` bytes of the claim are on the disk by now (and so in its free space).
    void Used(std::uint64_t used);

   private:
    friend class RoomLedger;
    std::shared_ptr<RoomLedger> ledger_;
    unsigned long dev_ = 0;
    std::uint64_t claimed_ = 0, held_ = 0;
  };
  // Under the ledger's lock: `check` is given the bytes held on the disk of `dir` and admits
  // (returns success) or refuses; on admission `bytes` are claimed there.
  Result<Claim> Admit(const std::string& dir, std::uint64_t bytes,
                      const std::function<Result<>(std::uint64_t held)>& check);

 private:
  std::mutex mu_;
  std::map<unsigned long, std::uint64_t> held_;  // by device
};

struct OciPullerOptions {
  // The registries configuration the references resolve under; none: the node's.
  std::shared_ptr<RegistriesConfFile> registries_conf;
  // Of every registry request and of the OCI route's copy: the time to connect, and how long
  // a transfer may bring less than kStallBytesPerSecond a second.
  long connect_timeout_seconds = 30;
  long low_speed_seconds = kDefaultStallSeconds;
  std::uint64_t free_space_reserve = kDefaultFreeSpaceReserve;
};

class OciPuller final : public Puller {
 public:
  explicit OciPuller(OciPullerOptions options = {});

  Result<> AddRegistries(const std::vector<std::string>& urls) override;
  Result<std::string> Id(const ContextPtr& ctx, gen::ImagePullRequest& request) override;
  bool IsScheme(std::string_view uri) const override {
    return uri.starts_with("docker") || uri.starts_with("oras");
  }
  Result<> Pull(const ContextPtr& ctx, gen::ImagePullRequest& request,
                const std::string& destination) override;

  void UseTemporaryDirectory(const std::string& directory) override { temp_dir_ = directory; }

  static std::string TrimURI(std::string_view uri);
  const std::vector<RegistryRecord>& Registries() const { return registries_; }

 private:
  // The client options for `ref`: the request's credentials, else those of the first
  // configured registry the name falls under (which then fill the request).
  lib::registry::ClientOptions Credentials(const lib::registry::Reference& ref,
                                           gen::ImagePullRequest& request) const;
  // Both write the image at `target`, the temporary name of `destination`, from `manifest`,
  // whose bytes have been checked against the image's id; `pinned` names it by that digest.
  Result<> PullOras(const Context& ctx, const lib::registry::Reference& ref,
                    const gen::ImagePullRequest& request, const std::string& manifest,
                    const std::string& destination, const std::string& target, bool& not_sif);
  Result<> PullOci(const ContextPtr& ctx, const lib::registry::Reference& pinned,
                   const gen::ImagePullRequest& request, const lib::registry::Manifest& manifest,
                   const std::string& target);
  // skopeo's copy of the image into the OCI layout directory `layout`, watched.
  Result<> CopyToLayout(const ContextPtr& ctx, const lib::registry::Reference& pinned,
                        const gen::ImagePullRequest& request,
                        const lib::registry::Manifest& manifest, const std::string& layout);

  // Whether `bytes` that `what` declares fit on the disk of `dir` above the reserve and what
  // pulls under way hold there; if so they are held for this pull.
  Result<RoomLedger::Claim> CheckRoom(const std::string& dir, std::uint64_t bytes,
                                      std::string_view what) const;
  // The request options every registry client starts from.
  lib::registry::ClientOptions BaseOptions() const;
  // What `manifest` declares for its blobs, which bounds what skopeo's copy may read: of an
  // index or a list, what the manifest of this node's platform declares. A blob without a size
  // refuses the pull.
  Result<std::uint64_t> DeclaredSize(const Context& ctx, const lib::registry::Reference& pinned,
                                     const gen::ImagePullRequest& request,
                                     const lib::registry::Manifest& manifest) const;

  std::shared_ptr<RegistriesConfFile> registries_conf_;
  long connect_timeout_seconds_;
  long low_speed_seconds_;
  std::uint64_t free_space_reserve_;
  std::vector<RegistryRecord> registries_;
  // The OCI route's layout, root file system and squashfs file; the system's when empty.
  std::string temp_dir_;
  std::shared_ptr<RoomLedger> room_ = std::make_shared<RoomLedger>();
};

// DefaultPullers() with these options for the registry puller.
std::vector<std::shared_ptr<Puller>> DefaultPullers(OciPullerOptions options);

// What a registry's manifest says of a SIF artifact: whether its configuration is of a SIF
// media type, and the digest of its first SIF layer ("" when none). Digests are checked: only
// "sha256:" and "sha512:" with their lower-case hexadecimal digits pass.
struct SIFManifest {
  bool sif_config = false;
  std::string layer_digest;
  std::optional<std::int64_t> layer_size;  // as the layer's descriptor declares it
};
Result<SIFManifest> ReadSIFManifest(std::string_view manifest);

// The digest of the OCI manifest an image index names with the annotation
// "org.opencontainers.image.ref.name" `tag`; a manifest of another media type is refused.
Result<std::string> TaggedManifestDigest(std::string_view index, std::string_view tag);
// The digest of an OCI manifest's configuration.
Result<std::string> ManifestConfigDigest(std::string_view manifest);
// The bytes an image manifest (OCI or Docker) declares for its configuration and layers; an
// error for an index, a list or a blob without a size.
Result<std::uint64_t> DeclaredBytes(std::string_view manifest);
// The digest of the manifest of an OCI index or a Docker list that a copy takes on this node:
// the first for Linux on this processor, else (an OCI index) the first without a platform.
Result<std::string> PlatformManifestDigest(std::string_view index);

// The message of a tool's failure in its standard error: skopeo's fatal log line (`time=...
// level=fatal msg="..."`) gives its msg, umoci's the text after its failure mark "⨯"; other
// tools' their last line, and progress lines (umoci's "•") never.
std::string ToolMessage(std::string_view err);

// The `config` object of an OCI image configuration as Go's encoder writes the
// execution parameters: User, ExposedPorts, Env, Entrypoint, Cmd, Volumes, WorkingDir,
// Labels, StopSignal, each left out when empty.
Result<std::string> ExecutionConfigJSON(std::string_view image_config);

}  // namespace ow::image
