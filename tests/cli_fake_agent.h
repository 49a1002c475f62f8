// A stand-in agent for the client's tests: a gRPC server on 127.0.0.1 that records every
// request and answers with canned replies, including the exec, attach, log and port-forward
// streams.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "pkg/api/v1/image.grpc.pb.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"

namespace ow::testing {

namespace gen = ::orbweave::api::v1;

class FakeAgent {
 public:
  // Plaintext without credentials.
  explicit FakeAgent(std::shared_ptr<grpc::ServerCredentials> credentials = nullptr);
  ~FakeAgent();

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Requests received by method name ("LeaseGrant"), in order; each as its binary form.
  std::vector<std::string> Requests(const std::string& method) const;
  template <class M>
  std::vector<M> Parsed(const std::string& method) const {
    std::vector<M> out;
    for (const auto& bytes : Requests(method)) out.emplace_back().ParseFromString(bytes);
    return out;
  }
  int CallCount() const;
  std::string LastAuthority() const;

  // Container port -> a real port on 127.0.0.1 the port-forward stream connects to.
  void MapPort(std::uint32_t container_port, int real_port);
  // Lets a followed log send its last record and end.
  void ReleaseLog();

  // Everything below is for the services.
  void Record(const std::string& method, const google::protobuf::Message& request,
              grpc::ServerContext* ctx);
  int RealPort(std::uint32_t container_port) const;
  void WaitLogRelease();

 private:
  class Agent;
  class Images;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> requests_;
  std::map<std::uint32_t, int> ports_;
  std::string authority_;
  int calls_ = 0;
  bool log_released_ = false;
  std::unique_ptr<Agent> agent_;
  std::unique_ptr<Images> images_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace ow::testing
