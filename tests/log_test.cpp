// A container's log through the running agent (standalone mode, mutual TLS) when the file
// system of the log directory fills and frees again: the log goes on, its followers with it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/ocibundle_testing.h"
#include "tests/support/programs.h"
#include "tests/support/small_tmpfs_testing.h"

namespace ow::testing {
namespace {

// The program runs in a network namespace of its own: the fixed standalone ports are its alone.
[[maybe_unused]] const bool kOwnNetwork = EnterNewNetworkNamespace();

using namespace std::chrono_literals;
namespace gen = ::orbweave::api::v1;
namespace fs = std::filesystem;
using Stub = gen::VuzuvivozService::Stub;

void SetDeadline(grpc::ClientContext& ctx, std::chrono::seconds limit = 120s) {
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
}

// How many times `text` occurs in `in`.
int Count(const std::string& in, const std::string& text) {
  int n = 0;
  for (size_t pos = in.find(text); pos != std::string::npos; pos = in.find(text, pos + 1)) ++n;
  return n;
}

// Whether every line of `text` is a whole record.
bool WholeRecords(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return false;
    const std::string line = text.substr(pos, nl - pos);
    if (line.find(" stdout F ") == std::string::npos &&
        line.find(" stderr F ") == std::string::npos) {
      return false;
    }
    pos = nl + 1;
  }
  return true;
}

// A follower of a container's log on a thread of its own: everything it got, and its end.
class Follower {
 public:
  Follower(Stub& stub, const std::string& id) {
    SetDeadline(ctx_, 300s);
    gen::ContainerLogRequest r;
    r.set_id(id);
    r.mutable_show()->set_follow(true);
    reader_ = stub.ContainerLog(&ctx_, r);
    thread_ = std::thread([this] {
      gen::ContainerLogResponse m;
      while (reader_->Read(&m)) {
        std::lock_guard lock(mu_);
        got_ += m.output();
      }
      status_ = reader_->Finish();
      ended_ = true;
    });
  }
  ~Follower() {
    ctx_.TryCancel();
    thread_.join();
  }
  bool Has(const std::string& text) {
    std::lock_guard lock(mu_);
    return got_.find(text) != std::string::npos;
  }
  std::string Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  bool Ended() const { return ended_; }
  // Once ended.
  const grpc::Status& Status() const { return status_; }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<gen::ContainerLogResponse>> reader_;
  std::mutex mu_;
  std::string got_;
  grpc::Status status_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// An attach client that sends lines and reads what the container writes.
class Attached {
 public:
  Attached(Stub& stub, const std::string& id) {
    SetDeadline(ctx_, 300s);
    stream_ = stub.ContainerAttach(&ctx_);
    gen::ContainerAttachRequest first;
    first.set_id(id);
    first.set_stdin(true);
    stream_->Write(first);
    thread_ = std::thread([this] {
      gen::ContainerAttachResponse m;
      while (stream_->Read(&m)) {
        std::lock_guard lock(mu_);
        out_ += m.output();
      }
    });
  }
  ~Attached() {
    ctx_.TryCancel();
    thread_.join();
  }
  bool Send(const std::string& line) {
    gen::ContainerAttachRequest m;
    m.set_input(line + "\n");
    return stream_->Write(m);
  }
  bool Has(const std::string& text) {
    std::lock_guard lock(mu_);
    return out_.find(text) != std::string::npos;
  }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<
      grpc::ClientReaderWriter<gen::ContainerAttachRequest, gen::ContainerAttachResponse>>
      stream_;
  std::mutex mu_;
  std::string out_;
  std::thread thread_;
};

class ContainerLog : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_REQUIRE_ROOT("needs root");
    OW_REQUIRE_PROGRAM("/usr/bin/crun");
    OW_REQUIRE_PROGRAM(ocibundle::testing::kMksquashfs);
    OW_REQUIRE_PROGRAM(ocibundle::testing::kBusybox);
    auto made = ocibundle::testing::MakeImage(images_ / "work", images_ / "busybox.sif");
    ASSERT_TRUE(made) << made.error().Text();
  }
  std::string Compute() const { return compute_ / "compute"; }

  void StartAgent() {
    AgentOptions o;
    o.config_yaml = "standalone: true\nservices:\n  compute:\n    directory: " + Compute() + "\n";
    o.made_under = {compute_.Path(), images_.Path()};
    agent_ = std::make_unique<AgentProcess>(o);
    ASSERT_TRUE(agent_->WaitForPort(7331, 60s)) << agent_->Stderr();
    const std::string dir = agent_->ConfigDir();
    stub_ = gen::VuzuvivozService::NewStub(MutualTLSChannel(7331, ReadFile(dir + "/ca-cert.pem"),
                                                            ReadFile(dir + "/server-cert.pem"),
                                                            ReadFile(dir + "/server-key.pem")));
  }

