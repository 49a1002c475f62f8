#include "pkg/api/v1/stream_call.h"

#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/programs.h"
#include "tests/support/testing.h"

namespace ow::api::v1 {
namespace {

namespace gen = ::orbweave::api::v1;
using Req = gen::ContainerLogRequest;
using Reply = gen::ContainerLogResponse;
using std::chrono::milliseconds;
// About what a transport takes of a client that reads nothing (its HTTP/2 windows, the socket
// buffers).
constexpr size_t kTransportWindows = 256 << 10;

Reply Message(std::string&& bytes) {
  Reply r;
  r.set_output(std::move(bytes));
  return r;
}

class NoSteps final : public ServiceRegistrar {
 public:
  void RegisterService(std::unique_ptr<grpc::Service>, std::vector<MethodInfo>) override {}
  UnaryServerInterceptor UnaryInterceptor() const override { return {}; }
  StreamServerInterceptor StreamInterceptor() const override { return {}; }
};

// A call's handler made of the test's functions.
struct Script final : CallHandler<Req, Reply> {
  std::function<void(StreamCall<Reply>&, Req&)> start;
  std::function<void()> end;
  void OnStart(StreamCall<Reply>& call, Req& first) override { start(call, first); }
  void OnEnd() override {
    if (end) end();
  }
};

// One server stream method whose calls are reactors on the test's own event loop and budget.
class OneMethod final : public gen::VuzuvivozService::WithCallbackMethod_ContainerLog<
                            gen::VuzuvivozService::Service> {
 public:
  OneMethod(std::function<std::unique_ptr<Script>()> make, StreamLimit& limit, size_t queue_limit,
            EventLoop* loop)
      : runner_(registrar_, nullptr),
        make_(std::move(make)),
        limit_(limit),
        queue_limit_(queue_limit),
        loop_(loop) {}
  grpc::ServerWriteReactor<Reply>* ContainerLog(grpc::CallbackServerContext* c,
                                                const Req* q) override {
    return new WriteCallReactor<Req, Reply>(c, runner_, method_, q, make_(), &limit_, queue_limit_,
                                            loop_);
  }

 private:
  NoSteps registrar_;
  CallRunner runner_;
  const MethodInfo method_{"ContainerLog", "/orbweave.api.v1.VuzuvivozService/ContainerLog", false,
                           true};
  std::function<std::unique_ptr<Script>()> make_;
  StreamLimit& limit_;
  const size_t queue_limit_;
  EventLoop* const loop_;
};

class StreamCallTest : public ::testing::Test {
 protected:
  void Serve(std::function<void(StreamCall<Reply>&, Req&)> start, size_t queue_limit) {
    auto made = EventLoop::New();
    ASSERT_TRUE(made) << made.error().Text();
    loop_ = std::move(*made);
    service_ = std::make_unique<OneMethod>(
        [this, start] {
          auto s = std::make_unique<Script>();
          s->start = start;
          s->end = [this] { ++ended_; };
          return s;
        },
        limit_, queue_limit, loop_.get());
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    grpc::ChannelArguments args;
    testing::TakeOnlyWhatIsRead(args);
    stub_ = gen::VuzuvivozService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    for (auto& t : threads_) t.join();
  }
  // Every call ended, and every byte they held given back to the budget.
  void ExpectAllGiven(int calls) {
    (void)testing::Eventually([&] { return ended_ >= calls && limit_.Open() == 0; },
                              std::chrono::seconds(10), milliseconds(10));
    EXPECT_EQ(ended_.load(), calls);
    EXPECT_EQ(limit_.Open(), 0u);
    EXPECT_EQ(limit_.Output().Held(), 0u);
  }

