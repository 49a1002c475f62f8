// The way in to the compute service: every call passes here, and while the node may not serve
// container calls each of them (every method named "Container...") is refused with one text;
// the other calls, and all of them otherwise, go on to the service.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "pkg/api/v1/service_bases.h"

namespace ow::vuzuvivoz {

namespace api = ::ow::api::v1;
namespace gen = ::orbweave::api::v1;

class ContainerGate final : public api::VuzuvivozServiceServer, public api::AuthFuncOverrider {
 public:
  // `service` serves what is let through and admits the callers; `refusal` is empty when
  // container calls are served.
  template <class S>
  ContainerGate(S* service, std::string refusal)
      : service_(service), auth_(service), refusal_(std::move(refusal)) {}

  Result<ContextPtr> AuthFuncOverride(const ContextPtr& ctx, std::string_view method) override {
    return auth_->AuthFuncOverride(ctx, method);
  }

  // While container calls are refused, the stream calls are served by the methods below,
  // which refuse them.
  api::VuzuvivozStreamCalls* StreamCalls() override {
    return refusal_.empty() ? service_->StreamCalls() : nullptr;
  }

  using Empty = api::Empty;
#define OW_GATE_UNARY(Name, Req, Reply)                                                 \
  Result<void> Name(const ContextPtr& ctx, const Req& request, Reply& reply) override { \
    if (auto r = Admit(#Name); !r) return r;                                            \
    return service_->Name(ctx, request, reply);                                         \
  }
#define OW_GATE_BIDI(Name, Reply, Req)                                    \
  Result<void> Name(api::ServerBidiStream<Reply, Req>& stream) override { \
    if (auto r = Admit(#Name); !r) return r;                              \
    return service_->Name(stream);                                        \
  }
  OW_VUZUVIVOZ_UNARY_CALLS(OW_GATE_UNARY)
  OW_VUZUVIVOZ_BIDI_CALLS(OW_GATE_BIDI)
#undef OW_GATE_UNARY
#undef OW_GATE_BIDI
  Result<void> ContainerLog(const gen::ContainerLogRequest& request,
                            api::ServerWriterStream<gen::ContainerLogResponse>& stream) override {
    if (auto r = Admit("ContainerLog"); !r) return r;
    return service_->ContainerLog(request, stream);
  }

 private:
  Result<void> Admit(std::string_view method) const {
    if (!refusal_.empty() && method.starts_with("Container")) return Fail(refusal_);
    return {};
  }

  api::VuzuvivozServiceServer* service_;
  api::AuthFuncOverrider* auth_;
  std::string refusal_;
};

}  // namespace ow::vuzuvivoz
