#include "tests/support/memberlist_harness_testing.h"

#include <sys/socket.h>

#include "lib/base/unique_fd.h"
#include "lib/memberlist/memberlist_internal.h"

namespace ow::lib::memberlist {

Result<std::unique_ptr<MemberHarness>> MemberHarness::New(Config config) {
  if (auto ok = Memberlist::PrepareConfig(config); !ok) return std::unexpected(ok.error());
  config.advertise_addr = "127.0.0.1";
  config.advertise_port = config.bind_port;
  std::unique_ptr<Memberlist> m(new Memberlist(std::move(config)));
  if (auto ok = m->RefreshAdvertise(); !ok) return std::unexpected(ok.error());
  if (auto ok = m->SetAlive(); !ok) return std::unexpected(ok.error());
  auto harness = std::unique_ptr<MemberHarness>(new MemberHarness(std::move(m)));
  harness->FlushEvents();
  return harness;
}

MemberHarness::~MemberHarness() = default;

void MemberHarness::Packet(std::span<const uint8_t> packet, const SockAddr& from) {
  member_->IngestPacket(packet, from, std::chrono::steady_clock::now());
  for (;;) {
    std::optional<Memberlist::Handoff> msg;
    {
      std::lock_guard lock(member_->msg_queue_mu_);
      msg = member_->PopHandoffLocked();
    }
    if (!msg) return;
    member_->HandleHandoff(*msg);
  }
}

Bytes MemberHarness::Stream(std::span<const uint8_t> bytes) {
  // Non-blocking on both ends, as the member's own connections are.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return {};
  UniqueFd ours(fds[0]), theirs(fds[1]);
  // The bytes wait in the socket's buffer; what does not fit there is cut off.
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(ours.Get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(ours.Get(), SHUT_WR);
  member_->HandleConn(TcpConn(std::move(theirs), &member_->canceller_));
  // The member's end is closed now: what it wrote is all there.
  Bytes reply;
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::recv(ours.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return reply;
    reply.insert(reply.end(), buf, buf + n);
  }
}

void MemberHarness::FlushEvents() {
  // In order, on this thread, with nothing of the member's locked, as its event thread would.
  std::unique_lock lock(member_->events_mu_);
  while (!member_->events_.empty()) {
    Memberlist::PendingEvent ev = std::move(member_->events_.front());
    member_->events_.pop_front();
    lock.unlock();
    member_->DeliverEvent(ev);
    lock.lock();
    ++member_->events_delivered_;
  }
}

}  // namespace ow::lib::memberlist
