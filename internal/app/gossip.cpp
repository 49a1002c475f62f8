/*
 * Computes randomised retry waits and takes a node from its configuration to a joined cluster
 * member with TLS set up. Control runs one way: read the gossip key and peers, create the member,
 * block until a join succeeds, take the certificate authority from the peers' state, issue a
 * server certificate from it, write three PEM files and only then publish their paths. A failure
 * in any step that is checked returns an error at once, except the join itself, which is retried.
 */
#include "internal/app/gossip.h"

#include <thread>

#include "internal/pkg/logger/logger.h"
#include "internal/pkg/netutil/route.h"
#include "lib/base/atomic_file.h"
#include "lib/memberlist/socket.h"
#include "pkg/config/config.h"
#include "pkg/config/directories.h"
#include "pkg/mtls/mtls.h"

namespace ow::app {

// The wait is drawn from the current base before the base grows, so the first call gives 0.25 s to
// 0.75 s; the next bases are 0.75 s and 1.125 s.
std::chrono::nanoseconds JoinBackOff::NextBackOff() {
  const double base = static_cast<double>(base_.count());
  std::uniform_real_distribution<double> spread(base * (1 - kRandomization),
                                                base * (1 + kRandomization));
  const auto wait = std::chrono::nanoseconds(static_cast<int64_t>(spread(random_)));
  const auto max = std::chrono::duration_cast<std::chrono::nanoseconds>(kMax);
  // The cap holds the base, not the wait: from 60 s the product is 90 s, the base stays at 60 s,
  // and a single wait can still come out near 90 s.
  base_ = base * kMultiplier >= static_cast<double>(max.count())
              ? max
              : std::chrono::nanoseconds(static_cast<int64_t>(base * kMultiplier));
  return wait;
}

Result<std::shared_ptr<cluster::Cluster>> JoinGossipCluster() {
  auto key = config::GetGossipKey();
  if (!key) return Fail(Error("failed to get gossip key : " + key.error().Text(), key.error()));
  const auto peers = config::GetGossipPeers();
  if (peers.empty()) return Fail("no gossip peer provided");
  // Only the first peer is parsed, to find the local address that the route to it uses; Join gets
  // the whole list as configured.
  auto peer = lib::memberlist::SplitHostPort(peers.front());
  if (!peer) {
    return Fail(Wrap("while parsing peer address " + peers.front(), peer.error()));
  }
  auto advertise = netutil::RouteGetSourceAddress(peer->first);
  if (!advertise) return Fail(Wrap("while retrieving advertise address", advertise.error()));
  const std::string port = config::GetGossipPort();
  const std::string advertise_host_port = advertise->find(':') != std::string::npos
                                              ? "[" + *advertise + "]:" + port
                                              : *advertise + ":" + port;
  auto meta = cluster::VuzuvivozMeta();
  if (!meta) return std::unexpected(meta.error());

  auto member = cluster::New(cluster::LANEnvironment,
                             {cluster::WithBindHostPort(config::GetGossipAddress()),
                              cluster::WithAdvertiseHostPort(advertise_host_port),
                              cluster::WithNodeMeta(*meta, {}), cluster::WithSecretKey(*key)});
  if (!member) return std::unexpected(member.error());
  std::shared_ptr<cluster::Cluster> gossip = std::move(*member);

  // Nothing listens yet: the node is of no use before it has joined, so it waits for a peer.
  JoinBackOff backoff;
  // There is no limit on attempts, so the calling thread stays here for as long as joining fails.
  for (;;) {
    auto joined = gossip->Join(peers);
    if (joined) break;
    const Error failure("unable to join gossip peers: " + joined.error().Text(), joined.error());
    const auto wait = backoff.NextBackOff();
    logger::Info("joining gossip cluster", logger::Duration("backoff", wait),
                 logger::Err(failure));
    std::this_thread::sleep_for(wait);
  }

  auto state = gossip->PeerState();
  if (!state) return std::unexpected(state.error());
  // The view points into the state's own bytes, so state has to stay alive while the PEM is
  // parsed.
  auto ca = mtls::UnmarshalCAPEM(std::string_view(reinterpret_cast<const char*>(state->data()),
                                                  state->size()));
  if (!ca) return std::unexpected(ca.error());
  // The authority's certificates and key are checked before anything is signed with them; the
  // checked result, not ca->Cert, is what goes to disk below.
  auto authority = mtls::DistinctAuthorities(ca->Cert);
  if (!authority) return Fail(Wrap("while checking CA certificate", authority.error()));
  if (auto key = mtls::CheckAuthorityKey(ca->Key); !key) return Fail(key.error());
  auto hostname = config::GetHostname();
  if (!hostname) return Fail(Wrap("while retrieving node hostname", hostname.error()));
  auto ca_pair = mtls::X509KeyPair(ca->Cert, ca->Key);
  if (!ca_pair) return Fail(Wrap("while loading CA certificate", ca_pair.error()));

  mtls::CertRequestConfig request;
  request.CN = *hostname;
  request.Validity = config::AddYears(std::chrono::system_clock::now(), 3);
  // The certificate names loopback as well as the advertised address, so clients on this host and
  // on other nodes can both match it. The address goes in bare, without brackets or port.
  request.IP = {"127.0.0.1", *advertise};
  request.DNS = {"localhost", *hostname};
  request.CA = std::move(*ca_pair);
  auto server = mtls::GenerateKeyPair(request);
  if (!server) return Fail(Wrap("while generating mTLS server certificate", server.error()));

  const std::string ca_path = config::orbweaveHomeConfigDirectory.Path("ca-cert.pem");
  const std::string cert_path = config::orbweaveHomeConfigDirectory.Path("server-cert.pem");
  const std::string key_path = config::orbweaveHomeConfigDirectory.Path("server-key.pem");
  // An error in any of the three writes returns before SetTLSConfiguration, so the configuration
  // never points at an incomplete set; files already written stay on disk.
  if (auto r = WriteFileAtomic(ca_path, *authority); !r) {
    return Fail(Wrap("while writing mTLS CA certificate " + ca_path, r.error()));
  }
  if (auto r = WriteFileAtomic(cert_path, server->cert); !r) {
    return Fail(Wrap("while writing mTLS server certificate " + cert_path, r.error()));
  }
  if (auto r = WriteFileAtomic(key_path, server->key); !r) {
    return Fail(Wrap("while writing mTLS server key " + key_path, r.error()));
  }
  config::SetTLSConfiguration(ca_path, cert_path, key_path);
  return gossip;
}

}  // namespace ow::app
