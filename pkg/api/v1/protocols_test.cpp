// Behaviour of the workflow, gateway, metadata, scheduling, provisioning, data and volume
// messages and clients: wire forms where presence matters, the gateway's compatibility with
// the node's container streams, validation through the embedded messages, and every client
// stub against a server on loopback.

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data.grpc.pb.h"
#include "metadata.grpc.pb.h"
#include "pkg/api/v1/frame.h"
#include "pkg/api/v1/json_writer.h"
#include "pkg/api/v1/validate.h"
#include "provision.grpc.pb.h"
#include "schedule.grpc.pb.h"
#include "volume.grpc.pb.h"
#include "vuzuvivoz.pb.h"
#include "workflow.pb.h"
#include "workflow_gateway.pb.h"

namespace ow::api::v1 {
namespace {

namespace pb = google::protobuf;
namespace api = ::orbweave::api::v1;
using pb::util::MessageDifferencer;

// ---- wire forms ----

TEST(Protocols, WireFormsWherePresenceMatters) {
  struct Case {
    // A label for SCOPED_TRACE, so a failure inside the shared loop says which case it belongs to.
    const char* name;
    // A factory and not a ready message: the vector is built from an initializer list, which
    // copies its elements, and a unique_ptr can't be copied.
    std::function<std::unique_ptr<pb::Message>()> make;
    // The exact bytes expected. Cases holding a zero byte pass an explicit length, since a plain
    // literal would end at the first zero: "\x18\x00" without the 2 would be one byte long.
    std::string wire;
  };
  const std::vector<Case> cases = {
      {"exit code 0 is a set case",
       [] {
         auto m = std::make_unique<api::WorkflowGatewayExecResponse>();
         // A oneof member is written even when it holds its default. 0x18 is field 3 with wire
         // type 0 (3 << 3 | 0), followed by the value 0; without these two bytes a reader could
         // not tell exit code 0 from no exit code.
         m->set_exit_code(0);
         return m;
       },
       std::string("\x18\x00", 2)},
      {"unspecified log command is a set case",
       [] {
         auto m = std::make_unique<api::WorkflowGatewayLogRequest>();
         m->set_command(api::WORKFLOW_GATEWAY_LOG_COMMAND_UNSPECIFIED);
         return m;
       },
       std::string("\x18\x00", 2)},
      {"address at 1000 comes last",
       [] {
         auto m = std::make_unique<api::WorkflowGatewayPortForwardRequest>();
         m->set_id("i");
         // The tag of field 1000 is 1000 << 3 | 2 = 8002, which takes two varint bytes: the low
         // seven bits 0x42 with the continuation bit give 0xc2, then 8002 >> 7 = 62 gives 0x3e.
         // Three bytes of address follow: field 4, length 1, "p".
         m->mutable_address()->set_path("p");
         return m;
       },
       std::string("\x0a\x01i\xc2\x3e\x03\x22\x01p", 9)},
      {"empty file subject",
       [] {
         auto m = std::make_unique<api::MetadataWorkflowUpdateRequest>();
         // Calling the mutable accessor is enough to select the member: field 5 goes out with
         // length 0, though nothing inside it was set.
         m->mutable_file();
         return m;
       },
       std::string("\x2a\x00", 2)},
      {"second subject replaces the first",
       [] {
         auto m = std::make_unique<api::MetadataWorkflowUpdateRequest>();
         m->mutable_job()->set_host("h");
         // Selecting the image clears the job, host included, because a oneof holds one member at
         // a time. Only field 7 with length 0 is left on the wire.
         m->mutable_image();
         return m;
       },
       std::string("\x3a\x00", 2)},
      {"no selector", [] { return std::make_unique<api::MetadataWorkflowGetRequest>(); }, ""},
      {"job lookup with rank 0",
       [] {
         auto m = std::make_unique<api::MetadataWorkflowJobGetRequest>();
         // The rank is a message wrapping a number, so its presence survives a zero: the wrapper
         // is written as field 3 with length 0, and the inner zero is left out as a default.
         m->mutable_rank()->set_value(0);
         return m;
       },
       std::string("\x1a\x00", 2)},
      {"added job with rank 0",
       [] {
         auto m = std::make_unique<api::MetadataWorkflowAddJobRequest>();
         // Here the rank is a plain number without presence, so 0 equals unset and nothing is
         // written. Compare the lookup above, where rank 0 and no rank are different requests.
         m->set_rank(0);
         return m;
       },
       ""},
      {"packed statuses",
       [] {
         auto m = std::make_unique<api::ProvisionResourceListRequest>();
         // Both statuses share one tag: field 1, length 2, then the values 1 and 4 as one byte
         // each. Unpacked, the tag would be repeated before each value.
         m->add_included_status(api::PROVISION_RESOURCE_STATUS_CREATING);
         m->add_included_status(api::PROVISION_RESOURCE_STATUS_ERROR);
         return m;
       },
       std::string("\x0a\x02\x01\x04", 4)},
      {"inactive present and false",
       [] {
         auto m = std::make_unique<api::ProvisionDefinitionListRequest>();
         m->mutable_inactive()->set_value(false);
         return m;
       },
       std::string("\x0a\x00", 2)},
      {"unspecified provider present",
       [] {
         auto m = std::make_unique<api::ProvisionDefinitionUpdateRequest>();
         m->mutable_provider()->set_value(api::PROVISION_PROVIDER_UNSPECIFIED);
         return m;
       },
       std::string("\x12\x00", 2)},
      {"S3 settings replace file settings",
       [] {
         auto m = std::make_unique<api::DataCopySpec>();
         m->mutable_file_opts()->set_uid(1);
         // The earlier file settings, uid included, are dropped when the second member of the
         // oneof is selected, so the wire has field 4 with length 0 and no trace of uid 1.
         m->mutable_s3_opts();
         return m;
       },
       std::string("\x22\x00", 2)},
      {"empty ephemeral volume",
       [] {
         auto m = std::make_unique<api::VolumeCreateRequest>();
         m->mutable_ephemeral();
         return m;
       },
       std::string("\x0a\x00", 2)},
      {"weight operation is 32 bits",
       [] {
         auto m = std::make_unique<api::ScheduleRequestWeightSetRequest>();
         // The inner tag 0x0d is field 1 with wire type 5, a fixed 32-bit value. 0.1f is
         // 0x3dcccccd, sent lowest byte first as cd cc cc 3d, which with its tag makes the 5 bytes
         // announced by the length.
         m->mutable_increment()->set_weight(0.1f);
         return m;
       },
       std::string("\x22\x05\x0d\xcd\xcc\xcc\x3d", 7)},
      {"annotation filter is field 7",
       [] {
         auto m = std::make_unique<api::ScheduleResourceAnnotationRequest>();
         m->mutable_annotation_filter()->set_match_all(true);
         return m;
       },
       std::string("\x3a\x02\x18\x01", 4)},
      {"empty replies", [] { return std::make_unique<api::ScheduleRequestDeleteResponse>(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.make();
    // Comparing bytes pins field numbers and wire types, which a round trip through the same
    // generated class could not: both ends would change together.
    EXPECT_EQ(m->SerializeAsString(), c.wire);
    // Reading the bytes back gives the same message, set cases included.
    std::unique_ptr<pb::Message> back(m->New());
    // The message to read into comes from New() on the original, so the loop needs no knowledge of
    // the concrete type of a case.
    ASSERT_TRUE(back->ParseFromString(c.wire));
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *back));
  }
  // The same request carries two weights of different width. The float inside `set` comes back as
  // 0.1f widened to double, 0.10000000149011612, while the request's own double stays exactly 0.1.
  api::ScheduleRequestWeightSetRequest w;
  w.mutable_set()->set_weight(0.1f);
  w.set_weight(0.1);
  api::ScheduleRequestWeightSetRequest back;
  ASSERT_TRUE(back.ParseFromString(w.SerializeAsString()));
  EXPECT_EQ(static_cast<double>(back.set().weight()), 0.10000000149011612);
  EXPECT_EQ(back.weight(), 0.1);
  // Both operations hold a weight of the same shape, so this checks that the one sent as `set` is
  // not read as an increment.
  EXPECT_FALSE(back.has_increment());
}

// ---- gateway and node container streams ----

struct Pair {
  std::function<std::unique_ptr<pb::Message>()> gateway;  // every field set, address included
  std::function<std::unique_ptr<pb::Message>()> node;     // empty message of the node's type
};

// Each entry builds its gateway message afresh on every call. The test relies on this: it keeps
// one instance whole and strips the address from a second one.
std::vector<Pair> GatewayPairs() {
  return {
      {[] {
         auto m = std::make_unique<api::WorkflowGatewayExecRequest>();
         m->set_id("c1");
         m->set_command("sh");
         m->add_arguments("-c");
         m->mutable_ws()->set_rows(24);
         m->mutable_ws()->set_cols(80);
         m->set_input("in");
         m->set_terminal(true);
         m->mutable_address()->set_realm_id("realm");
         return m;
       },
       [] { return std::make_unique<api::ContainerExecRequest>(); }},
      {[] {
         auto m = std::make_unique<api::WorkflowGatewayAttachRequest>();
         m->set_id("c1");
         m->set_stdin(true);
         m->mutable_ws()->set_x(3);
         m->mutable_address()->add_details("d");
         return m;
       },
       [] { return std::make_unique<api::ContainerAttachRequest>(); }},
      {[] {
         auto m = std::make_unique<api::WorkflowGatewayLogRequest>();
         m->set_id("c1");
         m->mutable_show()->set_tail(-1);
         m->mutable_show()->set_follow(true);
         m->mutable_address()->set_resource("r");
         return m;
       },
       [] { return std::make_unique<api::ContainerLogRequest>(); }},
      {[] {
         auto m = std::make_unique<api::WorkflowGatewayPortForwardRequest>();
         m->set_id("c1");
         m->set_port(8080);
         // The payload begins with a zero byte, so its length is given explicitly; this also shows
         // that forwarded data is carried as raw bytes and not as text.
         m->set_data(std::string("\0\1", 2));
         m->mutable_address()->set_service("s");
         return m;
       },
       [] { return std::make_unique<api::ContainerPortForwardRequest>(); }},
  };
}

// One serialized gateway request is read as the node's type and written out again, first with the
// address and then without it. A field number or wire type changed on one side only would surface
// as an extra unknown field or as a difference in the bytes.
TEST(Protocols, GatewayRequestsAndNodeRequestsReadEachOther) {
  for (const auto& pair : GatewayPairs()) {
    auto gateway = pair.gateway();
    SCOPED_TRACE(gateway->GetTypeName());
    const std::string wire = gateway->SerializeAsString();

    // As the node's request: the same values, the address kept as an unknown field.
    auto node = pair.node();
    ASSERT_TRUE(node->ParseFromString(wire));
    const auto& unknown = node->GetReflection()->GetUnknownFields(*node);
    // Exactly one unknown field means that the node's type recognised everything except the
    // address. The check is an ASSERT because field(0) below may not be read from an empty set.
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 1000);
    // Unknown fields are written after the known ones, and 1000 is above the other numbers in use,
    // so the address returns to the place it came from and the bytes match exactly.
    EXPECT_EQ(node->SerializeAsString(), wire);

    // Without the address the two forms are the same bytes.
    auto no_address = pair.gateway();
    // The concrete type is not known here, so the field is found by name and cleared through
    // reflection. A gateway request added to the pairs must therefore have a field called
    // "address", or the lookup gives null.
    no_address->GetReflection()->ClearField(
        no_address.get(), no_address->GetDescriptor()->FindFieldByName("address"));
    auto plain_node = pair.node();
    ASSERT_TRUE(plain_node->ParseFromString(no_address->SerializeAsString()));
    EXPECT_EQ(plain_node->GetReflection()->GetUnknownFields(*plain_node).field_count(), 0);
    // The way back: bytes written by the node's type, which never saw an address, must give a
    // gateway request equal to the one without it.
    std::unique_ptr<pb::Message> back(gateway->New());
    ASSERT_TRUE(back->ParseFromString(plain_node->SerializeAsString()));
    EXPECT_TRUE(MessageDifferencer::Equals(*back, *no_address));

    // The node's form, address and all, reads back as the gateway request it came from.
    std::unique_ptr<pb::Message> again(gateway->New());
    ASSERT_TRUE(again->ParseFromString(node->SerializeAsString()));
    EXPECT_TRUE(MessageDifferencer::Equals(*again, *gateway));
  }
  // The responses are the node's responses.
  api::ContainerExecResponse exit;
  exit.set_exit_code(7);
  api::WorkflowGatewayExecResponse gateway_exit;
  ASSERT_TRUE(gateway_exit.ParseFromString(exit.SerializeAsString()));
  // The case is checked as well as the value, since exit_code() alone returns 0 for an unset
  // member and would not show which member of the oneof was read.
  EXPECT_EQ(gateway_exit.stream_case(), api::WorkflowGatewayExecResponse::kExitCode);
  EXPECT_EQ(gateway_exit.exit_code(), 7);
}

// ---- validation ----

const std::vector<const pb::FileDescriptor*>& ProtocolFiles() {
  // One message from each proto file is enough to reach its file descriptor, and through that its
  // other messages. The list is built on the first call and then shared by reference.
  static const std::vector<const pb::FileDescriptor*> files = {
      api::WorkflowPlan::descriptor()->file(),     api::WorkflowDefinition::descriptor()->file(),
      api::TerminalSize::descriptor()->file(),     api::MetadataJob::descriptor()->file(),
      api::ScheduleResource::descriptor()->file(), api::ProvisionResource::descriptor()->file(),
      api::DataCopySpec::descriptor()->file(),     api::VolumeCreateRequest::descriptor()->file(),
  };
  return files;
}

// Sets every field of `m`, one level of embedded messages deep and one member per oneof.
void Fill(pb::Message* m, int depth) {
  const pb::Descriptor* d = m->GetDescriptor();
  const pb::Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    using FD = pb::FieldDescriptor;
    if (f->is_repeated()) {
      if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
        pb::Message* e = r->AddMessage(m, f);
        // Map fields also report themselves as repeated messages. Their entry is added with its
        // default key and value and is not descended into.
        if (depth > 0 && !f->is_map()) Fill(e, depth - 1);
      }
      continue;
    }
    switch (f->cpp_type()) {
      case FD::CPPTYPE_MESSAGE:
        if (depth > 0)
          Fill(r->MutableMessage(m, f), depth - 1);
        else
          r->MutableMessage(m, f);
        break;
      case FD::CPPTYPE_STRING:
        r->SetString(m, f, "x");
        break;
      case FD::CPPTYPE_BOOL:
        r->SetBool(m, f, true);
        break;
      case FD::CPPTYPE_INT32:
        // Signed numbers get a negative value and unsigned ones 1, so that a validator rejecting
        // either would show up in the test that uses this.
        r->SetInt32(m, f, -1);
        break;
      case FD::CPPTYPE_UINT32:
        r->SetUInt32(m, f, 1);
        break;
      case FD::CPPTYPE_INT64:
        r->SetInt64(m, f, -1);
        break;
      case FD::CPPTYPE_DOUBLE:
        r->SetDouble(m, f, 0.5);
        break;
      case FD::CPPTYPE_FLOAT:
        r->SetFloat(m, f, 0.5f);
        break;
      case FD::CPPTYPE_ENUM:
        // The enum is set by number, which needs no knowledge of its type and its value names.
        r->SetEnumValue(m, f, 1);
        break;
      default:
        break;
    }
  }
}

