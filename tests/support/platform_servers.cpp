/*
 * Runs two in-process gRPC services that answer from fixed tables and keep a copy of each request
 * and its metadata. A server object builds its Impl, then Start binds it to a port the kernel
 * picks and fills in the address clients dial. Handlers run on gRPC's threads while the test reads
 * the records from its own, so one mutex in each Impl guards both sides.
 */
#include "tests/support/platform_servers.h"

#include <stdexcept>

namespace ow::testing {
namespace {

namespace gen = ::orbweave::api::v1;

// The context's keys and values are views that are not null-terminated, so each is copied with its
// length; a binary value may hold zero bytes. A multimap keeps a key that was sent twice.
std::multimap<std::string, std::string> MetadataOf(const grpc::ServerContext& context) {
  std::multimap<std::string, std::string> out;
  for (const auto& [k, v] : context.client_metadata()) {
    out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return out;
}

// Starts `service` on a free loopback port.
std::unique_ptr<grpc::Server> Start(grpc::Service* service, std::string& address) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service);
  auto server = builder.BuildAndStart();
  // BuildAndStart writes the bound port into the int given to AddListeningPort, so the number is
  // known only from here on; it stays 0 when the bind failed.
  if (!server || port == 0) throw std::runtime_error("test server did not start");
  address = "127.0.0.1:" + std::to_string(port);
  return server;
}

}  // namespace

class TestIamServer::Impl final : public gen::IamService::Service {
 public:
  explicit Impl(IamTable table) : table_(std::move(table)) {}

  grpc::Status AccountGet(grpc::ServerContext* context, const gen::AccountGetRequest* request,
                          gen::AccountGetResponse* reply) override {
    std::lock_guard lock(mu_);
    // Recording comes before any answer is chosen, so calls that end in a configured failure are
    // recorded too.
    account_gets_.push_back({*request, MetadataOf(*context)});
    if (table_.account_get_failure) return *table_.account_get_failure;
    // A realm missing from the table gets OK with no accounts, not an error.
    if (auto it = table_.accounts.find(request->address().realm_id());
        it != table_.accounts.end()) {
      for (const auto& a : it->second) {
        auto* out = reply->add_accounts();
        out->set_name(a.name);
        out->set_enabled(a.enabled);
        out->set_internal_uuid(a.internal_uuid);
      }
    }
    return grpc::Status::OK;
  }

  grpc::Status PolicyValidate(grpc::ServerContext* context,
                              const gen::PolicyValidateRequest* request,
                              gen::PolicyValidateResponse* reply) override {
    std::lock_guard lock(mu_);
    policy_validates_.push_back({*request, MetadataOf(*context)});
    const std::string& account = request->client_context().sourcing_account();
    // A configured failure wins over the permitting set. An account in neither gets OK with result
    // false.
    if (auto it = table_.policy_failures.find(account); it != table_.policy_failures.end()) {
      return it->second;
    }
    reply->set_result(table_.permitting.contains(account));
    return grpc::Status::OK;
  }

  mutable std::mutex mu_;
  IamTable table_;
  std::vector<Received<gen::AccountGetRequest>> account_gets_;
  std::vector<Received<gen::PolicyValidateRequest>> policy_validates_;
};

// Relies on the members' declaration order: address_ exists before Start writes to it, and impl_
// before the server that points at it.
TestIamServer::TestIamServer(IamTable table)
    : impl_(std::make_unique<Impl>(std::move(table))), server_(Start(impl_.get(), address_)) {}

TestIamServer::~TestIamServer() {
  // Shutdown lets running handlers finish, and Wait returns once the server has stopped, so no
  // handler still uses impl_ when it is destroyed.
  server_->Shutdown();
  server_->Wait();
}

std::vector<Received<gen::AccountGetRequest>> TestIamServer::AccountGets() const {
  // The copy is made under the lock, so the caller's list stays unchanged while further calls
  // arrive.
  std::lock_guard lock(impl_->mu_);
  return impl_->account_gets_;
}

std::vector<Received<gen::PolicyValidateRequest>> TestIamServer::PolicyValidates() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->policy_validates_;
}

class TestSecretServer::Impl final : public gen::SecretService::Service {
 public:
  explicit Impl(SecretTable table) : table_(std::move(table)) {}

  grpc::Status SecretGet(grpc::ServerContext* context, const gen::SecretKeySpecification* request,
                         gen::SecretSpecification* reply) override {
    std::lock_guard lock(mu_);
    secret_gets_.push_back({*request, MetadataOf(*context)});
    // Only the path is looked up; the realm plays no part in the answer, though the recorded
    // request keeps it.
    auto it = table_.values.find(request->key().path());
    if (it == table_.values.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "not found");
    *reply->mutable_key() = request->key();
    reply->set_value(it->second);
    return grpc::Status::OK;
  }

  mutable std::mutex mu_;
  SecretTable table_;
  std::vector<Received<gen::SecretKeySpecification>> secret_gets_;
};

TestSecretServer::TestSecretServer(SecretTable table)
    : impl_(std::make_unique<Impl>(std::move(table))), server_(Start(impl_.get(), address_)) {}

TestSecretServer::~TestSecretServer() {
  server_->Shutdown();
  server_->Wait();
}

std::vector<Received<gen::SecretKeySpecification>> TestSecretServer::SecretGets() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->secret_gets_;
}

}  // namespace ow::testing
