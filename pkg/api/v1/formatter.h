// The reply types the command-line client prints, and how they write themselves: the plain JSON
// form indented by two blanks and a newline, or (not yet) a table.
#pragma once

#include <functional>
#include <string_view>

#include <google/protobuf/message.h>

#include "lib/base/error.h"
#include "pkg/api/v1/data.pb.h"
#include "pkg/api/v1/image.pb.h"
#include "pkg/api/v1/metadata.pb.h"
#include "pkg/api/v1/provision.pb.h"
#include "pkg/api/v1/volume.pb.h"
#include "pkg/api/v1/vuzuvivoz.pb.h"

namespace ow::api::v1 {

// Takes one piece of output whole, or fails with the stream's error.
using OutputWriter = std::function<Result<>(std::string_view)>;

// A writer to a descriptor the caller keeps open; short writes are continued.
OutputWriter FdOutputWriter(int fd);

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual Result<> WriteJSON(const OutputWriter& out) const = 0;
  virtual Result<> WriteTable(const OutputWriter& out) const = 0;
};

// The message in the plain JSON form (two-blank indent) in one write, then a newline in a
// second write; the newline is left out when the first write fails.
Result<> WriteJSONMessage(const OutputWriter& out, const google::protobuf::Message& message);

namespace gen = ::orbweave::api::v1;

template <class M>
inline constexpr bool kPrintedReply = false;
#define OW_PRINTED_REPLY(T) \
  template <>               \
  inline constexpr bool kPrintedReply<gen::T> = true
OW_PRINTED_REPLY(LeaseIDResponse);
OW_PRINTED_REPLY(LeaseShowResponse);
OW_PRINTED_REPLY(LeaseListResponse);
OW_PRINTED_REPLY(ContainerIDResponse);
OW_PRINTED_REPLY(ContainerListResponse);
OW_PRINTED_REPLY(ContainerStateResponse);
OW_PRINTED_REPLY(ContainerStatResponse);
OW_PRINTED_REPLY(BootstrapInfoResponse);
OW_PRINTED_REPLY(ResourceShowResponse);
OW_PRINTED_REPLY(DataCopyResponse);
OW_PRINTED_REPLY(VolumeCreateResponse);
OW_PRINTED_REPLY(VolumeDeleteResponse);
OW_PRINTED_REPLY(ImagePullResponse);
OW_PRINTED_REPLY(ImageRemoveResponse);
OW_PRINTED_REPLY(ImageListResponse);
OW_PRINTED_REPLY(ImageInfoResponse);
OW_PRINTED_REPLY(ProvisionResourceCreateResponse);
OW_PRINTED_REPLY(ProvisionResourceDeleteResponse);
OW_PRINTED_REPLY(ProvisionResourceGetResponse);
OW_PRINTED_REPLY(ProvisionResourceListResponse);
OW_PRINTED_REPLY(ProvisionDefinitionListResponse);
OW_PRINTED_REPLY(MetadataWorkflowDescribeResponse);
OW_PRINTED_REPLY(MetadataWorkflow);
OW_PRINTED_REPLY(MetadataJob);
#undef OW_PRINTED_REPLY

// One of the printed reply types, seen as a Formatter. It refers to `message`, which must
// outlive it.
template <class M>
requires kPrintedReply<M>
class Reply final : public Formatter {
 public:
  explicit Reply(const M& message) : message_(message) {}
  Result<> WriteJSON(const OutputWriter& out) const override {
    return WriteJSONMessage(out, message_);
  }
  Result<> WriteTable(const OutputWriter&) const override { return Fail("not yet implemented"); }

 private:
  const M& message_;
};

}  // namespace ow::api::v1
