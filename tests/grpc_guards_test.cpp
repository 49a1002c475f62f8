// The running agent's gRPC port against clients that flood one connection, spoken as raw
// HTTP/2 over mutual TLS (a header list that never ends, pings never read, more streams than
// the agent allows) and with a gRPC client (oversized requests): each is refused, the agent's
// memory stays bounded while it lasts and is given back after.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "tests/support/agent_process.h"
#include "tests/support/programs.h"
#include "tests/support/testing.h"

namespace ow::testing {
namespace {

// The program runs in a network namespace of its own: the fixed standalone ports are its alone.
[[maybe_unused]] const bool kOwnNetwork = EnterNewNetworkNamespace();
// A write to a connection the agent has closed fails instead of ending the program.
[[maybe_unused]] const bool kNoSigpipe = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kGrpcPort = 7331;
constexpr std::string_view kListPath = "/orbweave.api.v1.VuzuvivozService/ContainerList";

// HTTP/2 frame types and flags (RFC 9113).
enum FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;

struct Frame {
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

std::string FrameBytes(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const uint32_t n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0x7f);
  f.append(payload);
  return f;
}

uint32_t Uint32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

// An HPACK integer with a 7-bit prefix (RFC 7541, 5.1), the first byte's high bit clear.
std::string HpackLength(uint64_t n) {
  std::string out;
  if (n < 127) return std::string(1, static_cast<char>(n));
  out += static_cast<char>(127);
  n -= 127;
  while (n >= 128) {
    out += static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
  return out;
}

// A literal header field without indexing, with a new name.
std::string HpackField(std::string_view name, std::string_view value) {
  std::string out(1, '\0');
  out += HpackLength(name.size());
  out += name;
  out += HpackLength(value.size());
  out += value;
  return out;
}

// The header block that opens a gRPC call of `path`.
std::string CallHeaders(std::string_view path) {
  return HpackField(":method", "POST") + HpackField(":scheme", "https") +
         HpackField(":path", path) + HpackField(":authority", "localhost") +
         HpackField("content-type", "application/grpc") + HpackField("te", "trailers");
}

// One HTTP/2 connection over mutual TLS to 127.0.0.1, written and read by hand.
class RawConnection {
 public:
  RawConnection(const std::string& ca, const std::string& cert, const std::string& key) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return;
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    if (!AddPEM(ca, cert, key)) return;
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_.get(), kAlpn, sizeof(kAlpn));
    fd_ = DialLoopback(kGrpcPort);
    if (fd_ < 0) return;
    // Bounded waits: a write the agent no longer takes fails instead of hanging the test.
    timeval send_limit{20, 0}, read_step{0, 200'000};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof(send_limit));
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &read_step, sizeof(read_step));
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    SSL_set_tlsext_host_name(ssl_.get(), "localhost");
    SSL_set1_host(ssl_.get(), "localhost");
    const auto deadline = Clock::now() + 30s;
    for (;;) {
      const int r = SSL_connect(ssl_.get());
      if (r == 1) break;
      const int e = SSL_get_error(ssl_.get(), r);
      if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || Clock::now() > deadline) {
        error_ = "TLS handshake failed: " + OpenSSLErrors();
        return;
      }
    }
    // Preface and our (empty) settings; the agent's settings are acknowledged so that they
    // apply to this connection.
    if (!Write(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + FrameBytes(kSettings, 0, 0, ""))) {
      error_ = "writing the preface failed";
      return;
    }
    while (auto f = ReadFrame(Clock::now() + 30s)) {
      if (f->type == kSettings && !(f->flags & kAck)) {
        settings_ = f->payload;
        if (Write(FrameBytes(kSettings, kAck, 0, ""))) ready_ = true;
        return;
      }
    }
    error_ = "no settings from the agent";
  }
  ~RawConnection() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  // "" once the connection is up, or what kept it from coming up.
  std::string Error() const { return ready_ ? "" : error_.empty() ? "not connected" : error_; }
  // The agent's value of setting `id`, or nullopt when it sent none.
  std::optional<uint32_t> Setting(uint16_t id) const {
    for (size_t at = 0; at + 6 <= settings_.size(); at += 6) {
      if ((uint16_t(uint8_t(settings_[at])) << 8 | uint8_t(settings_[at + 1])) == id) {
        return Uint32(settings_, at + 2);
      }
    }
    return std::nullopt;
  }

