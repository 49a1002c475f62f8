// The "RANKRELAY_" settings of one relay process, and the first-rank record it announces.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/error.h"
#include "lib/gob/type.h"

namespace ow::mpi {

struct Environment {
  std::uint16_t Slots = 0;        // RANKRELAY_SLOTS: MPI slots per host
  std::uint32_t TotalSlots = 0;   // Slots * TotalHosts, modulo 2^32
  std::uint32_t TotalHosts = 0;   // RANKRELAY_TOTAL_HOSTS; 0 when unset
  std::string GossipKey;          // RANKRELAY_GOSSIP_KEY; the first rank makes its own
  std::string JoinHostPort;       // RANKRELAY_JOIN_HOSTPORT
  std::string ListenAddr;         // RANKRELAY_LISTEN_ADDR; empty: all IPv4 addresses
  std::string MpiImplementation;  // RANKRELAY_IMPL

  // The first rank: hosts and slots to launch, and neither a key nor a peer to join.
  bool IsRank0() const {
    return TotalHosts > 0 && TotalSlots > 0 && GossipKey.empty() && JoinHostPort.empty();
  }
};

// Reads the environment; a bad number fails with "while converting <name>: <parser's text>".
Result<Environment> GetEnvironment();

// What the first rank announces: its gossip port and the job's key.
struct Rank0 {
  std::string Port;
  std::string GossipKey;
};

inline const lib::gob::Record<Rank0>& GobRecord(const Rank0*) {
  static const lib::gob::Record<Rank0> record("mpi.Rank0", {
                                                               {"Port", &Rank0::Port},
                                                               {"GossipKey", &Rank0::GossipKey},
                                                           });
  return record;
}

}  // namespace ow::mpi
