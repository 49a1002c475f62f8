// Checks the registered schemas of "iam.proto" and "secret.proto" against the wire contract the
// platform's IAM and secret services expect: message order (the index paths handed out by
// descriptor access), every field, the methods and their GraphQL annotations.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;
using google::protobuf::MethodDescriptorProto;
using google::protobuf::ServiceDescriptor;

constexpr auto kString = FieldDescriptor::TYPE_STRING;
constexpr auto kBool = FieldDescriptor::TYPE_BOOL;
constexpr auto kInt32 = FieldDescriptor::TYPE_INT32;
constexpr auto kInt64 = FieldDescriptor::TYPE_INT64;
constexpr auto kMessage = FieldDescriptor::TYPE_MESSAGE;
// Singular fields carry this label whether scalar or message; in proto3 it says nothing about the
// `optional` keyword, which EveryField checks on its own.
constexpr auto kOne = FieldDescriptor::LABEL_OPTIONAL;
constexpr auto kRep = FieldDescriptor::LABEL_REPEATED;

constexpr char kPackage[] = "orbweave.api.v1";
constexpr char kIamObject[] = "orbweave.api.v1.IamObject";
constexpr char kStringValue[] = "google.protobuf.StringValue";
constexpr char kBoolValue[] = "google.protobuf.BoolValue";
constexpr char kTimestamp[] = "google.protobuf.Timestamp";
constexpr char kEmpty[] = "google.protobuf.Empty";

// Extension 65030 (length-delimited) of the method or service options, then its record.
const std::string kQueryAnnotation("\xb2\xe0\x1f\x02\x08\x02", 6);    // type: QUERY
// The first three bytes are the tag 65030 * 8 + 2 = 520242 as a varint, and the fourth is the
// length of the record, 2. The total length is passed explicitly because the last byte is zero: a
// constructor taking a plain C string would stop there and keep 5 bytes.
const std::string kServiceAnnotation("\xb2\xe0\x1f\x02\x1a\x00", 6);  // name: ""

// One expected field. Rows of the same message must follow its declaration order, because
// EveryField compares them by position as well as by name. A message without rows is expected to
// have no fields.
struct FieldRow {
  const char* message;  // name inside the package, nested names joined with '.'
  const char* field;
  int number;
  const char* json_name;
  FieldDescriptor::Type type;
  FieldDescriptor::Label label;
  // Compared only when the type is kMessage.
  const char* type_name;  // full name of the message type, "" for scalars
  const char* oneof;      // "" outside a oneof
};

// One expected message and where it sits. The path is what IndexPath must compute for the
// descriptor found under this name.
struct MessageRow {
  const char* name;
  std::vector<int> path;  // index path: top-level position, then nested positions
};

// One expected method. Rows are matched to the service's methods by position, so their order in
// the table is checked too.
struct MethodRow {
  const char* name;
  const char* input;  // full names
  const char* output;
  bool client_streaming;
  bool server_streaming;
  bool query;  // carries the GraphQL query annotation; otherwise no options at all
};

// Everything the parameterized tests expect of one schema file. The tests hold no figures of their
// own for a file beyond what both files share, so a schema change is normally answered by editing
// its table.
struct FileSpec {
  const char* name;
  // In import order; the header test compares them index by index.
  std::vector<std::string> dependencies;
  // Kept apart from the table's size so that the two can be checked against each other.
  int message_count;  // every message, nested and map entries included
  std::vector<MessageRow> messages;
  std::vector<FieldRow> fields;
  // Short name; the tests put the package in front of it.
  const char* service;
  std::vector<MethodRow> methods;
};

// Nested names work unchanged: "Condition.Op" becomes "orbweave.api.v1.Condition.Op", the form in
// which descriptors report and look up a nested message.
std::string Full(const std::string& name) { return std::string(kPackage) + "." + name; }

// Counts the message itself and, by recursion, everything nested in it: SystemVerbsGetResponse
// with its one nested Verb gives 2, and a message with nothing nested gives 1.
int CountMessages(const Descriptor* d) {
  int n = 1;
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountMessages(d->nested_type(i));
  return n;
}

// Appends the message before its nested ones, and keeps what `out` already holds, so callers can
// gather a whole file by calling it once per top-level message. The pointers stay owned by the
// descriptor pool.
void CollectMessages(const Descriptor* d, std::vector<const Descriptor*>* out) {
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) CollectMessages(d->nested_type(i), out);
}

