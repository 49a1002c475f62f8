// Checks the registered descriptors of async.proto, iamtypes.proto, image.proto, log.proto,
// version.proto and graphql.proto against the API contract: peers depend on the field numbers,
// JSON names, message positions and gRPC paths, so any drift in the schemas must fail here.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "async.pb.h"
#include "graphql.pb.h"
#include "iamtypes.pb.h"
#include "image.pb.h"
#include "log.pb.h"
#include "version.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
namespace gql = danielvladco::protobuf::graphql;

// Singular proto3 fields report LABEL_OPTIONAL even when the schema has no optional keyword, so
// kOptional in the tables below simply means "not repeated".
constexpr auto kOptional = FieldDescriptor::LABEL_OPTIONAL;
constexpr auto kRepeated = FieldDescriptor::LABEL_REPEATED;

// Looks a file up in the generated pool by the name it was registered under, such as "image.proto"
// with no directory. An unknown name gives nullptr, so callers assert on the result before using
// it.
const FileDescriptor* File(const std::string& name) {
  // Touch one generated type per file so the linker keeps every descriptor registration.
  static const bool linked = [] {
    // A lookup by string gives the linker nothing to hold on to, whereas these calls do. The
    // references count at link time, so tests that query the pool directly benefit even if File()
    // never runs. A schema added to the tables needs a term here too.
    return orbweave::api::v1::CompletionOptions::descriptor() != nullptr &&
           orbweave::api::v1::IamObject::descriptor() != nullptr &&
           orbweave::api::v1::ImagePullRequest::descriptor() != nullptr &&
           orbweave::api::v1::LogViewRequest::descriptor() != nullptr &&
           orbweave::api::v1::VersionGetRequest::descriptor() != nullptr &&
           gql::Rpc::descriptor() != nullptr;
  }();
  // A fatal ASSERT_ macro returns without a value and would not compile in a function that returns
  // a pointer, hence the non-fatal EXPECT_.
  EXPECT_TRUE(linked);
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

// Counts the enumerations declared inside m at any depth by recursing through its nested messages.
// Enumerations at file level are not seen here, so the caller adds them itself.
int CountEnums(const Descriptor* m) {
  int n = m->enum_type_count();
  for (int i = 0; i < m->nested_type_count(); ++i) n += CountEnums(m->nested_type(i));
  return n;
}

// Starts at 1 to count m itself, then adds each nested subtree. A map field brings a synthetic
// nested entry type, so a message whose only nested type is one such entry yields 2.
int CountMessages(const Descriptor* m) {
  int n = 1;
  for (int i = 0; i < m->nested_type_count(); ++i) n += CountMessages(m->nested_type(i));
  return n;
}

// Expected shape of one proto3 file. Package, syntax and go_package are the same for the listed
// files, so the test holds them as literals instead of columns.
struct FileRow {
  const char* name;
  std::vector<std::string> imports;
  int enums;     // every enumeration, nested ones included
  int messages;  // every message, nested ones and map entries included
  // The order matters: a name's place in this list is the index its message must have in the file.
  // The list also drives the field test further down, so a message left out here loses that check
  // as well.
  std::vector<std::string> top_messages;
  const char* service;  // "" when the file has none
  // Compared only when service is not empty.
  int methods;
};

// Built on first use and shared by two tests. graphql.proto has no row because its package and
// syntax differ; a test of its own covers it. In these rows the message count equals the number of
// top-level names, which leaves no room for nested messages or map entries.
const std::vector<FileRow>& Files() {
  static const std::vector<FileRow> rows = {
      {"async.proto",
       {"google/protobuf/duration.proto", "google/protobuf/timestamp.proto"},
       0,
       1,
       {"CompletionOptions"},
       "",
       0},
      {"iamtypes.proto", {}, 0, 1, {"IamObject"}, "", 0},
      {"image.proto",
       {"async.proto", "google/protobuf/timestamp.proto"},
       1,
       13,
       {"ImageFsInfo", "ImagePullRequest", "AuthConfig", "ImagePullResponse", "ImageRemoveRequest",
        "ImageRemoveResponse", "ImageListRequest", "ImageListResponse", "ImageInfoRequest",
        "ImageInfoResponse", "ImagePullStartResponse", "ImagePullStatusRequest",
        "ImagePullStatusResponse"},
       "ImageService",
       6},
      {"log.proto",
       {"google/protobuf/empty.proto"},
       1,
       5,
       {"LogShow", "LogViewRequest", "LogViewResponse", "LogStoreRequest", "LogDeleteRequest"},
       "LogService",
       3},
      {"version.proto",
       {"graphql.proto"},
       0,
       2,
       {"VersionGetRequest", "VersionGetResponse"},
       "VersionService",
       1},
  };
  return rows;
}

// Compares each file descriptor with its row. The ASSERT_ checks leave the whole test, so after
// one of them fails the remaining rows are not examined.
TEST(DescriptorImageTest, FilesHaveTheirImportsCountsAndMessageOrder) {
  for (const auto& row : Files()) {
    SCOPED_TRACE(row.name);
    const FileDescriptor* f = File(row.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), "orbweave.api.v1");
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
    // In this option the part before the semicolon is the Go import path and the part after it is
    // the Go package name.
    EXPECT_EQ(f->options().go_package(), "pkg/api/v1;api");

    std::vector<std::string> imports;
    // dependency(i) follows the order of the import statements and holds direct imports only, so
    // reordering imports in a schema fails the comparison as well.
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, row.imports);

    // Begins with the file-level enumerations, which CountEnums cannot see. For image.proto this
    // gives 1, and its 13 messages each add 0, matching the row.
    int enums = f->enum_type_count();
    int messages = 0;
    std::vector<std::string> top;
    for (int i = 0; i < f->message_type_count(); ++i) {
      const Descriptor* m = f->message_type(i);
      enums += CountEnums(m);
      messages += CountMessages(m);
      top.push_back(m->name());
      EXPECT_EQ(m->index(), i);
    }
    EXPECT_EQ(enums, row.enums);
    EXPECT_EQ(messages, row.messages);
    // Comparing the ordered names catches a swap or a rename that leaves both counts unchanged.
    EXPECT_EQ(top, row.top_messages);
    EXPECT_EQ(f->extension_count(), 0);

    // Wrapping the pointer in std::string tests the characters; comparing it with "" directly
    // would compare addresses.
    if (std::string(row.service).empty()) {
      EXPECT_EQ(f->service_count(), 0);
    } else {
      // Must be fatal, because service(0) below is only valid when a service exists.
      ASSERT_EQ(f->service_count(), 1);
      EXPECT_EQ(f->service(0)->name(), row.service);
      EXPECT_EQ(f->service(0)->method_count(), row.methods);
    }
  }
}

