/*
 * Runs the standalone set-up against a real temporary directory and checks both of its results:
 * the certificate files on disk and the settings in the store. Before each test the fixture builds
 * a store whose file and environment values disagree with the standalone ones, so a passing check
 * shows that the fixed values win. Results are read back through the configuration getters,
 * through OpenSSL and through the TLS loader rather than compared with recorded output. The
 * remaining tests cover when the files are kept, when they are made again and what a failed write
 * leaves behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "pkg/config/config.h"
#include "pkg/config/directories.h"
#include "pkg/mtls/mtls.h"
#include "tests/support/config_testing.h"

namespace ow::config {
namespace {

using ::testing::ElementsAre;
using testing::FakeEnv;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteFile;

// A failed stat yields 0, so a missing file shows up as a mismatch with 0600 instead of ending the
// test. The mask drops the file type: 0100600 becomes 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The buffer starts zeroed, so a subject without a common name gives an empty string. OpenSSL cuts
// a longer name to fit and terminates it.
std::string CommonName(X509* cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

// Days from now to the certificate's end of validity.
int DaysLeft(X509* cert) {
  int days = 0, secs = 0;
  // A null start time means now. The part below a full day lands in secs and is dropped, so a
  // certificate made a moment ago for 3652 days reports 3651.
  ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert));
  return days;
}

// A real authority's 4096-bit key takes seconds to make; the cases about files and settings
// make a smaller one.
constexpr int kQuickKeyBits = 2048;

// Each test gets its own directory, environment and store, so files and settings from one cannot
// reach another.
class StandaloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process and affects the modes checked below, so it is fixed
    // here and put back in TearDown. Under 022 a file created with 0666 would end up as 0644,
    // which makes the 0600 checks meaningful.
    old_umask_ = ::umask(022);
    // The certificates get a subdirectory of their own, apart from the directory handed to
    // StoreWithFile, so a listing of it shows only what the set-up wrote.
    config_dir_ = dir_ / "agent";
    std::filesystem::create_directories(config_dir_);
    // One gRPC and one HTTP value come from the environment, the others from the file, so the
    // address test covers both sources being overridden.
    env_.vars["OW_GRPC_HOST"] = "10.9.9.9";
    env_.vars["OW_HTTP_PORT"] = "9999";
    store_ = testing::StoreWithFile(dir_, env_,
                                    "grpc:\n  host: 0.0.0.0\n  port: 1234\n"
                                    "http:\n  host: ::1\n"
                                    "standalone: false\n"
                                    "services:\n"
                                    "  compute:\n    enabled: false\n    directory: /srv/compute\n"
                                    "  health:\n    enabled: true\n"
                                    "  metric:\n    enabled: true\n");
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override { ::umask(old_umask_); }

  std::string File(std::string_view name) const { return config_dir_ + "/" + std::string(name); }

  mode_t old_umask_ = 0;
  // Members are destroyed in reverse order: the store goes before the environment and the
  // directory it was built from.
  TempDir dir_;
  std::string config_dir_;
  FakeEnv env_;
  std::unique_ptr<Store> store_;
};

TEST_F(StandaloneTest, MakesAuthorityAndServerCertificate) {
  // No key size is passed here, so this test covers the default, which must give the 4096 bits
  // checked below.
  const auto r = SetStandaloneConfig(config_dir_, *store_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  for (std::string_view name : {kCACertFile, kServerCertFile, kServerKeyFile}) {
    EXPECT_EQ(ModeOf(File(name)), 0600u) << name;
  }
  // Nothing else is left in the directory (no temporary files, no CA key).
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(config_dir_)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted before the exact comparison.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("ca-cert.pem", "server-cert.pem", "server-key.pem"));

  const std::string ca_pem = ReadFile(File(kCACertFile));
  mtls::CertPool ca;
  ca.AppendCertsFromPEM(ca_pem);
  // Stops the test unless there is exactly one certificate, since front() below needs a non-empty
  // pool.
  ASSERT_EQ(ca.Size(), 1u);
  X509* ca_cert = ca.Certificates().front().get();
  EXPECT_EQ(CommonName(ca_cert), "Orbweave Agent CA");
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(ca_cert)), 4096);
  // Ten calendar years are 3650 days plus the leap days among them, at most three, hence the upper
  // bound of 3653. The lower bound leaves room for the partial day that DaysLeft drops.
  EXPECT_GE(DaysLeft(ca_cert), 3650 - 1);
  EXPECT_LE(DaysLeft(ca_cert), 3653);

  auto server = mtls::X509KeyPair(ReadFile(File(kServerCertFile)), ReadFile(File(kServerKeyFile)));
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  EXPECT_EQ(CommonName(server->Leaf()), "localhost");
  // Both certificates are made from one validity value, so they expire in the same second.
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(server->Leaf()), X509_get0_notAfter(ca_cert)), 0);
  // This checks only the signature against the authority's key; dates and names are covered by the
  // other checks.
  EXPECT_EQ(X509_verify(server->Leaf(), X509_get0_pubkey(ca_cert)), 1);
  // The server certificate is not an authority itself.
  EXPECT_EQ(X509_check_ca(server->Leaf()), 0);
  EXPECT_NE(X509_check_host(server->Leaf(), "localhost", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ip_asc(server->Leaf(), "127.0.0.1", 0), 1);

  // Both sides of a TLS set-up accept the files.
  std::ifstream ca_in(File(kCACertFile)), cert_in(File(kServerCertFile)),
      key_in(File(kServerKeyFile));
  auto tls = mtls::ServerConfig(ca_in, cert_in, key_in);
  EXPECT_TRUE(tls.has_value()) << tls.error().Text();
}

TEST_F(StandaloneTest, SetsLocalAddressesAndServices) {
  ASSERT_TRUE(SetStandaloneConfig(config_dir_, *store_, kQuickKeyBits));
  // Whatever the file or the environment says.
  EXPECT_EQ(GetGrpcAddress(*store_), "127.0.0.1:7331");
  EXPECT_EQ(GetHTTPAddress(*store_), "127.0.0.1:7332");
  EXPECT_TRUE(GetStandalone(*store_));

  auto services = GetEnabledServices(*store_);
  std::sort(services.begin(), services.end());
  // The file also enables health and metric, yet neither may appear in the listing.
  EXPECT_THAT(services, ElementsAre("compute", "image"));
  // Single keys under "services" still come from the file; only the listing is replaced.
  EXPECT_TRUE(IsServiceEnabled("health", *store_));
  EXPECT_EQ(store_->GetString("services.compute.directory"), "/srv/compute");

  const TLSConfiguration tls = GetTLSConfiguration(*store_);
  EXPECT_TRUE(tls.present);
  EXPECT_EQ(tls.ca_cert_path, File("ca-cert.pem"));
  EXPECT_EQ(tls.cert_path, File("server-cert.pem"));
  EXPECT_EQ(tls.key_path, File("server-key.pem"));
}

// The contents are not valid PEM on purpose: the set-up looks only at whether the three files
// exist, so it keeps them and still records their paths.
TEST_F(StandaloneTest, CompleteSetIsLeftAlone) {
  WriteFile(File(kCACertFile), "ca");
  WriteFile(File(kServerCertFile), "cert");
  WriteFile(File(kServerKeyFile), "key");
  ASSERT_TRUE(SetStandaloneConfig(config_dir_, *store_, kQuickKeyBits));
  EXPECT_EQ(ReadFile(File(kCACertFile)), "ca");
  EXPECT_EQ(ReadFile(File(kServerCertFile)), "cert");
  EXPECT_EQ(ReadFile(File(kServerKeyFile)), "key");
  EXPECT_TRUE(GetTLSConfiguration(*store_).present);
}

// A set with any file missing (for example after a crash between the writes) is made anew, all
// three files from one authority.
TEST_F(StandaloneTest, AnyMissingFileRemakesTheSet) {
  const std::vector<std::string_view> files = {kCACertFile, kServerCertFile, kServerKeyFile};
  for (std::string_view missing : files) {
    SCOPED_TRACE(missing);
    for (std::string_view name : files) {
      // The two files that are present hold text that is no PEM, so finding a PEM header in all
      // three afterwards proves that none of them was kept.
      if (name != missing) WriteFile(File(name), "stale");
    }
    std::filesystem::remove(File(missing));
    ASSERT_TRUE(SetStandaloneConfig(config_dir_, *store_, kQuickKeyBits));
    for (std::string_view name : files) {
      EXPECT_THAT(ReadFile(File(name)), StartsWith("-----BEGIN ")) << name;
      EXPECT_EQ(ModeOf(File(name)), 0600u) << name;
    }
    std::ifstream ca_in(File(kCACertFile)), cert_in(File(kServerCertFile)),
        key_in(File(kServerKeyFile));
    auto tls = mtls::ServerConfig(ca_in, cert_in, key_in);
    EXPECT_TRUE(tls.has_value()) << tls.error().Text();
    // Clears the directory so that the next round again starts with only the files it writes
    // itself.
    std::filesystem::remove(File(kCACertFile));
    std::filesystem::remove(File(kServerCertFile));
    std::filesystem::remove(File(kServerKeyFile));
  }
}

TEST_F(StandaloneTest, WriteFailureNamesTheFile) {
  // With no directory the three files count as missing and certificates are generated. Removing
  // old files then meets ENOENT, which is tolerated, so the first write is the step that fails.
  const std::string missing_dir = dir_ / "no-such-dir";
  const auto r = SetStandaloneConfig(missing_dir, *store_, kQuickKeyBits);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(),
              StartsWith("while writing CA certificate " + missing_dir + "/ca-cert.pem: "));
  // The TLS paths are stored only after the certificates succeed, so a failure does not leave the
  // store pointing at files that do not exist.
  EXPECT_FALSE(GetTLSConfiguration(*store_).present);
  // The addresses were set before the certificates were attempted.
  EXPECT_EQ(GetGrpcAddress(*store_), "127.0.0.1:7331");
}

}  // namespace
}  // namespace ow::config