// Climbs from the message to its outermost parent, putting each index in front of those found so
// far. For SystemVerbsGetResponse.Verb it takes 0, then the parent's 5, and returns {5, 0}; a
// top-level message gives a path of length one.
std::vector<int> IndexPath(const Descriptor* d) {
  std::vector<int> path;
  for (; d != nullptr; d = d->containing_type()) path.insert(path.begin(), d->index());
  return path;
}

// The table is built on the first call and lives until the program ends, so the test parameters
// can hold its address. Its 55 messages are 52 top-level ones, indexes 0 to 51, plus three nested.
// Several listed messages, such as PoliciesPutResponse, have no field rows and must therefore be
// empty. BulkPolicyValidate is the one streaming method, in both directions, and shares its
// request and response types with PolicyValidate. PoliciesGetUpstreamRequest and its response are
// expected as messages although no method in the table uses them.
const FileSpec& IamSpec() {
  static const FileSpec spec{
      "iam.proto",
      {"google/protobuf/wrappers.proto", "graphql.proto", "iamtypes.proto"},
      55,
      {
          {"SelfIdentityGetRequest", {0}},
          {"SelfIdentityGetResponse", {1}},
          {"SelfPoliciesGetRequest", {2}},
          {"SelfPoliciesGetResponse", {3}},
          {"SystemVerbsGetRequest", {4}},
          {"SystemVerbsGetResponse", {5}},
          {"PoliciesPutRequest", {6}},
          {"PoliciesPutResponse", {7}},
          {"PoliciesGetRequest", {8}},
          {"PoliciesGetResponse", {9}},
          {"PoliciesDeleteRequest", {10}},
          {"PoliciesDeleteResponse", {11}},
          {"Policy", {12}},
          {"Condition", {13}},
          {"PolicyClientContext", {14}},
          {"PolicyValidateRequest", {15}},
          {"PolicyValidateResponse", {16}},
          {"PolicySpeculativeValidateRequest", {17}},
          {"PolicySpeculativeValidateResponse", {18}},
          {"PolicyRefreshRequest", {19}},
          {"PolicyRefreshResponse", {20}},
          {"PoliciesGetUpstreamRequest", {21}},
          {"PoliciesGetUpstreamResponse", {22}},
          {"Account", {23}},
          {"Realm", {24}},
          {"Organization", {25}},
          {"AccountGetRequest", {26}},
          {"AccountGetResponse", {27}},
          {"AccountPutRequest", {28}},
          {"AccountPutResponse", {29}},
          {"AccountExistRequest", {30}},
          {"AccountExistResponse", {31}},
          {"AccountDeleteRequest", {32}},
          {"AccountDeleteResponse", {33}},
          {"AccountEnableRequest", {34}},
          {"AccountEnableResponse", {35}},
          {"RealmPutResponse", {36}},
          {"RealmGetRequest", {37}},
          {"RealmGetResponse", {38}},
          {"RealmListRequest", {39}},
          {"RealmListResponse", {40}},
          {"RealmDeleteRequest", {41}},
          {"RealmDeleteResponse", {42}},
          {"RealmEnableRequest", {43}},
          {"RealmEnableResponse", {44}},
          {"RealmLookupRequest", {45}},
          {"RealmLookupResponse", {46}},
          {"RealmPriority", {47}},
          {"RealmPolicyPriorityPutResult", {48}},
          {"RealmPolicyPriorityGetRequest", {49}},
          {"RealmAddNoteRequest", {50}},
          {"RealmAddNoteResult", {51}},
          {"SystemVerbsGetResponse.Verb", {5, 0}},
          {"Condition.Op", {13, 0}},
          {"PolicySpeculativeValidateResponse.AcceptedEntry", {18, 0}},
      },
      {
          {"SelfIdentityGetResponse", "uuid", 1, "uuid", kString, kOne, "", ""},
          {"SelfIdentityGetResponse", "realm", 2, "realm", kString, kOne, "", ""},
          {"SelfIdentityGetResponse", "identity", 3, "identity", kString, kRep, "", ""},
          {"SelfIdentityGetResponse", "adjectives", 4, "adjectives", kString, kRep, "", ""},
          {"SelfPoliciesGetRequest", "realm", 1, "realm", kString, kOne, "", ""},
          {"SelfPoliciesGetRequest", "verb", 2, "verb", kString, kOne, "", ""},
          {"SelfPoliciesGetResponse", "policies", 1, "policies", kMessage, kRep,
           "orbweave.api.v1.Policy", ""},
          {"SystemVerbsGetResponse", "verbs", 1, "verbs", kMessage, kRep,
           "orbweave.api.v1.SystemVerbsGetResponse.Verb", ""},
          {"SystemVerbsGetResponse.Verb", "verb", 1, "verb", kString, kOne, "", ""},
          {"SystemVerbsGetResponse.Verb", "object", 2, "object", kString, kOne, "", ""},
          {"PoliciesPutRequest", "default_realm", 1, "defaultRealm", kString, kOne, "", ""},
          {"PoliciesPutRequest", "policies", 2, "policies", kMessage, kRep,
           "orbweave.api.v1.Policy", ""},
          {"PoliciesGetRequest", "address", 1, "address", kMessage, kOne, kIamObject, ""},
          {"PoliciesGetRequest", "expanded", 2, "expanded", kBool, kOne, "", ""},
          {"PoliciesGetResponse", "policies", 1, "policies", kMessage, kRep,
           "orbweave.api.v1.Policy", ""},
          {"PoliciesDeleteRequest", "address", 1, "address", kMessage, kOne, kIamObject, ""},
          {"Policy", "name", 1, "name", kString, kOne, "", ""},
          {"Policy", "realm", 2, "realm", kString, kOne, "", ""},
          {"Policy", "subject", 3, "subject", kString, kOne, "", ""},
          {"Policy", "adjective", 4, "adjective", kMessage, kOne, kStringValue, ""},
          {"Policy", "verb", 5, "verb", kString, kOne, "", ""},
          {"Policy", "adverb", 6, "adverb", kMessage, kOne, kStringValue, ""},
          {"Policy", "object", 7, "object", kString, kOne, "", ""},
          {"Policy", "object_adjective", 8, "objectAdjective", kMessage, kOne, kStringValue, ""},
          {"Policy", "allow", 9, "allow", kBool, kOne, "", ""},
          {"Policy", "invert_subject", 10, "invertSubject", kMessage, kOne, kBoolValue, ""},
          {"Policy", "invert_verb", 11, "invertVerb", kMessage, kOne, kBoolValue, ""},
          {"Policy", "invert_object", 12, "invertObject", kMessage, kOne, kBoolValue, ""},
          {"Policy", "conditions", 13, "conditions", kMessage, kRep, "orbweave.api.v1.Condition",
           ""},
          {"Condition", "operator", 1, "operator", kMessage, kOne, "orbweave.api.v1.Condition.Op",
           "type"},
          {"Condition", "string", 2, "string", kString, kOne, "", "type"},
          {"Condition", "bool", 3, "bool", kBool, kOne, "", "type"},
          {"Condition", "int64", 4, "int64", kInt64, kOne, "", "type"},
          {"Condition.Op", "operator", 1, "operator", kString, kOne, "", ""},
          {"Condition.Op", "operands", 2, "operands", kMessage, kRep, "orbweave.api.v1.Condition",
           ""},
          {"PolicyClientContext", "sourcing_account", 1, "sourcingAccount", kString, kOne, "", ""},
          {"PolicyClientContext", "sourcing_realm", 2, "sourcingRealm", kString, kOne, "", ""},
          {"PolicyClientContext", "destination_account", 3, "destinationAccount", kString, kOne, "",
           ""},
          {"PolicyClientContext", "destination_realm", 4, "destinationRealm", kString, kOne, "",
           ""},
          {"PolicyValidateRequest", "subjects", 1, "subjects", kString, kRep, "", ""},
          {"PolicyValidateRequest", "adjectives", 2, "adjectives", kString, kRep, "", ""},
          {"PolicyValidateRequest", "verb", 3, "verb", kString, kOne, "", ""},
          {"PolicyValidateRequest", "adverbs", 4, "adverbs", kString, kRep, "", ""},
          {"PolicyValidateRequest", "object", 5, "object", kMessage, kOne, kIamObject, ""},
          {"PolicyValidateRequest", "object_adjectives", 6, "objectAdjectives", kString, kRep, "",
           ""},
          {"PolicyValidateRequest", "client_context", 7, "clientContext", kMessage, kOne,
           "orbweave.api.v1.PolicyClientContext", ""},
          {"PolicyValidateResponse", "result", 1, "result", kBool, kOne, "", ""},
          {"PolicySpeculativeValidateRequest", "trials", 1, "trials", kMessage, kRep,
           "orbweave.api.v1.PolicyValidateRequest", ""},
          {"PolicySpeculativeValidateRequest", "candidate_policies", 2, "candidatePolicies",
           kMessage, kRep, "orbweave.api.v1.Policy", ""},
          {"PolicySpeculativeValidateResponse", "accepted", 1, "accepted", kMessage, kRep,
           "orbweave.api.v1.PolicySpeculativeValidateResponse.AcceptedEntry", ""},
          {"PolicySpeculativeValidateResponse.AcceptedEntry", "key", 1, "key", kString, kOne, "",
           ""},
          {"PolicySpeculativeValidateResponse.AcceptedEntry", "value", 2, "value", kBool, kOne, "",
           ""},
          {"Account", "name", 1, "name", kString, kOne, "", ""},
          {"Account", "enabled", 2, "enabled", kBool, kOne, "", ""},
          {"Account", "internal_uuid", 3, "internalUuid", kString, kOne, "", ""},
          {"Realm", "address", 1, "address", kMessage, kOne, kIamObject, ""},
          {"Realm", "priority", 2, "priority", kInt32, kOne, "", ""},
          {"Realm", "enabled", 3, "enabled", kBool, kOne, "", ""},
          {"Realm", "notes", 4, "notes", kString, kRep, "", ""},
          {"Organization", "realm", 1, "realm", kMessage, kOne, "orbweave.api.v1.Realm", ""},
          {"Organization", "accounts", 2, "accounts", kMessage, kRep, "orbweave.api.v1.Account",
           ""},
          {"AccountGetRequest", "address", 1, "address", kMessage, kOne, kIamObject, ""},
          {"AccountGetResponse", "accounts", 1, "accounts", kMessage, kRep,
           "orbweave.api.v1.Account", ""},
          {"AccountPutRequest", "address", 1, "address", kMessage, kOne, kIamObject, ""},
          {"AccountPutRequest", "human_name", 2, "humanName", kString, kOne, "", ""},
          {"AccountPutResponse", "account_id", 1, "accountId", kString, kOne, "", ""},
          {"AccountExistRequest", "address", 1, "address", kMessage, kOne, kIamObject, ""},
          {"AccountExistResponse", "present", 1, "present", kBool, kOne, "", ""},
          {"AccountDeleteRequest", "address", 1, "address", kMessage, kOne, kIamObject, ""},
          {"AccountEnableRequest", "address", 1, "address", kMessage, kOne, kIamObject, ""},
          {"RealmGetRequest", "address", 1, "address", kMessage, kOne, kIamObject, ""},
          {"RealmGetResponse", "organization", 1, "organization", kMessage, kOne,
           "orbweave.api.v1.Organization", ""},
          {"RealmListRequest", "filter", 1, "filter", kString, kOne, "", ""},
          {"RealmListResponse", "organizations", 1, "organizations", kMessage, kRep,
           "orbweave.api.v1.Organization", ""},
          {"RealmDeleteRequest", "address", 1, "address", kMessage, kOne, kIamObject, ""},
          {"RealmEnableRequest", "address", 1, "address", kMessage, kOne, kIamObject, ""},
          {"RealmLookupRequest", "account_id", 1, "accountId", kString, kOne, "", ""},
          {"RealmLookupResponse", "address", 1, "address", kMessage, kOne, kIamObject, ""},
          {"RealmPriority", "address", 1, "address", kMessage, kOne, kIamObject, ""},
          {"RealmPriority", "priority", 2, "priority", kInt32, kOne, "", ""},
          {"RealmPolicyPriorityGetRequest", "address", 1, "address", kMessage, kOne, kIamObject,
           ""},
          {"RealmAddNoteRequest", "address", 1, "address", kMessage, kOne, kIamObject, ""},
          {"RealmAddNoteRequest", "note", 2, "note", kString, kOne, "", ""},
      },
      "IamService",
      {
          {"SelfIdentityGet", "orbweave.api.v1.SelfIdentityGetRequest",
           "orbweave.api.v1.SelfIdentityGetResponse", false, false, true},
          {"SelfPoliciesGet", "orbweave.api.v1.SelfPoliciesGetRequest",
           "orbweave.api.v1.SelfPoliciesGetResponse", false, false, true},
          {"SystemVerbsGet", "orbweave.api.v1.SystemVerbsGetRequest",
           "orbweave.api.v1.SystemVerbsGetResponse", false, false, true},
          {"PoliciesPut", "orbweave.api.v1.PoliciesPutRequest",
           "orbweave.api.v1.PoliciesPutResponse", false, false, false},
          {"PoliciesGet", "orbweave.api.v1.PoliciesGetRequest",
           "orbweave.api.v1.PoliciesGetResponse", false, false, true},
          {"PoliciesDelete", "orbweave.api.v1.PoliciesDeleteRequest",
           "orbweave.api.v1.PoliciesDeleteResponse", false, false, false},
          {"PolicyValidate", "orbweave.api.v1.PolicyValidateRequest",
           "orbweave.api.v1.PolicyValidateResponse", false, false, true},
          {"BulkPolicyValidate", "orbweave.api.v1.PolicyValidateRequest",
           "orbweave.api.v1.PolicyValidateResponse", true, true, true},
          {"PolicySpeculativeValidate", "orbweave.api.v1.PolicySpeculativeValidateRequest",
           "orbweave.api.v1.PolicySpeculativeValidateResponse", false, false, true},
          {"PolicyRefresh", "orbweave.api.v1.PolicyRefreshRequest",
           "orbweave.api.v1.PolicyRefreshResponse", false, false, false},
          {"AccountGet", "orbweave.api.v1.AccountGetRequest", "orbweave.api.v1.AccountGetResponse",
           false, false, true},
          {"AccountPut", "orbweave.api.v1.AccountPutRequest", "orbweave.api.v1.AccountPutResponse",
           false, false, false},
          {"AccountExist", "orbweave.api.v1.AccountExistRequest",
           "orbweave.api.v1.AccountExistResponse", false, false, true},
          {"AccountDelete", "orbweave.api.v1.AccountDeleteRequest",
           "orbweave.api.v1.AccountDeleteResponse", false, false, false},
          {"AccountEnable", "orbweave.api.v1.AccountEnableRequest",
           "orbweave.api.v1.AccountEnableResponse", false, false, false},
          {"RealmPut", "orbweave.api.v1.Realm", "orbweave.api.v1.RealmPutResponse", false, false,
           false},
          {"RealmGet", "orbweave.api.v1.RealmGetRequest", "orbweave.api.v1.RealmGetResponse", false,
           false, true},
          {"RealmList", "orbweave.api.v1.RealmListRequest", "orbweave.api.v1.RealmListResponse",
           false, false, true},
          {"RealmLookup", "orbweave.api.v1.RealmLookupRequest",
           "orbweave.api.v1.RealmLookupResponse", false, false, true},
          {"RealmDelete", "orbweave.api.v1.RealmDeleteRequest",
           "orbweave.api.v1.RealmDeleteResponse", false, false, false},
          {"RealmEnable", "orbweave.api.v1.RealmEnableRequest",
           "orbweave.api.v1.RealmEnableResponse", false, false, false},
          {"RealmPolicyPriorityPut", "orbweave.api.v1.RealmPriority",
           "orbweave.api.v1.RealmPolicyPriorityPutResult", false, false, false},
          {"RealmPolicyPriorityGet", "orbweave.api.v1.RealmPolicyPriorityGetRequest",
           "orbweave.api.v1.RealmPriority", false, false, true},
          {"RealmAddNote", "orbweave.api.v1.RealmAddNoteRequest",
           "orbweave.api.v1.RealmAddNoteResult", false, false, false},
      },
  };
  return spec;
}

