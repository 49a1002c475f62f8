/*
 * Exercises the image service through gRPC calls to a test agent, and the store directly with
 * pullers whose timing the test controls. The service tests pull small SIF files from a temporary
 * directory and compare replies, error texts and the files left on disk. The startup tests lay out
 * a store directory before the agent starts, then check what it lists, logs and deletes. The store
 * tests use one puller that waits for permission to finish and one that waits for cancellation,
 * which makes overlapping pulls and shutdown repeatable.
 */
#include "internal/app/image/service.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "internal/app/image/oci_puller.h"
#include "internal/pkg/grpc/server.h"
#include "lib/base/process.h"
#include "lib/sif/sif.h"
#include "pkg/api/v1/image.grpc.pb.h"
#include "tests/support/image_service_testing.h"
#include "tests/support/testing.h"

namespace ow::image {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using imagetest::Agent;
using imagetest::WriteSif;

// Follows one image through its life: pulled, listed, described, pulled again and removed. The id
// is the hash of the source path, not of the file's content, and the later steps rely on that.
TEST(FilePull, PullListInfoRemove) {
  testing::TempDir dir;
  const std::string source = WriteSif(dir / "src.sif", R"({"a":1})");
  Agent agent(dir / "svc");
  struct stat store_dir {};
  ASSERT_EQ(stat((dir / "svc/images").c_str(), &store_dir), 0);
  // The mask keeps the permission bits along with setuid, setgid and sticky, so the directory must
  // be open to its owner and have none of the special bits.
  EXPECT_EQ(store_dir.st_mode & 07777, 0700u);
  EXPECT_TRUE(agent.List().empty());

  gen::ImagePullResponse pulled;
  auto status = agent.Pull("file://" + source, pulled);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(pulled.id(), Sha256Id(source));
  EXPECT_EQ(pulled.path(), dir / "svc/images/" + pulled.id());
  EXPECT_EQ(testing::ReadFile(pulled.path()), testing::ReadFile(source));
  EXPECT_EQ(agent.List(), std::vector<std::string>{pulled.id()});

  gen::ImageInfoResponse info;
  ASSERT_TRUE(agent.Info(pulled.id(), info).ok());
  EXPECT_EQ(info.path(), pulled.path());
  // The mode holds the file type as well as the permissions: a regular file that only its owner
  // may read and write.
  EXPECT_EQ(info.info().mode(), static_cast<uint32_t>(S_IFREG | 0600));
  EXPECT_EQ(info.info().size(), static_cast<int64_t>(fs::file_size(source)));
  EXPECT_EQ(info.info().uid(), geteuid());
  EXPECT_GT(info.info().modification_time().seconds(), 0);

  gen::ImagePullStatusResponse st;
  ASSERT_TRUE(agent.Status(pulled.id(), st).ok());
  EXPECT_EQ(st.status(), gen::IMAGE_PULL_STATUS_FINISHED);
  EXPECT_EQ(st.error(), "");

  // The same path again: the first copy is served.
  WriteSif(source, R"({"b":2})");
  gen::ImagePullResponse again;
  ASSERT_TRUE(agent.Pull("file://" + source, again).ok());
  // An equal id alone follows from the equal path.
  EXPECT_EQ(again.id(), pulled.id());

  ASSERT_TRUE(agent.Remove(pulled.id()).ok());
  EXPECT_FALSE(fs::exists(pulled.path()));
  // After the removal all three calls fail alike, which shows that the entry is gone and not
  // merely its file.
  for (auto s :
       {agent.Remove(pulled.id()), agent.Info(pulled.id(), info), agent.Status(pulled.id(), st)}) {
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(s.error_message(), "entry does not exist");
  }
}

// The four cases fail at two stages. The first two have a puller and fail while pulling, so they
// leave entries; the last two match no scheme and fail before an entry exists. The rest of the
// test builds on those two entries.
TEST(FilePull, RefusedRequests) {
  testing::TempDir dir;
  const std::string not_sif = dir.WriteFile("hostname", "node-1\n");
  Agent agent(dir / "svc");
  struct Case {
    std::string uri;
    std::string error;
  } cases[] = {
      {"file://" + not_sif, not_sif + " is not a SIF image: image format not recognized"},
      {"file://" + (dir / "missing.sif"),
       "open " + (dir / "missing.sif") + ": no such file or directory"},
      {"http://example.com/x.sif", "image uri \"http://example.com/x.sif\" of unregistered scheme"},
      {"", "image uri \"\" of unregistered scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    gen::ImagePullResponse reply;
    auto s = agent.Pull(c.uri, reply);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(s.error_message(), c.error);
  }
  // The failed pulls stay listed with their error; nothing was stored.
  const std::string failed = Sha256Id(not_sif);
  // Four requests, two entries: the text file and the missing file. The two URIs without a puller
  // added none.
  EXPECT_EQ(agent.List().size(), 2u);
  gen::ImagePullStatusResponse st;
  ASSERT_TRUE(agent.Status(failed, st).ok());
  EXPECT_EQ(st.status(), gen::IMAGE_PULL_STATUS_FINISHED);
  EXPECT_EQ(st.error(), not_sif + " is not a SIF image: image format not recognized");
  EXPECT_FALSE(fs::exists(dir / "svc/images/" + failed));

  // A start of the failed image answers with the cached error.
  gen::ImagePullRequest req;
  req.set_uri("file://" + not_sif);
  gen::ImagePullStartResponse started;
  // The call itself succeeds although the image failed, because the entry already exists, no new
  // pull starts, and the stored error travels in the reply.
  ASSERT_TRUE(agent.Call(&gen::ImageService::Stub::ImagePullStart, req, started).ok());
  EXPECT_EQ(started.status(), gen::IMAGE_PULL_STATUS_FINISHED);
  EXPECT_EQ(started.error(), "image start error: " + st.error());

  // Its removal takes the entry away; that no file was there is no failure, a second removal
  // finds nothing.
  auto removed = agent.Remove(failed);
  EXPECT_TRUE(removed.ok()) << removed.error_message();
  // The entry of the missing file is the one that remains.
  EXPECT_EQ(agent.List().size(), 1u);
  EXPECT_EQ(agent.Remove(failed).error_message(), "entry does not exist");

  req.set_uri("unknown://x");
  auto s = agent.Call(&gen::ImageService::Stub::ImagePullStart, req, started);
  // The start route wraps this error in a JobError, whose text carries three leading bytes that
  // the same error from ImagePull does not have.
  EXPECT_EQ(s.error_message(), "\xE2\x81\xA3image uri \"unknown://x\" of unregistered scheme");

  // Completion options are refused before any entry is made.
  const std::string good = WriteSif(dir / "good.sif", "{}");
  req.set_uri("file://" + good);
  req.mutable_options()->set_token("t");
  gen::ImagePullResponse reply;
  s = agent.Call(&gen::ImageService::Stub::ImagePull, req, reply);
  EXPECT_EQ(s.error_message(), "temporal client is not initialized");
  // Still just the missing file's entry; the valid image was not registered.
  EXPECT_EQ(agent.List().size(), 1u);
}

// Only a regular file is read: a FIFO that nobody writes to, a directory or a device is refused
// at once, and so is the second pull of the same FIFO.
TEST(FilePull, OnlyARegularFileIsRead) {
  testing::TempDir dir;
  const std::string fifo = dir / "fifo.sif";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string tree = dir / "tree";
  fs::create_directories(tree);
  Agent agent(dir / "svc");
  // The FIFO appears twice because a first attempt that left a reader blocked could show up only
  // on the second. Opening a FIFO for reading normally waits for a writer, so a plain open would
  // hang here.
  const struct { std::string path; } cases[] = {{fifo}, {fifo}, {tree}, {"/dev/null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    gen::ImagePullResponse reply;
    auto s = agent.Pull("file://" + c.path, reply);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(s.error_message(), c.path + " is not a regular file");
    gen::ImagePullStatusResponse st;
    ASSERT_TRUE(agent.Status(Sha256Id(c.path), st).ok());
    EXPECT_EQ(st.error(), c.path + " is not a regular file");
  }
  // Four pulls but three distinct paths, and so three ids: the repeated FIFO shares one entry.
  EXPECT_EQ(agent.List().size(), 3u);
  EXPECT_FALSE(fs::exists(dir / "svc/images/" + Sha256Id(fifo)));
}

// Two starts for one URI must agree on id and path, whether or not the pull has finished by the
// second call. The test then polls the status, since a start reply says nothing about the final
// outcome.
TEST(FilePull, PullStartAnswersAtOnceAndStartsOneTask) {
  testing::TempDir dir;
  const std::string source = WriteSif(dir / "src.sif", "{}");
  Agent agent(dir / "svc");
  gen::ImagePullRequest req;
  req.set_uri("file://" + source);
  gen::ImagePullStartResponse first, second;
  ASSERT_TRUE(agent.Call(&gen::ImageService::Stub::ImagePullStart, req, first).ok());
  ASSERT_TRUE(agent.Call(&gen::ImageService::Stub::ImagePullStart, req, second).ok());
  EXPECT_EQ(first.id(), second.id());
  EXPECT_EQ(first.path(), second.path());
  // Holds both for a pull still running and for one that has already succeeded, so the check does
  // not depend on timing.
  EXPECT_EQ(first.error(), "");
  gen::ImagePullStatusResponse st;
  ::ow::testing::Eventually(
      [&] {
        return agent.Status(first.id(), st).ok() && st.status() == gen::IMAGE_PULL_STATUS_FINISHED;
      },
      60s, 10ms);
  EXPECT_EQ(st.status(), gen::IMAGE_PULL_STATUS_FINISHED);
  EXPECT_EQ(st.error(), "");
  EXPECT_EQ(testing::ReadFile(first.path()), testing::ReadFile(source));
}

// Only a regular SIF file with a well-formed id as its name becomes an entry. The directory holds
// two of those and four things to skip: a file that is no image, a directory with a valid id, an
// id that is too short and an unrelated name.
TEST(StartupScan, FindsSifImagesAndSkipsTheRest) {
  testing::TempDir dir;
  // Upper-case hex digits are accepted, and the id keeps its case, as the lookup further down
  // needs.
  const std::string upper = "sha256:" + std::string(64, 'A');
  const std::string lower = "sha256:" + std::string(64, 'b');
  const std::string junk = "sha256:" + std::string(64, 'c');
  fs::create_directories(dir / "svc/images");
  WriteSif(dir / "svc/images/" + upper, "{}");
  WriteSif(dir / "svc/images/" + lower, "{}");
  dir.WriteFile("svc/images/" + junk, "not an image");  // skipped, with a log line
  fs::create_directories(dir / "svc/images/" + ("sha256:" + std::string(64, 'd')));
  dir.WriteFile("svc/images/sha256:abc", "x");
  dir.WriteFile("svc/images/other", "x");
  // Set up before the agent starts, because the scan logs during startup.
  testing::CapturedStderr logs;
  Agent agent(dir / "svc");
  logs.Restore();
  auto ids = agent.List();
  // The list is compared as a set; sorting puts 'A' before 'b', the order expected below.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{upper, lower}));
  gen::ImageInfoResponse info;
  ASSERT_TRUE(agent.Info(upper, info).ok());
  EXPECT_EQ(info.info().mode() & S_IFMT, static_cast<uint32_t>(S_IFREG));
  EXPECT_NE(logs.Text().find(junk), std::string::npos) << logs.Text();
}

// A tool's failure is told by the tool's own message, without its log frame or progress lines.
TEST(OciPuller, ToolMessages) {
  // The cases cover a quoted log message whose escapes are undone, a warning followed by the fatal
  // line that counts, bulleted progress before a marked failure, plain text where the last
  // non-empty line wins, and output with nothing to report, which yields an empty text.
  struct Case {
    std::string err, message;
  } cases[] = {
      {"time=\"2026-12-16T22:31:13Z\" level=fatal msg=\"initializing source docker://r/x:1: "
       "Get \\\"https://r/v2/\\\": dial tcp: connection refused\"\n",
       "initializing source docker://r/x:1: Get \"https://r/v2/\": dial tcp: connection refused"},
      {"time=\"t\" level=warning msg=\"retrying\"\ntime=\"t\" level=fatal msg=\"writing blob: "
       "write /x: no space left on device\"\n",
       "writing blob: write /x: no space left on device"},
      {"   \u2022 unpacking bundle ...\n   \u2022 unpacking layer sha256:ab ...\n   \u2a2f "
       "create runtime bundle: unpack rootfs: no space left on device\n",
       "create runtime bundle: unpack rootfs: no space left on device"},
      {"first line\nlast line\n\n", "last line"},
      {"   \u2022 progress only\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(ToolMessage(c.err), c.message);
  }
}

// What a run killed mid-pull leaves: an image cut short under its name (as earlier runs wrote
// in place), a partial file under a temporary name, the OCI route's working files and a process
// still working on them. The next start serves none of it and removes all but the first; a file
// source cut short is refused the same way; the next pull brings the whole image.
TEST(StartupScan, NothingOfAKilledPullIsServedOrKept) {
  testing::TempDir dir;
  // The payload is 256 KiB, or 262144 bytes, and makes up the end of the file, so cutting the file
  // in half or by one byte removes payload and leaves the header readable.
  const std::string source = WriteSif(dir / "whole.sif", std::string(256 << 10, 'x'));
  const std::string whole = testing::ReadFile(source);
  const std::string cut_id = "sha256:" + std::string(64, 'e');
  const std::string cut = dir.WriteFile("svc/images/" + cut_id, whole.substr(0, whole.size() / 2));
  const std::string cut_source = dir.WriteFile("cut.sif", whole.substr(0, whole.size() - 1));
  const std::string partial =
      dir.WriteFile("svc/images/.pull-" + cut_id + "-0123456789abcdef", whole.substr(0, 100));
  dir.WriteFile("svc/images.tmp/oci-bundle-AbCdEf/blobs/sha256/00", "layer");
  dir.WriteFile("svc/images.tmp/squashfs-GhIjKl", "squashfs");
  // A download of the killed run that goes on: its arguments name the temporary directory.
  Command download{
      .path = "/bin/sh",
      .argv = {"sh", "-c", "read line", "sh", dir / "svc/images.tmp/oci-bundle-AbCdEf"},
      .in = Stdio::Pipe()};
  auto running = Process::Start(download);
  ASSERT_TRUE(running) << running.error().Text();

  testing::CapturedStderr logs;
  Agent agent(dir / "svc");
  logs.Restore();
  ASSERT_TRUE(agent.Ok());
  EXPECT_TRUE(agent.List().empty());
  // The wait is bounded, so a process that was left running fails the test after a minute and does
  // not hang it.
  auto [ended_ctx, cancel] = Context::Background()->WithTimeout(60s);
  auto ended = running->Wait(*ended_ctx);
  ASSERT_TRUE(ended);
  // The signal tells a process that was killed from one that ended because its input closed.
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_FALSE(fs::exists(partial));
  // The directory itself stays, since later pulls work in it; only its content is removed.
  EXPECT_TRUE(fs::is_directory(dir / "svc/images.tmp"));
  EXPECT_TRUE(fs::is_empty(dir / "svc/images.tmp"));
  EXPECT_NE(logs.Text().find(cut_id), std::string::npos) << logs.Text();
  EXPECT_NE(logs.Text().find("the file is cut short"), std::string::npos) << logs.Text();

  gen::ImagePullResponse reply;
  auto s = agent.Pull("file://" + cut_source, reply);
  // The payload starts at the whole size minus 262144 and should end at the whole size, but the
  // source is one byte shorter. The message must therefore name an end one byte beyond the file's
  // length.
  EXPECT_EQ(s.error_message(),
            cut_source + " is not a SIF image: invalid SIF file: data object 1 (bytes " +
                std::to_string(whole.size() - (256 << 10)) + " to " + std::to_string(whole.size()) +
                ") lies past the end of the file (" + std::to_string(whole.size() - 1) +
                " bytes): the file is cut short");
  EXPECT_FALSE(fs::exists(dir / "svc/images/" + Sha256Id(cut_source)));
  ASSERT_TRUE(agent.Pull("file://" + source, reply).ok());
  EXPECT_EQ(testing::ReadFile(reply.path()), whole);
  // Covers the leftover of the killed run, the refused pull and the successful one: none may leave
  // a staged name behind.
  for (const auto& e : fs::directory_iterator(dir / "svc/images")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".pull-")) << e.path();
  }
}

// A puller whose pulls wait until the test lets them go, counting them.
class GatedPuller final : public Puller {
 public:
  Result<> AddRegistries(const std::vector<std::string>&) override { return {}; }
  Result<std::string> Id(const ContextPtr&, gen::ImagePullRequest& r) override {
    return Sha256Id(r.uri());
  }
  bool IsScheme(std::string_view) const override { return true; }
  Result<> Pull(const ContextPtr&, gen::ImagePullRequest&, const std::string& dest) override {
    std::unique_lock lock(mu_);
    const int me = ++started_;
    ++running_;
    // Recorded while the pull is counted as running, so two overlapping pulls would leave a
    // maximum of 2 even if they ended before the test looked.
    max_running_ = std::max(max_running_, running_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= me; });
    --running_;
    // The number in the file tells the test which pull produced the stored image.
    std::ofstream(dest) << "pull " << me;
    return {};
  }
  void WaitStarted(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return started_ >= n; }));
  }
  void Release(int n) {
    std::lock_guard lock(mu_);
    // This is the highest number allowed to finish, not an amount to add: Release(1) frees the
    // first pull and still holds the second.
    released_ = n;
    cv_.notify_all();
  }
  int Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int MaxRunning() {
    std::lock_guard lock(mu_);
    return max_running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0, running_ = 0, max_running_ = 0, released_ = 0;
};