// Expected properties of one field, found by message name and field name. Peers that use the
// binary format depend on number and type, and those that use JSON depend on json_name.
struct FieldRow {
  const char* message;  // name within orbweave.api.v1
  const char* field;
  int number;
  // Spelled out instead of derived, so that a json_name override in a schema is noticed. The
  // default turns access_time into accessTime.
  const char* json_name;
  FieldDescriptor::Type type;
  FieldDescriptor::Label label;
  const char* type_name;  // full name of the message or enumeration type, else ""
  // Also feeds the presence check. LogViewRequest.command is an enumeration, yet it must report
  // presence because it sits in the oneof "request"; ImagePullStartResponse.status has the same
  // type but no oneof, and must not.
  const char* oneof;      // "" outside a oneof
};

constexpr auto kString = FieldDescriptor::TYPE_STRING;
constexpr auto kBytes = FieldDescriptor::TYPE_BYTES;
constexpr auto kBool = FieldDescriptor::TYPE_BOOL;
constexpr auto kInt32 = FieldDescriptor::TYPE_INT32;
constexpr auto kInt64 = FieldDescriptor::TYPE_INT64;
constexpr auto kUint32 = FieldDescriptor::TYPE_UINT32;
constexpr auto kMessage = FieldDescriptor::TYPE_MESSAGE;
constexpr auto kEnum = FieldDescriptor::TYPE_ENUM;

// Written without a leading dot, the form in which full_name() returns it.
constexpr const char* kTimestamp = "google.protobuf.Timestamp";

