/*
 * Serves canned gRPC answers to the client's tests and keeps a copy of what the client sent.
 * Handlers record a request through the owning FakeAgent, then choose the reply from the request
 * itself: special ids, lease ids and command words select failures or stream endings, so a test
 * steers the server by its own arguments. gRPC runs the handlers on its own threads while the test
 * thread reads the results, so the recorded requests, call count, authority, port map and log flag
 * share one mutex. A followed log holds its handler until ReleaseLog, which the destructor also
 * calls before it shuts the server down.
 */
#include "tests/cli_fake_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/programs.h"

namespace ow::testing {

using grpc::ServerContext;
using grpc::Status;

// Holds nothing but a pointer to its owner, so calls may run at the same time without a lock here.
// What a reply depends on beyond the request, the port map and the log flag, is read through the
// owner's locked methods.
class FakeAgent::Agent final : public gen::VuzuvivozService::Service {
 public:
  explicit Agent(FakeAgent* owner) : owner_(owner) {}

  Status LeaseGrant(ServerContext* ctx, const gen::LeaseGrantRequest* req,
                    gen::LeaseIDResponse* reply) override {
    // The request is recorded before the reply is filled in, so once the client has its answer,
    // the test can already find the request in Requests.
    owner_->Record("LeaseGrant", *req, ctx);
    reply->set_id("lease-1");
    return Status::OK;
  }
  Status LeaseRevoke(ServerContext* ctx, const gen::LeaseIDRequest* req,
                     gen::LeaseIDResponse* reply) override {
    owner_->Record("LeaseRevoke", *req, ctx);
    reply->set_id(req->id());
    return Status::OK;
  }
  Status LeaseShow(ServerContext* ctx, const gen::LeaseIDRequest* req,
                   gen::LeaseShowResponse* reply) override {
    owner_->Record("LeaseShow", *req, ctx);
    // The refusal comes after the recording, so a failed call still counts in CallCount.
    if (req->id() == "missing")
      return Status(grpc::StatusCode::UNKNOWN, "lease not found: missing");
    reply->set_id(req->id());
    reply->set_ttl(60);
    // Other ids leave the group unset, so a test can ask for a lease with or without a group just
    // by its id.
    if (req->id() == "member") reply->set_group_id("g1");
    return Status::OK;
  }
  Status LeaseList(ServerContext* ctx, const google::protobuf::Empty* req,
                   gen::LeaseListResponse* reply) override {
    owner_->Record("LeaseList", *req, ctx);
    reply->add_leases()->set_id("a");
    return Status::OK;
  }
  Status ResourceShow(ServerContext* ctx, const google::protobuf::Empty* req,
                      gen::ResourceShowResponse* reply) override {
    owner_->Record("ResourceShow", *req, ctx);
    reply->mutable_total()->mutable_cpu()->set_cores(4);
    return Status::OK;
  }
  Status BootstrapInfo(ServerContext* ctx, const google::protobuf::Empty* req,
                       gen::BootstrapInfoResponse* reply) override {
    owner_->Record("BootstrapInfo", *req, ctx);
    reply->set_bootstrap_dir("/b");
    return Status::OK;
  }
  Status ContainerCreate(ServerContext* ctx, const gen::ContainerCreateRequest* req,
                         gen::ContainerIDResponse* reply) override {
    owner_->Record("ContainerCreate", *req, ctx);
    // The id "bad" is the one ContainerStart refuses. A lease id of "nostart" therefore gives a
    // create that succeeds and a start that fails, the case a run command has to report.
    reply->set_id(req->lease_id() == "nostart" ? "bad" : "c-created");
    return Status::OK;
  }
  Status ContainerStart(ServerContext* ctx, const gen::ContainerIDRequest* req,
                        gen::ContainerIDResponse* reply) override {
    owner_->Record("ContainerStart", *req, ctx);
    if (req->id() == "bad") return Status(grpc::StatusCode::UNKNOWN, "cannot start bad");
    reply->set_id(req->id());
    return Status::OK;
  }
  Status ContainerStop(ServerContext* ctx, const gen::ContainerStopRequest* req,
                       gen::ContainerIDResponse* reply) override {
    owner_->Record("ContainerStop", *req, ctx);
    reply->set_id(req->id());
    return Status::OK;
  }
  Status ContainerDelete(ServerContext* ctx, const gen::ContainerIDRequest* req,
                         gen::ContainerIDResponse* reply) override {
    owner_->Record("ContainerDelete", *req, ctx);
    reply->set_id(req->id());
    return Status::OK;
  }
  Status ContainerState(ServerContext* ctx, const gen::ContainerStateRequest* req,
                        gen::ContainerStateResponse* reply) override {
    owner_->Record("ContainerState", *req, ctx);
    reply->set_id(req->id());
    // A request to wait for the stop is answered at once with the stopped status; nothing here
    // blocks.
    reply->set_status(req->wait_stop() ? gen::CONTAINER_STATUS_STOPPED
                                       : gen::CONTAINER_STATUS_RUNNING);
    // rfind with position 0 tests for a prefix: "tty1" counts as a terminal container, "c1" does
    // not.
    reply->set_terminal(req->id().rfind("tty", 0) == 0);
    return Status::OK;
  }
  Status ContainerList(ServerContext* ctx, const google::protobuf::Empty* req,
                       gen::ContainerListResponse* reply) override {
    owner_->Record("ContainerList", *req, ctx);
    reply->add_containers()->set_id("c1");
    return Status::OK;
  }
  Status ContainerStat(ServerContext* ctx, const gen::ContainerIDRequest* req,
                       gen::ContainerStatResponse* reply) override {
    owner_->Record("ContainerStat", *req, ctx);
    reply->mutable_pids_stats()->set_current(2);
    return Status::OK;
  }

