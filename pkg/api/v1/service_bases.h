// Bases of the services the agent serves. Every call answers Unimplemented
// with "method <Name> not implemented" until an implementation overrides it
// (the generated defaults answer without a text).
#pragma once

#include <grpcpp/grpcpp.h>

#include "pkg/api/v1/image.grpc.pb.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"

namespace ow::api::v1 {

namespace gen = ::orbweave::api::v1;

// The answer of a call that is not served.
grpc::Status NotImplemented(std::string_view method);

class UnimplementedVuzuvivozServiceServer : public gen::VuzuvivozService::Service {
 public:
  using Ctx = grpc::ServerContext;
  grpc::Status LeaseGrant(Ctx*, const gen::LeaseGrantRequest*, gen::LeaseIDResponse*) override;
  grpc::Status LeaseRevoke(Ctx*, const gen::LeaseIDRequest*, gen::LeaseIDResponse*) override;
  grpc::Status LeaseShow(Ctx*, const gen::LeaseIDRequest*, gen::LeaseShowResponse*) override;
  grpc::Status LeaseList(Ctx*, const google::protobuf::Empty*, gen::LeaseListResponse*) override;
  grpc::Status ContainerCreate(Ctx*, const gen::ContainerCreateRequest*,
                               gen::ContainerIDResponse*) override;
  grpc::Status ContainerRun(Ctx*, const gen::ContainerCreateRequest*,
                            gen::ContainerIDResponse*) override;
  grpc::Status ContainerStart(Ctx*, const gen::ContainerIDRequest*,
                              gen::ContainerIDResponse*) override;
  grpc::Status ContainerStop(Ctx*, const gen::ContainerStopRequest*,
                             gen::ContainerIDResponse*) override;
  grpc::Status ContainerDelete(Ctx*, const gen::ContainerIDRequest*,
                               gen::ContainerIDResponse*) override;
  grpc::Status ContainerState(Ctx*, const gen::ContainerStateRequest*,
                              gen::ContainerStateResponse*) override;
  grpc::Status ContainerList(Ctx*, const google::protobuf::Empty*,
                             gen::ContainerListResponse*) override;
  grpc::Status ContainerExec(
      Ctx*, grpc::ServerReaderWriter<gen::ContainerExecResponse, gen::ContainerExecRequest>*)
      override;
  grpc::Status ContainerAttach(
      Ctx*, grpc::ServerReaderWriter<gen::ContainerAttachResponse, gen::ContainerAttachRequest>*)
      override;
  grpc::Status ContainerLog(Ctx*, const gen::ContainerLogRequest*,
                            grpc::ServerWriter<gen::ContainerLogResponse>*) override;
  grpc::Status ContainerStat(Ctx*, const gen::ContainerIDRequest*,
                             gen::ContainerStatResponse*) override;
  grpc::Status ContainerUpdate(Ctx*, const gen::ContainerUpdateRequest*,
                               gen::ContainerIDResponse*) override;
  grpc::Status ContainerPortForward(
      Ctx*, grpc::ServerReaderWriter<gen::ContainerPortForwardResponse,
                                     gen::ContainerPortForwardRequest>*) override;
  grpc::Status ResourceShow(Ctx*, const google::protobuf::Empty*,
                            gen::ResourceShowResponse*) override;
  grpc::Status BootstrapInfo(Ctx*, const google::protobuf::Empty*,
                             gen::BootstrapInfoResponse*) override;
};

class UnimplementedImageServiceServer : public gen::ImageService::Service {
 public:
  using Ctx = grpc::ServerContext;
  grpc::Status ImagePull(Ctx*, const gen::ImagePullRequest*, gen::ImagePullResponse*) override;
  grpc::Status ImageRemove(Ctx*, const gen::ImageRemoveRequest*,
                           gen::ImageRemoveResponse*) override;
  grpc::Status ImageList(Ctx*, const gen::ImageListRequest*, gen::ImageListResponse*) override;
  grpc::Status ImageInfo(Ctx*, const gen::ImageInfoRequest*, gen::ImageInfoResponse*) override;
  grpc::Status ImagePullStart(Ctx*, const gen::ImagePullRequest*,
                              gen::ImagePullStartResponse*) override;
  grpc::Status ImagePullStatus(Ctx*, const gen::ImagePullStatusRequest*,
                               gen::ImagePullStatusResponse*) override;
};

}  // namespace ow::api::v1