  grpc::Status Run(const std::string& id, const std::vector<std::string>& args) {
    nlohmann::json spec = CrunSpec(args);
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& n : spec["linux"]["namespaces"]) {
      if (n["type"] != "network") kept.push_back(n);
    }
    spec["linux"]["namespaces"] = kept;
    spec["linux"].erase("uidMappings");
    spec["linux"].erase("gidMappings");
    gen::ContainerCreateRequest r;
    r.set_lease_id(id);
    r.mutable_image()->set_path(images_ / "busybox.sif");
    r.set_oci_spec(spec.dump());
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    gen::ContainerIDResponse reply;
    return stub_->ContainerRun(&ctx, r, &reply);
  }
  grpc::Status Command(const std::string& id, gen::ContainerLogCommand command) {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    gen::ContainerLogRequest r;
    r.set_id(id);
    r.set_command(command);
    auto reader = stub_->ContainerLog(&ctx, r);
    gen::ContainerLogResponse m;
    while (reader->Read(&m)) {
    }
    return reader->Finish();
  }
  template <class Request>
  grpc::Status Call(grpc::Status (Stub::*call)(grpc::ClientContext*, const Request&,
                                               gen::ContainerIDResponse*),
                    const Request& r) {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    gen::ContainerIDResponse reply;
    return ((*stub_).*call)(&ctx, r, &reply);
  }

  // Destroyed in reverse: the agent first, then the tmpfs, then the directories.
  TempDir images_;
  TempDir compute_;
  std::unique_ptr<SmallTmpfs> log_dir_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<Stub> stub_;
};

// The log directory's file system fills (as a container filling its writable layer fills the
// compute directory) while the container goes on writing, then frees: the records after that
// reach the file and a follower, after one record of the bytes lost; the file holds whole
// records; a reopen works; the agent logs the failure once; the follower ends with the
// container.
TEST_F(ContainerLog, GoesOnAfterAFullDisk) {
  log_dir_ = std::make_unique<SmallTmpfs>(Compute() + "/log", "256k");
  ASSERT_TRUE(log_dir_->Mounted());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const std::string id = "full-" + std::to_string(::getpid());
  // Writes one line for each line it reads: bounded by what the test sends.
  auto ran = Run(id, {"/bin/sh", "-c", "echo ready; while read x; do echo \"got $x\"; done"});
  ASSERT_TRUE(ran.ok()) << ran.error_message() << agent_->Stderr();
  const std::string log_file = Compute() + "/log/" + id;
  ASSERT_TRUE(Eventually(
      [&] { return ReadFile(log_file).find(" stdout F ready\n") != std::string::npos; }));
  Follower follower(*stub_, id);
  ASSERT_TRUE(Eventually([&] { return follower.Has(" stdout F ready\n"); }));
  Attached input(*stub_, id);

  ASSERT_TRUE(log_dir_->Fill(".filler"));
  // The file's page has room for about 4 KiB more: the first line is cut there, the next two
  // fail whole.
  const std::string long_line = "lost1" + std::string(6000, 'x');
  ASSERT_TRUE(input.Send(long_line));
  ASSERT_TRUE(input.Send("lost2"));
  ASSERT_TRUE(input.Send("lost3"));
  // The attach gets every line; the log's write of each came before.
  ASSERT_TRUE(Eventually([&] { return input.Has("got lost3\n"); }));
  EXPECT_EQ(ReadFile(log_file).find("got lost2"), std::string::npos) << ReadFile(log_file);
  EXPECT_EQ(Count(agent_->Stderr(), "container log write failed"), 1) << agent_->Stderr();

  fs::remove(Compute() + "/log/.filler");
  ASSERT_TRUE(input.Send("back"));
  ASSERT_TRUE(Eventually([&] { return follower.Has(" stdout F got back\n"); })) << follower.Got();
  const std::string file = ReadFile(log_file);
  EXPECT_TRUE(WholeRecords(file)) << file;
  const size_t note = file.find(" stderr F vuzuvivoz: ");
  ASSERT_NE(note, std::string::npos) << file;
  EXPECT_NE(file.find(" bytes of log records lost (write: no space left on device)\n", note),
            std::string::npos)
      << file;
  EXPECT_GT(file.find(" stdout F got back\n"), note) << file;
  EXPECT_LT(file.find(" stdout F got " + long_line + "\n"), note) << "the cut record, whole";
  EXPECT_EQ(file.find("got lost2"), std::string::npos) << file;
  EXPECT_TRUE(follower.Has(" bytes of log records lost (write: no space left on device)\n"));
  EXPECT_EQ(follower.Got(), file) << "the follower got the file as it grew";

  // A reopen of the log that failed: the file starts again, and goes on.
  auto reopened = Command(id, gen::CONTAINER_LOG_COMMAND_REOPEN);
  ASSERT_TRUE(reopened.ok()) << reopened.error_message();
  ASSERT_TRUE(input.Send("after reopen"));
  ASSERT_TRUE(Eventually([&] { return follower.Has(" stdout F got after reopen\n"); }));
  EXPECT_EQ(Count(ReadFile(log_file), "\n"), 1) << ReadFile(log_file);
  EXPECT_NE(ReadFile(log_file).find(" stdout F got after reopen\n"), std::string::npos);

  const std::string logged = agent_->Stderr();
  EXPECT_EQ(Count(logged, "container log write failed"), 1) << logged;
  EXPECT_EQ(Count(logged, "container log writes succeed again"), 1) << logged;

  // The follower ends with the container's log, at its stop.
  EXPECT_FALSE(follower.Ended());
  gen::ContainerStopRequest stop;
  stop.set_id(id);
  stop.set_signal(SIGKILL);
  auto stopped = Call(&Stub::ContainerStop, stop);
  ASSERT_TRUE(stopped.ok()) << stopped.error_message();
  ASSERT_TRUE(Eventually([&] { return follower.Ended(); }, 10s));
  EXPECT_TRUE(follower.Status().ok()) << follower.Status().error_message();
  gen::ContainerIDRequest del;
  del.set_id(id);
  auto deleted = Call(&Stub::ContainerDelete, del);
  EXPECT_TRUE(deleted.ok()) << deleted.error_message();
  EXPECT_EQ(agent_->Stop(SIGTERM, 60s), 0) << agent_->Stderr();
  agent_.reset();
}

}  // namespace
}  // namespace ow::testing
