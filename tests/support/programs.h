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

// A channel to 127.0.0.1:port with mutual TLS; the server is checked as "localhost".
std::shared_ptr<grpc::Channel> MutualTLSChannel(int port, const std::string& ca,
                                                const std::string& cert, const std::string& key);

}  // namespace ow::testing