TEST(Protocols, EveryMessageValidatesFilledOrEmpty) {
  int checked = 0;
  for (const pb::FileDescriptor* file : ProtocolFiles()) {
    // A worklist takes the place of recursion: each message popped pushes its nested types, so a
    // type declared inside another is reached at any depth.
    std::vector<const pb::Descriptor*> todo;
    for (int i = 0; i < file->message_type_count(); ++i) todo.push_back(file->message_type(i));
    while (!todo.empty()) {
      const pb::Descriptor* d = todo.back();
      todo.pop_back();
      for (int i = 0; i < d->nested_type_count(); ++i) todo.push_back(d->nested_type(i));
      // Map fields have a synthetic nested entry type. It is skipped before the counter, so the
      // total below covers declared messages only.
      if (d->options().map_entry()) continue;
      SCOPED_TRACE(d->full_name());
      // The prototype belongs to the factory and is constant; New() on it gives a separate,
      // mutable message that this scope owns.
      std::unique_ptr<pb::Message> m(
          pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
      EXPECT_TRUE(OffersValidation(*m));
      // A null result means that no failure was found. The empty message is tried before Fill
      // changes it, so that both states are covered with one object.
      EXPECT_EQ(ValidateMessage(m.get()), nullptr);
      Fill(m.get(), 2);
      EXPECT_EQ(ValidateMessage(m.get()), nullptr);
      EXPECT_EQ(ValidateAllMessage(m.get()), nullptr);
      ++checked;
    }
  }
  // Pins the total at 137, so that a message missed by the walk can't pass unnoticed. Adding a
  // message to one of these files means raising this sum.
  EXPECT_EQ(checked, 16 + 12 + 10 + 26 + 34 + 21 + 12 + 6);
  // The cast gives the null a concrete message type. A null message counts as valid and is not
  // read.
  EXPECT_EQ(ValidateMessage(static_cast<const api::MetadataJob*>(nullptr)), nullptr);
}

// Failing embedded records show the paths and the order in which the validators visit them.
TEST(Protocols, EmbeddedFailuresNameTheirFieldsInVisitOrder) {
  // Gives a message type a check that fails when the named string field is "bad". Fill writes "x"
  // into strings, so these checks would not disturb the test above even if they stayed registered
  // while it ran.
  auto fail_when_bad = [](const pb::Descriptor* d, const char* field) {
    const std::string name = field;
    // The name is captured by value because the check is called after this lambda has returned.
    // The bool argument is ignored: with a single field to look at, there is at most one failure
    // to report.
    RegisterOwnCheck(d, [name](const pb::Message& m, bool) -> ValidationFailurePtr {
      const pb::FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
      if (m.GetReflection()->GetString(m, f) != "bad") return nullptr;
      // The field name is turned into its Go form, so "cwd" appears as "Cwd" in the expected
      // texts.
      return std::make_shared<ValidationError>(ApiTypeName(m.GetDescriptor()), GoCamelCase(name),
                                               "is bad", nullptr, false);
    });
  };
  fail_when_bad(api::WorkflowStage::descriptor(), "id");
  fail_when_bad(api::MetadataJob::descriptor(), "id");
  fail_when_bad(api::MetadataVolume::descriptor(), "id");
  fail_when_bad(api::WorkflowDefinition::Job::descriptor(), "cwd");
  fail_when_bad(api::ScheduleResourceHostnameMatchSelector::descriptor(), "hostname");

  api::WorkflowPlan plan;
  // Two empty stages come first and pass, so the failure must carry the index 2, counted from
  // zero. The outer error names the field holding the stage, and the stage's own error follows as
  // its cause.
  plan.add_stages();
  plan.add_stages();
  plan.add_stages()->set_id("bad");
  EXPECT_EQ(Validate(plan).error().Text(),
            "invalid WorkflowPlan.Stages[2]: embedded message failed validation | caused by: "
            "invalid WorkflowStage.Id: is bad");

  api::MetadataWorkflowDescribeResponse describe;
  // Volumes are filled before jobs, yet the text below lists Jobs[1] first: the order comes from
  // the validator's walk and not from the order in which a caller sets the fields.
  describe.add_volumes()->set_id("bad");
  describe.add_jobs();
  describe.add_jobs()->set_id("bad");
  // The collecting form goes on after a failure and joins what it found with "; ", hence the
  // MultiError name. The plain form further down gives a single ValidationError for the same
  // message.
  auto all = ValidateAllMessage(&describe);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->ErrorName(), "MetadataWorkflowDescribeResponseMultiError");
  EXPECT_EQ(all->Error(),
            "invalid MetadataWorkflowDescribeResponse.Jobs[1]: embedded message failed validation "
            "| caused by: invalid MetadataJob.Id: is bad; invalid "
            "MetadataWorkflowDescribeResponse.Volumes[0]: embedded message failed validation | "
            "caused by: invalid MetadataVolume.Id: is bad");
  EXPECT_EQ(ValidateMessage(&describe)->ErrorName(),
            "MetadataWorkflowDescribeResponseValidationError");

  api::WorkflowStartRequest start;
  (*start.mutable_definition()->mutable_jobs())["j"].set_cwd("bad");
  EXPECT_EQ(Validate(start).error().Text(),
            "invalid WorkflowStartRequest.Definition: embedded message failed validation | "
            "caused by: invalid WorkflowDefinition.Jobs[j]: embedded message failed validation | "
            "caused by: invalid WorkflowDefinition_Job.Cwd: is bad");

  // A oneof member after the regular fields.
  api::ScheduleResourceListRequest list;
  list.mutable_hostname()->set_hostname("bad");
  // The empty address is present and valid, so its check passes and validation must go on to reach
  // the bad hostname.
  list.mutable_address();
  EXPECT_EQ(Validate(list).error().Text(),
            "invalid ScheduleResourceListRequest.Hostname: embedded message failed validation | "
            "caused by: invalid ScheduleResourceHostnameMatchSelector.Hostname: is bad");
}

