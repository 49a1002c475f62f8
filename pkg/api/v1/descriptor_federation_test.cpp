// The registered schema of "federation.proto" against the protocol of the platform's federation
// service: imports, message order, every field, the oneof, the three methods; and what the
// generated code and the validators do with the oneof and the wrappers.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/api/v1/federation.grpc.pb.h"
#include "pkg/api/v1/validate.h"

namespace ow::api::v1 {
namespace {

namespace pb = google::protobuf;
namespace gen = ::orbweave::api::v1;
using pb::FieldDescriptor;

constexpr auto kString = FieldDescriptor::TYPE_STRING;
constexpr auto kBool = FieldDescriptor::TYPE_BOOL;
constexpr auto kMessage = FieldDescriptor::TYPE_MESSAGE;
// Descriptors give this label to every singular proto3 field, written with the `optional` keyword
// or not, which is why the field test checks the keyword separately.
constexpr auto kOne = FieldDescriptor::LABEL_OPTIONAL;
constexpr auto kRep = FieldDescriptor::LABEL_REPEATED;
constexpr char kConfig[] = "orbweave.api.v1.FederationConfiguration";
constexpr char kStringValue[] = "google.protobuf.StringValue";

// Looks the schema up among those registered by the generated code linked into the program. The
// result is null when the file is not registered, so each test asserts on it before use; the pool
// owns the descriptor.
const pb::FileDescriptor* File() {
  return pb::DescriptorPool::generated_pool()->FindFileByName("federation.proto");
}

TEST(FederationSchema, FileHeader) {
  const pb::FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "orbweave.api.v1");
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/wrappers.proto");
  // One file option: go_package (field 11).
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  // The first byte is the tag, 11 * 8 + 2 = 90 = 0x5a, and the second the length, 14 = 0x0e, which
  // makes 16 bytes with the text. Comparing the whole serialized options also rejects any option
  // beside go_package.
  EXPECT_EQ(proto.options().SerializeAsString(), std::string("\x5a\x0epkg/api/v1;api", 16));
  EXPECT_EQ(file->message_type_count(), 7);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->service_count(), 1);
}

// Walks the table once to compare each field, then the messages once more to compare totals, so
// that a field present in the schema but absent from the table fails as well.
TEST(FederationSchema, MessagesAndFields) {
  const std::vector<std::string> messages = {
      "FederationConfiguration",
      "FederationPoliciesConfigurationPutRequest",
      "FederationPoliciesConfigurationPutResponse",
      "FederationPoliciesConfigurationGetRequest",
      "FederationPoliciesConfigurationGetResponse",
      "FederationPoliciesConfigurationDeleteRequest",
      "FederationPoliciesConfigurationDeleteResponse",
  };
  struct Row {
    // Index into `messages` and, since that list is in declaration order, also the index of the
    // message in the file.
    int message;
    const char* field;
    int number;
    const char* json_name;
    FieldDescriptor::Type type;
    FieldDescriptor::Label label;
    // Compared for message fields only; scalar rows leave it empty.
    const char* type_name;
    const char* oneof;
  } rows[] = {
      {0, "id", 1, "id", kString, kOne, "", ""},
      {0, "upstream_url", 2, "upstreamUrl", kMessage, kOne, kStringValue, ""},
      {0, "downstream_url", 3, "downstreamUrl", kString, kRep, "", ""},
      {1, "config", 1, "config", kMessage, kOne, kConfig, ""},
      {2, "result", 1, "result", kBool, kOne, "", ""},
      {2, "msg", 2, "msg", kMessage, kOne, kStringValue, ""},
      {3, "filter", 1, "filter", kString, kOne, "", ""},
      {4, "result", 1, "result", kBool, kOne, "", ""},
      {4, "msg", 2, "msg", kString, kOne, "", "answer"},
      {4, "config", 3, "config", kMessage, kOne, kConfig, "answer"},
      {5, "id", 1, "id", kString, kOne, "", ""},
      {6, "result", 1, "result", kBool, kOne, "", ""},
      {6, "msg", 2, "msg", kMessage, kOne, kStringValue, ""},
  };
  const pb::FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  // Serves two purposes: during the row loop it is the position of the next field of each message,
  // and afterwards the number of fields the table lists for it.
  std::vector<int> counts(messages.size(), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(messages[row.message] + "." + row.field);
    const pb::Descriptor* d = file->message_type(row.message);
    ASSERT_EQ(d->full_name(), "orbweave.api.v1." + messages[row.message]);
    EXPECT_EQ(d->nested_type_count(), 0);
    // Fields are fetched by position, not by name, so the rows of a message must stand in
    // declaration order: the three rows of message 0 read its fields 0, 1 and 2.
    const FieldDescriptor* f = d->field(counts[row.message]++);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), row.field);
    EXPECT_EQ(f->number(), row.number);
    EXPECT_EQ(f->json_name(), row.json_name);
    EXPECT_EQ(f->type(), row.type);
    EXPECT_EQ(f->label(), row.label);
    EXPECT_FALSE(f->has_optional_keyword());
    if (row.type == kMessage) {
      EXPECT_EQ(f->message_type()->full_name(), row.type_name);
    }
    // The "real" accessor passes over the synthetic oneofs that protobuf makes for `optional`
    // fields; a field outside any oneof gives null, compared as an empty name.
    const auto* oneof = f->real_containing_oneof();
    EXPECT_EQ(oneof == nullptr ? std::string() : oneof->name(), row.oneof);
  }
  for (size_t i = 0; i < messages.size(); ++i) {
    // A fourth field in FederationConfiguration would pass the row loop unseen and fail here, as 4
    // against the 3 rows counted.
    EXPECT_EQ(file->message_type(static_cast<int>(i))->field_count(), counts[i]) << messages[i];
    // Index 4 is the get response, the one message with a oneof.
    EXPECT_EQ(file->message_type(static_cast<int>(i))->real_oneof_decl_count(), i == 4 ? 1 : 0);
  }
  const pb::OneofDescriptor* answer = file->message_type(4)->FindOneofByName("answer");
  ASSERT_NE(answer, nullptr);
  ASSERT_EQ(answer->field_count(), 2);
  EXPECT_EQ(answer->field(0)->name(), "msg");
  EXPECT_EQ(answer->field(1)->name(), "config");
}

