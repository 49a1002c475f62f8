#include "tests/support/programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "pkg/mtls/mtls.h"

extern char** environ;

namespace ow::testing {

ProgramResult RunCapture(const std::vector<std::string>& args) {
  ProgramResult result;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) result.output.append(buf, n);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  }
  close(out[0]);
  return result;
}

int FileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TLSMaterial MakeTLSMaterial(const std::string& dir) {
  using namespace std::chrono_literals;
  TLSMaterial m;
  const auto validity = std::chrono::system_clock::now() + 24h;
  auto ca = mtls::GenerateCA("Test CA", validity, mtls::RSAKey);
  if (!ca) return m;
  auto pair = mtls::X509KeyPair(ca->cert, ca->key);
  if (!pair) return m;
  mtls::CertRequestConfig req;
  req.CN = "localhost";
  req.Validity = validity;
  req.IP = {"127.0.0.1"};
  req.DNS = {"localhost"};
  req.CA = *pair;
  auto server = mtls::GenerateKeyPair(req);
  if (!server) return m;
  m.ca = ca->cert;
  m.cert = server->cert;
  m.key = server->key;
  m.ca_path = dir + "/ca.pem";
  m.cert_path = dir + "/cert.pem";
  m.key_path = dir + "/key.pem";
  for (auto [path, text] : {std::pair{&m.ca_path, &m.ca}, std::pair{&m.cert_path, &m.cert},
                            std::pair{&m.key_path, &m.key}}) {
    std::ofstream(*path) << *text;
    chmod(path->c_str(), 0600);
  }
  return m;
}

std::shared_ptr<grpc::Channel> MutualTLSChannel(int port, const std::string& ca,
                                                const std::string& cert, const std::string& key) {
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = ca;
  o.pem_cert_chain = cert;
  o.pem_private_key = key;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(o),
                                   args);
}

}  // namespace ow::testing
