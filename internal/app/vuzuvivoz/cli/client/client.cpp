/*
 * Keeps one client stub per service for the whole process. The first getter call that brings a
 * connection creates the stub and stores it; later calls, usually without a connection, get the
 * same one back. The getters differ only in service type, slot and error text, and share one
 * template for the logic. Failed calls made through these stubs are turned into errors by
 * StatusError.
 */
#include "internal/app/vuzuvivoz/cli/client/client.h"

#include <string>

#include "internal/pkg/observability/grpc_metrics.h"

namespace ow::cli::client {
namespace {

// A filled slot wins over the `connection` argument, so a second call with another channel still
// returns the first stub. The slot keeps ownership: callers get a plain pointer that they must not
// delete.
template <class Service>
Result<typename Service::StubInterface*> Get(std::unique_ptr<typename Service::StubInterface>& slot,
                                             const Connection& connection, const char* missing) {
  if (slot) return slot.get();
  // Reached only with an empty slot, as when a command asks for a stub before the before-hook has
  // made it.
  if (!connection) return Fail(missing);
  slot = Service::NewStub(connection);
  return slot.get();
}

// A generated stub holds its own share of the channel, so the channel lives at least as long as a
// slot made on it.
std::unique_ptr<gen::VuzuvivozService::StubInterface> agent;
std::unique_ptr<gen::DataService::StubInterface> data_mover;
std::unique_ptr<gen::VolumeService::StubInterface> volume_service;
std::unique_ptr<gen::ImageService::StubInterface> image_service;
std::unique_ptr<gen::ScheduleService::StubInterface> schedule_service;
std::unique_ptr<gen::ProvisionService::StubInterface> provision_service;
std::unique_ptr<gen::MetadataService::StubInterface> metadata_service;

}  // namespace

Result<gen::VuzuvivozService::StubInterface*> GetAgent(const Connection& connection) {
  return Get<gen::VuzuvivozService>(agent, connection, "no VuzuvivozServiceClient instance exists");
}
Result<gen::DataService::StubInterface*> GetDataMover(const Connection& connection) {
  return Get<gen::DataService>(data_mover, connection, "no DataServiceClient instance exists");
}
Result<gen::VolumeService::StubInterface*> GetVolumeService(const Connection& connection) {
  return Get<gen::VolumeService>(volume_service, connection,
                                 "no VolumeServiceClient instance exists");
}
Result<gen::ImageService::StubInterface*> GetImageService(const Connection& connection) {
  return Get<gen::ImageService>(image_service, connection, "no ImageServiceClient instance exists");
}
Result<gen::ScheduleService::StubInterface*> GetScheduleService(const Connection& connection) {
  return Get<gen::ScheduleService>(schedule_service, connection,
                                   "no ScheduleServiceClient instance exists");
}
Result<gen::ProvisionService::StubInterface*> GetProvisionService(const Connection& connection) {
  return Get<gen::ProvisionService>(provision_service, connection,
                                    "no ProvisionServiceClient instance exists");
}
Result<gen::MetadataService::StubInterface*> GetMetadataService(const Connection& connection) {
  return Get<gen::MetadataService>(metadata_service, connection,
                                   "no MetadataServiceClient instance exists");
}

// The number is kept beside the text, so callers can still branch on it: code 14 with message "x"
// reads "rpc error: code = Unavailable desc = x" and carries 14.
Error StatusError(const grpc::Status& status) {
  const int code = static_cast<int>(status.error_code());
  return Error("rpc error: code = " + observability::CodeName(code) +
               " desc = " + status.error_message())
      .WithCode(code);
}

}  // namespace ow::cli::client
