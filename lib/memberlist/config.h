// Settings of a member and the standard profiles.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/memberlist/delegate.h"
#include "lib/memberlist/security.h"

namespace ow::lib::memberlist {

struct Config {
  // Unique in the cluster; the profiles use the host name.
  std::string name;

  // Where the member listens, for both its UDP socket and its TCP listener; port 0 lets the
  // system choose (Create then records the chosen port here and as the advertised port).
  std::string bind_addr = "0.0.0.0";
  int bind_port = 7946;

  // The address announced to others; empty: the bind address, or for a wildcard bind address a
  // private address of this host.
  std::string advertise_addr;
  int advertise_port = 7946;

  // The protocol version spoken (kProtocolVersionMin..kProtocolVersionMax).
  uint8_t protocol_version = 2;

  // Connecting, reading and writing of a stream (push/pull, user messages, fallback pings).
  std::chrono::nanoseconds tcp_timeout = std::chrono::seconds(10);
  // Members asked to probe a member that did not answer a direct probe.
  int indirect_checks = 3;
  // Retransmissions of a broadcast: retransmit_mult * ceil(log10(n + 1)).
  int retransmit_mult = 4;
  // Time a suspect has to refute: suspicion_mult * max(1, log10(n)) * probe_interval, and at
  // most suspicion_max_timeout_mult times that while confirmations are missing.
  int suspicion_mult = 4;
  int suspicion_max_timeout_mult = 6;
  // Full state exchange with one random member; zero turns it off.
  std::chrono::nanoseconds push_pull_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds probe_interval = std::chrono::seconds(1);
  std::chrono::nanoseconds probe_timeout = std::chrono::milliseconds(500);
  // Without this, a probe that got no answer by UDP is also tried over TCP.
  bool disable_tcp_pings = false;
  // Upper bound of the local health multiplier of the probe interval.
  int awareness_max_multiplier = 8;

  std::chrono::nanoseconds gossip_interval = std::chrono::milliseconds(200);
  int gossip_nodes = 3;
  std::chrono::nanoseconds gossip_to_the_dead_time = std::chrono::seconds(30);
  // With keys in the ring: refuse unencrypted input, encrypt all output.
  bool gossip_verify_incoming = true;
  bool gossip_verify_outgoing = true;

  bool enable_compression = true;

  // Installed into the key ring at creation as its primary key, when set.
  Bytes secret_key;
  // Keys for encryption; empty or null: no encryption.
  std::shared_ptr<Keyring> keyring;

  std::shared_ptr<Delegate> delegate;
  uint8_t delegate_protocol_version = 0;
  uint8_t delegate_protocol_min = 0;
  uint8_t delegate_protocol_max = 0;
  std::shared_ptr<EventDelegate> events;

  // Kept for the profiles' sake; names are resolved through the system resolver.
  std::string dns_config_path = "/etc/resolv.conf";

  // Receives the library's log lines ("[DEBUG] memberlist: ..."); unset: they go nowhere.
  std::function<void(std::string_view)> log_output;
  // Told of each member refused for metadata over kMetaMaxSize: its name and the size.
  std::function<void(std::string_view member, size_t bytes)> oversized_meta;

  // Queued alive/suspect/dead/user packets beyond this are dropped.
  int handoff_queue_depth = 1024;
  // Largest packet the member writes.
  int udp_buffer_size = 1400;

  // After this long a dead member's name may be taken by a new address; zero: never.
  std::chrono::nanoseconds dead_node_reclaim_time{0};

  // Prefixed to every packet and stream and checked on input (at most 255 bytes); empty: none.
  std::string label;
  // Accept input without a label header, as if it carried ours.
  bool skip_inbound_label_check = false;

  bool EncryptionEnabled() const { return keyring != nullptr && !keyring->Empty(); }
};

// Conservative settings for a local network; the name is the host name.
Config DefaultLANConfig();
// For wide area networks: longer timeouts and intervals.
Config DefaultWANConfig();
// For members on one host (loopback): short timeouts and intervals.
Config DefaultLocalConfig();

}  // namespace ow::lib::memberlist
