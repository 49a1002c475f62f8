/*
 * Checks the three address classes against one table of textual addresses, each parsed into raw
 * bytes first.
 */
#include "internal/pkg/netutil/ip.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ow::netutil {
namespace {

std::vector<uint8_t> Parse(const std::string& text) {
  std::vector<uint8_t> ip(16);
  if (inet_pton(AF_INET, text.c_str(), ip.data()) == 1) {
    ip.resize(4);
    return ip;
  }
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), ip.data()), 1) << text;
  return ip;
}

TEST(IP, ClassesAsGoNamesThem) {
  struct Case {
    std::string ip;
    bool unspecified, loopback, global;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", true, false, false},         {"::", true, false, false},
      {"::ffff:0.0.0.0", true, false, false},  {"127.0.0.1", false, true, false},
      {"127.9.9.9", false, true, false},       {"::1", false, true, false},
      {"::ffff:127.0.0.1", false, true, false}, {"10.1.2.3", false, false, true},
      {"192.168.0.1", false, false, true},     {"::ffff:10.0.0.1", false, false, true},
      {"169.254.1.1", false, false, false},    {"224.0.0.1", false, false, false},
      {"239.255.255.255", false, false, false}, {"240.0.0.1", false, false, true},
      {"255.255.255.255", false, false, false}, {"fe80::1", false, false, false},
      {"ff02::1", false, false, false},        {"fd00::1", false, false, true},
      {"2001:db8::1", false, false, true},
  };
  for (const auto& c : cases) {
    const auto ip = Parse(c.ip);
    EXPECT_EQ(IsUnspecified(ip), c.unspecified) << c.ip;
    EXPECT_EQ(IsLoopback(ip), c.loopback) << c.ip;
    EXPECT_EQ(IsGlobalUnicast(ip), c.global) << c.ip;
  }
}

}  // namespace
}  // namespace ow::netutil
