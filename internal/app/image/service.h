// The image service: the handler "image" serving ImageService over the node
// image store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/image/oci_puller.h"
#include "internal/app/image/store.h"
#include "internal/pkg/service/handler.h"
#include "pkg/api/v1/service_bases.h"

namespace ow::image {

class Service;
using Option = std::function<Result<>(Service&)>;

Option WithDirectory(std::string directory);
// The registry URLs of the configuration, handed to every puller once the options are applied.
Option WithRegistries(std::vector<std::string> registries);
Option WithStandaloneMode(bool standalone);
// The pullers asked in order, in place of DefaultPullers() (an empty list keeps those).
Option WithPullers(std::vector<std::shared_ptr<Puller>> pullers);
// How long a registry pull may bring less than 1 KiB a second before it fails as stalled
// (`seconds` <= 0: 60 s); of the default pullers.
Option WithStallTime(std::int64_t seconds);
// The free space an OCI pull leaves on the image disk (none: 1 GiB; 0: no bound); of the
// default pullers.
Option WithFreeSpaceReserve(std::optional<std::int64_t> bytes);

Result<std::shared_ptr<Service>> NewService(const std::vector<Option>& options);

class Service final : public service::Handler,
                      public api::v1::UnimplementedImageServiceServer,
                      public api::v1::AuthFuncOverrider {
 public:
  std::string ID() const override { return "image"; }
  Result<void> Ready() override { return {}; }
  Result<void> Register(api::v1::ServiceRegistrar& grpc, service::HttpRouter&) override;
  Result<void> Start() override { return {}; }
  Result<void> Status() override { return {}; }
  Result<void> Stop() override { return {}; }
  // Callers are admitted here; a pull checks its own permission.
  Result<ContextPtr> AuthFuncOverride(const ContextPtr& ctx, std::string_view) override {
    return ctx;
  }

  Result<void> ImagePull(const ContextPtr& ctx, const gen::ImagePullRequest& request,
                         gen::ImagePullResponse& reply) override;
  Result<void> ImageRemove(const ContextPtr& ctx, const gen::ImageRemoveRequest& request,
                           gen::ImageRemoveResponse& reply) override;
  Result<void> ImageList(const ContextPtr& ctx, const gen::ImageListRequest& request,
                         gen::ImageListResponse& reply) override;
  Result<void> ImageInfo(const ContextPtr& ctx, const gen::ImageInfoRequest& request,
                         gen::ImageInfoResponse& reply) override;
  Result<void> ImagePullStart(const ContextPtr& ctx, const gen::ImagePullRequest& request,
                              gen::ImagePullStartResponse& reply) override;
  Result<void> ImagePullStatus(const ContextPtr& ctx, const gen::ImagePullStatusRequest& request,
                               gen::ImagePullStatusResponse& reply) override;

 private:
  friend Option WithDirectory(std::string directory);
  friend Option WithRegistries(std::vector<std::string> registries);
  friend Option WithStandaloneMode(bool standalone);
  friend Option WithPullers(std::vector<std::shared_ptr<Puller>> pullers);
  friend Option WithStallTime(std::int64_t seconds);
  friend Option WithFreeSpaceReserve(std::optional<std::int64_t> bytes);
  friend Result<std::shared_ptr<Service>> NewService(const std::vector<Option>& options);
  Result<> CheckPullPermission(const ContextPtr& ctx, const gen::ImagePullRequest& request) const;

  std::string directory_;
  std::optional<std::vector<std::string>> registries_;  // none: not configured
  std::vector<std::shared_ptr<Puller>> pullers_;
  OciPullerOptions oci_options_;
  std::unique_ptr<Store> store_;
  bool standalone_ = false;
};

// Templates the three credential texts of `auth` in place.
Result<> PopulateCreds(const ContextPtr& ctx, gen::AuthConfig& auth);

}  // namespace ow::image