// Two starts share one entry and one task. Removing the image during the pull frees the id for a
// new entry at once, but the new pull must wait until the old one has ended, as both write the
// same image.
TEST(Store, OneTaskPerImageAndRemovalDuringAPull) {
  testing::TempDir dir;
  auto store = Store::NewStore({OptSetStorePath(dir.Path())});
  ASSERT_TRUE(store);
  auto puller = std::make_shared<GatedPuller>();
  auto request = std::make_shared<gen::ImagePullRequest>();
  request->set_uri("gated://one");
  const std::string id = Sha256Id("gated://one");

  // Does what ImagePullStart does with the store: the caller that created the entry starts its
  // pull.
  auto start = [&] {
    auto [entry, created] = (*store)->CreateOrGetEntry(id);
    if (created) (*store)->StartPull(entry, puller, Context::Background(), request);
    return entry;
  };
  auto first = start();
  auto same = start();
  EXPECT_EQ(first, same);
  // Makes sure the first pull is really under way, so the checks and the removal below happen
  // during it.
  puller->WaitStarted(1);
  EXPECT_EQ(first->Stat().error().Text(), "entry does not contain valid data");
  EXPECT_EQ((*store)->List(), std::vector<std::string>{id});

  // Removed while it pulls: nothing is deleted; a new pull waits for the first task.
  ASSERT_TRUE((*store)->Remove(id));
  EXPECT_TRUE((*store)->List().empty());
  auto second = start();
  // The removed entry is not revived; the same id now belongs to a new object, while the old one
  // stays usable through the pointer held here.
  EXPECT_NE(second, first);
  puller->Release(1);
  first->Wait();
  // The second pull can start only after the first was released; it then waits for its own
  // release.
  puller->WaitStarted(2);
  puller->Release(2);
  second->Wait();
  EXPECT_EQ(puller->Started(), 2);
  // Two pulls ran, but never at the same time.
  EXPECT_EQ(puller->MaxRunning(), 1);
  EXPECT_EQ(testing::ReadFile(second->Path()), "pull 2");
  EXPECT_TRUE(second->Stat());
}

