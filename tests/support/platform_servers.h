// Stand-ins for the platform's IAM and secret services: gRPC servers on
// 127.0.0.1 built from the project's stubs, answering from a table and
// recording every request with the metadata it came with.
#pragma once

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/api/v1/iam.grpc.pb.h"
#include "pkg/api/v1/secret.grpc.pb.h"

namespace ow::testing {

// A request as the server received it.
template <class Request>
struct Received {
  Request request;
  std::multimap<std::string, std::string> metadata;  // keys in lower case, values raw
};

struct IamTable {
  struct Account {
    std::string name;
    bool enabled = true;
    std::string internal_uuid;
  };
  std::map<std::string, std::vector<Account>> accounts;  // by the realm asked about
  std::set<std::string> permitting;  // sourcing accounts whose PolicyValidate answers true
  std::optional<grpc::Status> account_get_failure;
  std::map<std::string, grpc::Status> policy_failures;  // by sourcing account
};

class TestIamServer {
 public:
  explicit TestIamServer(IamTable table);
  ~TestIamServer();
  TestIamServer(const TestIamServer&) = delete;
  TestIamServer& operator=(const TestIamServer&) = delete;

  std::string Address() const { return address_; }  // "127.0.0.1:<port>"
  std::vector<Received<::orbweave::api::v1::AccountGetRequest>> AccountGets() const;
  std::vector<Received<::orbweave::api::v1::PolicyValidateRequest>> PolicyValidates() const;

 private:
  class Impl;
  std::string address_;  // set while server_ starts
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<grpc::Server> server_;
};

struct SecretTable {
  std::map<std::string, std::string> values;  // by the key's path; others are NotFound
};

class TestSecretServer {
 public:
  explicit TestSecretServer(SecretTable table);
  ~TestSecretServer();
  TestSecretServer(const TestSecretServer&) = delete;
  TestSecretServer& operator=(const TestSecretServer&) = delete;

  std::string Address() const { return address_; }
  std::vector<Received<::orbweave::api::v1::SecretKeySpecification>> SecretGets() const;

 private:
  class Impl;
  std::string address_;  // set while server_ starts
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace ow::testing
