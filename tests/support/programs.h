// Outside programs and gRPC channels for black-box tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json_fwd.hpp>

namespace ow::testing {

struct ProgramResult {
  int status = -1;  // exit status, 128 + the signal that ended it, -1 when it did not start
  std::string out, err;
};

// Runs `args` (args[0] an absolute path, no shell) with `input` on standard input and collects
// both outputs. The host user's SSH agent never takes part (SSH_AUTH_SOCK is left out).
ProgramResult RunProgram(const std::vector<std::string>& args, const std::string& input = "");

// Reads two descriptors together until both end (or none becomes readable for `timeout_ms`),
// so that a writer of one cannot stall on the other.
void ReadBoth(int out_fd, int err_fd, std::string& out, std::string& err, int timeout_ms);

// crun's own default container configuration (`crun spec`) running `args`: no terminal, working
// directory "/", a writable root.
nlohmann::json CrunSpec(const std::vector<std::string>& args);

// A TCP connection to 127.0.0.1:port, or -1.
int DialLoopback(int port);

// The processes in the cgroup of the agent's container `id` (any hierarchy that has it), -1 when
// none has it.
int CgroupProcs(const std::string& id);

// The permission bits of a file, or -1 when it cannot be read.
int FileMode(const std::string& path);

// An authority and a server certificate for 127.0.0.1 / "localhost" signed by it (valid a day),
// PEM texts; when `dir` is given also written there as ca.pem, cert.pem and key.pem (mode 0600).
struct TLSMaterial {
  std::string ca, cert, key;
  std::string ca_path, cert_path, key_path;
};
TLSMaterial MakeTLSMaterial(const std::string& dir = "");

// Server credentials that require and verify a client certificate of the material's authority.
std::shared_ptr<grpc::ServerCredentials> MutualTLSServerCredentials(const TLSMaterial& tls);

// A channel to 127.0.0.1:port with mutual TLS; the server is checked as "localhost".
std::shared_ptr<grpc::Channel> MutualTLSChannel(int port, const std::string& ca,
                                                const std::string& cert, const std::string& key,
                                                grpc::ChannelArguments args = {});

// For a client whose streams read nothing, or only what they read: its transport takes no more
// than a first window of each stream for it (grpc's window estimate would grow it as the bytes
// come, and take them all whether or not the client reads).
void TakeOnlyWhatIsRead(grpc::ChannelArguments& args);

}  // namespace ow::testing
