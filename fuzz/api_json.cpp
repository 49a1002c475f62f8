// JSON documents read strictly into API messages, then validated and written out again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/api/v1/json_reader.h"
#include "pkg/api/v1/json_writer.h"
#include "pkg/api/v1/testdata/walk_fixture.pb.h"
#include "pkg/api/v1/validate.h"
#include "pkg/api/v1/vuzuvivoz.pb.h"

namespace api = ow::api::v1;
namespace gen = ::orbweave::api::v1;

namespace {

void Read(std::string_view json, google::protobuf::Message& m) {
  // A document the strict reader rejects ends here, so validation and writing see only messages
  // that were read in full. Their results are dropped: the run looks for crashes, not for
  // particular answers.
  if (!api::ReadProtoJSON(json, m)) return;
  (void)api::Validate(m);
  (void)api::ValidateAll(m);
  (void)api::WritePlainJSON(m, 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  // The same bytes are tried against four message types, each with a fresh message, so a document
  // rejected for one type still reaches the others.
  gen::JsonFixture fixture;
  Read(json, fixture);
  gen::WalkTree tree;
  Read(json, tree);
  gen::ContainerStatResponse stats;
  Read(json, stats);
  gen::ContainerCreateRequest create;
  Read(json, create);
  return 0;
}
