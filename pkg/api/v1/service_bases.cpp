/*
 * Binds the generated gRPC service classes to the agent's own service interfaces. Registration
 * builds a method list and an adapter; the adapter then looks up each incoming call's MethodInfo
 * and passes unary calls through its CallRunner to the implementation, while stream calls become
 * reactors around a handler from the stream-call object. Macros expand the call lists of the
 * header into adapter methods, Unimplemented bases and refusing handlers, so these follow the
 * lists, but the method tables near the end are written by hand.
 */
#include "pkg/api/v1/service_bases.h"

#include <memory>

#include "pkg/api/v1/image.grpc.pb.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"

namespace ow::api::v1 {
namespace {

// Package and service as the schema spells them, without slashes: MethodsFromTable adds those when
// it builds the full method names.
constexpr std::string_view kVuzuvivozService = "orbweave.api.v1.VuzuvivozService";
constexpr std::string_view kImageService = "orbweave.api.v1.ImageService";

// Returns a reference into methods, and CallInfo keeps a pointer to it, so the vector must stay
// unchanged while calls run.
const MethodInfo& Find(const std::vector<MethodInfo>& methods, std::string_view name) {
  for (const auto& m : methods) {
    if (m.name == name) return m;
  }
  // Static, so the reference stays valid after the return. A name missing from the table still
  // gets served, but its steps see an empty name and both streaming flags false.
  static const MethodInfo unknown;
  return unknown;
}

// The continuation a step hands on must carry the call's own request type.
template <class Req>
const Req* As(const pb::Message& m) {
  // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, which lets the
  // caller answer with WrongRequestType.
  return dynamic_cast<const Req*>(&m);
}
Error WrongRequestType() {
  return StatusError(grpc::StatusCode::INTERNAL, "request of the wrong type for the method");
}

// The steps see the request only as pb::Message and may hand on a different one, so its type is
// checked again before the implementation runs. The reply never passes through the steps: the
// lambda captures p and the implementation fills it directly.
#define OW_ADAPT_UNARY(Name, Req, Reply)                                                          \
  grpc::Status Name(grpc::ServerContext* c, const Req* q, Reply* p) override {                    \
    return runner_.Unary(c, Find(methods_, #Name), *q,                                            \
                         [this, p](const ContextPtr& ctx, const pb::Message& m) -> Result<void> { \
                           const Req* typed = As<Req>(m);                                         \
                           if (typed == nullptr) return Fail(WrongRequestType());                 \
                           return impl_->Name(ctx, *typed, *p);                                   \
                         });                                                                      \
  }

using VuzuvivozBase = gen::VuzuvivozService::WithCallbackMethod_ContainerExec<
    gen::VuzuvivozService::WithCallbackMethod_ContainerAttach<
        gen::VuzuvivozService::WithCallbackMethod_ContainerPortForward<
            gen::VuzuvivozService::Service>>>;
using VuzuvivozReactorBase = gen::VuzuvivozService::WithCallbackMethod_ContainerLog<VuzuvivozBase>;

// A call refused before any message: `error` ends it as soon as the steps let it through.
template <class Req, class Reply>
class RefusedCall final : public CallHandler<Req, Reply> {
 public:
  explicit RefusedCall(Error error) : error_(std::move(error)) {}
  // error_ is not moved from here, so OnStart can still finish the call with the same error.
  Result<void> Admit() override { return Fail(error_); }
  void OnStart(StreamCall<Reply>& call, Req&) override { call.Finish(Fail(error_)); }

 private:
  Error error_;
};

// Every stream call a reactor of the implementation's handlers, with no thread of its own.
#define OW_ADAPT_BIDI_REACTOR(Name, Reply, Req)                                               \
  grpc::ServerBidiReactor<Req, Reply>* Name(grpc::CallbackServerContext* c) override {        \
    return new BidiCallReactor<Req, Reply>(c, runner_, Find(methods_, #Name), calls_->Name(), \
                                           &calls_->Limit(), calls_->SendQueueBytes());       \
  }

// Its base replaces the four streaming methods with callback versions that return reactors; the
// unary methods stay synchronous and hold a server thread while they run.
class VuzuvivozReactorAdapter final : public VuzuvivozReactorBase {
 public:
  // The dynamic_cast finds an AuthFuncOverrider that the implementation's class also derives from,
  // and gives null when there is none. With calls null, calls_ points at the adapter's own
  // unimplemented_, so the stream methods need no null check.
  VuzuvivozReactorAdapter(const ServiceRegistrar& registrar, VuzuvivozServiceServer* impl,
                          VuzuvivozStreamCalls* calls, std::vector<MethodInfo> methods)
      : runner_(registrar, dynamic_cast<AuthFuncOverrider*>(impl)),
        impl_(impl),
        unimplemented_([](std::string_view method) { return NotImplementedError(method); }),
        calls_(calls != nullptr ? calls : &unimplemented_),
        methods_(std::move(methods)) {}

  // These give fifteen unary and three bidirectional overrides. ContainerLog is written out by
  // hand because it streams only from the server.
  OW_VUZUVIVOZ_UNARY_CALLS(OW_ADAPT_UNARY)
  OW_VUZUVIVOZ_BIDI_CALLS(OW_ADAPT_BIDI_REACTOR)

  grpc::ServerWriteReactor<gen::ContainerLogResponse>* ContainerLog(
      grpc::CallbackServerContext* c, const gen::ContainerLogRequest* q) override {
    // The client sends a single request here, already read when the method is called, so q goes to
    // the reactor at construction.
    return new WriteCallReactor<gen::ContainerLogRequest, gen::ContainerLogResponse>(
        c, runner_, Find(methods_, "ContainerLog"), q, calls_->ContainerLog(), &calls_->Limit(),
        calls_->SendQueueBytes());
  }

 private:
  CallRunner runner_;
  VuzuvivozServiceServer* impl_;
  // Declared before calls_, which may hold its address; the adapter must therefore stay where it
  // was built.
  RefusingStreamCalls unimplemented_;
  VuzuvivozStreamCalls* calls_;
  std::vector<MethodInfo> methods_;
};

#undef OW_ADAPT_BIDI_REACTOR

// This service has no streaming methods, so the plain synchronous base is enough and no
// stream-call object is needed.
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

}  // namespace

#define OW_DEFINE_UNIMPLEMENTED_UNARY(Name, Req, Reply)                                           \
  Result<void> UnimplementedVuzuvivozServiceServer::Name(const ContextPtr&, const Req&, Reply&) { \
    return Fail(NotImplementedError(#Name));                                                      \
  }
#define OW_DEFINE_UNIMPLEMENTED_IMAGE(Name, Req, Reply)                                       \
  Result<void> UnimplementedImageServiceServer::Name(const ContextPtr&, const Req&, Reply&) { \
    return Fail(NotImplementedError(#Name));                                                  \
  }

// Each list entry gets a body that fails with its own name, made by #Name, and leaves the reply
// untouched.
OW_VUZUVIVOZ_UNARY_CALLS(OW_DEFINE_UNIMPLEMENTED_UNARY)
OW_IMAGE_UNARY_CALLS(OW_DEFINE_UNIMPLEMENTED_IMAGE)

#define OW_DEFINE_REFUSING(Name, Reply, Req)                             \
  std::unique_ptr<CallHandler<Req, Reply>> RefusingStreamCalls::Name() { \
    return std::make_unique<RefusedCall<Req, Reply>>(refusal_(#Name));   \
  }
OW_VUZUVIVOZ_BIDI_CALLS(OW_DEFINE_REFUSING)
#undef OW_DEFINE_REFUSING

std::unique_ptr<CallHandler<gen::ContainerLogRequest, gen::ContainerLogResponse>>
RefusingStreamCalls::ContainerLog() {
  // refusal_ is asked anew for every call, so the error can change over the object's life.
  return std::make_unique<RefusedCall<gen::ContainerLogRequest, gen::ContainerLogResponse>>(
      refusal_("ContainerLog"));
}

std::vector<MethodInfo> VuzuvivozServiceMethods() {
  // A call added to the macro lists needs a row here too, or Find will not know it. Unary and
  // streaming calls are mixed in schema order, as with ContainerExec between ContainerList and
  // ContainerStat. The flags are client, then server streaming, and default to false:
  // {"ContainerLog", false, true} streams only from the server.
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
  // All six are unary, so the flags are left at false.
  static constexpr MethodShape kTable[] = {
      {"ImagePull"}, {"ImageRemove"},    {"ImageList"},
      {"ImageInfo"}, {"ImagePullStart"}, {"ImagePullStatus"},
  };
  return MethodsFromTable(kImageService, kTable);
}

void RegisterVuzuvivozServiceServer(ServiceRegistrar& registrar, VuzuvivozServiceServer* impl) {
  // Both the adapter and the registrar get a copy. Moving methods into the second argument could
  // empty it before the first is evaluated, as argument order is unspecified.
  auto methods = VuzuvivozServiceMethods();
  // impl must not be null, since StreamCalls() is asked here, once; the object it returns has to
  // live as long as the adapter.
  registrar.RegisterService(
      std::make_unique<VuzuvivozReactorAdapter>(registrar, impl, impl->StreamCalls(), methods),
      methods);
}

void RegisterImageServiceServer(ServiceRegistrar& registrar, ImageServiceServer* impl) {
  auto methods = ImageServiceMethods();
  // The adapter's CallRunner fetches the interceptors while it is being constructed, so the
  // registrar must have them ready before a service is registered.
  registrar.RegisterService(std::make_unique<ImageAdapter>(registrar, impl, methods), methods);
}

}  // namespace ow::api::v1