// Every field of every message of the files, in declaration order.
const std::vector<FieldRow> kFields = {
    {"CompletionOptions", "token", 1, "token", kBytes, kOptional, "", ""},
    {"CompletionOptions", "deadline", 2, "deadline", kMessage, kOptional, kTimestamp, "time_limit"},
    {"CompletionOptions", "duration", 3, "duration", kMessage, kOptional,
     "google.protobuf.Duration", "time_limit"},

    {"IamObject", "realm_id", 1, "realmId", kString, kOptional, "", ""},
    {"IamObject", "account_id", 2, "accountId", kString, kOptional, "", ""},
    {"IamObject", "service", 3, "service", kString, kOptional, "", ""},
    {"IamObject", "path", 4, "path", kString, kOptional, "", ""},
    {"IamObject", "resource", 5, "resource", kString, kOptional, "", ""},
    {"IamObject", "details", 6, "details", kString, kRepeated, "", ""},

    {"ImageFsInfo", "mode", 1, "mode", kUint32, kOptional, "", ""},
    {"ImageFsInfo", "uid", 2, "uid", kUint32, kOptional, "", ""},
    {"ImageFsInfo", "gid", 3, "gid", kUint32, kOptional, "", ""},
    {"ImageFsInfo", "size", 4, "size", kInt64, kOptional, "", ""},
    {"ImageFsInfo", "access_time", 5, "accessTime", kMessage, kOptional, kTimestamp, ""},
    {"ImageFsInfo", "modification_time", 6, "modificationTime", kMessage, kOptional, kTimestamp,
     ""},
    {"ImageFsInfo", "change_time", 7, "changeTime", kMessage, kOptional, kTimestamp, ""},
    {"ImagePullRequest", "uri", 1, "uri", kString, kOptional, "", ""},
    {"ImagePullRequest", "options", 2, "options", kMessage, kOptional,
     "orbweave.api.v1.CompletionOptions", ""},
    {"ImagePullRequest", "auth", 3, "auth", kMessage, kOptional, "orbweave.api.v1.AuthConfig", ""},
    {"AuthConfig", "username", 1, "username", kString, kOptional, "", ""},
    {"AuthConfig", "password", 2, "password", kString, kOptional, "", ""},
    {"AuthConfig", "identity_token", 3, "identityToken", kString, kOptional, "", ""},
    {"ImagePullResponse", "id", 1, "id", kString, kOptional, "", ""},
    {"ImagePullResponse", "path", 2, "path", kString, kOptional, "", ""},
    {"ImageRemoveRequest", "id", 1, "id", kString, kOptional, "", ""},
    {"ImageListResponse", "ids", 1, "ids", kString, kRepeated, "", ""},
    {"ImageInfoRequest", "id", 1, "id", kString, kOptional, "", ""},
    {"ImageInfoResponse", "id", 1, "id", kString, kOptional, "", ""},
    {"ImageInfoResponse", "path", 2, "path", kString, kOptional, "", ""},
    {"ImageInfoResponse", "info", 3, "info", kMessage, kOptional, "orbweave.api.v1.ImageFsInfo",
     ""},
    {"ImagePullStartResponse", "id", 1, "id", kString, kOptional, "", ""},
    {"ImagePullStartResponse", "path", 2, "path", kString, kOptional, "", ""},
    {"ImagePullStartResponse", "status", 3, "status", kEnum, kOptional,
     "orbweave.api.v1.ImagePullStatus", ""},
    {"ImagePullStartResponse", "error", 4, "error", kString, kOptional, "", ""},
    {"ImagePullStatusRequest", "id", 1, "id", kString, kOptional, "", ""},
    {"ImagePullStatusResponse", "id", 1, "id", kString, kOptional, "", ""},
    {"ImagePullStatusResponse", "path", 2, "path", kString, kOptional, "", ""},
    {"ImagePullStatusResponse", "status", 3, "status", kEnum, kOptional,
     "orbweave.api.v1.ImagePullStatus", ""},
    {"ImagePullStatusResponse", "error", 4, "error", kString, kOptional, "", ""},

    {"LogShow", "tail", 1, "tail", kInt32, kOptional, "", ""},
    {"LogShow", "follow", 2, "follow", kBool, kOptional, "", ""},
    {"LogViewRequest", "id", 1, "id", kString, kOptional, "", ""},
    {"LogViewRequest", "show", 2, "show", kMessage, kOptional, "orbweave.api.v1.LogShow",
     "request"},
    {"LogViewRequest", "command", 3, "command", kEnum, kOptional, "orbweave.api.v1.LogCommand",
     "request"},
    {"LogViewResponse", "output", 1, "output", kBytes, kOptional, "", ""},
    {"LogStoreRequest", "id", 1, "id", kString, kOptional, "", ""},
    {"LogStoreRequest", "hostport", 2, "hostport", kString, kOptional, "", ""},
    {"LogStoreRequest", "delete_after", 3, "deleteAfter", kBool, kOptional, "", ""},
    {"LogDeleteRequest", "id", 1, "id", kString, kOptional, "", ""},

    {"VersionGetResponse", "version", 1, "version", kString, kOptional, "", ""},
};

