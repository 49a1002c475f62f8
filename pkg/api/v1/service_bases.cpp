#include "pkg/api/v1/service_bases.h"

#include <string>

namespace ow::api::v1 {

grpc::Status NotImplemented(std::string_view method) {
  std::string text = "method ";
  text += method;
  text += " not implemented";
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, text);
}

#define OW_UNIMPLEMENTED(Service, Method, ...)                  \
  grpc::Status Service::Method(__VA_ARGS__) { return NotImplemented(#Method); }

using V = UnimplementedVuzuvivozServiceServer;
using Ctx = grpc::ServerContext;
using google::protobuf::Empty;
template <class W, class R>
using Stream = grpc::ServerReaderWriter<W, R>;

OW_UNIMPLEMENTED(V, LeaseGrant, Ctx*, const gen::LeaseGrantRequest*, gen::LeaseIDResponse*)
OW_UNIMPLEMENTED(V, LeaseRevoke, Ctx*, const gen::LeaseIDRequest*, gen::LeaseIDResponse*)
OW_UNIMPLEMENTED(V, LeaseShow, Ctx*, const gen::LeaseIDRequest*, gen::LeaseShowResponse*)
OW_UNIMPLEMENTED(V, LeaseList, Ctx*, const Empty*, gen::LeaseListResponse*)
OW_UNIMPLEMENTED(V, ContainerCreate, Ctx*, const gen::ContainerCreateRequest*,
                 gen::ContainerIDResponse*)
OW_UNIMPLEMENTED(V, ContainerRun, Ctx*, const gen::ContainerCreateRequest*,
                 gen::ContainerIDResponse*)
OW_UNIMPLEMENTED(V, ContainerStart, Ctx*, const gen::ContainerIDRequest*,
                 gen::ContainerIDResponse*)
OW_UNIMPLEMENTED(V, ContainerStop, Ctx*, const gen::ContainerStopRequest*,
                 gen::ContainerIDResponse*)
OW_UNIMPLEMENTED(V, ContainerDelete, Ctx*, const gen::ContainerIDRequest*,
                 gen::ContainerIDResponse*)
OW_UNIMPLEMENTED(V, ContainerState, Ctx*, const gen::ContainerStateRequest*,
                 gen::ContainerStateResponse*)
OW_UNIMPLEMENTED(V, ContainerList, Ctx*, const Empty*, gen::ContainerListResponse*)
OW_UNIMPLEMENTED(V, ContainerExec, Ctx*,
                 Stream<gen::ContainerExecResponse, gen::ContainerExecRequest>*)
OW_UNIMPLEMENTED(V, ContainerAttach, Ctx*,
                 Stream<gen::ContainerAttachResponse, gen::ContainerAttachRequest>*)
OW_UNIMPLEMENTED(V, ContainerLog, Ctx*, const gen::ContainerLogRequest*,
                 grpc::ServerWriter<gen::ContainerLogResponse>*)
OW_UNIMPLEMENTED(V, ContainerStat, Ctx*, const gen::ContainerIDRequest*,
                 gen::ContainerStatResponse*)
OW_UNIMPLEMENTED(V, ContainerUpdate, Ctx*, const gen::ContainerUpdateRequest*,
                 gen::ContainerIDResponse*)
OW_UNIMPLEMENTED(V, ContainerPortForward, Ctx*,
                 Stream<gen::ContainerPortForwardResponse, gen::ContainerPortForwardRequest>*)
OW_UNIMPLEMENTED(V, ResourceShow, Ctx*, const Empty*, gen::ResourceShowResponse*)
OW_UNIMPLEMENTED(V, BootstrapInfo, Ctx*, const Empty*, gen::BootstrapInfoResponse*)

using I = UnimplementedImageServiceServer;
OW_UNIMPLEMENTED(I, ImagePull, Ctx*, const gen::ImagePullRequest*, gen::ImagePullResponse*)
OW_UNIMPLEMENTED(I, ImageRemove, Ctx*, const gen::ImageRemoveRequest*, gen::ImageRemoveResponse*)
OW_UNIMPLEMENTED(I, ImageList, Ctx*, const gen::ImageListRequest*, gen::ImageListResponse*)
OW_UNIMPLEMENTED(I, ImageInfo, Ctx*, const gen::ImageInfoRequest*, gen::ImageInfoResponse*)
OW_UNIMPLEMENTED(I, ImagePullStart, Ctx*, const gen::ImagePullRequest*,
                 gen::ImagePullStartResponse*)
OW_UNIMPLEMENTED(I, ImagePullStatus, Ctx*, const gen::ImagePullStatusRequest*,
                 gen::ImagePullStatusResponse*)

#undef OW_UNIMPLEMENTED

}  // namespace ow::api::v1