TEST(Protocols, EnumerationTextsAndPlainJSONKeys) {
  EXPECT_EQ(EnumString(api::DATA_COPY_STATUS_FINISHED), "DATA_COPY_STATUS_FINISHED");
  // 7 is not a declared status, so its text is the decimal number and not an empty string or an
  // error.
  EXPECT_EQ(EnumString(api::DataCopyStatus_descriptor(), 7), "7");
  EXPECT_EQ(EnumString(api::STAGE_KIND_VOLUME), "STAGE_KIND_VOLUME");
  EXPECT_EQ(EnumNames(api::MetadataStatus_descriptor()).size(), 3u);
  EXPECT_EQ(EnumValues(api::ProvisionProvider_descriptor()).at("PROVISION_PROVIDER_KUBERNETES"), 4);

  api::MetadataJob job;
  job.set_id("j1");
  job.set_name("train");
  // Fields left at their defaults are omitted, so only the two that were set appear.
  EXPECT_EQ(WritePlainJSON(job).value(), R"({"id":"j1","name":"train"})");
  api::MetadataWorkflow workflow;
  workflow.set_user_email("a@b");
  // Keys keep the underscores of the proto names; the standard protobuf JSON mapping would give
  // userEmail.
  EXPECT_EQ(WritePlainJSON(workflow).value(), R"({"user_email":"a@b"})");
  api::ScheduleResourceAnnotationMatchSelector selector;
  EXPECT_EQ(WritePlainJSON(selector).value(), "{}");
  api::ScheduleResourceListRequest list;
  list.mutable_annotations()->set_match_all(true);
  // A oneof adds a level of its own: "Selector" and the chosen member "Annotations" are
  // capitalised, while the field inside keeps its proto name match_all.
  EXPECT_EQ(WritePlainJSON(list).value(), R"({"Selector":{"Annotations":{"match_all":true}}})");
}