// Built and kept like the table above. All 8 messages are top-level, so each path has one element.
// SecretPutResponse and SecretDeleteResponse must exist in the schema even though SecretPut and
// SecretDelete return google.protobuf.Empty: dropping them would shift the index of
// SecretExistsResponse from 7 to 5.
const FileSpec& SecretSpec() {
  static const FileSpec spec{
      "secret.proto",
      {"google/protobuf/empty.proto", "google/protobuf/timestamp.proto",
       "google/protobuf/wrappers.proto", "graphql.proto", "iamtypes.proto"},
      8,
      {
          {"SecretKeySpecification", {0}},
          {"SecretMetadata", {1}},
          {"SecretSpecification", {2}},
          {"SecretListRequest", {3}},
          {"SecretListResponse", {4}},
          {"SecretPutResponse", {5}},
          {"SecretDeleteResponse", {6}},
          {"SecretExistsResponse", {7}},
      },
      {
          {"SecretKeySpecification", "key", 1, "key", kMessage, kOne, kIamObject, ""},
          {"SecretMetadata", "created_by", 1, "createdBy", kMessage, kOne, kStringValue, ""},
          {"SecretMetadata", "created", 2, "created", kMessage, kOne, kTimestamp, ""},
          {"SecretSpecification", "metadata", 1, "metadata", kMessage, kOne,
           "orbweave.api.v1.SecretMetadata", ""},
          {"SecretSpecification", "key", 2, "key", kMessage, kOne, kIamObject, ""},
          {"SecretSpecification", "value", 3, "value", kString, kOne, "", ""},
          {"SecretListRequest", "keyspec", 1, "keyspec", kMessage, kOne, kIamObject, ""},
          {"SecretListResponse", "keys", 1, "keys", kMessage, kRep, kIamObject, ""},
          {"SecretPutResponse", "ok", 1, "ok", kBool, kOne, "", ""},
          {"SecretDeleteResponse", "ok", 1, "ok", kBool, kOne, "", ""},
          {"SecretExistsResponse", "metadata", 1, "metadata", kMessage, kOne,
           "orbweave.api.v1.SecretMetadata", ""},
          {"SecretExistsResponse", "does_exist", 2, "doesExist", kBool, kOne, "", ""},
      },
      "SecretService",
      {
          {"SecretGet", "orbweave.api.v1.SecretKeySpecification",
           "orbweave.api.v1.SecretSpecification", false, false, true},
          {"SecretExists", "orbweave.api.v1.SecretKeySpecification",
           "orbweave.api.v1.SecretExistsResponse", false, false, true},
          {"SecretList", "orbweave.api.v1.SecretListRequest", "orbweave.api.v1.SecretListResponse",
           false, false, true},
          {"SecretPut", "orbweave.api.v1.SecretSpecification", kEmpty, false, false, false},
          {"SecretDelete", "orbweave.api.v1.SecretKeySpecification", kEmpty, false, false, false},
      },
  };
  return spec;
}