  Status ContainerExec(ServerContext* ctx,
                       grpc::ServerReaderWriter<gen::ContainerExecResponse,
                                                gen::ContainerExecRequest>* stream) override {
    gen::ContainerExecRequest first;
    // A client that closes its side without a first message leaves no record and gets an OK
    // status.
    if (!stream->Read(&first)) return Status::OK;
    owner_->Record("ContainerExec", first, ctx);
    gen::ContainerExecResponse out;
    const std::string& cmd = first.command();
    if (cmd == "fail") return Status(grpc::StatusCode::UNKNOWN, "boom");
    // Both words write to output and error; "sh" then sends exit code 3, while "noexit" ends with
    // an OK status and no exit code, which the client has to handle as a case of its own.
    if (cmd == "sh" || cmd == "noexit") {
      out.set_output("out\n");
      stream->Write(out);
      out.set_error("err\n");
      stream->Write(out);
      if (cmd == "sh") {
        out.set_exit_code(3);
        stream->Write(out);
      }
      return Status::OK;
    }
    // "shell": echoes input until a "q" arrives, then exits 7.
    gen::ContainerExecRequest in;
    while (stream->Read(&in)) {
      owner_->Record("ContainerExec", in, ctx);
      // Window sizes are recorded above, where the tests look for them, but have no input to echo.
      if (in.has_ws()) continue;
      out.set_output(in.input());
      stream->Write(out);
      // The echo has gone out by now, so the message holding the "q" is relayed too: "abc\nq\n" in
      // one message comes back whole, then exit code 7.
      if (in.input().find('q') != std::string::npos) {
        out.set_exit_code(7);
        stream->Write(out);
        return Status::OK;
      }
    }
    return Status::OK;
  }

  Status ContainerAttach(ServerContext* ctx,
                         grpc::ServerReaderWriter<gen::ContainerAttachResponse,
                                                  gen::ContainerAttachRequest>* stream) override {
    gen::ContainerAttachRequest first;
    if (!stream->Read(&first)) return Status::OK;
    owner_->Record("ContainerAttach", first, ctx);
    gen::ContainerAttachResponse out;
    out.set_error("attached\n");
    stream->Write(out);
    gen::ContainerAttachRequest in;
    // Echoes input; "bye" ends the call from this side.
    while (stream->Read(&in)) {
      // Recorded before the filter below, so window size messages are kept as well as input.
      owner_->Record("ContainerAttach", in, ctx);
      if (!in.has_input()) continue;
      out.set_output(in.input());
      stream->Write(out);
      if (in.input().find("bye") != std::string::npos) return Status::OK;
    }
    return Status::OK;
  }

  Status ContainerLog(ServerContext* ctx, const gen::ContainerLogRequest* req,
                      grpc::ServerWriter<gen::ContainerLogResponse>* writer) override {
    owner_->Record("ContainerLog", *req, ctx);
    if (req->id() == "missing")
      return Status(grpc::StatusCode::UNKNOWN, "container missing not found");
    const int total = 8;
    const int tail = req->show().tail();
    const int from = tail > 0 && tail < total ? total - tail : 0;
    gen::ContainerLogResponse line;
    for (int i = from; i < total; ++i) {
      line.set_output("line " + std::to_string(i) + "\n");
      writer->Write(line);
    }
    if (req->show().follow()) {
      // The lines above are already written, so a test can see them arrive, check that the client
      // is still running and then release the last one.
      owner_->WaitLogRelease();
      line.set_output("late\n");
      writer->Write(line);
    }
    return Status::OK;
  }

