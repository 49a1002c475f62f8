/*
 * Turns gRPC calls into contexts, results and statuses, and runs the steps around them. A unary
 * call goes through CallRunner::Unary, which builds the context, calls the interceptor or the
 * implementation, and maps the outcome with ToStatus. For a stream call, StreamCallSteps begins
 * the steps outermost first and is later given the handler's result through End, which unwinds
 * them in reverse.
 */
#include "pkg/api/v1/server.h"

#include <chrono>
#include <exception>

#include <google/protobuf/descriptor.h>

namespace ow::api::v1 {
namespace {

ContextPtr CallContext(const ServerCall& call) { return NewCallContext(call); }

}  // namespace

// The ServerCall is stored through a shared_ptr that aliases an empty one, so the context refers
// to it without owning it.
ContextPtr NewCallContext(const ServerCall& call) {
  ContextPtr ctx = Context::Background();
  const auto deadline = call.Raw()->deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    // The deadline is on the system clock, the context's on Context::Clock, so only the time left
    // is carried over: 5 s left becomes Clock::now() + 5 s, and a deadline already passed stays in
    // the past.
    const auto left = deadline - std::chrono::system_clock::now();
    ctx = ctx->WithDeadline(Context::Clock::now() +
                            std::chrono::duration_cast<Context::Clock::duration>(left))
              .first;
  }
  // The call outlives every use of its context inside the handler.
  return ctx->WithValue(kServerCallKey, std::shared_ptr<const ServerCall>(
                                            std::shared_ptr<const ServerCall>(), &call));
}

std::vector<std::string> ServerCall::Metadata(std::string_view key) const {
  std::vector<std::string> values;
  const auto& md = context_->client_metadata();
  auto [begin, end] = md.equal_range(grpc::string_ref(key.data(), key.size()));
  // Copied with explicit sizes, as binary values may hold zero bytes; an absent key gives an empty
  // vector.
  for (auto it = begin; it != end; ++it) values.emplace_back(it->second.data(), it->second.size());
  return values;
}

bool IsEOF(const Error& e) { return e.Is(kEOF); }

grpc::Status ToStatus(const Error& error) {
  const int code = error.FindCode().value_or(grpc::StatusCode::UNKNOWN);
  // A failure must not reach the client as success, so an error that carries code OK (0) is sent
  // as UNKNOWN with its text kept.
  if (code == grpc::StatusCode::OK) return grpc::Status(grpc::StatusCode::UNKNOWN, error.Text());
  return grpc::Status(static_cast<grpc::StatusCode>(code), error.Text());
}

Error StatusError(grpc::StatusCode code, std::string message) {
  return Error(std::move(message)).WithCode(code);
}

Error NotImplementedError(std::string_view method) {
  std::string text = "method ";
  text += method;
  text += " not implemented";
  return StatusError(grpc::StatusCode::UNIMPLEMENTED, std::move(text));
}

CallRunner::CallRunner(const ServiceRegistrar& registrar, AuthFuncOverrider* auth_override)
    : unary_(registrar.UnaryInterceptor()),
      stream_(registrar.StreamInterceptor()),
      auth_override_(auth_override) {}

grpc::Status CallRunner::Unary(
    grpc::ServerContextBase* context, const MethodInfo& method, const pb::Message& request,
    const std::function<Result<void>(const ContextPtr&, const pb::Message&)>& impl) const {
  ServerCall call(context);
  const ContextPtr ctx = CallContext(call);
  Result<void> result;
  if (unary_) {
    const CallInfo info{&method, auth_override_};
    // The interceptor gets impl as its continuation and decides whether it runs, and with which
    // context and request. info lives on this stack frame, so it is valid only until the call
    // returns.
    result = unary_(ctx, request, info, impl);
  } else {
    result = impl(ctx, request);
  }
  return result ? grpc::Status::OK : ToStatus(result.error());
}

Error FaultError(std::exception_ptr fault) {
  std::string text;
  try {
    // Rethrowing is the way to reach the exception's type and text; fault must not be null.
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown fault";
  }
  return Error(std::move(text)).WithCode(grpc::StatusCode::INTERNAL);
}

StreamCallSteps::StreamCallSteps(const StreamChain* chain, ServerStream& transport,
                                 const CallInfo& info)
    : top_(&transport) {
  if (chain == nullptr) return;
  for (const auto& step : chain->Steps()) {
    auto begun = step->Begin(*top_, info);
    if (!begun) {
      // The failing step is not recorded, so End later unwinds just the ones before it: if the
      // second of three fails, the third never begins and only the first is ended.
      refused_ = std::move(begun.error());
      return;
    }
    // Recorded before top_ moves inward, so streams_ and calls_ stay paired. If step A wraps and B
    // follows, A is paired with the transport and B with A's wrapper.
    streams_.push_back(top_);
    if (ServerStream* wrapped = (*begun)->Stream()) top_ = wrapped;
    calls_.push_back(std::move(*begun));
  }
}

Result<void> StreamCallSteps::End(Result<void> result) {
  while (!calls_.empty()) {
    result = calls_.back()->End(*streams_.back(), std::move(result));
    // Each inner call is destroyed before the next outer one ends, since its wrapper may refer to
    // the stream outside it. Stream() is for use before End only, as top_ is not reset.
    calls_.pop_back();
    streams_.pop_back();
  }
  return result;
}

std::vector<MethodInfo> ServiceMethods(std::string_view full_service_name) {
  std::vector<MethodInfo> methods;
  const auto* service =
      pb::DescriptorPool::generated_pool()->FindServiceByName(std::string(full_service_name));
  // The generated pool knows only schemas linked into the program; an unknown name gives an empty
  // list.
  if (service == nullptr) return methods;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    methods.push_back(MethodInfo{m->name(), "/" + service->full_name() + "/" + m->name(),
                                 m->client_streaming(), m->server_streaming()});
  }
  return methods;
}

std::vector<MethodInfo> MethodsFromTable(std::string_view full_service_name,
                                         std::span<const MethodShape> table) {
  std::vector<MethodInfo> methods;
  methods.reserve(table.size());
  for (const MethodShape& m : table) {
    methods.push_back(MethodInfo{std::string(m.name),
                                 "/" + std::string(full_service_name) + "/" + std::string(m.name),
                                 m.client_streaming, m.server_streaming});
  }
  return methods;
}

}  // namespace ow::api::v1
