// Packets and streams: the listeners, the handling of every message type, and the senders with
// their compression, CRC, encryption and label layers.
#include <netinet/tcp.h>

#include <algorithm>
#include <cstring>

#include "lib/base/thread.h"
#include "lib/base/waiting_room.h"
#include "lib/gocompat/gocompat.h"
#include "lib/memberlist/memberlist.h"
#include "lib/memberlist/memberlist_internal.h"
#include "lib/memberlist/threads.h"
#include "lib/memberlist/wire.h"

namespace ow::lib::memberlist {

namespace {

// The wrappers a packet's rest may still come in. A peer compresses a whole packet, which may be
// a compound of plain messages; anything nested deeper is garbage or an attack.
constexpr int kCompoundAllowed = 1;
constexpr int kCompressAllowed = 2;
// Each wrapper is one bit, so the permitted set travels as an int: 3 for a packet as it arrives, 1
// once it has been decompressed, and 0 for the parts of a compound.
constexpr int kAnyWrapper = kCompoundAllowed | kCompressAllowed;

// Most nodes a push/pull exchange may carry: far beyond any real cluster.
constexpr int64_t kMaxPushNodes = 1 << 16;


// Reads n bytes into `out` in bounded pieces. The buffer grows with what has arrived (at most
// double it), and each growth is charged first, the old buffer too while both are held: a peer
// that announces a length and stalls holds only what it sent. `charge(n)` takes n bytes for
// good, `hold(n)` for the moment of a move and `release(n)` gives those back.
template <class Charge, class Hold, class Release>
Result<void> ReadGrowing(msgpack::Reader& r, uint64_t n, Bytes& out, Charge charge, Hold hold,
                         Release release) {
  // Take 200 KiB read into a buffer with no capacity. The buffer grows to 64, 128 and then 200
  // KiB, charging 64, 64 and 72 KiB, which adds up to the 200 it ends with. The two moves hold
  // another 64 and 128 KiB for as long as the copying lasts.
  constexpr size_t kPiece = 64 << 10;
  out.clear();
  // Refuses before a byte is read or charged. Since Left() is a size_t, passing this check also
  // means the cast below loses nothing.
  if (n > r.Left()) {
    return Fail("length " + std::to_string(n) + " exceeds the limit (" + std::to_string(r.Left()) +
                " bytes)");
  }
  const auto want = static_cast<size_t>(n);
  while (out.size() < want) {
    const size_t take = std::min(kPiece, want - out.size());
    if (out.size() + take > out.capacity()) {
      const size_t old = out.capacity();
      const size_t grown = std::min(want, std::max(old * 2, out.size() + take));
      if (auto ok = charge(grown - old); !ok) return ok;
      if (auto ok = hold(old); !ok) return ok;
      out.reserve(grown);
      // The old buffer is given back only after reserve has returned, because until then the old
      // and the new one both exist.
      release(old);
    }
    const size_t old = out.size();
    // The capacity was secured above, so this resize does not reallocate and no memory is taken
    // without being charged.
    out.resize(old + take);
    if (auto ok = r.Read(out.data() + old, take); !ok) return ok;
  }
  return {};
}

// Big-endian, so 0x01020304 becomes 01 02 03 04. ReadEncrypted puts the length field of a sealed
// stream message together again in the same order.
Bytes Be32(uint32_t v) {
  return Bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
               static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Go's hasPort: "host", "host:port", "ipv6::address" or "[ipv6::address]:port".
bool HasPort(std::string_view s) {
  // A leading bracket means the port colon must come after the closing one: "[::1]:80" has a port,
  // "[::1]" has not. Without a bracket exactly one colon counts as a port, so a bare "::1" is
  // taken as an address alone.
  if (s.rfind('[') == 0)
    return s.rfind(':') != std::string_view::npos &&
           (s.rfind(']') == std::string_view::npos || s.rfind(':') > s.rfind(']'));
  return std::count(s.begin(), s.end(), ':') == 1;
}

// Brackets are stripped so that the join starts from the bare host: "[::1]" is reduced to "::1"
// before the default port is added. An input that already has a port comes back unchanged.
std::string EnsurePort(std::string_view s, int port) {
  if (HasPort(s)) return std::string(s);
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return JoinHostPort(s, static_cast<uint16_t>(port));
}

// Go's strconv.ParseUint(s, 10, 16).
Result<uint16_t> ParsePort(const std::string& s) {
  // The bit size of 16 makes 65536 and above an error, so the narrowing cast below cannot change
  // the value.
  auto v = gocompat::ParseUint(s, 10, 16);
  if (!v) return std::unexpected(v.error());
  return static_cast<uint16_t>(*v);
}

// Keeps the first bytes read through it: enough of a node's map to name it when the map is
// refused.
class PrefixReader final : public msgpack::Reader {
 public:
  explicit PrefixReader(msgpack::Reader& inner) : inner_(inner) {}
  Result<void> Read(uint8_t* dst, size_t n) override {
    auto ok = inner_.Read(dst, n);
    // Only bytes that really arrived are kept. The prefix never grows past kKept, so the
    // subtraction cannot wrap: with 4090 bytes held, a read of 10 adds the first 6 and later reads
    // add none.
    if (ok) prefix_.insert(prefix_.end(), dst, dst + std::min(n, kKept - prefix_.size()));
    return ok;
  }
  size_t Left() const override { return inner_.Left(); }
  bool AtHand() const override { return inner_.AtHand(); }
  std::span<const uint8_t> Prefix() const { return prefix_; }

 private:
  static constexpr size_t kKept = 4096;
  msgpack::Reader& inner_;
  Bytes prefix_;
};

// The length a string or byte string header announces; nullopt for any other object.
std::optional<uint64_t> RawLength(msgpack::Reader& r) {
  uint8_t b = 0;
  if (!r.Read(&b, 1)) return std::nullopt;
  // Short strings carry their length in the low five bits, so 0xa5 announces 5. The longer forms
  // put it in 1, 2 or 4 big-endian bytes: c5 02 58 announces 600. The reader is left at the first
  // content byte, which lets the caller judge a length without reading the content.
  if ((b & 0xe0) == 0xa0) return b & 0x1f;
  int width = b == 0xd9 || b == 0xc4   ? 1
              : b == 0xda || b == 0xc5 ? 2
              : b == 0xdb || b == 0xc6 ? 4
                                       : 0;
  if (width == 0) return std::nullopt;
  auto n = msgpack::ReadBE(r, width);
  return n ? std::optional(*n) : std::nullopt;
}

// A zero `bytes` means no oversized metadata has been met so far; an empty `member` means the name
// was not seen.
struct OversizedMeta {
  std::string member;
  uint64_t bytes = 0;
};

// In the start of a node's map (a pushed node state or an alive message): the node's name and
// the length of its metadata when that is over the limit. The name may come after the metadata,
// which is then passed over when the prefix holds it; else the name stays unknown (empty).
std::optional<OversizedMeta> FindOversizedMeta(std::span<const uint8_t> prefix) {
  msgpack::SpanReader r(prefix);
  uint8_t b = 0;
  if (!r.Read(&b, 1)) return std::nullopt;
  uint64_t entries = 0;
  // The entry count sits in the low four bits of the first byte (0x83 is a map of 3) or in the 2
  // or 4 bytes after 0xde or 0xdf. Any other first byte leaves the count at 0, so the loop is
  // skipped and nothing is reported.
  if ((b & 0xf0) == 0x80) {
    entries = b & 0x0f;
  } else if (b == 0xde || b == 0xdf) {
    auto n = msgpack::ReadBE(r, b == 0xde ? 2 : 4);
    if (!n) return std::nullopt;
    entries = *n;
  }
  OversizedMeta found;
  for (uint64_t i = 0; i < entries; ++i) {
    auto key = msgpack::Decode(r);
    // The prefix may end in the middle of the map. A failed decode therefore just ends the search,
    // and whatever was found up to there is still reported.
    if (!key) break;
    std::string_view k(reinterpret_cast<const char*>(key->bytes.data()), key->bytes.size());
    if (k == "Meta") {
      auto n = RawLength(r);
      // Metadata within the limit means the node was refused for some other reason, so there is
      // nothing to report here.
      if (!n || *n <= kMetaMaxSize) return std::nullopt;
      found.bytes = *n;
      // With the name known the search is complete. If the value runs past the end of the prefix,
      // the entries behind it cannot be reached and the name stays empty. This check also bounds
      // the buffer below by the bytes at hand, whatever length was announced.
      if (!found.member.empty() || *n > r.Left()) break;
      Bytes skipped(static_cast<size_t>(*n));
      (void)r.Read(skipped.data(), skipped.size());
      continue;
    }
    auto value = msgpack::Decode(r);
    if (!value) break;
    if (k == "Name" || k == "Node") {
      found.member.assign(value->bytes.begin(), value->bytes.end());
      if (found.bytes > 0) break;
    }
  }
  if (found.bytes == 0) return std::nullopt;
  return found;
}

}  // namespace

// Called after a node's map failed to decode, by HandleHandoff for alive messages and by
// ReadRemoteState for pushed nodes. It stays silent unless oversized metadata is found in the
// prefix. The callback runs on the calling thread and gets an empty name when the name was not
// read, while the log line shows a placeholder instead.
void Memberlist::NoteRefusedNode(std::span<const uint8_t> prefix) {
  auto found = FindOversizedMeta(prefix);
  if (!found) return;
  Log(Sprintf(
      "[WARN] memberlist: Refusing member {}: {} bytes of metadata, more than the limit "
      "of {}",
      found->member.empty() ? "(name not read)" : found->member, found->bytes, kMetaMaxSize));
  if (config_.oversized_meta) config_.oversized_meta(found->member, found->bytes);
}

void Memberlist::PacketListen(std::stop_token stop) {
  // Larger than any UDP payload, so a datagram is not cut short. The one buffer is reused for
  // every receive, which is why HandleCommand copies whatever has to outlive the call.
  Bytes buf(65536);
  while (!stop.stop_requested()) {
    size_t n = 0;
    SockAddr from;
    auto got = udp_.Receive(buf, n, from, canceller_);
    if (!got) {
      Log("[ERR] memberlist: Error reading UDP packet: " + got.error().Text());
      // An error after cancellation ends the thread; any other receive error is logged and the
      // loop carries on, so one bad receive does not silence the member.
      if (canceller_.Cancelled()) return;
      continue;
    }
    if (!*got) return;
    // Taken before any decoding, because this time goes through to the ack handler and should not
    // include the work of decrypting or unpacking.
    auto now = std::chrono::steady_clock::now();
    if (n < 1) {
      Log("[ERR] memberlist: UDP packet too short (0 bytes) " + from.ToString());
      continue;
    }
    IngestPacket(std::span<const uint8_t>(buf.data(), n), from, now);
  }
}

// Peels the layers in the reverse of the order RawSendMsgPacket put them on: label, encryption,
// CRC, and then compression inside HandleCommand. A packet that fails at a layer is logged and
// dropped, and the sender gets no answer.
void Memberlist::IngestPacket(std::span<const uint8_t> buf, const SockAddr& from,
                              SteadyTime timestamp) {
  auto labeled = RemoveLabelHeaderFromPacket(buf);
  if (!labeled) {
    Log("[ERR] memberlist: " + labeled.error().Text() + " from=" + from.ToString());
    return;
  }
  std::string label = std::move(labeled->label);
  // With this option the label is expected to have been removed before the packet got here, so one
  // still present is an error. The configured label is then filled in, because the comparison
  // below and the decryption both need it.
  if (config_.skip_inbound_label_check) {
    if (!label.empty()) {
      Log("[ERR] memberlist: unexpected double packet label header: from=" + from.ToString());
      return;
    }
    label = config_.label;
  }
  if (label != config_.label) {
    Log("[ERR] memberlist: discarding packet with unacceptable label \"" + label +
        "\": from=" + from.ToString());
    return;
  }

  std::span<const uint8_t> data = labeled->rest;
  // `data` may come to view this buffer, so it has to live until HandleCommand has returned.
  Bytes plain;
  if (config_.EncryptionEnabled()) {
    auto keys = config_.keyring->GetKeys();
    // The label is authenticated along with the payload. The bytes must equal those the sender
    // passed to EncryptPayload, or the packet does not open with any key.
    auto opened = DecryptPayload(
        keys, data,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
    if (opened) {
      plain = std::move(*opened);
      data = plain;
    } else if (config_.gossip_verify_incoming) {
      Log("[ERR] memberlist: Decrypt packet failed: " + opened.error().Text() +
          " from=" + from.ToString());
      return;
    }
    // Otherwise the packet is taken as plaintext.
  }

  // The layout is one type byte, four big-endian CRC bytes and then the message the CRC covers. A
  // shorter packet with this type byte goes on to HandleCommand, which reports the type as
  // unsupported.
  if (data.size() >= 5 && data[0] == static_cast<uint8_t>(MessageType::kHasCrc)) {
    uint32_t expected = (uint32_t{data[1]} << 24) | (uint32_t{data[2]} << 16) |
                        (uint32_t{data[3]} << 8) | uint32_t{data[4]};
    uint32_t crc = Crc32(data.subspan(5));
    if (crc != expected) {
      Log(Sprintf("[WARN] memberlist: Got invalid checksum for UDP packet: {:x}, {:x}", crc,
                  expected));
      return;
    }
    HandleCommand(data.subspan(5), from, timestamp, kAnyWrapper);
  } else {
    HandleCommand(data, from, timestamp, kAnyWrapper);
  }
}

// Strips the type byte and dispatches on it. `wrappers` bounds the recursion: the deepest path is
// a compressed packet holding a compound of plain messages. Pings, acks and nacks are dealt with
// on the calling thread, while the messages about member state and user data are queued for
// PacketHandler.
void Memberlist::HandleCommand(std::span<const uint8_t> buf, const SockAddr& from,
                               SteadyTime timestamp, int wrappers) {
  if (buf.empty()) return;
  auto type = static_cast<MessageType>(buf[0]);
  buf = buf.subspan(1);
  if ((type == MessageType::kCompound && (wrappers & kCompoundAllowed) == 0) ||
      (type == MessageType::kCompress && (wrappers & kCompressAllowed) == 0)) {
    Log(Sprintf("[ERR] memberlist: nested message type ({}) not supported from={}",
                static_cast<int>(type), from.ToString()));
    return;
  }
  switch (type) {
    case MessageType::kCompound: {
      auto parts = DecodeCompoundMessage(buf);
      if (!parts) {
        Log("[ERR] memberlist: Failed to decode compound request: " + parts.error().Text());
        return;
      }
      if (parts->truncated > 0) {
        Log(Sprintf("[WARN] memberlist: Compound request had {} truncated messages",
                    parts->truncated));
      }
      // Passing 0 makes every part a plain message. A part that fails is logged by its own call
      // and does not stop the parts after it; the complete parts of a truncated compound are
      // handled too.
      for (auto part : parts->parts) HandleCommand(part, from, timestamp, 0);
      return;
    }
    case MessageType::kCompress: {
      auto payload = DecompressPayload(buf);
      if (!payload) {
        Log("[ERR] memberlist: Failed to decompress payload: " + payload.error().Text());
        return;
      }
      // The decompressed bytes live only until this call returns. That is enough, since messages
      // handed to the other thread are copied. A compound is still allowed here, a second
      // compression is not.
      HandleCommand(*payload, from, timestamp, kCompoundAllowed);
      return;
    }
    case MessageType::kPing:
      HandlePing(buf, from);
      return;
    case MessageType::kIndirectPing:
      HandleIndirectPing(buf, from);
      return;
    case MessageType::kAckResp: {
      auto ack = Decode<AckResp>(buf);
      if (!ack) {
        Log("[ERR] memberlist: Failed to decode ack response: " + ack.error().Text());
        return;
      }
      InvokeAckHandler(*ack, timestamp);
      return;
    }
    case MessageType::kNackResp: {
      auto nack = Decode<NackResp>(buf);
      if (!nack) {
        Log("[ERR] memberlist: Failed to decode nack response: " + nack.error().Text());
        return;
      }
      InvokeNackHandler(*nack);
      return;
    }
    case MessageType::kSuspect:
    case MessageType::kAlive:
    case MessageType::kDead:
    case MessageType::kUser: {
      // Handled on the handler thread so the listener keeps answering pings; alive first.
      std::lock_guard lock(msg_queue_mu_);
      auto& queue = type == MessageType::kAlive ? high_priority_ : low_priority_;
      // The limit applies to each queue on its own, so a flood of user messages cannot crowd out
      // alive messages. When a queue is full the new message is dropped and the queued ones stay.
      if (static_cast<int>(queue.size()) >= config_.handoff_queue_depth) {
        Log(Sprintf("[WARN] memberlist: handler queue full, dropping message ({}) from={}",
                    static_cast<int>(type), from.ToString()));
      } else {
        queue.push_back(Handoff{type, Bytes(buf.begin(), buf.end()), from});
        handoff_cv_.notify_one();
      }
      return;
    }
    default:
      Log(Sprintf("[ERR] memberlist: msg type ({}) not supported from={}", static_cast<int>(type),
                  from.ToString()));
  }
}

// The caller holds msg_queue_mu_. The low queue is touched only when the high one is empty: with
// alive A1 and A2 and suspect S1 queued, the order is A2, A1, S1. Messages can thus be handled in
// another order than they arrived.
std::optional<Memberlist::Handoff> Memberlist::PopHandoffLocked() {
  // Newest first: under load the freshest news matters most.
  for (auto* queue : {&high_priority_, &low_priority_}) {
    if (queue->empty()) continue;
    Handoff msg = std::move(queue->back());
    queue->pop_back();
    return msg;
  }
  return std::nullopt;
}

void Memberlist::PacketHandler(std::stop_token stop) {
  std::unique_lock lock(msg_queue_mu_);
  for (;;) {
    // The wait may return true with a stop already requested if messages are still queued. The
    // second test makes the thread leave then too, without handling the rest. Past this point a
    // queue is non-empty and the lock is held, so the pop below yields a message.
    if (!handoff_cv_.wait(lock, stop,
                          [&] { return !high_priority_.empty() || !low_priority_.empty(); }) ||
        stop.stop_requested()) {
      return;
    }
    std::optional<Handoff> msg = PopHandoffLocked();
    // The lock is dropped while the message is handled, so that a slow delegate does not hold up
    // the listener, which needs the same lock to queue.
    lock.unlock();
    HandleHandoff(*msg);
    lock.lock();
  }
}

void Memberlist::HandleHandoff(const Handoff& msg) {
  switch (msg.type) {
    case MessageType::kSuspect:
      if (auto s = Decode<Suspect>(msg.buf)) {
        SuspectNode(*s);
      } else {
        Log("[ERR] memberlist: Failed to decode suspect message: " + s.error().Text());
      }
      break;
    case MessageType::kAlive:
      if (auto a = Decode<Alive>(msg.buf)) {
        // Version 1 carried no port: the configured one stands in.
        if (config_.protocol_version < 2 || a->port == 0) {
          a->port = static_cast<uint16_t>(config_.bind_port);
        }
        AliveNode(*a, nullptr, false);
      } else {
        Log("[ERR] memberlist: Failed to decode alive message: " + a.error().Text());
        NoteRefusedNode(msg.buf);
      }
      break;
    case MessageType::kDead:
      if (auto d = Decode<Dead>(msg.buf)) {
        DeadNode(*d);
      } else {
        Log("[ERR] memberlist: Failed to decode dead message: " + d.error().Text());
      }
      break;
    case MessageType::kUser:
      // The type byte was stripped by HandleCommand, so the delegate sees the user's bytes alone.
      // They belong to `msg`, which the handler thread discards after this call.
      if (config_.delegate) config_.delegate->NotifyMsg(msg.buf);
      break;
    default:
      break;
  }
}

void Memberlist::HandlePing(std::span<const uint8_t> buf, const SockAddr& from) {
  auto p = Decode<Ping>(buf);
  if (!p) {
    Log("[ERR] memberlist: Failed to decode ping request: " + p.error().Text());
    return;
  }
  // A ping meant for a former member at our address.
  if (!p->node.empty() && p->node != config_.name) {
    Log("[WARN] memberlist: Got ping for unexpected node '" + p->node +
        "' from=" + from.ToString());
    return;
  }
  // The ack echoes the ping's sequence number, by which the sender finds its handler. It goes to
  // the address announced in the ping, but only if both address and port are given; otherwise to
  // where the packet came from.
  AckResp ack{p->seq_no, {}};
  std::string addr = !p->source_addr.empty() && p->source_port > 0
                         ? JoinHostPort(IPString(p->source_addr), p->source_port)
                         : from.ToString();
  if (auto ok = SendMsg(Address{addr, p->source_node}, Encode(MessageType::kAckResp, ack)); !ok) {
    Log("[ERR] memberlist: Failed to send ack: " + ok.error().Text());
  }
}

// Probes a target on behalf of another member. The ping to the target carries a sequence number of
// our own, and the closures below translate its ack back. If the requester asked with 7 and we
// ping with 42, an ack for 42 makes us send the requester an ack for 7.
void Memberlist::HandleIndirectPing(std::span<const uint8_t> buf, const SockAddr& from) {
  auto decoded = Decode<IndirectPingReq>(buf);
  if (!decoded) {
    Log("[ERR] memberlist: Failed to decode indirect ping request: " + decoded.error().Text());
    return;
  }
  IndirectPingReq ind = std::move(*decoded);
  if (config_.protocol_version < 2 || ind.port == 0) {
    ind.port = static_cast<uint16_t>(config_.bind_port);
  }

  uint32_t local_seq = NextSeqNo();
  Ping ping;
  ping.seq_no = local_seq;
  ping.node = ind.node;
  // Our own advertised address goes into the ping, so the target's ack comes here and not to the
  // member that asked.
  GetAdvertise(ping.source_addr, ping.source_port);
  ping.source_node = config_.name;

  // The ack goes back to the requester's announced address, else to the packet's source.
  Address requester{!ind.source_addr.empty() && ind.source_port > 0
                        ? JoinHostPort(IPString(ind.source_addr), ind.source_port)
                        : from.ToString(),
                    ind.source_node};
  // Shared by the ack handler and the nack timer. Both outlive this call and may run on different
  // threads, hence the shared pointer to an atomic.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  uint32_t seq_no = ind.seq_no;
  // Registered before the ping is sent, so that even a very quick ack finds its handler.
  SetAckHandler(
      local_seq,
      [this, requester, seq_no, answered](const Bytes&, SteadyTime) {
        answered->store(true);
        if (auto ok = SendMsg(requester, Encode(MessageType::kAckResp, AckResp{seq_no, {}})); !ok) {
          Log("[ERR] memberlist: Failed to forward ack: " + ok.error().Text());
        }
      },
      config_.probe_timeout);

  Address target{JoinHostPort(IPString(ind.target), ind.port), ind.node};
  if (auto ok = SendMsg(target, Encode(MessageType::kPing, ping)); !ok) {
    Log("[ERR] memberlist: Failed to send indirect ping: " + ok.error().Text());
  }

  // Tell the requester in time when the target stays silent.
  if (ind.nack) {
    // Scheduled even when sending the ping failed, so the requester hears of that case as well. An
    // ack that came within the timeout has set `answered`, and the nack is then left out.
    timers_.Schedule(config_.probe_timeout, [this, requester, seq_no, answered] {
      if (answered->load() || HasShutdown()) return;
      if (auto ok = SendMsg(requester, Encode(MessageType::kNackResp, NackResp{seq_no})); !ok) {
        Log("[ERR] memberlist: Failed to send nack: " + ok.error().Text());
      }
    });
  }
}

Result<void> Memberlist::SendMsg(const Address& a, Bytes msg) {
  // Piggyback whatever broadcasts fit in the rest of the packet.
  int bytes_avail = config_.udp_buffer_size - static_cast<int>(msg.size()) -
                    kCompoundHeaderOverhead - LabelOverhead(config_.label);
  // Encryption makes the packet longer, so its overhead must come off the room for broadcasts, or
  // a full packet would exceed udp_buffer_size once sealed.
  if (config_.EncryptionEnabled() && config_.gossip_verify_outgoing) {
    bytes_avail -= static_cast<int>(EncryptOverhead(EncryptionVersion()));
  }
  std::vector<Bytes> extra = GetBroadcasts(kCompoundOverhead, bytes_avail);
  // With nothing to add, the message goes out bare and saves the compound header.
  if (extra.empty()) return RawSendMsgPacket(a, nullptr, std::move(msg));
  std::vector<Bytes> msgs;
  msgs.reserve(1 + extra.size());
  // The message itself goes first, ahead of the broadcasts that ride along.
  msgs.push_back(std::move(msg));
  for (Bytes& e : extra) msgs.push_back(std::move(e));
  Result<void> result;
  for (Bytes& compound : MakeCompoundMessages(msgs)) {
    auto ok = RawSendMsgPacket(a, nullptr, std::move(compound));
    // Keeps the first error but still sends the remaining compounds, so one failed send does not
    // lose the broadcasts in the others.
    if (!ok && result) result = ok;
  }
  return result;
}

// Adds the layers from the inside out: compression, CRC, encryption, label. IngestPacket depends
// on this order. The CRC therefore covers the compressed form and is itself encrypted, while the
// label stays readable so that a receiver can reject a packet before decrypting it.
Result<void> Memberlist::RawSendMsgPacket(const Address& a, const Node* node, Bytes msg) {
  if (config_.enable_compression) {
    Bytes c = CompressPayload(msg);
    // Small messages often grow when compressed, so the shorter form wins. The receiver needs no
    // hint, since the type byte in front tells the two apart.
    if (c.size() < msg.size()) msg = std::move(c);
  }

  auto hp = SplitHostPort(a.addr);
  if (!hp) {
    Log("[ERR] memberlist: Failed to parse address \"" + a.addr + "\": " + hp.error().Text());
    return std::unexpected(hp.error());
  }
  // A CRC for members that understand version 5. Without the node at hand this finds it only
  // when it is named after its address, as the Go peers do.
  uint8_t pmax = 0;
  if (node != nullptr) {
    pmax = node->pmax;
  } else {
    std::shared_lock lock(node_mu_);
    if (auto it = node_map_.find(hp->first); it != node_map_.end()) pmax = it->second->node.pmax;
  }
  // pmax stays 0 for a destination that was not found, so such a packet goes out without a CRC.
  if (pmax >= 5) msg = AddCrc(msg);

  if (config_.EncryptionEnabled() && config_.gossip_verify_outgoing) {
    Bytes out;
    auto key = config_.keyring->GetPrimaryKey();
    auto ok = EncryptPayload(
        EncryptionVersion(), key, msg,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(config_.label.data()),
                                 config_.label.size()),
        out);
    if (!ok) {
      Log("[ERR] memberlist: Encryption of message failed: " + ok.error().Text());
      return ok;
    }
    msg = std::move(out);
  }
  if (!config_.label.empty()) {
    auto labeled = AddLabelHeaderToPacket(msg, config_.label);
    if (!labeled) return std::unexpected(labeled.error());
    msg = std::move(*labeled);
  }

  auto port = ParsePort(hp->second);
  if (!port) return std::unexpected(port.error());
  // The lookup is restricted to the socket's address family, since the result is sent to through
  // this very socket. The first address found is used.
  auto to = ResolveHostPort(hp->first, *port, udp_.Family());
  if (!to) return std::unexpected(to.error());
  return udp_.SendTo(msg, to->front());
}

// Writes one message to an open connection. Unlike a packet it gets no CRC, and compression, when
// enabled, is applied even if it does not shorten the message. The label is not written here:
// DialStream has sent it on outgoing connections, and replies on accepted ones carry none.
Result<void> Memberlist::RawSendMsgStream(TcpConn& conn, Bytes buf) {
  if (config_.enable_compression) buf = CompressPayload(buf);
  if (config_.EncryptionEnabled() && config_.gossip_verify_outgoing) {
    uint8_t vsn = EncryptionVersion();
    Bytes out{static_cast<uint8_t>(MessageType::kEncrypt)};
    // The length must be known before sealing because it is part of the authenticated bytes. It
    // has to match what EncryptPayload then produces, as the receiver reads exactly that many
    // bytes after the five-byte header.
    Bytes len = Be32(static_cast<uint32_t>(EncryptedLength(vsn, buf.size())));
    out.insert(out.end(), len.begin(), len.end());
    // Authenticated: [encryptMsg][length] and the label.
    Bytes aad = out;
    aad.insert(aad.end(), config_.label.begin(), config_.label.end());
    if (auto ok = EncryptPayload(vsn, config_.keyring->GetPrimaryKey(), buf, aad, out); !ok) {
      Log("[ERR] memberlist: Failed to encrypt local state: " + ok.error().Text());
      return ok;
    }
    buf = std::move(out);
  }
  return conn.WriteAll(buf);
}

// Connects and, if a label is configured, writes its header as the first bytes, in plain and ahead
// of any message. HandleConn expects it there. The one deadline covers both the connect and the
// header.
Result<TcpConn> Memberlist::DialStream(const Address& a, SteadyTime deadline) {
  auto hp = SplitHostPort(a.addr);
  if (!hp) return std::unexpected(hp.error());
  auto port = ParsePort(hp->second);
  if (!port) return std::unexpected(port.error());
  auto to = ResolveHostPort(hp->first, *port, AF_UNSPEC);
  if (!to) return std::unexpected(to.error());
  auto conn = TcpConn::Dial(to->front(), deadline, &canceller_);
  if (!conn) return std::unexpected(conn.error());
  if (!config_.label.empty()) {
    auto header = LabelStreamHeader(config_.label);
    if (!header) return std::unexpected(header.error());
    conn->SetDeadline(deadline);
    if (auto ok = conn->WriteAll(*header); !ok) {
      return Fail(Wrap("failed to add label header to stream", ok.error()));
    }
  }
  return conn;
}

// Unwraps one message down to its type byte and leaves msg->reader at the body, which the caller
// decodes according to the type. The readers are stacked: connection or decrypted bytes first,
// then the decompressor if there is one. A plain message is still read from `reader` afterwards,
// so `reader` and its connection must outlive the result.
Result<std::unique_ptr<Memberlist::StreamMessage>> Memberlist::ReadStream(
    ConnReader& reader, const std::string& label, std::shared_ptr<StreamBudget> budget) {
  if (auto first = reader.Peek(); !first) return std::unexpected(first.error());
  uint8_t type_byte = 0;
  if (auto ok = reader.Read(&type_byte, 1); !ok) return std::unexpected(ok.error());
  auto msg = std::make_unique<StreamMessage>(std::move(budget));
  // Until the message is parsed every byte it brings counts against the stream budget.
  msg->charged.emplace(reader, msg->charge);
  // This points into the message itself. It stays valid when the result is returned, because the
  // message lives on the heap and only its unique_ptr moves.
  msg->reader = &*msg->charged;

  if (type_byte == static_cast<uint8_t>(MessageType::kEncrypt)) {
    if (!config_.EncryptionEnabled()) {
      return Fail("Remote state is encrypted and encryption is not configured");
    }
    // On return type_byte holds the type found inside the encryption, so the compression test
    // below works the same for sealed and plain messages.
    if (auto ok = ReadEncrypted(reader, label, *msg, type_byte); !ok) {
      return std::unexpected(ok.error());
    }
  } else if (config_.EncryptionEnabled() && config_.gossip_verify_incoming) {
    return Fail("Encryption is configured but remote state is not encrypted");
  }

  if (type_byte == static_cast<uint8_t>(MessageType::kCompress)) {
    // The compressed bytes come whole (no more than a state exchange may hold); what they unpack
    // to is read only as far as the message's reader gets before it refuses or is done.
    msgpack::LimitedReader limited(*msg->reader, kMaxPushStateBytes, "Compressed message");
    auto c = DecodeFrom<Compress>(limited);
    if (!c) return std::unexpected(c.error());
    if (auto ok = CheckAlgorithm(*c); !ok) return std::unexpected(ok.error());
    msg->compressed = std::move(c->buf);
    // The span views `body`, so it goes first. The compressed bytes were moved into the message
    // just above, because the decompressor reads them lazily for as long as the body is being
    // decoded.
    msg->span.reset();  // the decrypted bytes are done with
    msg->body = Bytes();
    msg->lzw.emplace(msg->compressed, kMaxDecompressedBytes);
    // Replaces the wrapper around the connection: from here on the unpacked bytes are the ones
    // charged. msg->reader may still point at the old wrapper, so it has to be set again right
    // away.
    msg->charged.emplace(*msg->lzw, msg->charge);
    msg->reader = &*msg->charged;
    // Compression is peeled once. If the inner type is again a compressed message it is returned
    // as such, and the callers refuse it as an unexpected type.
    if (auto ok = msg->reader->Read(&type_byte, 1); !ok) return std::unexpected(ok.error());
  }
  msg->type = static_cast<MessageType>(type_byte);
  return msg;
}

Result<void> Memberlist::ReadEncrypted(ConnReader& reader, const std::string& label,
                                       StreamMessage& msg, uint8_t& type_byte) {
  // The type byte was already consumed by ReadStream, but it belongs to the authenticated bytes,
  // so the whole five-byte header is rebuilt here. With the label appended it equals what
  // RawSendMsgStream sealed.
  Bytes header{type_byte, 0, 0, 0, 0};
  if (auto ok = reader.Read(header.data() + 1, 4); !ok) return ok;
  uint32_t more = (uint32_t{header[1]} << 24) | (uint32_t{header[2]} << 16) |
                  (uint32_t{header[3]} << 8) | uint32_t{header[4]};
  if (more > kMaxPushStateBytes) {
    return Fail(Sprintf("Remote node state is larger than limit ({})", more));
  }
  // The sealed bytes are charged as they come, never for the length announced.
  Bytes cipher;
  auto take = [&](size_t n) { return msg.charge.Take(n); };
  auto give = [&](size_t n) { msg.charge.Give(n); };
  // This reads from the connection directly and not through the charging wrapper, so each byte is
  // counted once, by the two lambdas.
  if (auto ok = ReadGrowing(reader, more, cipher, take, take, give); !ok) return ok;
  Bytes aad = header;
  aad.insert(aad.end(), label.begin(), label.end());
  auto keys = config_.keyring->GetKeys();
  // Their plain form is no longer than they are.
  if (auto ok = msg.charge.Take(cipher.size()); !ok) return ok;
  auto plain = DecryptPayload(keys, cipher, aad);
  // ReadGrowing charged by capacity, so the capacity is what goes back. It must be read before the
  // swap empties the buffer. The refund comes ahead of the error check so that a failed decryption
  // returns it as well.
  const size_t sealed = cipher.capacity();
  Bytes().swap(cipher);
  msg.charge.Give(sealed);
  if (!plain) return std::unexpected(plain.error());
  if (plain->empty()) return Fail("empty stream message");
  type_byte = (*plain)[0];
  msg.body = std::move(*plain);
  // The body is moved into the message first, because the span must view the bytes where they will
  // stay. It starts after the type byte, which has been handed to the caller.
  msg.span.emplace(std::span<const uint8_t>(msg.body).subspan(1));
  msg.reader = &*msg.span;
  return {};
}

Result<void> Memberlist::SendLocalState(TcpConn& conn, bool join) {
  conn.SetDeadline(std::chrono::steady_clock::now() + config_.tcp_timeout);
  std::vector<PushNodeState> local;
  {
    // The lock covers only the copying. The delegate call, the encoding and the network write come
    // after it is released, so a slow peer does not block changes to the member list.
    std::shared_lock lock(node_mu_);
    local.reserve(nodes_.size());
    for (const auto& n : nodes_) {
      PushNodeState s;
      s.name = n->node.name;
      s.addr = n->node.addr;
      s.port = n->node.port;
      s.incarnation = n->incarnation;
      s.state = static_cast<int64_t>(n->state);
      s.meta = n->node.meta;
      // The six versions are told apart by position alone: protocol min, max and current, then the
      // same for the delegate. A receiver reads them in this order.
      s.vsn = {n->node.pmin, n->node.pmax, n->node.pcur, n->node.dmin, n->node.dmax, n->node.dcur};
      local.push_back(std::move(s));
    }
  }
  Bytes user;
  if (config_.delegate) user = config_.delegate->LocalState(join);

  Bytes buf{static_cast<uint8_t>(MessageType::kPushPull)};
  msgpack::Encoder e(buf);
  // The receiver reads exactly as many nodes and bytes as are announced here. Three nodes and 10
  // bytes of user state give a header of 3 and 10, three maps and then 10 raw bytes with no
  // framing of their own.
  EncodeBody(
      PushPullHeader{static_cast<int64_t>(local.size()), static_cast<int64_t>(user.size()), join},
      e);
  for (const PushNodeState& s : local) EncodeBody(s, e);
  buf.insert(buf.end(), user.begin(), user.end());
  return RawSendMsgStream(conn, std::move(buf));
}

// Reads and checks a complete push/pull body without changing the member list. Any error drops the
// whole state, so MergeRemoteState never sees half of one.
Result<Memberlist::RemoteState> Memberlist::ReadRemoteState(StreamMessage& msg) {
  // The state as a whole is bounded, whichever envelope it came in.
  msgpack::LimitedReader r(*msg.reader, kMaxPushStateBytes, "Remote node state");
  auto header = DecodeFrom<PushPullHeader>(r);
  if (!header) return std::unexpected(header.error());
  // Negative counts go first, because later lines cast both to unsigned. The two upper limits that
  // follow keep the sum in the third check from overflowing.
  if (header->nodes < 0 || header->user_state_len < 0) return Fail("invalid push/pull header");
  // Every node is a map of a byte at least, and the user state is bytes of its own.
  if (header->nodes > kMaxPushNodes) {
    return Fail(Sprintf("push/pull header announces {} nodes", header->nodes));
  }
  if (header->user_state_len > kMaxPushStateBytes) {
    return Fail(
        Sprintf("push/pull header announces {} bytes of user state", header->user_state_len));
  }
  if (static_cast<uint64_t>(header->nodes + header->user_state_len) > r.Left()) {
    return Fail(
        Sprintf("push/pull header announces {} nodes and {} bytes of user state in {} bytes",
                header->nodes, header->user_state_len, r.Left()));
  }
  RemoteState rs;
  rs.join = header->join;
  // The count is only announced at this point, so the memory set aside for it is capped at 1024
  // entries; beyond that the vector grows with nodes that were really decoded.
  rs.nodes.reserve(static_cast<size_t>(std::min<int64_t>(header->nodes, 1024)));
  for (int64_t i = 0; i < header->nodes; ++i) {
    PushNodeState s;
    // A new wrapper for each node, so that the prefix starts at that node's map. If the decode
    // fails, NoteRefusedNode can search it for the name and the metadata length.
    PrefixReader node(r);
    auto v = msgpack::Decode(node, BodyLimits(s));
    if (!v) {
      NoteRefusedNode(node.Prefix());
      return std::unexpected(v.error());
    }
    // A peer writes every node as a map; a nil would be a node made of nothing.
    if (v->kind != msgpack::Value::Kind::kMap) return Fail("push/pull node state is not a map");
    if (auto ok = DecodeBody(*v, s); !ok) return std::unexpected(ok.error());
    rs.nodes.push_back(std::move(s));
  }
  if (header->user_state_len > 0) {
    if (auto ok =
            ReadAnnounced(msg, r, static_cast<uint64_t>(header->user_state_len), rs.user_state);
        !ok) {
      return std::unexpected(ok.error());
    }
    // Set only when there were bytes to read, so MergeRemoteState does not call the delegate for
    // an empty user state.
    rs.has_user_state = true;
  }
  for (PushNodeState& s : rs.nodes) {
    if (config_.protocol_version < 2 || s.port == 0) {
      s.port = static_cast<uint16_t>(config_.bind_port);
    }
  }
  return rs;
}

Result<void> Memberlist::MergeRemoteState(const RemoteState& rs) {
  {
    std::shared_lock lock(node_mu_);
    // The versions of all nodes are checked before anything is merged: one unacceptable node
    // refuses the whole state and leaves the list as it was.
    if (auto ok = VerifyProtocolLocked(rs.nodes); !ok) return ok;
  }
  MergeState(rs.nodes);
  if (rs.has_user_state && config_.delegate) {
    config_.delegate->MergeRemoteState(rs.user_state, rs.join);
  }
  return {};
}

// The starting side of a push/pull: it sends its state first and then reads the answer, which
// mirrors HandleConn. The state is returned unmerged. Both this and the stream ping draw on
// own_stream_budget_, so accepted connections, which use the other budget, cannot use up what our
// own exchanges need.
Result<Memberlist::RemoteState> Memberlist::SendAndReceiveState(const Address& a, bool join) {
  auto conn = DialStream(a, std::chrono::steady_clock::now() + config_.tcp_timeout);
  if (!conn) return std::unexpected(conn.error());
  Log("[DEBUG] memberlist: Initiating push/pull sync with: " + a.name + " " + a.addr);
  if (auto ok = SendLocalState(*conn, join); !ok) return std::unexpected(ok.error());
  // The deadline is renewed, so the peer has the full timeout to answer however long our sending
  // took.
  conn->SetDeadline(std::chrono::steady_clock::now() + config_.tcp_timeout);
  ConnReader reader(*conn);
  auto msg = ReadStream(reader, config_.label, own_stream_budget_);
  if (!msg) return std::unexpected(msg.error());
  // HandleConn on the other side sends this type when it could not read our message; its text
  // becomes our error.
  if ((*msg)->type == MessageType::kErr) {
    auto resp = DecodeFrom<ErrResp>(*(*msg)->reader);
    if (!resp) return std::unexpected(resp.error());
    return Fail("remote error: " + resp->error);
  }
  if ((*msg)->type != MessageType::kPushPull) {
    return Fail(Sprintf("received invalid msgType ({}), expected pushPullMsg ({}) {}",
                        static_cast<int>((*msg)->type), static_cast<int>(MessageType::kPushPull),
                        conn->Describe()));
  }
  return ReadRemoteState(**msg);
}

Result<void> Memberlist::ReadAnnounced(StreamMessage& msg, msgpack::Reader& r, uint64_t n,
                                       Bytes& out) {
  // From the connection the buffer is charged as it grows with the bytes that came (the reader
  // below then charges them no more); a length announced reserves nothing.
  if (msg.charged && msg.reader == &*msg.charged && n <= r.Left()) {
    return ReadGrowing(
        r, n, out, [&](size_t more) { return msg.charged->Prepay(more); },
        [&](size_t held) { return msg.charge.Take(held); },
        [&](size_t held) { msg.charge.Give(held); });
  }
  return msgpack::ReadFull(r, n, out);
}

Result<void> Memberlist::ReadUserMsg(StreamMessage& msg) {
  msgpack::Reader& r = *msg.reader;
  auto header = DecodeFrom<UserMsgHeader>(r);
  if (!header) return std::unexpected(header.error());
  // Must come before the cast to unsigned below, where a negative length would turn into a huge
  // one.
  if (header->user_msg_len < 0) return Fail("invalid user message length");
  if (header->user_msg_len > kMaxPushStateBytes) {
    return Fail(Sprintf("user message of {} bytes is larger than limit ({})", header->user_msg_len,
                        kMaxPushStateBytes));
  }
  // An empty message is accepted, but the delegate is not told of it.
  if (header->user_msg_len > 0) {
    Bytes buf;
    if (auto ok = ReadAnnounced(msg, r, static_cast<uint64_t>(header->user_msg_len), buf); !ok) {
      return ok;
    }
    if (config_.delegate) config_.delegate->NotifyMsg(buf);
  }
  return {};
}

Result<void> Memberlist::SendUserMsg(const Address& a, std::span<const uint8_t> msg) {
  // One deadline for the whole operation: whatever the dial uses up is no longer available for
  // sending.
  auto deadline = std::chrono::steady_clock::now() + config_.tcp_timeout;
  auto conn = DialStream(a, deadline);
  if (!conn) return std::unexpected(conn.error());
  conn->SetDeadline(deadline);
  Bytes buf{static_cast<uint8_t>(MessageType::kUser)};
  msgpack::Encoder e(buf);
  EncodeBody(UserMsgHeader{static_cast<int64_t>(msg.size())}, e);
  buf.insert(buf.end(), msg.begin(), msg.end());
  return RawSendMsgStream(*conn, std::move(buf));
}

// The result has three outcomes: true for a matching ack, false when the member could not be
// reached at all, and an error when the connection stood but the exchange on it failed.
Result<bool> Memberlist::SendPingAndWaitForAck(const Address& a, const Ping& ping,
                                               SteadyTime deadline) {
  auto conn = DialStream(a, deadline);
  // A member that is really gone fails here; that is the expected outcome, not an error.
  if (!conn) return false;
  conn->SetDeadline(deadline);
  if (auto ok = RawSendMsgStream(*conn, Encode(MessageType::kPing, ping)); !ok) {
    return std::unexpected(ok.error());
  }
  ConnReader reader(*conn);
  auto msg = ReadStream(reader, config_.label, own_stream_budget_);
  if (!msg) return std::unexpected(msg.error());
  if ((*msg)->type != MessageType::kAckResp) {
    return Fail(Sprintf("Unexpected msgType ({}) from ping {}", static_cast<int>((*msg)->type),
                        conn->Describe()));
  }
  auto ack = DecodeFrom<AckResp>(*(*msg)->reader);
  if (!ack) return std::unexpected(ack.error());
  // An ack with another number does not answer this ping, so it is not taken as a sign of life.
  if (ack->seq_no != ping.seq_no) {
    return Fail(
        Sprintf("Sequence number from ack ({}) doesn't match ping ({})", ack->seq_no, ping.seq_no));
  }
  return true;
}

Result<void> Memberlist::OpenStreamRoom() {
  WaitingRoomOptions o;
  // A peer speaks as soon as it has connected; one that does not gives up its place soon.
  o.deadline = std::min<std::chrono::milliseconds>(
      kStreamFirstByteDeadline,
      std::chrono::ceil<std::chrono::milliseconds>(config_.tcp_timeout));
  o.accept_flags = SOCK_CLOEXEC | SOCK_NONBLOCK;
  // Runs when a waiting connection has its first bytes. The descriptor moves to AdmitConn, which
  // decides between a thread, the queue and refusal.
  o.on_ready = [this](WaitingConn c) { AdmitConn(std::move(c.fd)); };
  auto room = WaitingRoom::New(tcp_.Fd(), std::move(o));
  if (!room) return Fail(Wrap("Failed to start TCP listener", room.error()));
  stream_room_ = std::move(*room);
  return {};
}

void Memberlist::StreamListen(std::stop_token) {
  // Connections wait in the room, without a thread, until their first bytes come.
  if (auto ok = stream_room_->Run(); !ok && !canceller_.Cancelled()) {
    Log("[ERR] memberlist: Error accepting TCP connection: " + ok.error().Text());
  }
}

// Gives the connection a thread if a place is free, else a spot in the queue, else closes it.
// Taking a place and queueing happen under conn_mu_, the lock under which a finishing thread looks
// at the queue and gives up its place.
void Memberlist::AdmitConn(UniqueFd fd) {
  int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::unique_lock lock(conn_mu_);
  // Finished threads are reaped here, whenever a new connection comes. A thread sets `done` as its
  // last step under conn_mu_, so once it is seen here the thread no longer needs the lock and the
  // join is short.
  conn_threads_.remove_if([](ConnThread& c) {
    if (!c.done->load()) return false;
    c.thread.join();
    return true;
  });
  Slots::Ticket ticket = stream_slots_.TryTake();
  if (!ticket) {
    // Every place is taken: it waits, without a thread, for the next thread to be done.
    const auto now = std::chrono::steady_clock::now();
    while (!queued_conns_.empty() && queued_conns_.front().until <= now) queued_conns_.pop_front();
    // Each entry expires one tcp_timeout after it was queued, so the oldest is at the front and
    // dropping from there is enough. Expired entries are removed first, so that they do not cost a
    // live connection its spot.
    if (queued_conns_.size() < kMaxQueuedStreamConns) {
      queued_conns_.push_back(QueuedConn{std::move(fd), now + config_.tcp_timeout});
      return;
    }
    lock.unlock();
    NoteRefusedConn(Sprintf("all {} stream places are taken", kMaxStreamConns));
    return;  // `fd` closes here
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto t = TryStartThread<std::jthread>([this, conn = TcpConn(std::move(fd), &canceller_), done,
                                         ticket = std::move(ticket)]() mutable {
    // The thread keeps its place from one connection to the next and gives it up only when nobody
    // is waiting.
    for (;;) {
      HandleConn(std::move(conn));
      if (ThreadReleased()) return;  // the member is gone; the place goes with `ticket`
      // The place passes to the connection waiting longest, on this same thread.
      std::lock_guard lock(conn_mu_);
      const auto now = std::chrono::steady_clock::now();
      while (!queued_conns_.empty() && queued_conns_.front().until <= now) {
        queued_conns_.pop_front();
      }
      // The emptiness test and the release of the place share one hold of conn_mu_. Were the lock
      // dropped between them, a connection could find all places taken, queue itself just after
      // the test, and be left with no thread to pick it up.
      if (queued_conns_.empty() || HasShutdown()) {
        ticket.Release();
        done->store(true);
        return;
      }
      conn = TcpConn(std::move(queued_conns_.front().fd), &canceller_);
      queued_conns_.pop_front();
    }
  });
  if (!t) {
    lock.unlock();
    // The connection and its place go with the thread's arguments; the member goes on.
    NoteRefusedConn(t.error().Text());
    return;
  }
  // conn_mu_ has been held since before the thread started, so the thread is in this list before
  // it can mark itself done.
  conn_threads_.push_back(ConnThread{std::move(*t), done});
}

void Memberlist::NoteRefusedConn(const std::string& why) {
  // One line a second at most, saying how many went unsaid since the last.
  const uint64_t refused = ++refused_conns_;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = last_refusal_log_ms_.load();
  // Zero stands for "nothing logged yet", so the first refusal is reported at once. Of several
  // threads that get past this test together, the exchange below lets one through and the others
  // stay silent.
  if (last != 0 && now - last < 1000) return;
  if (!last_refusal_log_ms_.compare_exchange_strong(last, now)) return;
  // The first refusal logs 1. If refusals 2 to 40 fall within the same second they are only
  // counted, and number 41 then logs 41 - 1 = 40.
  const uint64_t since = refused - logged_refusals_.exchange(refused);
  Log(Sprintf("[ERR] memberlist: Refusing TCP connection: {} ({} refused since the last report)",
              why, since));
}

void Memberlist::HandleConn(TcpConn conn) {
  conn.SetDeadline(std::chrono::steady_clock::now() + config_.tcp_timeout);
  ConnReader reader(conn);

  std::string label;
  // Only peeked, because the first byte may already be the type of an unlabelled message, which
  // ReadStream has to see. A peer that connects and closes without sending ends here quietly.
  auto first = reader.Peek();
  if (!first) {
    if (first.error().Text() != "EOF") {
      Log("[ERR] memberlist: failed to receive: " + first.error().Text());
    }
    return;
  }
  if (*first == static_cast<uint8_t>(MessageType::kHasLabel)) {
    uint8_t header[2];
    if (auto ok = reader.Read(header, 2); !ok) {
      Log("[ERR] memberlist: cannot decode label; stream has been truncated");
      return;
    }
    // The second header byte is the label's length, so a label is between 1 and 255 bytes long.
    // Zero is refused, as a stream without a label carries no header at all.
    if (header[1] < 1) {
      Log("[ERR] memberlist: label header cannot be empty when present");
      return;
    }
    label.resize(header[1]);
    if (auto ok = reader.Read(reinterpret_cast<uint8_t*>(label.data()), label.size()); !ok) {
      Log("[ERR] memberlist: cannot decode label; stream has been truncated");
      return;
    }
  }
  // The same rule as for packets in IngestPacket. The label that results is also what ReadStream
  // needs to open an encrypted message.
  if (config_.skip_inbound_label_check) {
    if (!label.empty()) {
      Log("[ERR] memberlist: unexpected double stream label header");
      return;
    }
    label = config_.label;
  }
  if (label != config_.label) {
    Log("[ERR] memberlist: discarding stream with unacceptable label \"" + label + "\"");
    return;
  }

  auto msg = ReadStream(reader, label, stream_budget_);
  if (!msg) {
    if (msg.error().Text() == "EOF") return;
    Log("[ERR] memberlist: failed to receive: " + msg.error().Text() + " " + conn.Describe());
    // The peer is told why its message was not accepted; SendAndReceiveState reports this as a
    // remote error.
    if (auto ok = RawSendMsgStream(conn, Encode(MessageType::kErr, ErrResp{msg.error().Text()}));
        !ok) {
      Log("[ERR] memberlist: Failed to send error: " + ok.error().Text());
    }
    return;
  }

  switch ((*msg)->type) {
    case MessageType::kUser:
      if (auto ok = ReadUserMsg(**msg); !ok) {
        Log("[ERR] memberlist: Failed to receive user message: " + ok.error().Text());
      }
      return;
    case MessageType::kPushPull: {
      // The count includes this request, so with a limit of N at most N - 1 proceed at the same
      // time. The local struct takes the count back on every return path, the refusal included.
      uint32_t concurrent = ++push_pull_req_;
      struct Release {
        std::atomic<uint32_t>& n;
        ~Release() { --n; }
      } release{push_pull_req_};
      if (concurrent >= kMaxPushPullRequests) {
        Log("[ERR] memberlist: Too many pending push/pull requests");
        return;
      }
      auto rs = ReadRemoteState(**msg);
      if (!rs) {
        Log("[ERR] memberlist: Failed to read remote state: " + rs.error().Text());
        return;
      }
      // Our state goes out before the peer's is merged. The peer thus gets the list as it was
      // before the exchange, and gets it even if the merge then refuses its state.
      if (auto ok = SendLocalState(conn, rs->join); !ok) {
        Log("[ERR] memberlist: Failed to push local state: " + ok.error().Text());
        return;
      }
      if (auto ok = MergeRemoteState(*rs); !ok) {
        Log("[ERR] memberlist: Failed push/pull merge: " + ok.error().Text());
      }
      return;
    }
    case MessageType::kPing: {
      auto p = DecodeFrom<Ping>(*(*msg)->reader);
      if (!p) {
        Log("[ERR] memberlist: Failed to decode ping: " + p.error().Text());
        return;
      }
      if (!p->node.empty() && p->node != config_.name) {
        Log("[WARN] memberlist: Got ping for unexpected node " + p->node);
        return;
      }
      if (auto ok = RawSendMsgStream(conn, Encode(MessageType::kAckResp, AckResp{p->seq_no, {}}));
          !ok) {
        Log("[ERR] memberlist: Failed to send ack: " + ok.error().Text());
      }
      return;
    }
    default:
      Log(Sprintf("[ERR] memberlist: Received invalid msgType ({})",
                  static_cast<int>((*msg)->type)));
  }
}

Result<std::vector<Memberlist::IpPort>> Memberlist::ResolveAddr(const std::string& host_str) const {
  std::string node_name;
  std::string_view rest = host_str;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    if (slash == 0) return Fail("empty node name provided");
    node_name = std::string(rest.substr(0, slash));
    rest = rest.substr(slash + 1);
  }
  std::string hp = EnsurePort(rest, config_.bind_port);
  auto split = SplitHostPort(hp);
  if (!split) return std::unexpected(split.error());
  auto port = ParsePort(split->second);
  if (!port) return std::unexpected(port.error());
  // A literal address needs no lookup and gives one entry. A host name may resolve to several
  // addresses, and each becomes an entry with the same port and node name.
  if (auto ip = ParseIP(split->first)) return std::vector<IpPort>{IpPort{*ip, *port, node_name}};
  auto addrs = ResolveHostPort(split->first, *port, AF_UNSPEC);
  if (!addrs) return std::unexpected(addrs.error());
  std::vector<IpPort> out;
  for (const SockAddr& a : *addrs) out.push_back(IpPort{a.IP(), *port, node_name});
  return out;
}

// Tries every address of every entry, also after one has succeeded. The result counts addresses,
// not entries, so one host name with three reachable addresses adds 3.
Result<int> Memberlist::Join(std::span<const std::string> existing) {
  if (HasShutdown()) return Fail("memberlist is shut down");
  int num_success = 0;
  std::vector<std::string> errs;
  for (const std::string& exist : existing) {
    auto addrs = ResolveAddr(exist);
    if (!addrs) {
      std::string e = "Failed to resolve " + exist + ": " + addrs.error().Text();
      Log("[WARN] memberlist: " + e);
      errs.push_back(std::move(e));
      continue;
    }
    for (const IpPort& addr : *addrs) {
      Address a{JoinHostPort(IPString(addr.ip), addr.port), addr.node_name};
      if (auto ok = PushPullNode(a, true); !ok) {
        std::string e = "Failed to join " + IPString(addr.ip) + ": " + ok.error().Text();
        Log("[DEBUG] memberlist: " + e);
        errs.push_back(std::move(e));
        continue;
      }
      ++num_success;
    }
  }
  FlushEvents();
  // An error is returned only if nothing succeeded; after a partial success the failures appear in
  // the log alone. An empty list gives 0 and no error.
  if (num_success == 0 && !errs.empty()) return Fail(gocompat::MultiErrorText(errs));
  return num_success;
}

}  // namespace ow::lib::memberlist
