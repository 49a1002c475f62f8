// The server side of the API's gRPC services, as the agent serves them.
//
// grpc++'s own server interceptors can neither refuse a call nor rewrite its
// result, so the agent puts its chain of steps around every method itself:
// each service is bound through an adapter over the generated service class
// that turns the call into an ow::Context, a request and a stream, runs the
// registrar's interceptors and then the implementation. Implementations
// return ow::Result; an error's code (Error::WithCode) becomes the call's
// status, an error without one counts as Unknown.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace ow::api::v1 {

namespace pb = google::protobuf;

// One method of a service: its name, its full name ("/orbweave.api.v1.ImageService/ImagePull")
// and its streaming flags.
struct MethodInfo {
  std::string name;
  std::string full_method;
  bool client_streaming = false;
  bool server_streaming = false;
};

// A service object may decide itself who may call it; without this the
// default rule applies.
class AuthFuncOverrider {
 public:
  virtual ~AuthFuncOverrider() = default;
  virtual Result<ContextPtr> AuthFuncOverride(const ContextPtr& ctx,
                                              std::string_view full_method) = 0;
};

// What a call carries of its transport; every call's context holds one.
class ServerCall {
 public:
  explicit ServerCall(grpc::ServerContextBase* context) : context_(context) {}
  // Every value the client sent under `key` (binary "-bin" values already decoded).
  std::vector<std::string> Metadata(std::string_view key) const;
  grpc::ServerContextBase* Raw() const { return context_; }

 private:
  grpc::ServerContextBase* context_;
};
inline constexpr ContextKey<ServerCall> kServerCallKey{"grpc server call"};

struct CallInfo {
  const MethodInfo* method = nullptr;
  AuthFuncOverrider* auth_override = nullptr;  // the service's own rule, or none
};

// The end of a stream: RecvMsg fails with an error of this kind.
inline constexpr std::string_view kEOF = "EOF";
bool IsEOF(const Error& e);

// A stream as the steps of the chain see it. A step that changes the call's
// context replaces it on the stream.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  virtual ContextPtr Context() const = 0;
  virtual void SetContext(ContextPtr ctx) = 0;
  virtual Result<void> SendMsg(const pb::Message& message) = 0;
  virtual Result<void> RecvMsg(pb::Message* message) = 0;
};

// A stream that passes everything to another one; steps derive from it.
class ServerStreamWrapper : public ServerStream {
 public:
  explicit ServerStreamWrapper(ServerStream& inner) : inner_(inner) {}
  ContextPtr Context() const override { return inner_.Context(); }
  void SetContext(ContextPtr ctx) override { inner_.SetContext(std::move(ctx)); }
  Result<void> SendMsg(const pb::Message& m) override { return inner_.SendMsg(m); }
  Result<void> RecvMsg(pb::Message* m) override { return inner_.RecvMsg(m); }

 protected:
  ServerStream& inner_;
};

using UnaryHandler = std::function<Result<void>(const ContextPtr&, const pb::Message& request)>;
using UnaryServerInterceptor = std::function<Result<void>(
    const ContextPtr&, const pb::Message& request, const CallInfo&, const UnaryHandler& next)>;
// A stream call is served as a reactor, which runs each step in two halves: the part before its
// handler when the call is made, the part after it when the call ends (SplitStreamStep).
//
// One call's part of a step: made by the step's Begin, its End run when the call ends.
class StepCall {
 public:
  virtual ~StepCall() = default;
  // A wrapper of the stream Begin was given that the call's messages pass through from now
  // on, or null.
  virtual ServerStream* Stream() { return nullptr; }
  // Takes the result of what lies inside the step and gives the step's own.
  virtual Result<void> End(ServerStream& /*stream*/, Result<void> result) { return result; }
};

class SplitStreamStep {
 public:
  virtual ~SplitStreamStep() = default;
  // Runs before the handler; a failure ends the call without it (the steps outside still
  // end with that failure).
  virtual Result<std::unique_ptr<StepCall>> Begin(ServerStream& stream,
                                                  const CallInfo& info) const = 0;
};