// Waits for its context to end.
class HangingPuller final : public Puller {
 public:
  Result<> AddRegistries(const std::vector<std::string>&) override { return {}; }
  Result<std::string> Id(const ContextPtr&, gen::ImagePullRequest& r) override {
    return Sha256Id(r.uri());
  }
  bool IsScheme(std::string_view) const override { return true; }
  // Returns when the context ends, or after two minutes so that a missing cancellation fails the
  // test and does not hang it. The flag records which of the two happened.
  Result<> Pull(const ContextPtr& ctx, gen::ImagePullRequest&, const std::string&) override {
    started = true;
    ::ow::testing::Eventually([&] { return ctx->Done(); }, 120s, 5ms);
    ended_by_cancel = ctx->Done();
    return Fail("context canceled");
  }
  // Written by the pull's task while the test thread reads them, hence atomic.
  std::atomic<bool> started{false}, ended_by_cancel{false};
};

TEST(Store, ClosingTheStoreEndsItsRunningPulls) {
  testing::TempDir dir;
  auto puller = std::make_shared<HangingPuller>();
  auto request = std::make_shared<gen::ImagePullRequest>();
  request->set_uri("hang://x");
  {
    // The store lives only in this block, and leaving it closes the store during the pull. The
    // background context is not cancelled by anyone here, so the cancellation has to come from the
    // store.
    auto store = Store::NewStore({OptSetStorePath(dir.Path())});
    ASSERT_TRUE(store);
    auto [entry, created] = (*store)->CreateOrGetEntry(Sha256Id("hang://x"));
    ASSERT_TRUE(created);
    (*store)->StartPull(entry, puller, Context::Background(), request);
    ::ow::testing::Eventually([&] { return puller->started.load(); }, 60s, 5ms);
  }
  // Read right after the block, so it also shows that closing waits for the pull to return.
  EXPECT_TRUE(puller->ended_by_cancel);
}

}  // namespace
}  // namespace ow::image