// Runs each test below once per schema file. The parameter is a pointer to one of the static
// tables, so nothing is copied and the tables outlive the tests.
class SchemaFileTest : public ::testing::TestWithParam<const FileSpec*> {
 protected:
  void SetUp() override {
    // No generated header is included here, so the lookup depends on the generated code of the
    // schema being linked into the test program, which registers it in this pool.
    file_ = DescriptorPool::generated_pool()->FindFileByName(GetParam()->name);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use file_
    // without checking it again.
    ASSERT_NE(file_, nullptr) << GetParam()->name << " is not registered";
  }

  // Owned by the generated pool, never released here.
  const FileDescriptor* file_ = nullptr;
};

TEST_P(SchemaFileTest, FileHeader) {
  const FileSpec& spec = *GetParam();
  EXPECT_EQ(file_->package(), kPackage);
  EXPECT_EQ(file_->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file_->options().go_package(), "pkg/api/v1;api");
  // Fatal on a mismatch, because the loop below uses the same index for the descriptor and for the
  // expected list.
  ASSERT_EQ(file_->dependency_count(), static_cast<int>(spec.dependencies.size()));
  for (int i = 0; i < file_->dependency_count(); ++i) {
    EXPECT_EQ(file_->dependency(i)->name(), spec.dependencies[i]) << "import " << i;
  }
  EXPECT_EQ(file_->enum_type_count(), 0);
  EXPECT_EQ(file_->extension_count(), 0);
  // ServiceMethodsAndAnnotations relies on this single service when it takes the one at index 0.
  EXPECT_EQ(file_->service_count(), 1);
}