// message_type() is null unless the field is a message, and enum_type() is null unless it is an
// enumeration, so at most one branch applies. Scalars fall through to "", the value the table
// holds for them.
std::string TypeName(const FieldDescriptor* f) {
  if (f->message_type() != nullptr) return f->message_type()->full_name();
  if (f->enum_type() != nullptr) return f->enum_type()->full_name();
  return "";
}

// Goes from the table to the descriptors: each listed field must exist with the listed properties.
// A field that is in a schema but not in the table goes unnoticed here; the next test catches it
// by going the other way.
TEST(DescriptorImageTest, FieldsMatchTheContract) {
  for (const auto& row : kFields) {
    SCOPED_TRACE(std::string(row.message) + "." + row.field);
    const Descriptor* m = DescriptorPool::generated_pool()->FindMessageTypeByName(
        std::string("orbweave.api.v1.") + row.message);
    // Fatal because the field lookup dereferences m. The trace above names the row, as in
    // "IamObject.realm_id".
    ASSERT_NE(m, nullptr);
    const FieldDescriptor* f = m->FindFieldByName(row.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), row.number);
    EXPECT_EQ(f->json_name(), row.json_name);
    EXPECT_EQ(f->type(), row.type);
    EXPECT_EQ(f->label(), row.label);
    EXPECT_EQ(TypeName(f), row.type_name);
    // containing_oneof() also returns the synthetic oneof that protoc creates for a proto3 field
    // marked optional. Marking LogShow.tail that way would yield "_tail" instead of "" and fail
    // the comparison below.
    const std::string oneof = f->containing_oneof() ? f->containing_oneof()->name() : "";
    EXPECT_EQ(oneof, row.oneof);
    // proto3 scalars outside a oneof have no presence of their own.
    EXPECT_EQ(f->has_presence(), row.type == kMessage || !oneof.empty()) << "presence";
  }
}

// Goes from the descriptors back to the table, so an added, removed or moved field fails. A
// message without rows, such as ImageListRequest, gets an empty want list and must therefore have
// no fields.
TEST(DescriptorImageTest, EveryMessageHasExactlyTheListedFieldsInOrder) {
  for (const auto& file : Files()) {
    for (const auto& name : file.top_messages) {
      SCOPED_TRACE(name);
      const Descriptor* m =
          DescriptorPool::generated_pool()->FindMessageTypeByName("orbweave.api.v1." + name);
      ASSERT_NE(m, nullptr);
      // The lookup by full name would also succeed if the message had moved to another file of the
      // same package, so its file is checked separately.
      EXPECT_EQ(m->file()->name(), file.name);
      std::vector<std::string> want;
      // Filtering keeps the order of kFields, which is why the rows of a message must stay in
      // declaration order, even where field numbers alone would identify them.
      for (const auto& row : kFields) {
        if (name == row.message) want.push_back(row.field);
      }
      std::vector<std::string> got;
      for (int i = 0; i < m->field_count(); ++i) got.push_back(m->field(i)->name());
      EXPECT_EQ(got, want);
      // Nested types would escape the field comparison above, which visits only top-level
      // messages. Zero also rules out map fields, since each needs a nested entry type.
      EXPECT_EQ(m->nested_type_count(), 0);
      EXPECT_EQ(m->enum_type_count(), 0);
    }
  }
  // The two oneofs, each with its two members in order.
  const Descriptor* options = orbweave::api::v1::CompletionOptions::descriptor();
  // The count includes synthetic oneofs, so a proto3 optional field added to this message would
  // raise it to 2. It is fatal because oneof_decl(0) follows.
  ASSERT_EQ(options->oneof_decl_count(), 1);
  EXPECT_EQ(options->oneof_decl(0)->name(), "time_limit");
  // Only the number of members is checked here. Which fields they are follows from the oneof
  // column of kFields: deadline and duration.
  EXPECT_EQ(options->oneof_decl(0)->field_count(), 2);
  const Descriptor* view = orbweave::api::v1::LogViewRequest::descriptor();
  ASSERT_EQ(view->oneof_decl_count(), 1);
  EXPECT_EQ(view->oneof_decl(0)->name(), "request");
  EXPECT_EQ(view->oneof_decl(0)->field_count(), 2);
}