  Status ContainerPortForward(
      ServerContext* ctx,
      grpc::ServerReaderWriter<gen::ContainerPortForwardResponse, gen::ContainerPortForwardRequest>*
          stream) override {
    gen::ContainerPortForwardRequest first;
    if (!stream->Read(&first)) return Status::OK;
    owner_->Record("ContainerPortForward", first, ctx);
    // An unmapped port gives 0, which is not dialled and takes the same refusal as a failed dial.
    // The text names the container port, not the real one behind it.
    const int real = owner_->RealPort(first.port());
    const int fd = real > 0 ? DialLoopback(real) : -1;
    if (fd < 0) {
      return Status(
          grpc::StatusCode::UNKNOWN,
          "dial tcp 127.0.0.1:" + std::to_string(first.port()) + ": connect: connection refused");
    }
    // The container side to the stream; its end ends the call.
    std::thread up([fd, stream, ctx] {
      // This thread is the stream's one writer and the handler below its one reader; gRPC allows
      // one of each at the same time.
      char buf[16384];
      ssize_t n;
      gen::ContainerPortForwardResponse out;
      while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
        out.set_data(buf, static_cast<size_t>(n));
        if (!stream->Write(out)) break;
      }
      // The handler may be blocked in Read on a client that has nothing to send. Cancelling makes
      // that Read return false, so the end of the service's connection ends the call.
      ctx->TryCancel();
    });
    gen::ContainerPortForwardRequest in;
    while (stream->Read(&in)) {
      const std::string& d = in.data();
      for (size_t off = 0; off < d.size();) {
        // A socket may take part of the data, so the offset moves by what was written until the
        // whole message is through.
        const ssize_t n = ::write(fd, d.data() + off, d.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown makes the thread's read return even when the service is quiet. The descriptor
    // is closed after the join because the thread uses it until then.
    up.join();
    ::close(fd);
    return Status::OK;
  }

 private:
  FakeAgent* owner_;
};

// Image calls belong to a second generated service, registered on the same server. Its requests go
// to the same owner, so both services share one record and one call count.
class FakeAgent::Images final : public gen::ImageService::Service {
 public:
  explicit Images(FakeAgent* owner) : owner_(owner) {}
  Status ImagePull(ServerContext* ctx, const gen::ImagePullRequest* req,
                   gen::ImagePullResponse* reply) override {
    owner_->Record("ImagePull", *req, ctx);
    reply->set_id("sha256:00");
    reply->set_path("/images/sha256:00");
    return Status::OK;
  }
  Status ImageRemove(ServerContext* ctx, const gen::ImageRemoveRequest* req,
                     gen::ImageRemoveResponse*) override {
    owner_->Record("ImageRemove", *req, ctx);
    return Status::OK;
  }
  Status ImageList(ServerContext* ctx, const gen::ImageListRequest* req,
                   gen::ImageListResponse* reply) override {
    owner_->Record("ImageList", *req, ctx);
    reply->add_ids("sha256:00");
    return Status::OK;
  }
  Status ImageInfo(ServerContext* ctx, const gen::ImageInfoRequest* req,
                   gen::ImageInfoResponse* reply) override {
    owner_->Record("ImageInfo", *req, ctx);
    reply->set_id(req->id());
    reply->mutable_info()->set_size(5);
    return Status::OK;
  }

 private:
  FakeAgent* owner_;
};

// Port 0 lets the kernel pick a free port, so test runs do not collide; BuildAndStart stores the
// chosen number in port_. The server uses the two service objects without owning them, so they are
// declared before server_ and destroyed after it.
FakeAgent::FakeAgent(std::shared_ptr<grpc::ServerCredentials> credentials)
    : agent_(std::make_unique<Agent>(this)), images_(std::make_unique<Images>(this)) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0",
                           credentials ? credentials : grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(agent_.get());
  builder.RegisterService(images_.get());
  server_ = builder.BuildAndStart();
}

// A handler waiting in WaitLogRelease would hold up the shutdown, so it is released first. Calls
// still open after 5 seconds are cancelled.
FakeAgent::~FakeAgent() {
  ReleaseLog();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

// Keeps the serialized bytes, because the request message belongs to the call and is gone when it
// ends. The authority is a view into the call's context and is copied for the same reason.
void FakeAgent::Record(const std::string& method, const google::protobuf::Message& request,
                       grpc::ServerContext* ctx) {
  std::lock_guard lock(mu_);
  requests_[method].push_back(request.SerializeAsString());
  ++calls_;
  const grpc::string_ref authority = ctx->ExperimentalGetAuthority();
  authority_.assign(authority.data(), authority.size());
  cv_.notify_all();
}

// Returns a copy made under the lock, so the caller can walk it while new calls arrive. A method
// that was not called gives an empty list.
std::vector<std::string> FakeAgent::Requests(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = requests_.find(method);
  return it == requests_.end() ? std::vector<std::string>{} : it->second;
}

int FakeAgent::CallCount() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::string FakeAgent::LastAuthority() const {
  std::lock_guard lock(mu_);
  return authority_;
}

void FakeAgent::MapPort(std::uint32_t container_port, int real_port) {
  std::lock_guard lock(mu_);
  ports_[container_port] = real_port;
}

// Returns 0 for a port without a mapping, which the port-forward handler takes as a refused
// connection.
int FakeAgent::RealPort(std::uint32_t container_port) const {
  std::lock_guard lock(mu_);
  auto it = ports_.find(container_port);
  return it == ports_.end() ? 0 : it->second;
}

// The flag is not reset, so a log followed after this call gets its last line without waiting.
void FakeAgent::ReleaseLog() {
  std::lock_guard lock(mu_);
  log_released_ = true;
  cv_.notify_all();
}

// The flag is tested under the lock before sleeping, so a release that came earlier is not missed.
// After 60 seconds the wait gives up, and the caller goes on as if released.
void FakeAgent::WaitLogRelease() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(60), [&] { return log_released_; });
}

}  // namespace ow::testing
