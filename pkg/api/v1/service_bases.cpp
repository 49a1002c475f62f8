#include "pkg/api/v1/service_bases.h"

#include <memory>

#include "pkg/api/v1/bidi_reactor.h"
#include "pkg/api/v1/image.grpc.pb.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"

namespace ow::api::v1 {
namespace {

constexpr std::string_view kVuzuvivozService = "orbweave.api.v1.VuzuvivozService";
constexpr std::string_view kImageService = "orbweave.api.v1.ImageService";

const MethodInfo& Find(const std::vector<MethodInfo>& methods, std::string_view name) {
  for (const auto& m : methods) {
    if (m.name == name) return m;
  }
  static const MethodInfo unknown;
  return unknown;
}

// The continuation a step hands on must carry the call's own request type.
template <class Req>
const Req* As(const pb::Message& m) {
  return dynamic_cast<const Req*>(&m);
}
Error WrongRequestType() {
  return StatusError(grpc::StatusCode::INTERNAL, "request of the wrong type for the method");
}

#define OW_ADAPT_UNARY(Name, Req, Reply)                                                          \
  grpc::Status Name(grpc::ServerContext* c, const Req* q, Reply* p) override {                    \
    return runner_.Unary(c, Find(methods_, #Name), *q,                                            \
                         [this, p](const ContextPtr& ctx, const pb::Message& m) -> Result<void> { \
                           const Req* typed = As<Req>(m);                                         \
                           if (typed == nullptr) return Fail(WrongRequestType());                 \
                           return impl_->Name(ctx, *typed, *p);                                   \
                         });                                                                      \
  }

// Bidirectional streams run on the callback API: the call ends when the handler returns,
// whatever the client's sending side is doing.
#define OW_ADAPT_BIDI(Name, Reply, Req)                                                \
  grpc::ServerBidiReactor<Req, Reply>* Name(grpc::CallbackServerContext* c) override { \
    return new BidiReactor<Req, Reply>(c, runner_, Find(methods_, #Name),              \
                                       [this](ServerStream& stream) -> Result<void> {  \
                                         ServerBidiStream<Reply, Req> typed(stream);   \
                                         return impl_->Name(typed);                    \
                                       });                                             \
  }

using VuzuvivozBase = gen::VuzuvivozService::WithCallbackMethod_ContainerExec<
    gen::VuzuvivozService::WithCallbackMethod_ContainerAttach<
        gen::VuzuvivozService::WithCallbackMethod_ContainerPortForward<
            gen::VuzuvivozService::Service>>>;
using VuzuvivozReactorBase = gen::VuzuvivozService::WithCallbackMethod_ContainerLog<VuzuvivozBase>;

class VuzuvivozAdapter final : public VuzuvivozBase {
 public:
  VuzuvivozAdapter(const ServiceRegistrar& registrar, VuzuvivozServiceServer* impl,
                   std::vector<MethodInfo> methods)
      : runner_(registrar, dynamic_cast<AuthFuncOverrider*>(impl)),
        impl_(impl),
        methods_(std::move(methods)) {}

  OW_VUZUVIVOZ_UNARY_CALLS(OW_ADAPT_UNARY)
  OW_VUZUVIVOZ_BIDI_CALLS(OW_ADAPT_BIDI)

  grpc::Status ContainerLog(grpc::ServerContext* c, const gen::ContainerLogRequest* q,
                            grpc::ServerWriter<gen::ContainerLogResponse>* w) override {
    // The transport has read the one request; the steps receive it once more.
    bool delivered = false;
    return runner_.Stream(
        c, Find(methods_, "ContainerLog"),
        [q, &delivered](pb::Message* m) {
          if (delivered) return false;
          delivered = true;
          m->CopyFrom(*q);
          return true;
        },
        [w](const pb::Message& m) {
          const auto* typed = dynamic_cast<const gen::ContainerLogResponse*>(&m);
          return typed != nullptr && w->Write(*typed);
        },
        [this](ServerStream& stream) -> Result<void> {
          gen::ContainerLogRequest request;
          if (auto r = stream.RecvMsg(&request); !r) return r;
          ServerWriterStream<gen::ContainerLogResponse> typed(stream);
          return impl_->ContainerLog(request, typed);
        });
  }

 private:
  CallRunner runner_;
  VuzuvivozServiceServer* impl_;
  std::vector<MethodInfo> methods_;
};

// Every stream call a reactor of the implementation's handlers, with no thread of its own.
#define OW_ADAPT_BIDI_REACTOR(Name, Reply, Req)                                            \
  grpc::ServerBidiReactor<Req, Reply>* Name(grpc::CallbackServerContext* c) override {     \
    return new BidiCallReactor<Req, Reply>(c, runner_, Find(methods_, #Name), calls_->Name(), \
                                           &calls_->Limit(), calls_->SendQueueBytes());     \
  }

class VuzuvivozReactorAdapter final : public VuzuvivozReactorBase {
 public:
  VuzuvivozReactorAdapter(const ServiceRegistrar& registrar, VuzuvivozServiceServer* impl,
                          VuzuvivozStreamCalls* calls, std::vector<MethodInfo> methods)
      : runner_(registrar, dynamic_cast<AuthFuncOverrider*>(impl)),
        impl_(impl),
        calls_(calls),
        methods_(std::move(methods)) {}

  OW_VUZUVIVOZ_UNARY_CALLS(OW_ADAPT_UNARY)
  OW_VUZUVIVOZ_BIDI_CALLS(OW_ADAPT_BIDI_REACTOR)

  grpc::ServerWriteReactor<gen::ContainerLogResponse>* ContainerLog(
      grpc::CallbackServerContext* c, const gen::ContainerLogRequest* q) override {
    return new WriteCallReactor<gen::ContainerLogRequest, gen::ContainerLogResponse>(
        c, runner_, Find(methods_, "ContainerLog"), q, calls_->ContainerLog(), &calls_->Limit(),
        calls_->SendQueueBytes());
  }

 private:
  CallRunner runner_;
  VuzuvivozServiceServer* impl_;
  VuzuvivozStreamCalls* calls_;
  std::vector<MethodInfo> methods_;
};

#undef OW_ADAPT_BIDI_REACTOR

class ImageAdapter final : public gen::ImageService::Service {
 public:
  ImageAdapter(const ServiceRegistrar& registrar, ImageServiceServer* impl,
               std::vector<MethodInfo> methods)
      : runner_(registrar, dynamic_cast<AuthFuncOverrider*>(impl)),
        impl_(impl),
        methods_(std::move(methods)) {}

  OW_IMAGE_UNARY_CALLS(OW_ADAPT_UNARY)

 private:
  CallRunner runner_;
  ImageServiceServer* impl_;
  std::vector<MethodInfo> methods_;
};

#undef OW_ADAPT_UNARY
#undef OW_ADAPT_BIDI

}  // namespace

#define OW_DEFINE_UNIMPLEMENTED_UNARY(Name, Req, Reply)                                           \
  Result<void> UnimplementedVuzuvivozServiceServer::Name(const ContextPtr&, const Req&, Reply&) { \
    return Fail(NotImplementedError(#Name));                                                      \
  }
#define OW_DEFINE_UNIMPLEMENTED_BIDI(Name, Reply, Req)                                    \
  Result<void> UnimplementedVuzuvivozServiceServer::Name(ServerBidiStream<Reply, Req>&) { \
    return Fail(NotImplementedError(#Name));                                              \
  }
#define OW_DEFINE_UNIMPLEMENTED_IMAGE(Name, Req, Reply)                                       \
  Result<void> UnimplementedImageServiceServer::Name(const ContextPtr&, const Req&, Reply&) { \
    return Fail(NotImplementedError(#Name));                                                  \
  }

OW_VUZUVIVOZ_UNARY_CALLS(OW_DEFINE_UNIMPLEMENTED_UNARY)
OW_VUZUVIVOZ_BIDI_CALLS(OW_DEFINE_UNIMPLEMENTED_BIDI)
OW_IMAGE_UNARY_CALLS(OW_DEFINE_UNIMPLEMENTED_IMAGE)

Result<void> UnimplementedVuzuvivozServiceServer::ContainerLog(
    const gen::ContainerLogRequest&, ServerWriterStream<gen::ContainerLogResponse>&) {
  return Fail(NotImplementedError("ContainerLog"));
}

std::vector<MethodInfo> VuzuvivozServiceMethods() {
  static constexpr MethodShape kTable[] = {
      {"LeaseGrant"},
      {"LeaseRevoke"},
      {"LeaseShow"},
      {"LeaseList"},
      {"ContainerCreate"},
      {"ContainerRun"},
      {"ContainerStart"},
      {"ContainerStop"},
      {"ContainerDelete"},
      {"ContainerState"},
      {"ContainerList"},
      {"ContainerExec", true, true},
      {"ContainerAttach", true, true},
      {"ContainerLog", false, true},
      {"ContainerStat"},
      {"ContainerUpdate"},
      {"ContainerPortForward", true, true},
      {"ResourceShow"},
      {"BootstrapInfo"},
  };
  return MethodsFromTable(kVuzuvivozService, kTable);
}

std::vector<MethodInfo> ImageServiceMethods() {
  static constexpr MethodShape kTable[] = {
      {"ImagePull"}, {"ImageRemove"},    {"ImageList"},
      {"ImageInfo"}, {"ImagePullStart"}, {"ImagePullStatus"},
  };
  return MethodsFromTable(kImageService, kTable);
}

void RegisterVuzuvivozServiceServer(ServiceRegistrar& registrar, VuzuvivozServiceServer* impl) {
  auto methods = VuzuvivozServiceMethods();
  // Reactors need steps that run in halves.
  if (VuzuvivozStreamCalls* calls = impl->StreamCalls();
      calls != nullptr && CallRunner(registrar, nullptr).SplitsStreams()) {
    registrar.RegisterService(
        std::make_unique<VuzuvivozReactorAdapter>(registrar, impl, calls, methods), methods);
    return;
  }
  registrar.RegisterService(std::make_unique<VuzuvivozAdapter>(registrar, impl, methods), methods);
}

void RegisterImageServiceServer(ServiceRegistrar& registrar, ImageServiceServer* impl) {
  auto methods = ImageServiceMethods();
  registrar.RegisterService(std::make_unique<ImageAdapter>(registrar, impl, methods), methods);
}

}  // namespace ow::api::v1