// Compares totals first, then finds every listed message by name and checks its place. With equal
// counts and each row found in this file, the schema can hold no message that the table lacks,
// provided the rows are distinct.
TEST_P(SchemaFileTest, MessageCountsAndOrder) {
  const FileSpec& spec = *GetParam();
  int total = 0;
  int top_level = 0;
  for (int i = 0; i < file_->message_type_count(); ++i) {
    // Adds each top-level message together with its nested ones, so the total is comparable with
    // message_count, not with message_type_count().
    total += CountMessages(file_->message_type(i));
  }
  // A path of length one marks a top-level message: 52 rows of the IAM table and all 8 of the
  // secret table.
  for (const MessageRow& row : spec.messages) top_level += row.path.size() == 1 ? 1 : 0;
  EXPECT_EQ(total, spec.message_count);
  // Checks the table against its own stated count, so a row forgotten in the table is told apart
  // from a message missing in the schema.
  EXPECT_EQ(static_cast<int>(spec.messages.size()), spec.message_count);
  EXPECT_EQ(file_->message_type_count(), top_level);

  for (const MessageRow& row : spec.messages) {
    // The lookup covers the file's whole pool, where both schemas and their imports share a
    // package or sit side by side; the file comparison that follows makes sure the message found
    // was declared in this one.
    const Descriptor* d = file_->pool()->FindMessageTypeByName(Full(row.name));
    ASSERT_NE(d, nullptr) << row.name;
    EXPECT_EQ(d->file(), file_) << row.name;
    // Order matters here: a new message inserted at the top of the file would raise every
    // top-level index by one and fail each row, while one appended at the end leaves the existing
    // paths as they are.
    EXPECT_EQ(IndexPath(d), row.path) << row.name;
  }
  // Only the map field's entry is a map entry.
  std::vector<const Descriptor*> all;
  for (int i = 0; i < file_->message_type_count(); ++i) {
    CollectMessages(file_->message_type(i), &all);
  }
  for (const Descriptor* d : all) {
    // Protobuf turns a map field into a repeated field of a nested entry message named after it,
    // so `accepted` yields AcceptedEntry. In the secret schema no message has that name, and the
    // option must be false throughout.
    EXPECT_EQ(d->options().map_entry(), d->name() == "AcceptedEntry") << d->full_name();
  }
}

