/*
 * Runs GetEnvironment against the real process environment. A table covers number parsing, the
 * wrapping product and the first-rank decision; a second test covers the text settings. The
 * variables belong to the whole process, so each test clears them at its end and the tests must
 * not run on parallel threads.
 */
#include "internal/pkg/mpi/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace ow::mpi {
namespace {

// Sets (or with nullopt unsets) the relay's variables for one case.
struct Vars {
  std::optional<std::string> slots{}, hosts{}, key{}, join{};
};

// Writes all four variables on every call, so a field left out of one case clears what the case
// before it had set. The other two variables are set and unset by the test that needs them.
void Apply(const Vars& v) {
  auto set = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  set("RANKRELAY_SLOTS", v.slots);
  set("RANKRELAY_TOTAL_HOSTS", v.hosts);
  set("RANKRELAY_GOSSIP_KEY", v.key);
  set("RANKRELAY_JOIN_HOSTPORT", v.join);
}

TEST(Environment, NumbersAndTheFirstRank) {
  // An empty host count passes as unset, while an empty slot count is an error. Two rows wrap:
  // 65535 * 65538 = 4295032830, less 2^32 leaves 65534, still a first rank; 256 * 16777216 is
  // exactly 2^32, leaving 0 and no first rank.
  const struct {
    Vars vars;
    std::string error{};  // empty: accepted
    std::uint16_t slots = 0;
    std::uint32_t hosts = 0, total = 0;
    bool rank0 = false;
  } cases[] = {
      {{std::nullopt, "2"},
       R"(while converting RANKRELAY_SLOTS: strconv.ParseUint: parsing "": invalid syntax)"},
      {{"", "2"},
       R"(while converting RANKRELAY_SLOTS: strconv.ParseUint: parsing "": invalid syntax)"},
      {{"65536", "2"},
       R"(while converting RANKRELAY_SLOTS: strconv.ParseUint: parsing "65536": value out of range)"},
      {{"-1"},
       R"(while converting RANKRELAY_SLOTS: strconv.ParseUint: parsing "-1": invalid syntax)"},
      {{"+1"},
       R"(while converting RANKRELAY_SLOTS: strconv.ParseUint: parsing "+1": invalid syntax)"},
      {{" 1"},
       R"(while converting RANKRELAY_SLOTS: strconv.ParseUint: parsing " 1": invalid syntax)"},
      {{"0x10"},
       R"(while converting RANKRELAY_SLOTS: strconv.ParseUint: parsing "0x10": invalid syntax)"},
      {{"4", "x"},
       R"(while converting RANKRELAY_TOTAL_HOSTS: strconv.ParseUint: parsing "x": invalid syntax)"},
      {{"4", "4294967296"},
       R"(while converting RANKRELAY_TOTAL_HOSTS: strconv.ParseUint: parsing "4294967296": value out of range)"},
      {{"0", "3"}, "", 0, 3, 0, false},
      {{"4"}, "", 4, 0, 0, false},
      {{"4", ""}, "", 4, 0, 0, false},
      {{"4", "3"}, "", 4, 3, 12, true},
      {{"65535", "65538"}, "", 65535, 65538, 65534, true},
      {{"256", "16777216"}, "", 256, 16777216, 0, false},
      {{"1", "2"}, "", 1, 2, 2, true},
      {{"1", "2", std::nullopt, "10.0.0.5:7946"}, "", 1, 2, 2, false},
      {{"1", "2", "0123456789abcdef0123456789abcdef"}, "", 1, 2, 2, false},
  };
  for (const auto& c : cases) {
    Apply(c.vars);
    SCOPED_TRACE(c.vars.slots.value_or("(unset)") + " / " + c.vars.hosts.value_or("(unset)"));
    auto env = GetEnvironment();
    if (!c.error.empty()) {
      ASSERT_FALSE(env);
      EXPECT_EQ(env.error().Text(), c.error);
      // A failed result holds no Environment, so the field checks below must not run.
      continue;
    }
    ASSERT_TRUE(env) << env.error().Text();
    EXPECT_EQ(env->Slots, c.slots);
    EXPECT_EQ(env->TotalHosts, c.hosts);
    EXPECT_EQ(env->TotalSlots, c.total);
    EXPECT_EQ(env->IsRank0(), c.rank0);
  }
  Apply({});
}

TEST(Environment, TextsAreTakenAsTheyAre) {
  // The spaces around the key and the peer address would be lost if the values were trimmed on the
  // way.
  Apply({"1", "1", " key ", " 10.0.0.5:1 "});
  ::setenv("RANKRELAY_IMPL", "OMPI", 1);
  ::setenv("RANKRELAY_LISTEN_ADDR", "127.0.0.2", 1);
  auto env = GetEnvironment();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->GossipKey, " key ");
  EXPECT_EQ(env->JoinHostPort, " 10.0.0.5:1 ");
  EXPECT_EQ(env->MpiImplementation, "OMPI");
  EXPECT_EQ(env->ListenAddr, "127.0.0.2");
  ::unsetenv("RANKRELAY_IMPL");
  ::unsetenv("RANKRELAY_LISTEN_ADDR");
  Apply({});
}

}  // namespace
}  // namespace ow::mpi
