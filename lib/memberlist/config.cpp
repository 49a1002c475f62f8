/*
 * Builds the three standard profiles. The local network profile sets the base values, and the
 * other two start from a copy of it and override some timings and counts, so a change to the base
 * reaches them wherever they do not override it.
 */
#include "lib/memberlist/config.h"

#include <unistd.h>

#include <climits>

namespace ow::lib::memberlist {

namespace {

std::string HostName() {
  // Zeroed, and filled to one byte less than its size, so the name ends in a null even if cut
  // short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

}  // namespace

Config DefaultLANConfig() {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  Config c;
  c.name = HostName();
  c.bind_addr = "0.0.0.0";
  c.bind_port = 7946;
  c.advertise_addr = "";
  c.advertise_port = 7946;
  c.protocol_version = 2;
  c.tcp_timeout = seconds(10);
  c.indirect_checks = 3;
  c.retransmit_mult = 4;
  // By the formula in config.h, 100 members give a suspect 4 * 2 * 1 s = 8 s, and at most 48 s
  // while confirmations are missing.
  c.suspicion_mult = 4;
  c.suspicion_max_timeout_mult = 6;
  c.push_pull_interval = seconds(30);
  c.probe_timeout = milliseconds(500);
  c.probe_interval = seconds(1);
  c.disable_tcp_pings = false;
  c.awareness_max_multiplier = 8;
  c.gossip_nodes = 3;
  c.gossip_interval = milliseconds(200);
  c.gossip_to_the_dead_time = seconds(30);
  c.gossip_verify_incoming = true;
  c.gossip_verify_outgoing = true;
  c.enable_compression = true;
  c.dns_config_path = "/etc/resolv.conf";
  c.handoff_queue_depth = 1024;
  c.udp_buffer_size = 1400;
  return c;
}

Config DefaultWANConfig() {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  Config c = DefaultLANConfig();
  c.tcp_timeout = seconds(30);
  c.suspicion_mult = 6;
  c.push_pull_interval = seconds(60);
  // Stays below the probe interval, as in the other profiles.
  c.probe_timeout = seconds(3);
  c.probe_interval = seconds(5);
  c.gossip_nodes = 4;
  c.gossip_interval = milliseconds(500);
  c.gossip_to_the_dead_time = seconds(60);
  return c;
}

Config DefaultLocalConfig() {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  Config c = DefaultLANConfig();
  c.tcp_timeout = seconds(1);
  c.indirect_checks = 1;
  // For 100 members this means 2 * 3 = 6 retransmissions instead of 12.
  c.retransmit_mult = 2;
  c.suspicion_mult = 3;
  c.push_pull_interval = seconds(15);
  c.probe_timeout = milliseconds(200);
  c.probe_interval = seconds(1);
  c.gossip_interval = milliseconds(100);
  c.gossip_to_the_dead_time = seconds(15);
  return c;
}

}  // namespace ow::lib::memberlist
