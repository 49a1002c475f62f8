/*
 * Moves a caller's identity between gRPC metadata and the call context. On the server both
 * interceptors read it through ReadIdentity and put it into the context that the rest of the chain
 * sees; on the client ForwardIdentity takes it from the context and writes it under the same
 * metadata key. A call without an identity passes on unchanged in both directions, while an
 * identity that cannot be parsed or serialized is an error.
 */
#include "internal/pkg/iam/iam.h"

#include <fmt/format.h>

namespace ow::iam {
namespace {

using iamtypes::Identity;

// The identity the call carries: none, one, or a refusal.
Result<std::optional<Identity>> ReadIdentity(const Context& ctx, std::string_view unreadable) {
  const auto* call = ctx.Value(api::v1::kServerCallKey);
  // A context that holds no server call counts as having no identity, not as a failure.
  if (call == nullptr) return std::nullopt;
  const auto values = call->Metadata(iamtypes::kUserIdentityKeyBinName);
  if (values.empty()) return std::nullopt;
  // With two values it would be open which identity applies, so the call is refused instead of
  // taking the first.
  if (values.size() != 1) {
    return Fail(fmt::format("incorrect number of user identity objects: {}", values.size()));
  }
  auto identity = Identity::FromJSON(values.front());
  if (!identity) return Fail(Wrap(unreadable, identity.error()));
  return std::optional<Identity>(std::move(*identity));
}

}  // namespace

api::v1::UnaryServerInterceptor UnaryServerInterceptor() {
  return [](const ContextPtr& ctx, const google::protobuf::Message& request,
            const api::v1::CallInfo&, const api::v1::UnaryHandler& next) -> Result<void> {
    auto identity = ReadIdentity(*ctx, "unable to unmarshal identity type");
    if (!identity) return std::unexpected(identity.error());
    // The Result tells whether reading worked, the optional inside it whether there was an
    // identity; hence the double dereference below.
    if (!*identity) return next(ctx, request);
    return next(iamtypes::WithIdentity(ctx, std::move(**identity)), request);
  };
}

namespace {

// Does its work in Begin, because the identity has to be in the stream's context before later
// steps read it. Nothing is left for the end of the stream, so a plain StepCall is returned.
class StreamIdentity final : public api::v1::SplitStreamStep {
 public:
  Result<std::unique_ptr<api::v1::StepCall>> Begin(api::v1::ServerStream& stream,
                                                   const api::v1::CallInfo&) const override {
    auto identity = ReadIdentity(*stream.Context(), "unable to unmarshal identity json blob");
    if (!identity) return std::unexpected(identity.error());
    // Replacing the context in place keeps one wrapper per stream.
    if (*identity) {
      stream.SetContext(iamtypes::WithIdentity(stream.Context(), std::move(**identity)));
    }
    return std::make_unique<api::v1::StepCall>();
  }
};

}  // namespace

api::v1::StreamServerInterceptor StreamServerInterceptor() {
  return api::v1::StreamChain({std::make_shared<StreamIdentity>()});
}

std::optional<std::string> CallerRealm(const Context& ctx) {
  // A copy: the realm it caches stays out of the call's context.
  std::optional<iamtypes::Identity> identity = iamtypes::IdentityFrom(ctx);
  if (!identity) return std::nullopt;
  return identity->BareRealm();
}

Result<void> ForwardIdentity(const Context& ctx, grpc::ClientContext& call) {
  auto identity = iamtypes::IdentityFrom(ctx);
  if (!identity) return {};
  auto json = identity->ToJSON();
  // Returns before the metadata is touched, so a failed call object carries no partial identity.
  if (!json) return std::unexpected(json.error());
  // Metadata is appended, not replaced: forwarding twice on one ClientContext sends two values,
  // which ReadIdentity refuses.
  call.AddMetadata(std::string(iamtypes::kUserIdentityKeyBinName), *json);
  return {};
}

Result<ContextPtr> AuthorizeDefault(const ContextPtr&) {
  return Fail("override function required on grpc service");
}

}  // namespace ow::iam