// Expected contents of one enumeration. No numbers are stored because a value's position in the
// list is its required number.
struct EnumRow {
  const char* full_name;
  const char* file;
  std::vector<std::string> values;  // numbered 0, 1, ... in this order
};

// Checks the enumerations of both syntaxes, graphql.proto included, since the lookup by full name
// works the same for each.
TEST(DescriptorImageTest, EnumerationsHaveTheirValues) {
  const std::vector<EnumRow> rows = {
      {"orbweave.api.v1.ImagePullStatus",
       "image.proto",
       {"IMAGE_PULL_STATUS_UNSPECIFIED", "IMAGE_PULL_STATUS_CREATED", "IMAGE_PULL_STATUS_STARTED",
        "IMAGE_PULL_STATUS_FINISHED"}},
      {"orbweave.api.v1.LogCommand", "log.proto", {"LOG_COMMAND_UNSPECIFIED"}},
      {"danielvladco.protobuf.graphql.Type", "graphql.proto", {"DEFAULT", "MUTATION", "QUERY"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.full_name);
    const EnumDescriptor* e = DescriptorPool::generated_pool()->FindEnumTypeByName(row.full_name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->file()->name(), row.file);
    // Index 0 means that the enumeration is the first one declared in its file.
    EXPECT_EQ(e->index(), 0);
    // Fatal because the loop indexes row.values by the descriptor's count; a longer schema
    // enumeration would otherwise read past the end of the vector.
    ASSERT_EQ(e->value_count(), static_cast<int>(row.values.size()));
    for (int i = 0; i < e->value_count(); ++i) {
      EXPECT_EQ(e->value(i)->name(), row.values[i]);
      // Demands numbering without gaps or aliases: IMAGE_PULL_STATUS_FINISHED is the fourth value,
      // so i is 3 and its number must be 3.
      EXPECT_EQ(e->value(i)->number(), i);
    }
  }
}

// Expected signature of one RPC. The position among the rows of the same service is significant
// too, as the test uses it as the method index.
struct MethodRow {
  const char* service;
  const char* method;
  const char* input;   // name within orbweave.api.v1, or a full name with a dot
  const char* output;  // likewise
  bool client_streaming;
  bool server_streaming;
};

// Expands the short names used in MethodRow: "LogViewRequest" becomes
// "orbweave.api.v1.LogViewRequest", while "google.protobuf.Empty" contains a dot and stays as it
// is. A type nested in a message of this package would have to be written in full.
std::string FullTypeName(const std::string& name) {
  return name.find('.') == std::string::npos ? "orbweave.api.v1." + name : name;
}

// Walks the rows and the methods of each service in step. Rows of one service must be adjacent and
// in declaration order. An extra method at the end of a service is not noticed here; the method
// count in Files() covers that.
TEST(DescriptorImageTest, ServicesHaveTheirMethodsInOrder) {
  const std::vector<MethodRow> rows = {
      {"ImageService", "ImagePull", "ImagePullRequest", "ImagePullResponse", false, false},
      {"ImageService", "ImageRemove", "ImageRemoveRequest", "ImageRemoveResponse", false, false},
      {"ImageService", "ImageList", "ImageListRequest", "ImageListResponse", false, false},
      {"ImageService", "ImageInfo", "ImageInfoRequest", "ImageInfoResponse", false, false},
      {"ImageService", "ImagePullStart", "ImagePullRequest", "ImagePullStartResponse", false,
       false},
      {"ImageService", "ImagePullStatus", "ImagePullStatusRequest", "ImagePullStatusResponse",
       false, false},
      {"LogService", "LogView", "LogViewRequest", "LogViewResponse", false, true},
      {"LogService", "LogStore", "LogStoreRequest", "google.protobuf.Empty", false, false},
      {"LogService", "LogDelete", "LogDeleteRequest", "google.protobuf.Empty", false, false},
      {"VersionService", "VersionGet", "VersionGetRequest", "VersionGetResponse", false, false},
  };
  std::string last_service;
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.service) + "/" + row.method);
    // A change of service restarts the method index. After the six ImageService rows index is 6,
    // and the first LogService row sets it back to 0. The empty initial value makes the first row
    // take this branch too.
    if (last_service != row.service) {
      last_service = row.service;
      index = 0;
    }
    const ServiceDescriptor* s = DescriptorPool::generated_pool()->FindServiceByName(
        std::string("orbweave.api.v1.") + row.service);
    ASSERT_NE(s, nullptr);
    // Guards the method(index) access below against a service with fewer methods than rows.
    ASSERT_LT(index, s->method_count());
    const MethodDescriptor* m = s->method(index++);
    EXPECT_EQ(m->name(), row.method);
    EXPECT_EQ(m->input_type()->full_name(), FullTypeName(row.input));
    EXPECT_EQ(m->output_type()->full_name(), FullTypeName(row.output));
    EXPECT_EQ(m->client_streaming(), row.client_streaming);
    EXPECT_EQ(m->server_streaming(), row.server_streaming);
    // The gRPC path is "/" + service full name + "/" + method name.
    EXPECT_EQ("/" + s->full_name() + "/" + m->name(),
              std::string("/orbweave.api.v1.") + row.service + "/" + row.method);
  }
}