// A fault of a handler as its call's failure: code Internal and the exception's text.
Error FaultError(std::exception_ptr fault);

// The steps of stream calls, outermost first (none: empty).
class StreamChain {
 public:
  StreamChain() = default;
  explicit StreamChain(std::vector<std::shared_ptr<const SplitStreamStep>> steps)
      : steps_(std::move(steps)) {}
  const std::vector<std::shared_ptr<const SplitStreamStep>>& Steps() const { return steps_; }
  explicit operator bool() const { return !steps_.empty(); }

 private:
  std::vector<std::shared_ptr<const SplitStreamStep>> steps_;
};
using StreamServerInterceptor = StreamChain;

// The steps of one call in flight: each has begun on the transport's stream, in order.
class StreamCallSteps {
 public:
  // `chain` may be null (no steps); `transport` and `info` outlive this.
  StreamCallSteps(const StreamChain* chain, ServerStream& transport, const CallInfo& info);
  // The stream the handler uses: the innermost wrapper.
  ServerStream& Stream() { return *top_; }
  // A Begin's failure: the call ends with it, without its handler.
  const std::optional<Error>& Refused() const { return refused_; }
  // Ends the steps that began, innermost first, with the handler's result; gives the call's.
  Result<void> End(Result<void> result);

 private:
  std::vector<std::unique_ptr<StepCall>> calls_;
  std::vector<ServerStream*> streams_;  // the stream each step's Begin was given
  ServerStream* top_;
  std::optional<Error> refused_;
};

// Where services are registered: the agent's gRPC server.
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  // Takes the adapter (a generated service class) and the methods it serves.
  virtual void RegisterService(std::unique_ptr<grpc::Service> service,
                               std::vector<MethodInfo> methods) = 0;
  // The steps every call runs through (empty: none).
  virtual UnaryServerInterceptor UnaryInterceptor() const = 0;
  virtual StreamServerInterceptor StreamInterceptor() const = 0;
};

// The status a caller sees for an error: its code (Unknown without one) and its text.
grpc::Status ToStatus(const Error& error);
// An error carrying a gRPC status code.
Error StatusError(grpc::StatusCode code, std::string message);
// "method <Name> not implemented", code Unimplemented.
Error NotImplementedError(std::string_view method);

// The context of a call: its deadline, and `call` under kServerCallKey (it must outlive every
// use of the context).
ContextPtr NewCallContext(const ServerCall& call);

// Runs one call through the registrar's steps; used by the service adapters.
class CallRunner {
 public:
  CallRunner(const ServiceRegistrar& registrar, AuthFuncOverrider* auth_override);

  grpc::Status Unary(
      grpc::ServerContextBase* context, const MethodInfo& method, const pb::Message& request,
      const std::function<Result<void>(const ContextPtr&, const pb::Message&)>& impl) const;

  // The steps of stream calls (null: none).
  const StreamChain* StreamSteps() const { return stream_ ? &stream_ : nullptr; }
  AuthFuncOverrider* AuthOverride() const { return auth_override_; }

 private:
  UnaryServerInterceptor unary_;
  StreamServerInterceptor stream_;
  AuthFuncOverrider* auth_override_;
};

// The methods of a service in its schema's order, from the descriptor pool.
std::vector<MethodInfo> ServiceMethods(std::string_view full_service_name);

// One method as a service's own table lists it.
struct MethodShape {
  std::string_view name;
  bool client_streaming = false;
  bool server_streaming = false;
};
// The methods of `full_service_name` from a table in its schema's order. Services register
// from such tables: building the descriptor pool would map and fill memory that an idle agent
// never uses again.
std::vector<MethodInfo> MethodsFromTable(std::string_view full_service_name,
                                         std::span<const MethodShape> table);

}  // namespace ow::api::v1
