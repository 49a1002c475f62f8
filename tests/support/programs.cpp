/*
 * Starts outside programs, inspects what they leave in the file system and cgroups, and builds
 * both ends of a mutual TLS connection. RunProgram feeds the child's input from a thread while
 * ReadBoth drains its two outputs; CrunSpec uses it to obtain a configuration to adjust. The PEM
 * texts of MakeTLSMaterial are what the credential and channel builders take. The socket, cgroup
 * and file mode helpers report failure as -1 rather than throwing.
 */
#include "tests/support/programs.h"
#include "tests/support/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

#include "pkg/mtls/mtls.h"

extern char** environ;

namespace ow::testing {

ProgramResult RunProgram(const std::vector<std::string>& args, const std::string& input) {
  ProgramResult r;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies at 0, 1 and 2
  // lose the flag and stay. If the child inherited in[1], it would never see the end of its own
  // input.
  if (pipe2(in, O_CLOEXEC) != 0) return r;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return r;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("SSH_AUTH_SOCK=", 0) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends: while it held out[1] or err[1], the reads below would
  // never report the end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return r;
  }
  // Input larger than the pipe's buffer would block here while the child blocks on a full output,
  // so writing gets its own thread. Closing the descriptor is what tells the child its input has
  // ended.
  std::thread writer([fd = in[1], input] {
    for (size_t off = 0; off < input.size();) {
      ssize_t n = write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fd);
  });
  // The 60 s limit applies to silence on both outputs, not to the whole run; any output starts it
  // afresh.
  ReadBoth(out[0], err[0], r.out, r.err, 60000);
  close(out[0]);
  close(err[0]);
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by SIGKILL (9) gives 137, while one that calls exit(3) gives 3.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

void ReadBoth(int out_fd, int err_fd, std::string& out, std::string& err, int timeout_ms) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  for (int open = 2; open > 0 && poll(fds, 2, timeout_ms) > 0;) {
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up may come alone, and only a read
      // returning 0 marks the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n <= 0) {
        // poll skips negative descriptors, so a finished stream no longer wakes the loop while the
        // other goes on.
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
}

int DialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = LoopbackAddress(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int CgroupProcs(const std::string& id) {
  // Controller hierarchies of cgroup v1 come first, then the "unified" mount, then the root itself
  // for pure v2, where the path becomes /sys/fs/cgroup/orbweave/<id>/cgroup.procs. The first file
  // that opens decides, even when it lists no process.
  for (const char* h : {"pids", "memory", "cpu", "unified", ""}) {
    std::string p =
        std::string("/sys/fs/cgroup/") + h + (*h ? "/" : "") + "orbweave/" + id + "/cgroup.procs";
    std::ifstream f(p);
    if (!f) continue;
    int n = 0;
    for (std::string line; std::getline(f, line);) n += !line.empty();
    return n;
  }
  return -1;
}

int FileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  // Drops the file type but keeps setuid, setgid and sticky: 0100644 becomes 0644.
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
  // Filled in only after every step has succeeded, so a failure returns material whose texts are
  // all empty.
  m.ca = ca->cert;
  m.cert = server->cert;
  m.key = server->key;
  if (dir.empty()) return m;
  m.ca_path = dir + "/ca.pem";
  m.cert_path = dir + "/cert.pem";
  m.key_path = dir + "/key.pem";
  for (auto [path, text] : {std::pair{&m.ca_path, &m.ca}, std::pair{&m.cert_path, &m.cert},
                            std::pair{&m.key_path, &m.key}}) {
    // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
    std::ofstream(*path) << *text;
    chmod(path->c_str(), 0600);
  }
  return m;
}

std::shared_ptr<grpc::ServerCredentials> MutualTLSServerCredentials(const TLSMaterial& tls) {
  grpc::SslServerCredentialsOptions o(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  o.pem_root_certs = tls.ca;
  // The pair takes the private key first, then the certificate chain.
  o.pem_key_cert_pairs.push_back({tls.key, tls.cert});
  return grpc::SslServerCredentials(o);
}

std::shared_ptr<grpc::Channel> MutualTLSChannel(int port, const std::string& ca,
                                                const std::string& cert, const std::string& key,
                                                grpc::ChannelArguments args) {
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = ca;
  o.pem_cert_chain = cert;
  o.pem_private_key = key;
  // The dialled target is an IP address; this name has to match one in the server's certificate,
  // as the "localhost" from MakeTLSMaterial does.
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(o),
                                   args);
}

void TakeOnlyWhatIsRead(grpc::ChannelArguments& args) {
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // 64 << 10 is 65536 bytes for each stream, and with the probe off this figure is not raised by
  // an estimate.
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 << 10);
}

nlohmann::json CrunSpec(const std::vector<std::string>& args) {
  TempDir dir;
  // crun writes config.json into its working directory, and RunProgram cannot set one, so a shell
  // changes into the temporary directory first.
  RunProgram({"/bin/sh", "-c", "cd " + dir.Path() + " && /usr/bin/crun spec"});
  nlohmann::json spec = nlohmann::json::parse(ReadFile(dir / "config.json"));
  spec["process"]["args"] = args;
  spec["process"]["terminal"] = false;
  spec["process"]["cwd"] = "/";
  spec["root"]["readonly"] = false;
  return spec;
}

}  // namespace ow::testing