// Checks the options twice: through the parsed extensions, and as exact bytes, which also shows
// that no other option is set beside the annotation.
TEST(DescriptorImageTest, VersionServiceCarriesItsGraphqlAnnotations) {
  const ServiceDescriptor* s =
      DescriptorPool::generated_pool()->FindServiceByName("orbweave.api.v1.VersionService");
  ASSERT_NE(s, nullptr);

  // Service: only the name, present and empty.
  ASSERT_TRUE(s->options().HasExtension(gql::svc));
  const gql::Svc& svc = s->options().GetExtension(gql::svc);
  // Svc is a proto2 message, so a name set to "" differs from one never set. The value alone could
  // not tell them apart, as an unset string also reads as "".
  EXPECT_TRUE(svc.has_name());
  EXPECT_EQ(svc.name(), "");
  EXPECT_FALSE(svc.has_type());
  EXPECT_FALSE(svc.has_ignore());
  // The key 0x1a is field 3 shifted left by 3, plus wire type 2, and the 0x00 after it is the
  // length of the empty name. The explicit size 2 is needed because the constructor without it
  // would stop at the zero byte and yield one character.
  EXPECT_EQ(svc.SerializeAsString(), std::string("\x1a\x00", 2));
  // Field 65030, length-delimited: key varint b2 e0 1f, length 2.
  EXPECT_EQ(s->options().SerializeAsString(), std::string("\xb2\xe0\x1f\x02\x1a\x00", 6));

  // Method: only the type, QUERY.
  ASSERT_EQ(s->method_count(), 1);
  const MethodDescriptor* m = s->method(0);
  ASSERT_TRUE(m->options().HasExtension(gql::rpc));
  const gql::Rpc& rpc = m->options().GetExtension(gql::rpc);
  // QUERY is not the enumeration's zero value, but presence is still checked on its own, as the
  // proto2 getter returns a default for an unset field.
  EXPECT_TRUE(rpc.has_type());
  EXPECT_EQ(rpc.type(), gql::QUERY);
  EXPECT_FALSE(rpc.has_ignore());
  EXPECT_FALSE(rpc.has_name());
  // The key 0x08 is field 1 with wire type 0, a varint, and 0x02 is the number of QUERY.
  EXPECT_EQ(rpc.SerializeAsString(), std::string("\x08\x02", 2));
  // Same key as for the service, because both extensions have number 65030: 65030 * 8 + 2 =
  // 520242, whose 7-bit groups from the lowest up are 0x32, 0x60 and 0x1f. With the continuation
  // bit on the first two, they become b2 e0 1f.
  EXPECT_EQ(m->options().SerializeAsString(), std::string("\xb2\xe0\x1f\x02\x08\x02", 6));
}

// Complements the previous test by requiring the options of the other two services and their
// methods to be empty.
TEST(DescriptorImageTest, OtherServicesCarryNoAnnotations) {
  for (const char* name : {"orbweave.api.v1.ImageService", "orbweave.api.v1.LogService"}) {
    SCOPED_TRACE(name);
    const ServiceDescriptor* s = DescriptorPool::generated_pool()->FindServiceByName(name);
    ASSERT_NE(s, nullptr);
    // A serialized size of 0 is stricter than the absence of the extension: any explicitly set
    // option, such as deprecated, would take up bytes and fail.
    EXPECT_EQ(s->options().ByteSizeLong(), 0u);
    for (int i = 0; i < s->method_count(); ++i) {
      EXPECT_EQ(s->method(i)->options().ByteSizeLong(), 0u) << s->method(i)->name();
    }
  }
}

