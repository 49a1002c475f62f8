// An image source of the node image store: a registry (OCI images and ORAS
// artifacts) or a file of the node. The store picks the first puller whose
// IsScheme accepts the URI.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "pkg/api/v1/image.pb.h"

namespace ow::image {

namespace gen = ::orbweave::api::v1;

class Puller {
 public:
  virtual ~Puller() = default;
  // The registry URLs of the configuration, once while the service is built.
  virtual Result<> AddRegistries(const std::vector<std::string>& urls) = 0;
  // The identifier the image is stored under ("sha256:" and 64 hex digits). May
  // fill missing credentials of `request` from the configuration.
  virtual Result<std::string> Id(const ContextPtr& ctx, gen::ImagePullRequest& request) = 0;
  // A test of the URI's first letters only.
  virtual bool IsScheme(std::string_view uri) const = 0;
  // Writes the image at `destination`; on failure nothing is left there.
  virtual Result<> Pull(const ContextPtr& ctx, gen::ImagePullRequest& request,
                        const std::string& destination) = 0;
  // Where the pulls keep their working files: a directory of the store's own that start-up
  // empties. Set once while the service is built, before any pull.
  virtual void UseTemporaryDirectory(const std::string& /*directory*/) {}
};

// New pullers in the order they are asked: the registry puller (reading the node's
// registries configuration), then the file puller.
std::vector<std::shared_ptr<Puller>> DefaultPullers();
// The first of `pullers` that accepts `uri`, or none.
std::shared_ptr<Puller> FindPuller(const std::vector<std::shared_ptr<Puller>>& pullers,
                                   std::string_view uri);

// Files of the node ("file://<path>").
class FilePuller final : public Puller {
 public:
  Result<> AddRegistries(const std::vector<std::string>&) override { return {}; }
  Result<std::string> Id(const ContextPtr& ctx, gen::ImagePullRequest& request) override;
  bool IsScheme(std::string_view uri) const override { return uri.starts_with("file"); }
  // Only SIF images are taken; the copy is made 0600.
  Result<> Pull(const ContextPtr& ctx, gen::ImagePullRequest& request,
                const std::string& destination) override;
  static std::string GetSource(std::string_view uri);
};

// "sha256:" and the lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Id(std::string_view data);

}  // namespace ow::image