// Works in two directions. The first loop goes from the table to the schema and compares each
// listed field; the second goes from the schema to the table and compares counts and positions,
// which is what exposes fields the table does not list.
TEST_P(SchemaFileTest, EveryField) {
  const FileSpec& spec = *GetParam();
  std::map<std::string, int> expected_counts;
  for (const FieldRow& row : spec.fields) {
    SCOPED_TRACE(std::string(row.message) + "." + row.field);
    // Keyed by full name, since that is what the second loop has at hand from the descriptors.
    ++expected_counts[Full(row.message)];
    const Descriptor* d = file_->pool()->FindMessageTypeByName(Full(row.message));
    ASSERT_NE(d, nullptr);
    // Searched by name, so a field that merely moved still has its number and type compared here,
    // and only the position check further down reports the move.
    const FieldDescriptor* f = d->FindFieldByName(row.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), row.number);
    EXPECT_EQ(f->json_name(), row.json_name);
    EXPECT_EQ(f->type(), row.type);
    EXPECT_EQ(f->label(), row.label);
    // An `optional` keyword would leave the label unchanged but add presence tracking to a scalar
    // field, so it has to be ruled out explicitly.
    EXPECT_FALSE(f->has_optional_keyword());
    // A scalar field has no message type and the accessor returns null for it, so this guard must
    // stay ahead of the dereference.
    if (row.type == kMessage) {
      EXPECT_EQ(f->message_type()->full_name(), row.type_name);
    }
    // Synthetic oneofs are skipped by this accessor. Null means the field is outside a oneof,
    // which the table writes as an empty string; the four fields of Condition give "type".
    const auto* oneof = f->real_containing_oneof();
    EXPECT_EQ(oneof == nullptr ? std::string() : oneof->name(), row.oneof);
    // `accepted` is the one map field in the tables, so the name alone decides the expectation.
    // The conversion to std::string makes this a comparison of text, not of pointers.
    EXPECT_EQ(f->is_map(), std::string(row.field) == "accepted");
  }

  // Declaration order inside each message is the order of the table, and nothing is extra.
  std::vector<const Descriptor*> all;
  for (int i = 0; i < file_->message_type_count(); ++i) {
    CollectMessages(file_->message_type(i), &all);
  }
  for (const Descriptor* d : all) {
    SCOPED_TRACE(d->full_name());
    // The map's operator[] inserts 0 for a name it has not seen, so a message without rows, such
    // as PoliciesPutResponse, is required to have no fields.
    EXPECT_EQ(d->field_count(), expected_counts[d->full_name()]);
    // This count includes synthetic oneofs, unlike the check above. The short name is compared, so
    // the nested Condition.Op, whose name is "Op", is expected to have none.
    EXPECT_EQ(d->oneof_decl_count(), d->name() == "Condition" ? 1 : 0);
    // Position within the current message only: rows of other messages are skipped without
    // advancing it. For Policy, "name" is compared at 0, "realm" at 1, and "conditions" at 12.
    int position = 0;
    for (const FieldRow& row : spec.fields) {
      if (Full(row.message) != d->full_name()) continue;
      // The count check above is not fatal, so a table with more rows than the message has fields
      // still arrives here; the bound keeps the surplus rows from reading past the last field.
      if (position < d->field_count()) {
        EXPECT_EQ(d->field(position)->name(), row.field);
      }
      ++position;
    }
  }
}

