/*
 * Checks what Local and Register report when certificate files are not configured, missing or not
 * PEM. Each test points the TLS settings at a temporary directory and compares the error's text,
 * kind or cause. The configuration and the installed discovery are shared by the whole process, so
 * the fixture clears both before and after each test.
 */
#include "internal/pkg/discovery/discovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "tests/support/config_testing.h"

namespace ow::discovery {
namespace {

using config::testing::TempDir;
using config::testing::WriteFile;

// Every case starts from an empty process-wide store and no installed discovery.
class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Global().Reset();
    Unregister();
  }
  void TearDown() override {
    config::Global().Reset();
    Unregister();
  }
  static void SetTLS(const std::string& ca, const std::string& cert, const std::string& key) {
    config::Set("authentication.tls.enabled", true);
    config::Set("authentication.tls.cacert", ca);
    config::Set("authentication.tls.certificate", cert);
    config::Set("authentication.tls.key", key);
  }
};

TEST_F(LocalTest, MissingTLSPathsAreAnErrorOfItsOwnKind) {
  TempDir dir;
  // The empty key path alone makes the configuration incomplete. The other two files do not exist
  // either, but the check comes before any file is opened.
  SetTLS(dir / "ca.pem", dir / "cert.pem", "");
  auto local = Local();
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().Text(), "no TLS configuration found");
  EXPECT_TRUE(local.error().Is(kErrNoTLSConfiguration));
  // Register hands the error on as it is and installs nothing.
  auto registered = Register(kLocal);
  ASSERT_FALSE(registered);
  EXPECT_TRUE(registered.error().Is(kErrNoTLSConfiguration));
  EXPECT_EQ(Installed(), nullptr);
}

TEST_F(LocalTest, FailuresKeepTheirCause) {
  TempDir dir;
  const std::string ca = dir / "ca.pem", cert = dir / "cert.pem", key = dir / "key.pem";
  const std::string missing = ": no such file or directory";
  struct Case {
    const char* name;
    bool compute;
    std::vector<std::string> present;  // files that exist, holding text that is no PEM
    std::string step;                  // the text in front of the cause
    std::string cause;
  } cases[] = {
      {"no authority", false, {}, "while opening cacert file " + ca, "open " + ca + missing},
      {"no certificate",
       false,
       {ca},
       "while opening certificate file " + cert,
       "open " + cert + missing},
      {"no key", false, {ca, cert}, "while opening key file " + key, "open " + key + missing},
      {"compute, no authority", true, {}, "while opening " + ca, "open " + ca + missing},
      {"compute, no key", true, {ca, cert}, "while opening " + key, "open " + key + missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so files left by the case before must go; removing a file
    // that does not exist is no error.
    std::filesystem::remove(ca);
    std::filesystem::remove(cert);
    std::filesystem::remove(key);
    // Text that is no PEM will do, because all three files are opened before any is parsed.
    for (const std::string& f : c.present) WriteFile(f, "not a certificate");
    config::Global().Reset();
    SetTLS(ca, cert, key);
    // TLS is on as well, yet the compute wording is expected, since Local handles that part first.
    if (c.compute) config::Set("services.compute.enabled", true);
    auto local = Local();
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().Text(), c.step + ": " + c.cause);
    ASSERT_NE(local.error().Cause(), nullptr);
    EXPECT_EQ(local.error().Cause()->Text(), c.cause);
  }
}

TEST_F(LocalTest, UnusableCertificatesKeepTheTLSError) {
  TempDir dir;
  const std::string ca = dir / "ca.pem", cert = dir / "cert.pem", key = dir / "key.pem";
  // Every file opens, so the failure has to come from ClientConfig.
  for (const std::string& f : {ca, cert, key}) WriteFile(f, "not a certificate");
  SetTLS(ca, cert, key);
  auto local = Local();
  ASSERT_FALSE(local);
  const std::string step = "while getting TLS client configuration: ";
  ASSERT_TRUE(local.error().Text().starts_with(step)) << local.error().Text();
  ASSERT_NE(local.error().Cause(), nullptr);
  // The TLS error's own wording is left open; only its unchanged place behind the step is checked.
  EXPECT_EQ(step + local.error().Cause()->Text(), local.error().Text());
}

}  // namespace
}  // namespace ow::discovery
