// Outside programs and gRPC channels for black-box tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

namespace ow::testing {

struct ProgramResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs `args` (args[0] an absolute path) with standard input from /dev/null.
ProgramResult RunCapture(const std::vector<std::string>& args);

// The permission bits of a file, or -1 when it cannot be read.
int FileMode(const std::string& path);

// An authority and a server certificate for 127.0.0.1 / "localhost" signed by it (valid a day),
// PEM texts, also written as ca.pem, cert.pem and key.pem (mode 0600) into `dir`.
struct TLSMaterial {
  std::string ca, cert, key;
  std::string ca_path, cert_path, key_path;
};
TLSMaterial MakeTLSMaterial(const std::string& dir);

// A channel to 127.0.0.1:port with mutual TLS; the server is checked as "localhost".
std::shared_ptr<grpc::Channel> MutualTLSChannel(int port, const std::string& ca,
                                                const std::string& cert, const std::string& key);

}  // namespace ow::testing