// Pins the schema behind the annotations. Its extension number and field numbers determine the
// option bytes compared in the VersionService test.
TEST(DescriptorImageTest, GraphqlSchemaDefinesTheAnnotations) {
  const FileDescriptor* f = File("graphql.proto");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(f->package(), "danielvladco.protobuf.graphql");
  ASSERT_EQ(f->dependency_count(), 1);
  // The extended option messages are declared in descriptor.proto, so this import is required.
  EXPECT_EQ(f->dependency(0)->name(), "google/protobuf/descriptor.proto");
  EXPECT_EQ(f->service_count(), 0);

  // One expected extension: its name, the options message it extends and the message type it
  // carries.
  struct Extension {
    const char* name;
    const char* extendee;
    const char* type;
  };
  const std::vector<Extension> extensions = {
      {"field", "google.protobuf.FieldOptions", "danielvladco.protobuf.graphql.Field"},
      {"svc", "google.protobuf.ServiceOptions", "danielvladco.protobuf.graphql.Svc"},
      {"rpc", "google.protobuf.MethodOptions", "danielvladco.protobuf.graphql.Rpc"},
  };
  ASSERT_EQ(f->extension_count(), static_cast<int>(extensions.size()));
  for (int i = 0; i < f->extension_count(); ++i) {
    SCOPED_TRACE(extensions[i].name);
    const FieldDescriptor* x = f->extension(i);
    EXPECT_EQ(x->name(), extensions[i].name);
    // The three extensions can share one number because extension numbers need to be unique only
    // within the message they extend, and each extends a different one.
    EXPECT_EQ(x->number(), 65030);
    // For an extension, containing_type() is the message being extended, not the scope in which
    // the extension was declared.
    EXPECT_EQ(x->containing_type()->full_name(), extensions[i].extendee);
    // message_type() is null for a scalar extension, and the next check dereferences it.
    ASSERT_NE(x->message_type(), nullptr);
    EXPECT_EQ(x->message_type()->full_name(), extensions[i].type);
    EXPECT_EQ(x->label(), kOptional);
  }

  struct Member {
    const char* name;
    int number;
    FieldDescriptor::Type type;
  };
  // Rpc and Svc have identical fields, so both entries of the message list point to this one
  // vector.
  const std::vector<Member> record = {
      {"type", 1, kEnum}, {"ignore", 2, kBool}, {"name", 3, kString}};
  // Field numbers its members differently: ignore is 4 and name is 5 here, against 2 and 3 in the
  // shared list above.
  const std::vector<Member> field = {{"required", 1, kBool},
                                     {"params", 2, kString},
                                     {"dirs", 3, kString},
                                     {"ignore", 4, kBool},
                                     {"name", 5, kString}};
  // Holds pointers to the two vectors above, which must therefore stay alive and unmoved until the
  // loop ends. The order of the entries is the expected order of the messages in the file.
  const std::vector<std::pair<std::string, const std::vector<Member>*>> messages = {
      {"Rpc", &record}, {"Svc", &record}, {"Field", &field}};
  ASSERT_EQ(f->message_type_count(), static_cast<int>(messages.size()));
  for (int i = 0; i < f->message_type_count(); ++i) {
    const Descriptor* m = f->message_type(i);
    SCOPED_TRACE(messages[i].first);
    EXPECT_EQ(m->name(), messages[i].first);
    const auto& members = *messages[i].second;
    // Fatal because the inner loop indexes members by the descriptor's field count.
    ASSERT_EQ(m->field_count(), static_cast<int>(members.size()));
    for (int j = 0; j < m->field_count(); ++j) {
      const FieldDescriptor* x = m->field(j);
      EXPECT_EQ(x->name(), members[j].name);
      EXPECT_EQ(x->number(), members[j].number);
      EXPECT_EQ(x->type(), members[j].type);
      EXPECT_EQ(x->label(), kOptional);
      // Singular proto2 fields track presence even when they are scalars, unlike the proto3 fields
      // checked earlier. The VersionService test relies on this for its has_ checks.
      EXPECT_TRUE(x->has_presence());
      // enum_type() is null for other field types, so the type name is compared only for
      // enumeration fields.
      if (x->type() == kEnum) {
        EXPECT_EQ(x->enum_type()->full_name(), "danielvladco.protobuf.graphql.Type");
      }
    }
  }
}

}  // namespace
