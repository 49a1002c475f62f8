// Client wrappers of the platform's identity and secret services. A wrapper
// owns the connection its constructor dialled; every generated call of the
// service is reached through `->` (iam->AccountGet(...)).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "pkg/api/v1/iam.grpc.pb.h"
#include "pkg/api/v1/secret.grpc.pb.h"

namespace ow::api::v1 {

// One outgoing call as the client steps see it.
struct ClientCallInfo {
  std::string full_method;  // "/orbweave.api.v1.IamService/AccountGet"
  bool client_streaming = false;
  bool server_streaming = false;
};
// Makes the call (or opens the stream) on a prepared client context.
using ClientInvoker = std::function<grpc::Status(grpc::ClientContext&)>;
// A client step: prepares the context, calls `next`, sees the outcome.
using ClientInterceptor = std::function<grpc::Status(
    const ContextPtr&, const ClientCallInfo&, grpc::ClientContext&, const ClientInvoker& next)>;

// What a dial takes: transport security, channel arguments, client steps.
struct DialSettings {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  grpc::ChannelArguments arguments;
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  ClientInterceptor unary;   // steps around unary calls made through Call()
  ClientInterceptor stream;  // steps around opening a stream through Open()
};
using DialOption = std::function<void(DialSettings&)>;

DialOption WithTransportCredentials(std::shared_ptr<grpc::ChannelCredentials> credentials);
// Plain connections without TLS.
DialOption WithInsecure();
DialOption WithClientInterceptors(ClientInterceptor unary, ClientInterceptor stream);

// A dialled connection and the client steps its calls run through.
struct Connection {
  std::shared_ptr<grpc::Channel> channel;
  ClientInterceptor unary;
  ClientInterceptor stream;
};

// Dials `address` (host:port) without waiting for the connection to come up.
Result<Connection> Dial(std::string_view address, const std::vector<DialOption>& options);

// Runs one call through `steps` (none: straight to `invoke`), with the
// context's deadline on the call.
grpc::Status InvokeThrough(const ClientInterceptor& steps, const ContextPtr& ctx,
                           const ClientCallInfo& info, grpc::ClientContext& call,
                           const ClientInvoker& invoke);

template <class Service>
class ServiceClient {
 public:
  using StubInterface = typename Service::StubInterface;

  // Over a substitute stub and no connection (Close then does nothing).
  explicit ServiceClient(std::unique_ptr<StubInterface> stub) : stub_(std::move(stub)) {}
  ServiceClient(Connection connection, std::unique_ptr<StubInterface> stub)
      : channel_(std::move(connection.channel)),
        unary_(std::move(connection.unary)),
        stream_(std::move(connection.stream)),
        stub_(std::move(stub)) {}

  StubInterface* operator->() const { return stub_.get(); }
  StubInterface& Stub() const { return *stub_; }

  // A unary call made on behalf of `ctx` through the connection's client steps:
  // Call(ctx, "/orbweave.api.v1.IamService/AccountGet",
  //      [&](grpc::ClientContext& c) { return client->AccountGet(&c, request, &reply); })
  grpc::Status Call(const ContextPtr& ctx, std::string full_method,
                    const ClientInvoker& invoke) const {
    grpc::ClientContext call;
    return InvokeThrough(unary_, ctx, ClientCallInfo{std::move(full_method), false, false}, call,
                         invoke);
  }

  // Releases the connection this wrapper dialled; without one it does nothing.
  Result<void> Close() {
    if (channel_) {
      stub_.reset();
      channel_.reset();
    }
    return {};
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  ClientInterceptor unary_;
  ClientInterceptor stream_;
  std::unique_ptr<StubInterface> stub_;
};

using IamService = ServiceClient<::orbweave::api::v1::IamService>;
using SecretService = ServiceClient<::orbweave::api::v1::SecretService>;

Result<IamService> NewIamService(std::string_view address, const std::vector<DialOption>& options);
Result<SecretService> NewSecretService(std::string_view address,
                                       const std::vector<DialOption>& options);

}  // namespace ow::api::v1
