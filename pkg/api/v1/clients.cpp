/*
 * Options are applied in list order to one settings object, which Dial turns into a channel plus
 * the two client steps. The service factories then build a generated stub on that channel and move
 * both into the wrapper; the stub comes first because it needs the channel pointer that the move
 * takes away. Later calls go through InvokeThrough, which sets the deadline and then runs the
 * steps, or the call itself when there are none.
 */
#include "pkg/api/v1/clients.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

namespace ow::api::v1 {

DialOption WithTransportCredentials(std::shared_ptr<grpc::ChannelCredentials> credentials) {
  return [credentials = std::move(credentials)](DialSettings& s) { s.credentials = credentials; };
}

DialOption WithInsecure() {
  return [](DialSettings& s) { s.credentials = grpc::InsecureChannelCredentials(); };
}

DialOption WithClientInterceptors(ClientInterceptor unary, ClientInterceptor stream) {
  return [unary = std::move(unary), stream = std::move(stream)](DialSettings& s) {
    s.unary = unary;
    s.stream = stream;
  };
}

grpc::Status InvokeThrough(const ClientInterceptor& steps, const ContextPtr& ctx,
                           const ClientCallInfo& info, grpc::ClientContext& call,
                           const ClientInvoker& invoke) {
  if (auto deadline = ctx->Deadline()) {
    // The context keeps its deadline on Context::Clock, so only the time left is carried over:
    // with 3 s remaining, the call's deadline becomes the system clock's now plus 3 s. A deadline
    // already past lands before now.
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          *deadline - Context::Clock::now()));
  }
  if (!steps) return invoke(call);
  return steps(ctx, info, call, invoke);
}

Result<Connection> Dial(std::string_view address, const std::vector<DialOption>& options) {
  DialSettings settings;
  for (const auto& option : options) option(settings);
  // Checked before the address, so a dial lacking both reports the missing credentials. When two
  // options set the same field, the later one has won by this point.
  if (!settings.credentials) {
    return Fail(
        "grpc: no transport security set (use grpc.WithTransportCredentials(insecure."
        "NewCredentials()) explicitly or set credentials)");
  }
  if (address.empty()) return Fail("grpc: empty target address");
  std::string target(address);
  Connection c;
  c.unary = std::move(settings.unary);
  c.stream = std::move(settings.stream);
  if (settings.interceptors.empty()) {
    c.channel = grpc::CreateCustomChannel(target, settings.credentials, settings.arguments);
  } else {
    c.channel = grpc::experimental::CreateCustomChannelWithInterceptors(
        target, settings.credentials, settings.arguments, std::move(settings.interceptors));
  }
  return c;
}

Result<IamService> NewIamService(std::string_view address, const std::vector<DialOption>& options) {
  auto channel = Dial(address, options);
  if (!channel) return std::unexpected(channel.error());
  auto stub = ::orbweave::api::v1::IamService::NewStub(channel->channel);
  return IamService(std::move(*channel), std::move(stub));
}

Result<SecretService> NewSecretService(std::string_view address,
                                       const std::vector<DialOption>& options) {
  auto channel = Dial(address, options);
  if (!channel) return std::unexpected(channel.error());
  auto stub = ::orbweave::api::v1::SecretService::NewStub(channel->channel);
  return SecretService(std::move(*channel), std::move(stub));
}

}  // namespace ow::api::v1
