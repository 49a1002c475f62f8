/*
 * Serves image pull, status, info, removal and listing requests by translating them into calls on
 * one node image store. Options first fill a service object, after which the factory settles
 * defaults, hands the registries to the pullers, opens the store and gives the pullers its
 * temporary path. A pull request then passes a permission check, is matched to a puller by its
 * URI, has its credentials templated in a private copy, and goes to the store. The other requests
 * look up the entry by id and copy its state into the reply.
 */
#include "internal/app/image/service.h"

#include <sys/stat.h>

#include <filesystem>

#include "internal/pkg/errors/job_error.h"
#include "internal/pkg/iam/validator/validator.h"
#include "internal/pkg/logger/logger.h"
#include "internal/pkg/tracer/tracer.h"
#include "lib/gocompat/gocompat.h"

namespace ow::image {
namespace {

// With no directory configured, the images live under /var/lib/orbweave/image.
constexpr std::string_view kStateRoot = "/var/lib/orbweave";

void SetTime(google::protobuf::Timestamp* t, const struct timespec& ts) {
  t->set_seconds(ts.tv_sec);
  t->set_nanos(static_cast<int32_t>(ts.tv_nsec));
}

std::string ErrorText(const std::optional<Error>& e) { return e ? e->Text() : std::string(); }

// A span that is finished when the call returns.
class ScopedSpan {
 public:
  // Without a global tracer the span stays default-constructed, yet it is still put into the
  // context, so callers need no special case. A parent is passed on only when its context is
  // valid; otherwise the new span starts without one.
  ScopedSpan(const ContextPtr& parent, std::string name) {
    if (auto t = tracer::Global()) {
      const lib::tracing::Span parent_span = tracer::SpanFrom(*parent);
      std::optional<lib::tracing::SpanContext> parent_ctx;
      if (parent_span.Context().IsValid()) parent_ctx = parent_span.Context();
      span_ = t->StartSpan(std::move(name), parent_ctx);
    }
    ctx_ = tracer::WithSpan(parent, span_);
  }
  ~ScopedSpan() { span_.Finish(); }
  // A copy would finish the same span a second time from its own destructor.
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;
  const ContextPtr& Context() const { return ctx_; }
  const lib::tracing::Span& Span() const { return span_; }