// Checks the service as a whole, then each method at the position of its row: name, types,
// streaming flags and options.
TEST_P(SchemaFileTest, ServiceMethodsAndAnnotations) {
  const FileSpec& spec = *GetParam();
  const ServiceDescriptor* service = file_->service(0);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), Full(spec.service));
  // The complete serialized options are compared, so the annotation must be there exactly and no
  // other service option may join it.
  EXPECT_EQ(service->options().SerializeAsString(), kServiceAnnotation);

  // Fatal, because spec.methods is indexed with the service's method count as the bound.
  ASSERT_EQ(service->method_count(), static_cast<int>(spec.methods.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    // A method inserted in the middle would pair every later row with the wrong method, so a new
    // one needs its row at the same position.
    const MethodRow& row = spec.methods[i];
    const auto* method = service->method(i);
    SCOPED_TRACE(row.name);
    EXPECT_EQ(method->name(), row.name);
    // The path gRPC puts on the wire, for example "/orbweave.api.v1.IamService/AccountGet", which
    // is also the form the client wrappers take as full_method.
    EXPECT_EQ("/" + method->service()->full_name() + "/" + method->name(),
              "/orbweave.api.v1." + std::string(spec.service) + "/" + row.name);
    EXPECT_EQ(method->input_type()->full_name(), row.input);
    EXPECT_EQ(method->output_type()->full_name(), row.output);
    EXPECT_EQ(method->client_streaming(), row.client_streaming);
    EXPECT_EQ(method->server_streaming(), row.server_streaming);
    // The copy is needed for has_options(): the descriptor's options() returns a default object
    // when nothing was declared, which hides whether options were written at all.
    MethodDescriptorProto proto;
    method->CopyTo(&proto);
    // Works both ways: AccountGet must carry options, and AccountPut must carry none of any kind.
    EXPECT_EQ(proto.has_options(), row.query);
    if (row.query) {
      // Equality of all the bytes means a query method has the annotation and nothing besides.
      EXPECT_EQ(proto.options().SerializeAsString(), kQueryAnnotation);
    }
  }
}

