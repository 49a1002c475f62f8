/*
 * Turns the RANKRELAY_ variables into one Environment and stops at the first number that does not
 * parse, slots before hosts. An unset variable reads the same as an empty one, and the text
 * settings are copied without any check.
 */
#include "internal/pkg/mpi/environment.h"

#include <cstdlib>
#include <string_view>

#include "lib/gocompat/gocompat.h"

namespace ow::mpi {

namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

Result<std::uint64_t> ParseVar(const char* name, int bits) {
  auto v = lib::gocompat::ParseUint(Getenv(name), 10, bits);
  if (!v) return Fail(Error(std::string("while converting ") + name + ": " + v.error().Text()));
  return *v;
}

}  // namespace

Result<Environment> GetEnvironment() {
  Environment env;
  // Parsed even when unset: every relay needs its slots.
  auto slots = ParseVar("RANKRELAY_SLOTS", 16);
  if (!slots) return std::unexpected(std::move(slots.error()));
  env.Slots = static_cast<std::uint16_t>(*slots);
  if (!Getenv("RANKRELAY_TOTAL_HOSTS").empty()) {
    auto hosts = ParseVar("RANKRELAY_TOTAL_HOSTS", 32);
    if (!hosts) return std::unexpected(std::move(hosts.error()));
    env.TotalHosts = static_cast<std::uint32_t>(*hosts);
  }
  // The product is taken in 32 bits and wraps: 256 slots on 16777216 hosts give 0, and IsRank0 is
  // then false.
  env.TotalSlots = static_cast<std::uint32_t>(env.Slots) * env.TotalHosts;
  env.GossipKey = Getenv("RANKRELAY_GOSSIP_KEY");
  env.JoinHostPort = Getenv("RANKRELAY_JOIN_HOSTPORT");
  env.MpiImplementation = Getenv("RANKRELAY_IMPL");
  env.ListenAddr = Getenv("RANKRELAY_LISTEN_ADDR");
  return env;
}

}  // namespace ow::mpi
