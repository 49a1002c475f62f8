// The baseline of startup_memory_bench: a bare grpc++ server with mutual TLS that answers
// ContainerList with an empty list, and nothing else. Ends on SIGTERM or SIGINT.
//
//   bare_grpc_server CA_FILE CERT_FILE KEY_FILE ADDRESS
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"

namespace {

namespace gen = ::orbweave::api::v1;

class Service final : public gen::VuzuvivozService::Service {
  grpc::Status ContainerList(grpc::ServerContext*, const google::protobuf::Empty*,
                             gen::ContainerListResponse*) override {
    return grpc::Status::OK;
  }
};

std::string Read(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CA_FILE CERT_FILE KEY_FILE ADDRESS\n", argv[0]);
    return 2;
  }
  // Blocked before any thread starts, so that every thread leaves them to sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = Read(argv[1]);
  tls.pem_key_cert_pairs.push_back({Read(argv[3]), Read(argv[2])});
  Service service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(argv[4], grpc::SslServerCredentials(tls));
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) {
    std::fprintf(stderr, "bare_grpc_server: cannot serve on %s\n", argv[4]);
    return 1;
  }
  int signo = 0;
  sigwait(&stop, &signo);
  server->Shutdown();
  return 0;
}