// The addresses of the two static tables become the parameters, giving two instances of each test
// above.
INSTANTIATE_TEST_SUITE_P(IamAndSecret, SchemaFileTest, ::testing::Values(&IamSpec(), &SecretSpec()),
                         [](const auto& info) {
                           std::string name = info.param->name;
                           // Cuts the name at the first dot, turning "iam.proto" into "iam".
                           // GoogleTest allows only letters, digits and underscores in a parameter
                           // name, so the dot could not stay.
                           return name.substr(0, name.find('.'));
                         });

// The serialized schema with every JSON name filled in, as peers embed it, has a known size: a
// coarse whole-file check that catches added, dropped or renamed parts and stray options.
TEST(IamSchemaFile, SerializedDescriptorSize) {
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("iam.proto");
  ASSERT_NE(file, nullptr);
  FileDescriptorProto proto;
  // This must come first: CopyTo builds the messages and fields but leaves the JSON names out, and
  // CopyJsonNameTo then fills them into that existing structure.
  file->CopyTo(&proto);
  file->CopyJsonNameTo(&proto);
  // The figure changes with nearly every edit of the schema, even a field name one letter longer,
  // and has to be updated together with the table. Changes that keep the size, such as swapping
  // two fields, are left to the position checks above.
  EXPECT_EQ(proto.ByteSizeLong(), 7257u);
}

}  // namespace
