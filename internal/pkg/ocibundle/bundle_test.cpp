// Image configurations at and past their bounds: each refused with the bound it passed, and
// what is within them decoded as before.
#include "internal/pkg/ocibundle/bundle.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ow::ocibundle {
namespace {

// `n` items made by `item`, joined with commas.
std::string Join(std::size_t n, const std::function<std::string(std::size_t)>& item) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item(i);
  return out;
}

std::string Env(std::size_t n, std::size_t value_bytes) {
  return "{\"Env\":[" +
         Join(n,
              [&](std::size_t i) {
                return "\"K" + std::to_string(i) + "=" + std::string(value_bytes, 'v') + "\"";
              }) +
         "]}";
}

std::string Labels(std::size_t n, std::size_t value_bytes) {
  return "{\"Labels\":{" +
         Join(n,
              [&](std::size_t i) {
                return "\"l" + std::to_string(i) + "\":\"" + std::string(value_bytes, 'v') + "\"";
              }) +
         "}}";
}

TEST(ImageConfigFromJson, EachBoundRefusesWithWhatItCounted) {
  const struct Case {
    std::string name, json, error;
  } cases[] = {
      // 200 entries of 6 KB: 1.2 MB, within the count.
      {"environment bytes", Env(200, 6000),
       "image configuration: Env has 1200890 bytes, at most 1048576 are allowed"},
      {"one environment entry past execve's string limit",
       "{\"Env\":[\"A=1\",\"B=" + std::string(131070, 'x') + "\"]}",
       "image configuration: Env entry 2 has 131072 bytes, at most 131071 are allowed"},
      {"label count", Labels(1001, 1),
       "image configuration: Labels has 1001 entries, at most 1000 are allowed"},
      {"label bytes", Labels(100, 3000),
       "image configuration: Labels has 300290 bytes, at most 262144 are allowed"},
      {"command entries", "{\"Cmd\":[" + Join(10001, [](std::size_t) { return "\"\""; }) + "]}",
       "image configuration: Cmd has 10001 entries, at most 10000 are allowed"},
      {"object size", "{\"User\":\"" + std::string(kMaxImageConfigBytes, 'u') + "\"}",
       "image configuration: oci-config.json has 4194315 bytes, at most 4194304 are allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ImageConfigFromJson(c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(ImageConfigFromJson, AtTheBoundsEverythingIsKept) {
  // 1,000 labels of 200 bytes, 10,000 environment entries of 80 bytes (the last of the maximum
  // length) within 1 MiB, unknown members and values nested below an entry's.
  std::string env = Join(kMaxImageEnv - 1, [](std::size_t i) {
    return "\"K" + std::to_string(i) + "=" + std::string(80, 'v') + "\"";
  });
  env += ",\"L=" + std::string(kMaxImageEnvEntryBytes - 3, 'x') + "\"";
  const std::string json =
      "{\"Labels\":{" +
      Join(kMaxImageLabels,
           [](std::size_t i) {
             return "\"l" + std::to_string(i) + "\":\"" + std::string(200, 'v') + "\"";
           }) +
      "},\"Env\":[" + env + "],\"Other\":{\"x\":[1,[2]]},\"StopSignal\":\"SIGINT\"," +
      "\"Cmd\":[\"a\",\"b\"],\"Volumes\":{\"/v\":{\"deep\":[1]}}}";
  auto r = ImageConfigFromJson(json);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->labels.size(), kMaxImageLabels);
  EXPECT_EQ(r->labels.at("l7"), std::string(200, 'v'));
  ASSERT_EQ(r->env.size(), kMaxImageEnv);
  EXPECT_EQ(r->env.front(), "K0=" + std::string(80, 'v'));
  EXPECT_EQ(r->env.back().size(), kMaxImageEnvEntryBytes - 1);
  EXPECT_EQ(r->cmd, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->volumes, std::vector<std::string>{"/v"});
  EXPECT_EQ(r->stop_signal, "SIGINT");
  // A member of the wrong type is still told as one, beside dropped nested values.
  auto bad = ImageConfigFromJson("{\"Env\":[[\"x\"]]}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "json: cannot unmarshal member Env");
}

}  // namespace
}  // namespace ow::ocibundle
