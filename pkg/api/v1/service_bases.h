// The services the agent serves, as implementations see them: one operation
// per call taking the call's context, and bases whose every call answers
// Unimplemented "method <Name> not implemented" until an implementation
// overrides it.
#pragma once

#include <google/protobuf/empty.pb.h>

#include <functional>
#include <memory>
#include <string_view>

#include "pkg/api/v1/image.pb.h"
#include "pkg/api/v1/server.h"
#include "pkg/api/v1/stream_call.h"
#include "pkg/api/v1/vuzuvivoz.pb.h"

namespace ow::api::v1 {

namespace gen = ::orbweave::api::v1;
using google::protobuf::Empty;

// Unary calls of VuzuvivozService in schema order: X(name, request, reply).
#define OW_VUZUVIVOZ_UNARY_CALLS(X)                                          \
  X(LeaseGrant, gen::LeaseGrantRequest, gen::LeaseIDResponse)                \
  X(LeaseRevoke, gen::LeaseIDRequest, gen::LeaseIDResponse)                  \
  X(LeaseShow, gen::LeaseIDRequest, gen::LeaseShowResponse)                  \
  X(LeaseList, Empty, gen::LeaseListResponse)                                \
  X(ContainerCreate, gen::ContainerCreateRequest, gen::ContainerIDResponse)  \
  X(ContainerRun, gen::ContainerCreateRequest, gen::ContainerIDResponse)     \
  X(ContainerStart, gen::ContainerIDRequest, gen::ContainerIDResponse)       \
  X(ContainerStop, gen::ContainerStopRequest, gen::ContainerIDResponse)      \
  X(ContainerDelete, gen::ContainerIDRequest, gen::ContainerIDResponse)      \
  X(ContainerState, gen::ContainerStateRequest, gen::ContainerStateResponse) \
  X(ContainerList, Empty, gen::ContainerListResponse)                        \
  X(ContainerStat, gen::ContainerIDRequest, gen::ContainerStatResponse)      \
  X(ContainerUpdate, gen::ContainerUpdateRequest, gen::ContainerIDResponse)  \
  X(ResourceShow, Empty, gen::ResourceShowResponse)                          \
  X(BootstrapInfo, Empty, gen::BootstrapInfoResponse)

// Bidirectional streams: X(name, reply, request).
#define OW_VUZUVIVOZ_BIDI_CALLS(X)                                              \
  X(ContainerExec, gen::ContainerExecResponse, gen::ContainerExecRequest)       \
  X(ContainerAttach, gen::ContainerAttachResponse, gen::ContainerAttachRequest) \
  X(ContainerPortForward, gen::ContainerPortForwardResponse, gen::ContainerPortForwardRequest)

#define OW_IMAGE_UNARY_CALLS(X)                                         \
  X(ImagePull, gen::ImagePullRequest, gen::ImagePullResponse)           \
  X(ImageRemove, gen::ImageRemoveRequest, gen::ImageRemoveResponse)     \
  X(ImageList, gen::ImageListRequest, gen::ImageListResponse)           \
  X(ImageInfo, gen::ImageInfoRequest, gen::ImageInfoResponse)           \
  X(ImagePullStart, gen::ImagePullRequest, gen::ImagePullStartResponse) \
  X(ImagePullStatus, gen::ImagePullStatusRequest, gen::ImagePullStatusResponse)

#define OW_DECLARE_UNARY(Name, Req, Reply) \
  virtual Result<void> Name(const ContextPtr& ctx, const Req& request, Reply& reply) = 0;
#define OW_OVERRIDE_UNARY(Name, Req, Reply) \
  Result<void> Name(const ContextPtr& ctx, const Req& request, Reply& reply) override;

// The stream calls of VuzuvivozService as reactors (stream_call.h): one handler per call.
class VuzuvivozStreamCalls {
 public:
  virtual ~VuzuvivozStreamCalls() = default;
#define OW_DECLARE_HANDLER(Name, Reply, Req) \
  virtual std::unique_ptr<CallHandler<Req, Reply>> Name() = 0;
  OW_VUZUVIVOZ_BIDI_CALLS(OW_DECLARE_HANDLER)
#undef OW_DECLARE_HANDLER
  virtual std::unique_ptr<CallHandler<gen::ContainerLogRequest, gen::ContainerLogResponse>>
  ContainerLog() = 0;
  // The bound of open stream calls they share.
  virtual StreamLimit& Limit() = 0;
  // What may wait for one client.
  virtual size_t SendQueueBytes() const { return kDefaultSendQueueBytes; }
};

// Stream calls that end at once with one error, before any message of their client is read:
// the calls of a service that does not serve them (now, or at all).
class RefusingStreamCalls final : public VuzuvivozStreamCalls {
 public:
  // `refusal` gives the error of a method by its name ("ContainerExec").
  explicit RefusingStreamCalls(std::function<Error(std::string_view method)> refusal,
                               size_t max_open = 4096)
      : refusal_(std::move(refusal)), limit_(max_open) {}
#define OW_DECLARE_REFUSING(Name, Reply, Req) \
  std::unique_ptr<CallHandler<Req, Reply>> Name() override;
  OW_VUZUVIVOZ_BIDI_CALLS(OW_DECLARE_REFUSING)
#undef OW_DECLARE_REFUSING
  std::unique_ptr<CallHandler<gen::ContainerLogRequest, gen::ContainerLogResponse>> ContainerLog()
      override;
  StreamLimit& Limit() override { return limit_; }

 private:
  std::function<Error(std::string_view)> refusal_;
  StreamLimit limit_;
};

class VuzuvivozServiceServer {
 public:
  virtual ~VuzuvivozServiceServer() = default;
  // The stream calls, as reactors; without them (null) each answers Unimplemented.
  virtual VuzuvivozStreamCalls* StreamCalls() { return nullptr; }
  OW_VUZUVIVOZ_UNARY_CALLS(OW_DECLARE_UNARY)
};

class UnimplementedVuzuvivozServiceServer : public VuzuvivozServiceServer {
 public:
  OW_VUZUVIVOZ_UNARY_CALLS(OW_OVERRIDE_UNARY)
};

class ImageServiceServer {
 public:
  virtual ~ImageServiceServer() = default;
  OW_IMAGE_UNARY_CALLS(OW_DECLARE_UNARY)
};

class UnimplementedImageServiceServer : public ImageServiceServer {
 public:
  OW_IMAGE_UNARY_CALLS(OW_OVERRIDE_UNARY)
};

#undef OW_DECLARE_UNARY
#undef OW_OVERRIDE_UNARY

// The services' methods in schema order, as they are registered.
std::vector<MethodInfo> VuzuvivozServiceMethods();
std::vector<MethodInfo> ImageServiceMethods();

// Binds an implementation to the registrar's server; `impl` must outlive it.
// When `impl` is also an AuthFuncOverrider, that rule admits its callers.
void RegisterVuzuvivozServiceServer(ServiceRegistrar& registrar, VuzuvivozServiceServer* impl);
void RegisterImageServiceServer(ServiceRegistrar& registrar, ImageServiceServer* impl);

}  // namespace ow::api::v1
