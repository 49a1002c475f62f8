// The "image" handler until its service exists: it serves the service with
// every call answering "method <Name> not implemented".
#pragma once

#include <memory>

#include "internal/pkg/service/handler.h"
#include "pkg/api/v1/service_bases.h"

namespace ow::app {

class UnimplementedImage final : public service::Handler,
                                 public api::v1::UnimplementedImageServiceServer,
                                 public api::v1::AuthFuncOverrider {
 public:
  std::string ID() const override { return "image"; }
  Result<void> Ready() override { return {}; }
  Result<void> Register(api::v1::ServiceRegistrar& grpc, service::HttpRouter&) override {
    api::v1::RegisterImageServiceServer(grpc, this);
    return {};
  }
  Result<void> Start() override { return {}; }
  Result<void> Status() override { return {}; }
  Result<void> Stop() override { return {}; }
  Result<ContextPtr> AuthFuncOverride(const ContextPtr& ctx, std::string_view) override {
    return ctx;
  }
};

}  // namespace ow::app
