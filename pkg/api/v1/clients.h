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

#include "lib/gocompat/error.h"
#include "pkg/api/v1/iam.grpc.pb.h"
#include "pkg/api/v1/secret.grpc.pb.h"

namespace ow::api::v1 {

// What a dial takes: transport security, channel arguments, client interceptors.
struct DialSettings {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  grpc::ChannelArguments arguments;
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
};
using DialOption = std::function<void(DialSettings&)>;

DialOption WithTransportCredentials(std::shared_ptr<grpc::ChannelCredentials> credentials);
// Plain connections without TLS.
DialOption WithInsecure();
DialOption WithInterceptor(
    std::function<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>()> make);

// Dials `address` (host:port) without waiting for the connection to come up.
Result<std::shared_ptr<grpc::Channel>> Dial(std::string_view address,
                                            const std::vector<DialOption>& options);

template <class Service>
class ServiceClient {
 public:
  using StubInterface = typename Service::StubInterface;

  // Over a substitute stub and no connection (Close then does nothing).
  explicit ServiceClient(std::unique_ptr<StubInterface> stub) : stub_(std::move(stub)) {}
  ServiceClient(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<StubInterface> stub)
      : channel_(std::move(channel)), stub_(std::move(stub)) {}

  StubInterface* operator->() const { return stub_.get(); }
  StubInterface& Stub() const { return *stub_; }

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
  std::unique_ptr<StubInterface> stub_;
};

using IamService = ServiceClient<::orbweave::api::v1::IamService>;
using SecretService = ServiceClient<::orbweave::api::v1::SecretService>;

Result<IamService> NewIamService(std::string_view address,
                                                  const std::vector<DialOption>& options);
Result<SecretService> NewSecretService(std::string_view address,
                                                        const std::vector<DialOption>& options);

}  // namespace ow::api::v1