 private:
  lib::tracing::Span span_;
  ContextPtr ctx_;
};

}  // namespace

Option WithDirectory(std::string directory) {
  return [directory = std::move(directory)](Service& s) -> Result<> {
    s.directory_ = directory;
    return {};
  };
}

Option WithRegistries(std::vector<std::string> registries) {
  return [registries = std::move(registries)](Service& s) -> Result<> {
    s.registries_ = registries;
    return {};
  };
}

Option WithStandaloneMode(bool standalone) {
  return [standalone](Service& s) -> Result<> {
    s.standalone_ = standalone;
    return {};
  };
}

Option WithPullers(std::vector<std::shared_ptr<Puller>> pullers) {
  return [pullers = std::move(pullers)](Service& s) -> Result<> {
    s.pullers_ = pullers;
    return {};
  };
}

Option WithStallTime(std::int64_t seconds) {
  return [seconds](Service& s) -> Result<> {
    // Zero and negative values both select the default: 30 gives 30, while 0 and -5 give
    // kDefaultStallSeconds.
    s.oci_options_.low_speed_seconds =
        seconds > 0 ? static_cast<long>(seconds) : kDefaultStallSeconds;
    return {};
  };
}

Option WithFreeSpaceReserve(std::optional<std::int64_t> bytes) {
  return [bytes](Service& s) -> Result<> {
    // A negative value is refused before the cast below, which would turn -1 into
    // 18446744073709551615 bytes. Zero is kept as a real setting and differs from an absent value,
    // which takes the default.
    if (bytes && *bytes < 0) {
      return Fail("services.image.free-space-reserve: " + std::to_string(*bytes) +
                  " is not a number of bytes");
    }
    s.oci_options_.free_space_reserve =
        bytes ? static_cast<std::uint64_t>(*bytes) : kDefaultFreeSpaceReserve;
    return {};
  };
}

// The steps depend on each other: options come first because the default pullers are built from
// the settings they leave behind. The first failing step ends construction and its error is
// returned, so a caller gets either a service with an open store or no service.
Result<std::shared_ptr<Service>> NewService(const std::vector<Option>& options) {
  auto s = std::make_shared<Service>();
  for (const auto& option : options) {
    if (auto r = option(*s); !r) return Fail(std::move(r.error()));
  }
  // Built only now, so that the stall time and free space reserve take effect whatever their place
  // in the option list.
  if (s->pullers_.empty()) s->pullers_ = DefaultPullers(s->oci_options_);
  if (s->registries_) {
    for (const auto& p : s->pullers_) {
      if (auto r = p->AddRegistries(*s->registries_); !r) return Fail(std::move(r.error()));
    }
  }
  if (s->directory_.empty()) {
    s->directory_ = (std::filesystem::path(kStateRoot) / "image").string();
  }
  auto store = Store::NewStore({OptSetStorePath(s->directory_)});
  if (!store) return Fail(std::move(store.error()));
  s->store_ = std::move(*store);
  // The temporary path belongs to the store, so the pullers can learn it only after the store has
  // opened.
  for (const auto& p : s->pullers_) p->UseTemporaryDirectory(s->store_->TempPath());
  return s;
}

Result<void> Service::Register(api::v1::ServiceRegistrar& grpc, service::HttpRouter&) {
  api::v1::RegisterImageServiceServer(grpc, this);
  return {};
}

// Standalone mode admits the pull without looking up a user. Otherwise the permission is asked for
// the user's first account, with the image URI as the object's path, so a policy can tell images
// apart.
Result<> Service::CheckPullPermission(const ContextPtr& ctx,
                                      const gen::ImagePullRequest& request) const {
  if (standalone_) return {};
  auto user = iam::validator::GetAccountsFromUser(ctx);
  if (!user) return Fail(std::move(user.error()));
  iam::iamtypes::IamObject object;
  object.Realm = user->realm;
  object.Account = user->accounts.front().UUID.String();
  object.Service = "image";
  object.Path = request.uri();
  object.Resource = "image";
  return iam::validator::ValidatePermission(ctx, "Image:ImagePull", object);
}

// Answers only when the pull has an outcome, unlike ImagePullStart. Permission is checked first,
// so a refused caller learns nothing about schemes or credentials and leaves no entry in the
// store.
Result<void> Service::ImagePull(const ContextPtr& call_ctx, const gen::ImagePullRequest& request,
                                gen::ImagePullResponse& reply) {
  ScopedSpan span(call_ctx, "ImagePull");
  const ContextPtr& ctx = span.Context();
  logger::GetLogger(*ctx).Debug("ImagePull", logger::String("uri", request.uri()));
  span.Span().LogFields({{"uri", request.uri()}});
  if (auto r = CheckPullPermission(ctx, request); !r) return r;
  // No workflow engine is connected to complete such a pull.
  if (request.has_options()) return Fail("temporal client is not initialized");
  // The request is const and the credentials are templated in place, so the work is done on a
  // copy, which the store can share.
  auto own = std::make_shared<gen::ImagePullRequest>(request);
  auto puller = ChoosePuller(pullers_, own->uri());
  if (!puller) return Fail(std::move(puller.error()));
  if (own->has_auth()) {
    if (auto r = PopulateCreds(ctx, *own->mutable_auth()); !r) return r;
  }
  auto outcome = store_->Pull(ctx, std::move(*puller), own);
  // The error is tested before the entry is touched; id and path are filled in only for a
  // successful pull.
  if (outcome.error) return Fail(std::move(*outcome.error));
  reply.set_id(outcome.entry->ID());
  reply.set_path(outcome.entry->Path());
  return {};
}

// Registers the image and answers with its state at that moment, without waiting for the pull. A
// failed pull is therefore reported inside a successful reply, while a bad scheme, id or
// permission fails the call itself.
Result<void> Service::ImagePullStart(const ContextPtr& ctx, const gen::ImagePullRequest& request,
                                     gen::ImagePullStartResponse& reply) {
  logger::GetLogger(*ctx).Debug("ImagePullStart", logger::String("uri", request.uri()));
  if (auto r = CheckPullPermission(ctx, request); !r) return r;
  auto puller = FindPuller(pullers_, request.uri());
  if (!puller) {
    return Fail(errors::JobError("image uri " + lib::gocompat::Quote(request.uri()) +
                                 " of unregistered scheme")
                    .Err());
  }
  auto own = std::make_shared<gen::ImagePullRequest>(request);
  if (own->has_auth()) {
    if (auto r = PopulateCreds(ctx, *own->mutable_auth()); !r) return r;
  }
  auto id = puller->Id(ctx, *own);
  // A malformed id is folded into the same error as a failed derivation, so the check below
  // handles both and no unchecked id reaches the store.
  if (id) {
    if (auto checked = CheckImageId(*id); !checked) id = std::unexpected(checked.error());
  }
  if (!id) {
    return Fail(errors::JobError("failed to parse image url", BoundedError(id.error())).Err());
  }
  auto [entry, created] = store_->CreateOrGetEntry(*id);
  // Only the call that created the entry starts a pull; later calls for the same id just report on
  // it. The background context keeps the pull from ending with this request's context.
  if (created) store_->StartPull(entry, puller, Context::Background(), own);
  auto [status, err] = entry->GetStatus();
  reply.set_id(entry->ID());
  reply.set_path(entry->Path());
  reply.set_status(status);
  if (err) reply.set_error("image start error: " + err->Text());
  return {};
}

Result<void> Service::ImagePullStatus(const ContextPtr& ctx,
                                      const gen::ImagePullStatusRequest& request,
                                      gen::ImagePullStatusResponse& reply) {
  logger::GetLogger(*ctx).Debug("ImagePullStatus", logger::String("id", request.id()));
  auto entry = store_->Get(request.id());
  if (!entry) return Fail(std::move(entry.error()));
  auto [status, err] = (*entry)->GetStatus();
  reply.set_id(request.id());
  reply.set_path((*entry)->Path());
  reply.set_status(status);
  // The text is empty when the entry holds no error, so a finished status with an empty error
  // means success.
  reply.set_error(ErrorText(err));
  return {};
}

Result<void> Service::ImageInfo(const ContextPtr& ctx, const gen::ImageInfoRequest& request,
                                gen::ImageInfoResponse& reply) {
  logger::GetLogger(*ctx).Debug("ImageInfo", logger::String("id", request.id()));
  auto entry = store_->Get(request.id());
  if (!entry) return Fail(std::move(entry.error()));
  // Fails when the entry has no valid image yet, for example while its pull is running, so the
  // reply is filled only after this succeeds.
  auto st = (*entry)->Stat();
  if (!st) return Fail(std::move(st.error()));
  reply.set_id(request.id());
  reply.set_path((*entry)->Path());
  auto* info = reply.mutable_info();
  info->set_mode(st->st_mode);
  info->set_uid(st->st_uid);
  info->set_gid(st->st_gid);
  info->set_size(st->st_size);
  SetTime(info->mutable_access_time(), st->st_atim);
  SetTime(info->mutable_modification_time(), st->st_mtim);
  SetTime(info->mutable_change_time(), st->st_ctim);
  return {};
}

Result<void> Service::ImageRemove(const ContextPtr& ctx, const gen::ImageRemoveRequest& request,
                                  gen::ImageRemoveResponse&) {
  logger::GetLogger(*ctx).Debug("ImageRemove", logger::String("id", request.id()));
  return store_->Remove(request.id());
}

Result<void> Service::ImageList(const ContextPtr& ctx, const gen::ImageListRequest&,
                                gen::ImageListResponse& reply) {
  logger::GetLogger(*ctx).Debug("ImageList");
  for (auto& id : store_->List()) reply.add_ids(std::move(id));
  return {};
}

}  // namespace ow::image