  StreamLimit limit_{64, 64, 64 << 20};
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<OneMethod> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<gen::VuzuvivozService::Stub> stub_;
  std::atomic<int> ended_{0};
  std::vector<std::thread> threads_;
};

// What a relay offers from its own thread (messages and shared chunks, mixed) reaches the client
// whole and in order, and all of it goes out before the call's success.
TEST_F(StreamCallTest, OffersFromAnotherThreadArriveInOrderBeforeTheEnd) {
  constexpr int kOffers = 300;
  std::string want;
  std::vector<SharedBytes> chunks;
  for (int i = 0; i < kOffers; ++i) {
    if (i % 3 == 0) {
      std::string bytes(kSharedPiece * 2 + size_t(i), char('a' + i % 26));
      chunks.push_back(std::make_shared<const SharedChunk>(bytes, this));
      want += bytes;
    } else {
      want += "m" + std::to_string(i) + ";";
    }
  }
  Serve(
      [&](StreamCall<Reply>& call, Req&) {
        threads_.emplace_back([&call, link = call.Link(), &chunks] {
          for (int i = 0; i < kOffers; ++i) {
            bool taken = false;
            link->Hand([&] {
              taken = i % 3 == 0 ? call.OfferShared(chunks[size_t(i / 3)], &Message)
                                 : call.Offer(Message("m" + std::to_string(i) + ";"));
            });
            ASSERT_TRUE(taken) << i;
          }
          link->Run([&] { call.Finish({}); });
        });
      },
      kDefaultSendQueueBytes);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto reader = stub_->ContainerLog(&ctx, Req());
  std::string got;
  Reply r;
  while (reader->Read(&r)) {
    EXPECT_LE(r.output().size(), kSharedPiece * 2 + kOffers);
    got += r.output();
  }
  const grpc::Status status = reader->Finish();
  for (auto& t : threads_) t.join();
  threads_.clear();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the bytes differ or are out of order";
  ExpectAllGiven(1);
}

// A last message goes with the call's status, after what was queued before it.
TEST_F(StreamCallTest, TheLastMessageGoesAfterWhatIsQueuedAndWithTheStatus) {
  Serve(
      [](StreamCall<Reply>& call, Req& first) {
        for (int i = 0; i < std::stoi(first.id()); ++i) {
          EXPECT_TRUE(call.Send(Message("m" + std::to_string(i))));
        }
        EXPECT_TRUE(call.SendLast(Message("last")));
        EXPECT_FALSE(call.Send(Message("after"))) << "nothing goes after the last message";
      },
      kDefaultSendQueueBytes);
  for (const int before : {0, 1, 20}) {
    SCOPED_TRACE(before);
    grpc::ClientContext ctx;
    Req q;
    q.set_id(std::to_string(before));
    auto reader = stub_->ContainerLog(&ctx, q);
    std::vector<std::string> got;
    Reply r;
    while (reader->Read(&r)) got.push_back(r.output());
    std::vector<std::string> want;
    for (int i = 0; i < before; ++i) want.push_back("m" + std::to_string(i));
    want.push_back("last");
    EXPECT_EQ(got, want);
    EXPECT_TRUE(reader->Finish().ok());
  }
  ExpectAllGiven(3);
}

// Calls that end with 20 MB of shared chunks not yet taken by their clients keep them shared to
// the end: together they hold the chunks once and a message or so each, not a copy each; each
// client then gets all of it and the call's success.
TEST_F(StreamCallTest, CallsEndingWithSharedChunksBehindHoldThemOnce) {
  constexpr int kCalls = 3;
  constexpr size_t kChunk = 256 << 10;
  constexpr size_t kBytes = 20'000'000;
  std::vector<SharedBytes> chunks;
  std::string want;
  for (size_t at = 0; at < kBytes; at += kChunk) {
    std::string bytes(std::min(kChunk, kBytes - at), char('a' + (at / kChunk) % 26));
    want += bytes;
    chunks.push_back(std::make_shared<const SharedChunk>(std::move(bytes), this));
  }
  std::atomic<int> finished{0};
  Serve(
      [&](StreamCall<Reply>& call, Req&) {
        for (const auto& c : chunks) {
          bool taken = false;
          call.Link()->Hand([&] { taken = call.OfferShared(c, &Message); });
          ASSERT_TRUE(taken);
        }
        call.Finish({});
        ++finished;
      },
      64 << 20);
  struct Client {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<Reply>> reader;
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kCalls; ++i) {
    auto& c = clients.emplace_back(std::make_unique<Client>());
    c->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    c->reader = stub_->ContainerLog(&c->ctx, Req());
  }
  ASSERT_TRUE(testing::Eventually([&] { return finished == kCalls; }, std::chrono::seconds(10),
                                  milliseconds(5)));
  // Their clients have read nothing yet: at most what their transports took beside the chunks.
  const size_t held = limit_.Output().Held();
  EXPECT_GE(held, kBytes - kCalls * (1 << 20));
  EXPECT_LE(held, kBytes + kCalls * 4 * kSharedPiece) << "the chunks were copied per call";
  std::vector<std::string> got(kCalls);
  std::vector<grpc::Status> status(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    threads_.emplace_back([&, i] {
      Reply r;
      while (clients[size_t(i)]->reader->Read(&r)) {
        EXPECT_LE(r.output().size(), kSharedPiece);
        got[size_t(i)] += r.output();
      }
      status[size_t(i)] = clients[size_t(i)]->reader->Finish();
    });
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_TRUE(status[size_t(i)].ok()) << status[size_t(i)].error_message();
    EXPECT_EQ(got[size_t(i)].size(), kBytes);
    EXPECT_TRUE(got[size_t(i)] == want) << "the bytes differ or are out of order";
  }
  chunks.clear();
  ExpectAllGiven(kCalls);
}

// A client that read some and then stopped is cut off while the call goes on sending: it learns
// why, the call ends, its timers stop and the budget has every byte back.
TEST_F(StreamCallTest, AClientThatStopsReadingIsCutOffAndItsBytesGivenBack) {
  // Four times what a transport takes of a client that reads nothing: one that reads as it can
  // is not cut for a moment's lag (a busy machine), only once it stops.
  constexpr size_t kLimit = 4 * kTransportWindows;
  constexpr size_t kMessage = 16 << 10;
  constexpr int kMaxMessages = 4000;  // 64 MB: far past any bound, were nothing cut
  std::atomic<int> sent{0};
  Serve(
      [&](StreamCall<Reply>& call, Req&) {
        // Sends a message every millisecond on the call's loop until the call refuses one. The
        // tick keeps itself only through the timer it arms: it goes with its last run.
        auto tick = std::make_shared<std::function<void()>>();
        std::weak_ptr<std::function<void()>> self = tick;
        *tick = [&sent, c = &call, self, link = call.Link(), loop = loop_.get()] {
          (void)link->Run([&] {
            if (sent < kMaxMessages && c->Send(Message(std::string(kMessage, 'x')))) {
              ++sent;
              loop->After(milliseconds(1), [next = self.lock()] { (*next)(); });
            }
          });
        };
        loop_->Post([tick] { (*tick)(); });
      },
      kLimit);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto reader = stub_->ContainerLog(&ctx, Req());
  Reply r;
  size_t read = 0;
  // Past what the transport takes for a client that reads nothing: this one took data.
  while (read < kTransportWindows * 2 && reader->Read(&r)) read += r.output().size();
  ASSERT_GE(read, kTransportWindows * 2);
  const auto stopped = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  while (reader->Read(&r)) {
  }
  const grpc::Status status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message().rfind("client too slow: cut off ", 0), 0u)
      << status.error_message();
  EXPECT_LT(sent.load(), kMaxMessages);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
  ExpectAllGiven(1);
  const int after = sent;
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(sent.load(), after) << "the call's sender stopped with it";
}

}  // namespace
}  // namespace ow::api::v1