// ---- clients ----

// Answers every call with one empty message once the client has closed its side, and notes
// the path and how many requests came.
class RecordingService final : public grpc::CallbackGenericService {
 public:
  struct Call {
    std::string method;
    int requests;
  };

  // One reactor is allocated for each call. gRPC does not take ownership of it, so it deletes
  // itself in OnDone.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(this, ctx->method());
  }

  // Returns a copy made under the lock, since reactors append from gRPC's own threads.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(RecordingService* service, std::string method)
        : service_(service), method_(std::move(method)) {
      // The first read may be started before the reactor is handed to gRPC, which holds it until
      // the call is bound. Each later read is started from OnReadDone, so one is outstanding at a
      // time.
      StartRead(&in_);
    }
    void OnReadDone(bool ok) override {
      // A true `ok` means that a message arrived, so it is counted and the next read started.
      // False means that no more will come, which for these clients is the closing of their side.
      if (ok) {
        ++requests_;
        StartRead(&in_);
        return;
      }
      {
        std::lock_guard lock(service_->mu_);
        // The call is recorded before the reply is started. A client that has its reply can
        // therefore rely on the record being there, and the test reads the list without waiting.
        service_->calls_.push_back({method_, requests_});
      }
      // Zero bytes are a valid encoding of a protobuf message with every field at its default, so
      // one answer serves all the reply types.
      grpc::Slice empty("");
      out_ = grpc::ByteBuffer(&empty, 1);
      StartWrite(&out_);
    }
    void OnWriteDone(bool) override { Finish(grpc::Status::OK); }
    // OnDone is the last callback of a call, so nothing touches the reactor after this.
    void OnDone() override { delete this; }

   private:
    // Not owned: the service must outlive its reactors. The test declares the service before the
    // server, so the server is destroyed first.
    RecordingService* service_;
    std::string method_;
    // The buffers are members because gRPC uses them after StartRead and StartWrite have returned;
    // locals would be gone by then.
    grpc::ByteBuffer in_;
    grpc::ByteBuffer out_;
    int requests_ = 0;
  };

  // Guards calls_, which the reactors of all calls share.
  std::mutex mu_;
  std::vector<Call> calls_;
};