  // Whether all of `bytes` went out; false once the agent stopped taking them.
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(n);
    }
    return true;
  }
  bool WriteFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    return Write(FrameBytes(type, flags, stream, payload));
  }

  // The next frame; nullopt at the end of the connection or once `deadline` has passed.
  std::optional<Frame> ReadFrame(Clock::time_point deadline) {
    for (;;) {
      if (in_.size() >= 9) {
        const size_t n =
            (size_t(uint8_t(in_[0])) << 16) | (size_t(uint8_t(in_[1])) << 8) | uint8_t(in_[2]);
        if (in_.size() >= 9 + n) {
          Frame f{uint8_t(in_[3]), uint8_t(in_[4]), Uint32(in_, 5) & 0x7fffffff, in_.substr(9, n)};
          in_.erase(0, 9 + n);
          return f;
        }
      }
      if (closed_ || Clock::now() > deadline) return std::nullopt;
      char buf[16384];
      const int r = SSL_read(ssl_.get(), buf, sizeof(buf));
      if (r > 0) {
        in_.append(buf, r);
        continue;
      }
      const int e = SSL_get_error(ssl_.get(), r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) closed_ = true;
      ERR_clear_error();
    }
  }

  // Reads until the agent ends the connection; whether it did by `deadline`. A GOAWAY seen on
  // the way is kept in `goaway`.
  bool WaitClosed(Clock::time_point deadline, std::optional<Frame>* goaway = nullptr) {
    while (auto f = ReadFrame(deadline)) {
      if (f->type == kGoaway && goaway != nullptr) *goaway = f;
    }
    return closed_;
  }

 private:
  struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };

  static std::string OpenSSLErrors() {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof(buf));
      text += buf;
      text += ' ';
    }
    return text;
  }

  bool AddPEM(const std::string& ca, const std::string& cert, const std::string& key) {
    auto bio = [](const std::string& pem) { return BIO_new_mem_buf(pem.data(), pem.size()); };
    BIO* b = bio(ca);
    X509* ca_cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = bio(cert);
    X509* own = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = bio(key);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    const bool ok = ca_cert && own && pkey &&
                    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), ca_cert) == 1 &&
                    SSL_CTX_use_certificate(ctx_.get(), own) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx_.get(), pkey) == 1;
    X509_free(ca_cert);
    X509_free(own);
    EVP_PKEY_free(pkey);
    if (!ok) error_ = "cannot load the TLS material: " + OpenSSLErrors();
    return ok;
  }

  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  int fd_ = -1;
  std::string in_;
  std::string settings_;
  bool ready_ = false;
  bool closed_ = false;
  std::string error_;
};

// The agent's peak resident memory since the last reset, in KiB.
long PeakKiB(pid_t pid) {
  const std::string hwm = ProcStatusField(pid, "VmHWM");
  return hwm.empty() ? -1 : std::stol(hwm);
}
// Starts a new peak at the current resident memory.
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

