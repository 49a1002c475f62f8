/*
 * Checks the parts of the container commands that need no agent: port mapping texts, signal names,
 * integer parsing and the building of create requests. Error texts are compared in full, so
 * rewording a message breaks these tests. The request test works on real files in a temporary
 * directory and also pins down which failure is reported first when several inputs are bad.
 */
#include "internal/app/vuzuvivoz/cli/cmd/container/container.h"

#include <gtest/gtest.h>

#include "internal/app/vuzuvivoz/cli/cmd/container/atoi.h"
#include "tests/support/testing.h"

namespace ow::cli::cmd::container {
namespace {

TEST(PortMapping, TextsAndRefusals) {
  struct Case {
    const char* text;
    std::uint32_t host, container;
    // The protocol's enum number: 1 for TCP, 2 for UDP, 0 when the text names neither.
    int protocol;
    const char* error;  // null: parsed
  };
  // The accepted rows include lenient cases that must stay accepted: a third port is ignored, an
  // unknown or upper-case protocol gives 0, and numbers wrap to 32 bits, so 4294967297 becomes 1.
  const Case cases[] = {
      {"8080:80/tcp", 8080, 80, 1, nullptr},         {"8080:80/udp", 8080, 80, 2, nullptr},
      {"8080:80:90/tcp", 8080, 80, 1, nullptr},      {"8080:80/sctp", 8080, 80, 0, nullptr},
      {"8080:80/TCP", 8080, 80, 0, nullptr},         {"8080:80/", 8080, 80, 0, nullptr},
      {"-1:80/udp", 4294967295u, 80, 2, nullptr},    {"+5:4294967297/tcp", 5, 1, 1, nullptr},
      {"8080:80", 0, 0, 0, "bad port format"},       {"8080/tcp", 0, 0, 0, "bad port format"},
      {"8080:80/tcp/x", 0, 0, 0, "bad port format"}, {"x:80/tcp", 0, 0, 0, "bad host port x"},
      {":80/tcp", 0, 0, 0, "bad host port "},        {"80:y/tcp", 0, 0, 0, "bad container port y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = ParsePortMapping(c.text);
    if (c.error != nullptr) {
      // Asserting stops the test before error() is read from a result that holds a value.
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->host_port(), c.host);
    EXPECT_EQ(m->container_port(), c.container);
    EXPECT_EQ(static_cast<int>(m->protocol()), c.protocol);
  }
}

TEST(Signals, ExactLinuxNamesOnly) {
  const std::pair<const char*, std::uint32_t> known[] = {
      {"SIGHUP", 1},   {"SIGKILL", 9},   {"SIGTERM", 15}, {"SIGSTKFLT", 16},
      {"SIGCHLD", 17}, {"SIGWINCH", 28}, {"SIGPWR", 30},  {"SIGSYS", 31}};
  for (auto [name, number] : known) {
    auto n = SignalNumber(name);
    ASSERT_TRUE(n) << name;
    EXPECT_EQ(*n, number) << name;
  }
  // Names without the prefix, plain numbers, lower case, real-time names and the aliases SIGIOT
  // and SIGPOLL are refused, as is an empty name.
  for (const char* bad : {"TERM", "15", "sigterm", "SIGRTMIN", "SIGIOT", "SIGPOLL", ""}) {
    auto n = SignalNumber(bad);
    ASSERT_FALSE(n) << bad;
    EXPECT_EQ(n.error().Text(),
              std::string("signal ") + bad + " is not valid (must start with SIG)");
  }
}

TEST(Atoi, GoTexts) {
  // The lowest 64-bit value has a magnitude one above the highest positive one, so it exercises
  // the asymmetric limit.
  EXPECT_EQ(*Atoi("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(Atoi("").error().Text(), "strconv.Atoi: parsing \"\": invalid syntax");
  EXPECT_EQ(Atoi("9223372036854775808").error().Text(),
            "strconv.Atoi: parsing \"9223372036854775808\": value out of range");
}

TEST(CreateRequest, FilesAndInterface) {
  testing::TempDir dir;
  // The explicit length of 7 keeps the NUL byte and the brace after it; without it the string
  // would end at the NUL. The file must reach the request byte for byte.
  const std::string spec = dir.WriteFile("spec.json", std::string("{\"a\":\0}", 7));
  const std::string empty = dir.WriteFile("empty.json", "");
  const std::string net = dir.WriteFile("net.conflist", "{\"cniVersion\":\"1.0.0\"}");

  auto r = BuildCreateRequest("/img.sif", "lease", spec, "", "8080:80/tcp", true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->lease_id(), "lease");
  EXPECT_EQ(r->image().path(), "/img.sif");
  EXPECT_EQ(r->oci_spec(), std::string("{\"a\":\0}", 7));
  EXPECT_TRUE(r->vm());
  // A port without a network configuration is ignored, not parsed.
  EXPECT_EQ(r->network_interfaces_size(), 0);
  // "junk" would fail as a port mapping, so success shows that the text was not looked at.
  EXPECT_TRUE(BuildCreateRequest("/i", "l", spec, "", "junk", false));

  r = BuildCreateRequest("/i", "l", empty, net, "9000:90/udp", false);
  ASSERT_TRUE(r) << r.error().Text();
  // An empty spec file still has to select the spec variant, which comparing the bytes alone could
  // not show.
  EXPECT_EQ(r->config_case(), client::gen::ContainerCreateRequest::kOciSpec);
  EXPECT_EQ(r->oci_spec(), "");
  ASSERT_EQ(r->network_interfaces_size(), 1);
  const auto& nic = r->network_interfaces(0);
  EXPECT_EQ(nic.name(), "eth0");
  EXPECT_EQ(nic.config(), "{\"cniVersion\":\"1.0.0\"}");
  ASSERT_EQ(nic.port_mappings_size(), 1);
  EXPECT_EQ(nic.port_mappings(0).host_port(), 9000u);
  EXPECT_EQ(nic.port_mappings(0).container_port(), 90u);
  EXPECT_EQ(nic.port_mappings(0).protocol(), client::gen::PortMapping::PROTOCOL_UDP);
  EXPECT_EQ(nic.ip_range(), "");
  EXPECT_TRUE(nic.cni_args().empty());
  EXPECT_FALSE(nic.has_bandwidth());

  // The checks run in order: network file, port text, spec file.
  const std::string missing = dir / "missing";
  // Network file, port text and spec file are all bad here; an open error instead of "bad port
  // format" shows that the network file is read before the port is parsed.
  EXPECT_EQ(BuildCreateRequest("/i", "l", missing, missing, "bad", false).error().Text(),
            "open " + missing + ": no such file or directory");
  // With a readable network file the port error wins over the missing spec file.
  EXPECT_EQ(BuildCreateRequest("/i", "l", missing, net, "bad", false).error().Text(),
            "bad port format");
  // Without a port text, the missing spec file is the only failure left to report.
  EXPECT_EQ(BuildCreateRequest("/i", "l", missing, net, "", false).error().Text(),
            "open " + missing + ": no such file or directory");
}

}  // namespace
}  // namespace ow::cli::cmd::container