// Hides the differing stub, request and reply types behind one signature, so that unary and
// streaming methods can share a table and a loop.
struct StubCall {
  std::string path;
  std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&, grpc::ClientContext*)> call;
};

// The request and reply types are deduced from the method pointer, so a table row needs only the
// service and method names.
template <class Stub, class Req, class Resp>
grpc::Status Unary(Stub& stub,
                   grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                   grpc::ClientContext* ctx) {
  Req request;
  Resp reply;
  return (stub.*method)(ctx, request, &reply);
}

template <class Stub, class Req, class Resp>
grpc::Status Stream(Stub& stub,
                    std::unique_ptr<grpc::ClientReader<Resp>> (Stub::*method)(grpc::ClientContext*,
                                                                              const Req&),
                    grpc::ClientContext* ctx) {
  Req request;
  auto reader = (stub.*method)(ctx, request);
  Resp reply;
  int n = 0;
  while (reader->Read(&reply)) ++n;
  // Finish comes after Read has returned false, when the stream is drained, and gives the status
  // of the whole call.
  grpc::Status status = reader->Finish();
  // The recording service sends one reply per call. Any other count is turned into an error
  // status, so the caller's single ok() check covers the replies too.
  if (status.ok() && n != 1) return grpc::Status(grpc::StatusCode::INTERNAL, "replies");
  return status;
}