class Guards : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_REQUIRE_ROOT("needs root: private mount namespaces for the agent");
    AgentOptions o;
    o.config_yaml =
        "standalone: true\nservices:\n  compute:\n    directory: " + (compute_ / "compute") + "\n" +
        extra_config_;
    BoundsMemory(o);
    agent_ = std::make_unique<AgentProcess>(o);
    ASSERT_TRUE(agent_->WaitForPort(kGrpcPort, 60s)) << agent_->Stderr();
    const std::string dir = agent_->ConfigDir();
    ca_ = ReadFile(dir + "/ca-cert.pem");
    cert_ = ReadFile(dir + "/server-cert.pem");
    key_ = ReadFile(dir + "/server-key.pem");
    // The agent answers a call: it is up and its memory has settled.
    ASSERT_TRUE(ListWorks()) << agent_->Stderr();
  }
  void TearDown() override {
    if (agent_) {
      EXPECT_EQ(agent_->Stop(SIGTERM, 60s), 0) << agent_->Stderr();
    }
  }

  std::unique_ptr<RawConnection> Connect() {
    return std::make_unique<RawConnection>(ca_, cert_, key_);
  }
  std::shared_ptr<grpc::Channel> Channel(grpc::ChannelArguments args = {}) {
    return MutualTLSChannel(kGrpcPort, ca_, cert_, key_, args);
  }
  // A ContainerList on a fresh connection succeeds.
  bool ListWorks() {
    grpc::GenericStub stub(Channel());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    grpc::Slice empty;
    grpc::ByteBuffer request(&empty, 1), reply;
    grpc::Status status;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    stub.UnaryCall(&ctx, std::string(kListPath), {}, &request, &reply, [&](grpc::Status s) {
      std::lock_guard lock(mu);
      status = std::move(s);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    return status.ok();
  }
  long RssKiB() { return ResidentKiB(agent_->Pid()); }

  std::string extra_config_;
  TempDir compute_;
  std::unique_ptr<AgentProcess> agent_;
  std::string ca_, cert_, key_;
};

// Each flood of one connection: the agent ends that connection, its memory grows by a bounded
// amount meanwhile, a fresh connection is served, and after the floods the memory comes back.
TEST_F(Guards, FloodsAreCutOffAndMemoryComesBack) {
  const long baseline = RssKiB();
  ASSERT_GT(baseline, 0);

  // A HEADERS without END_HEADERS and 10,000 CONTINUATION frames of 16 KiB (160 MiB): as many
  // small fields, or one field whose value never ends.
  struct ContinuationCase {
    const char* name;
    bool one_field;
  };
  for (const ContinuationCase& c :
       {ContinuationCase{"one endless value", true}, ContinuationCase{"many fields", false}}) {
    SCOPED_TRACE(c.name);
    auto conn = Connect();
    ASSERT_EQ(conn->Error(), "");
    EXPECT_EQ(conn->Setting(0x6), 16384u) << "SETTINGS_MAX_HEADER_LIST_SIZE";
    ResetPeak(agent_->Pid());
    const long before = RssKiB();
    constexpr int kFrames = 10'000;
    constexpr size_t kFrameBytes = 16384;
    std::string first = CallHeaders(kListPath);
    if (c.one_field) {
      first += std::string(1, '\0') + HpackLength(5) + "x-big" + HpackLength(kFrames * kFrameBytes);
    }
    bool taken = conn->WriteFrame(kHeaders, 0, 1, first);
    // A field of about 16 KiB per frame.
    const std::string field = HpackField("x-flood", std::string(kFrameBytes - 12, 'a'));
    const std::string filler = c.one_field ? std::string(kFrameBytes, 'a') : field;
    int sent = 0;
    for (; taken && sent < kFrames; ++sent) {
      taken = conn->WriteFrame(kContinuation, 0, 1, filler);
    }
    std::optional<Frame> goaway;
    EXPECT_TRUE(conn->WaitClosed(Clock::now() + 30s, &goaway)) << "the connection stayed open";
    const long grown = PeakKiB(agent_->Pid()) - before;
    std::printf("continuation flood (%s): %d frames taken, peak +%ld KiB, goaway %s\n", c.name,
                sent, grown, goaway ? "yes" : "no");
    EXPECT_LT(sent, kFrames) << "the agent took the whole flood";
    EXPECT_LT(grown, 96 * 1024);
    EXPECT_TRUE(ListWorks());
  }

  // 175,000 PINGs whose answers are never read.
  {
    auto conn = Connect();
    ASSERT_EQ(conn->Error(), "");
    ResetPeak(agent_->Pid());
    const long before = RssKiB();
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += FrameBytes(kPing, 0, 0, "pingpong");
    int sent = 0;
    for (bool taken = true; taken && sent < 175'000; sent += 1000) taken = conn->Write(batch);
    std::optional<Frame> goaway;
    EXPECT_TRUE(conn->WaitClosed(Clock::now() + 30s, &goaway)) << "the connection stayed open";
    const long grown = PeakKiB(agent_->Pid()) - before;
    std::printf("ping flood: %d pings taken, peak +%ld KiB\n", sent, grown);
    ASSERT_TRUE(goaway.has_value());
    EXPECT_EQ(Uint32(goaway->payload, 4), 11u) << "ENHANCE_YOUR_CALM";
    EXPECT_EQ(goaway->payload.substr(8), "too_many_pings");
    EXPECT_LT(grown, 96 * 1024);
    EXPECT_TRUE(ListWorks());
  }

  // 8 concurrent requests of 100 MiB: each refused by its length.
  {
    ResetPeak(agent_->Pid());
    const long before = RssKiB();
    static const std::string big(100 << 20, 'x');
    grpc::Slice slice(big.data(), big.size(), grpc::Slice::STATIC_SLICE);
    auto channel = Channel();
    grpc::GenericStub stub(channel);
    struct Call {
      grpc::ClientContext ctx;
      grpc::ByteBuffer request, reply;
      grpc::Status status;
      bool done = false;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Call>> calls;
    for (int i = 0; i < 8; ++i) {
      auto call = std::make_unique<Call>();
      call->ctx.set_deadline(std::chrono::system_clock::now() + 120s);
      call->request = grpc::ByteBuffer(&slice, 1);
      Call* c = call.get();
      stub.UnaryCall(&c->ctx, std::string(kListPath), {}, &c->request, &c->reply,
                     [&, c](grpc::Status s) {
                       std::lock_guard lock(mu);
                       c->status = std::move(s);
                       c->done = true;
                       cv.notify_all();
                     });
      calls.push_back(std::move(call));
    }
    std::unique_lock lock(mu);
    for (auto& c : calls) {
      ASSERT_TRUE(cv.wait_for(lock, 150s, [&] { return c->done; }));
      // Refused by its length once the whole message is in, or by the transport's memory bound
      // before that (RST_STREAM ENHANCE_YOUR_CALM).
      EXPECT_EQ(c->status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
          << c->status.error_message();
    }
    lock.unlock();
    const long grown = PeakKiB(agent_->Pid()) - before;
    std::printf("8 requests of 100 MiB: %s; peak +%ld KiB\n",
                calls[0]->status.error_message().c_str(), grown);
    EXPECT_LT(grown, 192 * 1024);
    EXPECT_TRUE(ListWorks());
  }

  // The memory is given back.
  long now = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        now = RssKiB();
        return now - baseline <= 32 * 1024;
      },
      60s, 500ms))
      << "baseline " << baseline << " KiB, now " << now << " KiB";
  std::printf("resident: baseline %ld KiB, after the floods %ld KiB\n", baseline, now);
}

// One connection may have 100 streams open at once, as the agent says in its settings. A gRPC
// client keeps the call past them waiting until one ends; a client that opens one more anyway
// loses the connection (grpc's answer to the breach), and the agent serves the others.
TEST_F(Guards, StreamsPerConnectionAreBounded) {
  const std::string headers = CallHeaders(kListPath);
  {
    auto conn = Connect();
    ASSERT_EQ(conn->Error(), "");
    EXPECT_EQ(conn->Setting(0x3), 100u) << "SETTINGS_MAX_CONCURRENT_STREAMS";
    for (uint32_t i = 0; i < 100; ++i) {
      ASSERT_TRUE(conn->WriteFrame(kHeaders, kEndHeaders, 1 + 2 * i, headers));
    }
    // All 100 are served: the first one's empty request gets its answer.
    ASSERT_TRUE(conn->WriteFrame(kData, kEndStream, 1, std::string(5, '\0')));
    bool answered = false;
    while (auto f = conn->ReadFrame(Clock::now() + 30s)) {
      if (f->stream == 1 && f->type == kHeaders && (f->flags & kEndStream)) {
        answered = true;
        break;
      }
    }
    ASSERT_TRUE(answered);
    // Back at 99: one more is the hundredth, the next one too many. (grpc gives the answered
    // stream's place back only once its call is gone, which a busy agent may not have done
    // yet: then the first one is already too many, and the connection may be closed before
    // the second is written.)
    conn->WriteFrame(kHeaders, kEndHeaders, 201, headers);
    conn->WriteFrame(kHeaders, kEndHeaders, 203, headers);
    EXPECT_TRUE(conn->WaitClosed(Clock::now() + 30s)) << "the stream past the limit was taken";
  }
  EXPECT_TRUE(ListWorks());

  // A gRPC client on one channel: 100 calls held open, the next one waits for a free stream.
  auto channel = Channel();
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::GenericClientAsyncReaderWriter>> held;
  for (int i = 0; i < 100; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    held.push_back(stub.PrepareCall(contexts.back().get(), std::string(kListPath), &cq));
    held.back()->StartCall(reinterpret_cast<void*>(intptr_t(i)));
  }
  int started = 0;
  void* tag = nullptr;
  bool ok = false;
  while (started < 100 && cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 30s) ==
                              grpc::CompletionQueue::GOT_EVENT) {
    ++started;
  }
  ASSERT_EQ(started, 100);
  const auto call = [&](std::chrono::seconds limit) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
    grpc::Slice empty;
    grpc::ByteBuffer request(&empty, 1), reply;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, std::string(kListPath), {}, &request, &reply,
                   [&](grpc::Status s) { done.set_value(std::move(s)); });
    return done.get_future().get();
  };
  EXPECT_EQ(call(3s).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(ListWorks()) << "another connection is served meanwhile";
  contexts.front()->TryCancel();
  EXPECT_TRUE(call(30s).ok()) << "a stream came free";
  for (auto& c : contexts) c->TryCancel();
  held.clear();
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

}  // namespace
}  // namespace ow::testing
