// The client's connection-wide service clients: made once by the "service" command's
// before-hook on its connection, then taken by the commands.
#pragma once

#include <functional>
#include <memory>

#include <grpcpp/grpcpp.h>

#include "lib/base/error.h"
#include "pkg/api/v1/data.grpc.pb.h"
#include "pkg/api/v1/image.grpc.pb.h"
#include "pkg/api/v1/metadata.grpc.pb.h"
#include "pkg/api/v1/provision.grpc.pb.h"
#include "pkg/api/v1/schedule.grpc.pb.h"
#include "pkg/api/v1/volume.grpc.pb.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"

namespace ow::cli::client {

namespace gen = ::orbweave::api::v1;

using Connection = std::shared_ptr<grpc::Channel>;

// Each returns the stored client; without one it makes it on `connection` when given, else
// fails with "no <Service>Client instance exists".
Result<gen::VuzuvivozService::StubInterface*> GetAgent(const Connection& connection = nullptr);
Result<gen::DataService::StubInterface*> GetDataMover(const Connection& connection = nullptr);
Result<gen::VolumeService::StubInterface*> GetVolumeService(const Connection& connection = nullptr);
Result<gen::ImageService::StubInterface*> GetImageService(const Connection& connection = nullptr);
Result<gen::ScheduleService::StubInterface*> GetScheduleService(
    const Connection& connection = nullptr);
Result<gen::ProvisionService::StubInterface*> GetProvisionService(
    const Connection& connection = nullptr);
Result<gen::MetadataService::StubInterface*> GetMetadataService(
    const Connection& connection = nullptr);

// A failed call as its text reads: "rpc error: code = Unavailable desc = ...", with the code.
Error StatusError(const grpc::Status& status);

// Runs one command between the "service" command's hooks and ends the process with its
// outcome. Every command of the tree runs through it.
using Runner = std::function<void(const std::function<Result<>()>& action)>;

}  // namespace ow::cli::client