// The names are used both as text and as code: OW_UNARY(DataService, DataCopy) expects the path
// "/orbweave.api.v1.DataService/DataCopy" and calls DataCopy on a stub of DataService. The lambda
// captures nothing and keeps its stub alive until the call has finished.
#define OW_UNARY(Service, Method)                                                \
  StubCall {                                                                     \
    "/orbweave.api.v1." #Service "/" #Method,                                    \
        [](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* ctx) { \
          auto stub = api::Service::NewStub(ch);                                 \
          return Unary(*stub, &api::Service::Stub::Method, ctx);                 \
        }                                                                        \
  }
#define OW_STREAM(Service, Method)                                               \
  StubCall {                                                                     \
    "/orbweave.api.v1." #Service "/" #Method,                                    \
        [](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* ctx) { \
          auto stub = api::Service::NewStub(ch);                                 \
          return Stream(*stub, &api::Service::Stub::Method, ctx);                \
        }                                                                        \
  }

TEST(Protocols, EveryClientStubReachesItsMethodPath) {
  const std::vector<StubCall> calls = {
      OW_UNARY(MetadataService, MetadataWorkflowCreate),
      OW_UNARY(MetadataService, MetadataWorkflowAddJob),
      OW_UNARY(MetadataService, MetadataWorkflowUpdate),
      OW_UNARY(MetadataService, MetadataWorkflowGet),
      OW_UNARY(MetadataService, MetadataWorkflowJobGet),
      OW_UNARY(MetadataService, MetadataWorkflowDescribe),
      OW_STREAM(MetadataService, MetadataWorkflowJobsList),
      OW_STREAM(MetadataService, MetadataWorkflowList),
      OW_UNARY(ScheduleService, ScheduleRequestQueueList),
      OW_UNARY(ScheduleService, ScheduleRequestCreate),
      OW_UNARY(ScheduleService, ScheduleRequestDelete),
      OW_UNARY(ScheduleService, ScheduleRequestList),
      OW_UNARY(ScheduleService, ScheduleRequestGet),
      OW_UNARY(ScheduleService, ScheduleRequestAnnotationSet),
      OW_UNARY(ScheduleService, ScheduleRequestAnnotationRemove),
      OW_UNARY(ScheduleService, ScheduleRequestWeightSet),
      OW_UNARY(ScheduleService, ScheduleResourceList),
      OW_UNARY(ScheduleService, ScheduleResourceGet),
      OW_UNARY(ScheduleService, ScheduleResourceAnnotationSet),
      OW_UNARY(ScheduleService, ScheduleResourceAnnotationRemove),
      OW_UNARY(ProvisionService, ProvisionResourceCreate),
      OW_UNARY(ProvisionService, ProvisionResourceGet),
      OW_UNARY(ProvisionService, ProvisionResourceList),
      OW_UNARY(ProvisionService, ProvisionResourceDelete),
      OW_UNARY(ProvisionService, ProvisionDefinitionCreate),
      OW_UNARY(ProvisionService, ProvisionDefinitionGet),
      OW_UNARY(ProvisionService, ProvisionDefinitionList),
      OW_UNARY(ProvisionService, ProvisionDefinitionDelete),
      OW_UNARY(ProvisionService, ProvisionDefinitionUpdate),
      OW_UNARY(DataService, DataCopy),
      OW_UNARY(DataService, DataCopyStart),
      OW_UNARY(DataService, DataCopyStatus),
      OW_UNARY(DataService, DataCopyDelete),
      OW_UNARY(VolumeService, VolumeCreate),
      OW_UNARY(VolumeService, VolumeDelete),
  };

  RecordingService service;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system pick a free port, so parallel runs don't collide. BuildAndStart stores
  // the chosen number in `port`, which is why the channel is created after it.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  // The generic service receives calls to any method path, so a wrong path in a stub is recorded
  // and compared below and not refused by the server.
  builder.RegisterCallbackGenericService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ASSERT_GT(port, 0);
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());

  for (const auto& c : calls) {
    SCOPED_TRACE(c.path);
    grpc::ClientContext ctx;
    // A deadline turns a call that would hang into a failed status. The context is new for each
    // call because a ClientContext can't be reused.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    const grpc::Status status = c.call(channel, &ctx);
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  const auto seen = service.Calls();
  // The calls ran one after another, so the records are in table order and can be compared by
  // index. Equal sizes are asserted first to keep seen[i] within range.
  ASSERT_EQ(seen.size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(seen[i].method, calls[i].path);
    EXPECT_EQ(seen[i].requests, 1) << calls[i].path;  // one request, then the side closed
  }
  // Calls still open after five seconds are cancelled, so the shutdown can't wait without end.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

// A server built on the metadata service's dispatch: a unary handler and a stream handler
// reach the server object with the decoded request.
class MetadataServer final : public api::MetadataService::Service {
 public:
  grpc::Status MetadataWorkflowGet(grpc::ServerContext*,
                                   const api::MetadataWorkflowGetRequest* request,
                                   api::MetadataWorkflowGetResponse* reply) override {
    // The id is echoed back, which proves that the handler saw the decoded request and that its
    // reply reached the client.
    reply->mutable_workflow()->set_id(request->id());
    return grpc::Status::OK;
  }
  grpc::Status MetadataWorkflowJobsList(
      grpc::ServerContext*, const api::MetadataWorkflowJobsListRequest* request,
      grpc::ServerWriter<api::MetadataWorkflowJobsListResponse>* writer) override {
    // Two replies with different names let the client check both the number of messages and their
    // order. Returning OK ends the stream.
    for (const char* name : {"a", "b"}) {
      api::MetadataWorkflowJobsListResponse r;
      r.mutable_job()->set_id(request->id());
      r.mutable_job()->set_name(name);
      writer->Write(r);
    }
    return grpc::Status::OK;
  }
};

TEST(Protocols, MetadataDispatchReachesTheServer) {
  MetadataServer impl;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&impl);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub = api::MetadataService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  // A function and not a value, so each call gets its full 30 seconds counted from its own start.
  auto deadline = [] { return std::chrono::system_clock::now() + std::chrono::seconds(30); };

  grpc::ClientContext get_ctx;
  get_ctx.set_deadline(deadline());
  api::MetadataWorkflowGetRequest get;
  get.set_id("w1");
  api::MetadataWorkflowGetResponse reply;
  ASSERT_TRUE(stub->MetadataWorkflowGet(&get_ctx, get, &reply).ok());
  EXPECT_EQ(reply.workflow().id(), "w1");

  grpc::ClientContext list_ctx;
  list_ctx.set_deadline(deadline());
  api::MetadataWorkflowJobsListRequest list;
  list.set_id("w1");
  auto reader = stub->MetadataWorkflowJobsList(&list_ctx, list);
  std::vector<std::string> names;
  api::MetadataWorkflowJobsListResponse item;
  while (reader->Read(&item)) names.push_back(item.job().id() + "/" + item.job().name());
  // The loop ends on a broken stream just as on a complete one; the final status tells the two
  // apart.
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(names, (std::vector<std::string>{"w1/a", "w1/b"}));

  // Methods the server does not implement answer as unimplemented.
  grpc::ClientContext other_ctx;
  other_ctx.set_deadline(deadline());
  api::MetadataWorkflowCreateResponse created;
  const auto status =
      stub->MetadataWorkflowCreate(&other_ctx, api::MetadataWorkflowCreateRequest(), &created);
  // The generated base class supplies this answer for each method the server leaves out, so a
  // partly implemented service still replies to the call.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

}  // namespace
}  // namespace ow::api::v1
