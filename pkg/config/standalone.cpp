// Standalone set-up: local listen addresses, a self-made certificate authority and exactly the
// compute and image services.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "lib/base/atomic_file.h"
#include "lib/gocompat/gocompat.h"
#include "pkg/config/config.h"
#include "pkg/config/directories.h"
#include "pkg/mtls/mtls.h"

namespace ow::config {

namespace {

using Clock = std::chrono::system_clock;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

struct CertificateFiles {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
};

Result<> MakeCertificates(const CertificateFiles& files, int authority_rsa_bits) {
  const Clock::time_point validity = AddYears(Clock::now(), 10);

  auto ca = mtls::GenerateCA("Orbweave Agent CA", validity, mtls::RSAKey, authority_rsa_bits);
  if (!ca) return Fail(Wrap("while generating CA certificate", ca.error()));
  auto ca_pair = mtls::X509KeyPair(ca->cert, ca->key);
  if (!ca_pair) return Fail(Wrap("while loading CA certificate", ca_pair.error()));

  mtls::CertRequestConfig request;
  request.CN = "localhost";
  request.Validity = validity;
  request.IP = {"127.0.0.1"};
  request.DNS = {"localhost"};
  request.CA = std::move(*ca_pair);
  auto server = mtls::GenerateKeyPair(request);
  if (!server) return Fail(Wrap("while generating server certificate", server.error()));

  // Files left from an earlier, unfinished set-up go first: until the last file is written the
  // set stays incomplete, so a crash in between makes the next start generate it again.
  for (const std::string* path : {&files.ca_cert, &files.server_cert, &files.server_key}) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return Fail(fmt::format("while removing {}: remove {}: {}", *path, *path,
                              lib::gocompat::ErrnoText(errno)));
    }
  }
  if (auto r = WriteFileAtomic(files.ca_cert, ca->cert); !r) {
    return Fail(
        Error(fmt::format("while writing CA certificate {}: {}", files.ca_cert, r.error().Text()),
              r.error()));
  }
  if (auto r = WriteFileAtomic(files.server_cert, server->cert); !r) {
    return Fail(Error(
        fmt::format("while writing server certificate {}: {}", files.server_cert, r.error().Text()),
        r.error()));
  }
  if (auto r = WriteFileAtomic(files.server_key, server->key); !r) {
    return Fail(
        Error(fmt::format("while writing server key {}: {}", files.server_key, r.error().Text()),
              r.error()));
  }
  return {};
}

}  // namespace

// `t` plus `years` calendar years in local time (29 February rolls over to 1 March).
Clock::time_point AddYears(Clock::time_point t, int years) {
  const std::time_t secs = Clock::to_time_t(t);
  const auto fraction = t - Clock::from_time_t(secs);
  std::tm local{};
  ::localtime_r(&secs, &local);
  local.tm_year += years;
  local.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&local)) + fraction;
}

Result<> SetStandaloneConfig(std::string_view config_directory, Store& store,
                             int authority_rsa_bits) {
  store.Set("grpc.host", "127.0.0.1");
  store.Set("grpc.port", "7331");
  store.Set("http.host", "127.0.0.1");
  store.Set("http.port", "7332");
  store.Set("standalone", true);

  const std::string dir(config_directory);
  const CertificateFiles files{JoinPath(dir, kCACertFile), JoinPath(dir, kServerCertFile),
                               JoinPath(dir, kServerKeyFile)};
  // Any missing file means the set is unusable: the three must come from one generation.
  if (!Exists(files.ca_cert) || !Exists(files.server_cert) || !Exists(files.server_key)) {
    if (auto r = MakeCertificates(files, authority_rsa_bits); !r) return r;
  }

  SetTLSConfiguration(files.ca_cert, files.server_cert, files.server_key, store);
  store.Set("services.compute.enabled", true);
  store.Set("services.image.enabled", true);
  return {};
}

}  // namespace ow::config