TEST(FederationSchema, ServiceMethods) {
  const pb::FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  const pb::ServiceDescriptor* service = file->service(0);
  EXPECT_EQ(service->full_name(), "orbweave.api.v1.FederationService");
  EXPECT_EQ(service->options().ByteSizeLong(), 0u);
  const char* names[] = {"Put", "Get", "Delete"};
  ASSERT_EQ(service->method_count(), 3);
  for (int i = 0; i < 3; ++i) {
    const std::string name = std::string("FederationPoliciesConfiguration") + names[i];
    SCOPED_TRACE(name);
    // Methods are taken by position, so their declaration order is part of the check.
    const pb::MethodDescriptor* m = service->method(i);
    EXPECT_EQ(m->name(), name);
    // This is the path under which gRPC addresses the method, for example
    // "/orbweave.api.v1.FederationService/FederationPoliciesConfigurationPut".
    EXPECT_EQ("/" + service->full_name() + "/" + m->name(),
              "/orbweave.api.v1.FederationService/" + name);
    EXPECT_EQ(m->input_type()->full_name(), "orbweave.api.v1." + name + "Request");
    EXPECT_EQ(m->output_type()->full_name(), "orbweave.api.v1." + name + "Response");
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
    // The descriptor's own options() yields a default object when none were declared; the copied
    // proto keeps the difference between absent and empty.
    pb::MethodDescriptorProto proto;
    m->CopyTo(&proto);
    EXPECT_FALSE(proto.has_options());
  }
}

TEST(FederationMessages, AnswerHoldsOneMember) {
  gen::FederationPoliciesConfigurationGetResponse r;
  EXPECT_EQ(r.answer_case(), gen::FederationPoliciesConfigurationGetResponse::ANSWER_NOT_SET);
  // Asking for the mutable config already selects that member, before the id is written.
  r.mutable_config()->set_id("c1");
  EXPECT_EQ(r.answer_case(), gen::FederationPoliciesConfigurationGetResponse::kConfig);
  EXPECT_EQ(r.msg(), "");  // the member set is config
  // Setting one member of a oneof clears the other, so the config with id "c1" is gone after this
  // line.
  r.set_msg("gone");
  EXPECT_EQ(r.answer_case(), gen::FederationPoliciesConfigurationGetResponse::kMsg);
  EXPECT_FALSE(r.has_config());
  // Reading an unset message member gives the default instance, not null, hence the empty id.
  EXPECT_EQ(r.config().id(), "");
  EXPECT_EQ(r.msg(), "gone");
  // An empty msg and no member read the same text and differ only in the member set.
  gen::FederationPoliciesConfigurationGetResponse empty_msg, none;
  empty_msg.set_msg("");
  EXPECT_EQ(empty_msg.msg(), none.msg());
  EXPECT_NE(empty_msg.answer_case(), none.answer_case());
  // The wrapper msg of a put response tells absent from empty.
  gen::FederationPoliciesConfigurationPutResponse absent, empty;
  // Called for its effect alone: it creates the wrapper with its value left at the default, which
  // is enough to make the field present.
  empty.mutable_msg();
  EXPECT_FALSE(absent.has_msg());
  EXPECT_TRUE(empty.has_msg());
  EXPECT_EQ(empty.msg().value(), "");
}

// The messages cover both members of the answer, a selected but empty config, no answer at all,
// and wrappers that are present with no value; each must be accepted by both validators.
TEST(FederationMessages, EveryFormValidates) {
  gen::FederationPoliciesConfigurationGetResponse with_config, with_msg, with_empty_config, none;
  with_config.mutable_config()->set_id("c1");
  with_config.mutable_config()->mutable_upstream_url()->set_value("https://up.example");
  with_config.mutable_config()->add_downstream_url("https://down.example");
  with_msg.set_msg("not found");
  with_empty_config.mutable_config();
  gen::FederationPoliciesConfigurationGetRequest get;
  get.set_filter("anything");
  gen::FederationPoliciesConfigurationDeleteRequest del;
  del.set_id("x");
  gen::FederationPoliciesConfigurationPutRequest put;
  // Creates the config and, inside it, an upstream_url wrapper whose value is never set.
  put.mutable_config()->mutable_upstream_url();
  gen::FederationPoliciesConfigurationDeleteResponse del_response;
  del_response.mutable_msg();
  // Base-class pointers let one loop handle the different message types; they point at the locals
  // above and own nothing.
  const pb::Message* all[] = {&with_config, &with_msg, &with_empty_config, &none, &get,
                              &del,         &put,      &del_response};
  for (const pb::Message* m : all) {
    SCOPED_TRACE(m->GetDescriptor()->name());
    EXPECT_TRUE(OffersValidation(*m));
    EXPECT_TRUE(Validate(*m));
    EXPECT_TRUE(ValidateAll(*m));
  }
}

}  // namespace
}  // namespace ow::api::v1
