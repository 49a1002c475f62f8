// Checks the registered descriptors of the workflow, gateway, metadata, scheduling,
// provisioning, data and volume schema files against the contract that other components
// build on: imports, message order, enumerations, methods with their streaming kinds and the
// GraphQL annotations of services and methods.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data.pb.h"
#include "graphql.pb.h"
#include "metadata.pb.h"
#include "provision.pb.h"
#include "schedule.pb.h"
#include "tagger/tagger.pb.h"
#include "volume.pb.h"
#include "workflow.pb.h"
#include "workflow_definition.pb.h"
#include "workflow_gateway.pb.h"

namespace {

namespace pb = google::protobuf;
namespace gql = danielvladco::protobuf::graphql;
namespace api = orbweave::api::v1;

// Looks a schema file up by the name it is imported under, and gives null when no linked code
// registered that name, so callers assert on the result before using it. The static flag is
// computed once, on the first call. A new row in Files() needs a type of its schema in this chain
// too, otherwise the linker may drop the registration and the lookup fails. "tagger/tagger.proto"
// needs no entry, because workflow_definition.proto imports it.
const pb::FileDescriptor* File(const std::string& name) {
  // One generated type per file keeps every registration linked in.
  static const bool linked =
      api::WorkflowDefinition::descriptor() && api::WorkflowPlan::descriptor() &&
      api::TerminalSize::descriptor() && api::MetadataJob::descriptor() &&
      api::ScheduleResource::descriptor() && api::ProvisionResource::descriptor() &&
      api::DataCopySpec::descriptor() && api::VolumeCreateRequest::descriptor();
  // Reading the flag here also keeps it in use. It has to be an EXPECT, since gtest's ASSERT
  // macros return without a value and cannot stand in a function that returns a pointer.
  EXPECT_TRUE(linked);
  // The generated pool holds the schemas compiled into this binary, so the test reads what the
  // generated code registered and not a .proto file on disk.
  return pb::DescriptorPool::generated_pool()->FindFileByName(name);
}

// Counts the message itself plus everything declared inside it, at any depth. The schema compiler
// turns each map field into a nested entry message, so a message with one map field and no other
// nested type counts as 2.
int CountMessages(const pb::Descriptor* m) {
  int n = 1;
  for (int i = 0; i < m->nested_type_count(); ++i) n += CountMessages(m->nested_type(i));
  return n;
}

// How a service or method is annotated.
enum class Annotation {
  // Kept apart from kEmpty because a declared options block with nothing in it still leaves a
  // record in the descriptor, and the contract distinguishes the two.
  kNone,   // no options record
  kEmpty,  // an options record with nothing set
  // DeclaredOptions also returns this value for any record that has something set, before its
  // content has been looked at. ServiceAnnotation and MethodAnnotation narrow it down, so take
  // results from those two and not from DeclaredOptions.
  kQuery,  // method: the GraphQL annotation with type QUERY and nothing else
  kSvc,    // service: the GraphQL annotation with only its name, present and empty
};

// One expected method. The type names are written without their package, since the test puts
// "orbweave.api.v1." in front of them; a type from another package cannot be expressed in this
// table.
struct Method {
  const char* name;
  const char* input;
  const char* output;
  // Both flags true means a bidirectional stream, as for WorkflowGatewayExec; only the second one
  // true means one request answered by a stream, as for WorkflowList.
  bool client_streaming;
  bool server_streaming;
  Annotation annotation;
};

// One expected top-level enumeration. The position of a value is also its expected number, so the
// table can describe only enumerations that count up from 0 without gaps or aliases.
struct Enum {
  const char* name;
  std::vector<std::string> values;  // numbered 0, 1, ...
};

// The full expectation for one schema file. The lists are compared element by element in
// declaration order, so moving an import, message, value or method within the .proto file fails
// the test even when nothing is added or removed.
struct FileRow {
  const char* name;
  std::vector<std::string> imports;
  std::vector<std::string> messages;  // top level, in descriptor order
  int message_types;                  // nested ones and map entries included
  // Covers enumerations declared at file level; one nested in a message is not looked at through
  // this list.
  std::vector<Enum> enums;
  const char* service;  // "" when none
  // Read only when service is not "", so the N in a row without a service is just a filler.
  Annotation service_annotation;
  std::vector<Method> methods;
};

// Short names that keep the table rows compact. S can match only a service and Q only a method:
// ServiceAnnotation never returns kQuery and MethodAnnotation never returns kSvc, so a row that
// mixes them up fails.
constexpr auto N = Annotation::kNone;
constexpr auto E = Annotation::kEmpty;
constexpr auto Q = Annotation::kQuery;
constexpr auto S = Annotation::kSvc;

// Holds the contract table as a function-local static. It is built on the first call and lives
// until the program ends, so the reference stays valid and no other static object's initialization
// order matters.
const std::vector<FileRow>& Files() {
  // Each row states the declared types, which cannot be derived from a method's name.
  // WorkflowStop, for instance, takes WorkflowIDRequest, although the file also declares a
  // WorkflowStopRequest. The type count exceeds the number of listed messages by the number of
  // nested ones: schedule.proto lists 34 messages and expects 41 types, so 7 are nested, while
  // volume.proto has 6 of each and nests none.
  static const std::vector<FileRow> rows = {
      {"workflow_definition.proto",
       {"tagger/tagger.proto"},
       {"WorkflowDefinition"},
       22,
       {},
       "",
       N,
       {}},
      {"workflow.proto",
       {"google/protobuf/timestamp.proto", "graphql.proto", "iamtypes.proto",
        "workflow_definition.proto"},
       {"WorkflowIDRequest", "WorkflowIDResponse", "WorkflowStartRequest", "WorkflowStatusResponse",
        "WorkflowStopRequest", "WorkflowPlan", "WorkflowStage", "WorkflowListRequest",
        "WorkflowListResponse", "Workflow", "WorkflowGetRequest", "WorkflowGetResponse"},
       12,
       {{"StageStatus",
         {"STAGE_STATUS_UNSPECIFIED", "STAGE_STATUS_STARTED", "STAGE_STATUS_FINISHED"}},
        {"StageKind",
         {"STAGE_KIND_UNSPECIFIED", "STAGE_KIND_WORKFLOW", "STAGE_KIND_JOB", "STAGE_KIND_FILE",
          "STAGE_KIND_IMAGE", "STAGE_KIND_VOLUME"}}},
       "WorkflowService",
       S,
       {{"WorkflowStart", "WorkflowStartRequest", "WorkflowIDResponse", false, false, N},
        {"WorkflowStatus", "WorkflowIDRequest", "WorkflowStatusResponse", false, false, Q},
        {"WorkflowStop", "WorkflowIDRequest", "WorkflowIDResponse", false, false, N},
        {"WorkflowList", "WorkflowListRequest", "WorkflowListResponse", false, true, Q},
        {"WorkflowGet", "WorkflowGetRequest", "WorkflowGetResponse", false, false, Q}}},
      {"workflow_gateway.proto",
       {"graphql.proto", "iamtypes.proto"},
       {"TerminalSize", "WorkflowGatewayExecRequest", "WorkflowGatewayExecResponse",
        "WorkflowGatewayAttachRequest", "WorkflowGatewayAttachResponse", "WorkflowGatewayLogShow",
        "WorkflowGatewayLogRequest", "WorkflowGatewayLogResponse",
        "WorkflowGatewayPortForwardRequest", "WorkflowGatewayPortForwardResponse"},
       10,
       {{"WorkflowGatewayLogCommand", {"WORKFLOW_GATEWAY_LOG_COMMAND_UNSPECIFIED"}}},
       "WorkflowGatewayService",
       S,
       {{"WorkflowGatewayExec", "WorkflowGatewayExecRequest", "WorkflowGatewayExecResponse", true,
         true, N},
        {"WorkflowGatewayAttach", "WorkflowGatewayAttachRequest", "WorkflowGatewayAttachResponse",
         true, true, N},
        {"WorkflowGatewayLog", "WorkflowGatewayLogRequest", "WorkflowGatewayLogResponse", false,
         true, N},
        {"WorkflowGatewayPortForward", "WorkflowGatewayPortForwardRequest",
         "WorkflowGatewayPortForwardResponse", true, true, N}}},
      {"metadata.proto",
       {"google/protobuf/timestamp.proto", "google/protobuf/wrappers.proto", "iamtypes.proto"},
       {"MetadataWorkflowCreateRequest",
        "MetadataWorkflowCreateResponse",
        "MetadataWorkflowAddJobRequest",
        "MetadataWorkflowAddJobResponse",
        "MetadataWorkflowUpdateRequest",
        "MetadataWorkflowUpdateResponse",
        "MetadataWorkflowUpdate",
        "MetadataJobUpdate",
        "MetadataFileUpdate",
        "MetadataVolumeUpdate",
        "MetadataImageUpdate",
        "MetadataWorkflowGetRequest",
        "MetadataWorkflowGetResponse",
        "MetadataWorkflowJobGetRequest",
        "MetadataWorkflowJobGetResponse",
        "MetadataWorkflowDescribeRequest",
        "MetadataWorkflowDescribeResponse",
        "MetadataWorkflowListRequest",
        "MetadataWorkflowListResponse",
        "MetadataWorkflowJobsListRequest",
        "MetadataWorkflowJobsListResponse",
        "MetadataWorkflow",
        "MetadataJob",
        "MetadataFile",
        "MetadataImage",
        "MetadataVolume"},
       26,
       {{"MetadataStatus",
         {"METADATA_STATUS_UNSPECIFIED", "METADATA_STATUS_STARTED", "METADATA_STATUS_FINISHED"}}},
       "MetadataService",
       N,
       {{"MetadataWorkflowCreate", "MetadataWorkflowCreateRequest",
         "MetadataWorkflowCreateResponse", false, false, E},
        {"MetadataWorkflowAddJob", "MetadataWorkflowAddJobRequest",
         "MetadataWorkflowAddJobResponse", false, false, E},
        {"MetadataWorkflowUpdate", "MetadataWorkflowUpdateRequest",
         "MetadataWorkflowUpdateResponse", false, false, E},
        {"MetadataWorkflowGet", "MetadataWorkflowGetRequest", "MetadataWorkflowGetResponse", false,
         false, E},
        {"MetadataWorkflowJobGet", "MetadataWorkflowJobGetRequest",
         "MetadataWorkflowJobGetResponse", false, false, E},
        {"MetadataWorkflowDescribe", "MetadataWorkflowDescribeRequest",
         "MetadataWorkflowDescribeResponse", false, false, E},
        {"MetadataWorkflowJobsList", "MetadataWorkflowJobsListRequest",
         "MetadataWorkflowJobsListResponse", false, true, E},
        {"MetadataWorkflowList", "MetadataWorkflowListRequest", "MetadataWorkflowListResponse",
         false, true, E}}},
      {"schedule.proto",
       {"async.proto", "graphql.proto", "iamtypes.proto", "vuzuvivoz.proto"},
       {"ScheduleRequest",
        "ScheduleRequestGrant",
        "ScheduleRequestCreateRequest",
        "ScheduleRequestCreateResponse",
        "ScheduleRequestQueueListRequest",
        "ScheduleRequestQueueListResponse",
        "ScheduleRequestDeleteRequest",
        "ScheduleRequestDeleteResponse",
        "ScheduleRequestUserFilter",
        "ScheduleRequestWorkflowFilter",
        "ScheduleRequestGetRequest",
        "ScheduleRequestGetResponse",
        "ScheduleRequestListRequest",
        "ScheduleRequestListResponse",
        "ScheduleRequestAnnotationRequest",
        "ScheduleRequestWeightSet",
        "ScheduleRequestWeightIncrement",
        "ScheduleRequestWeightDecrement",
        "ScheduleRequestWeightSetRequest",
        "ScheduleRequestWeightSetResponse",
        "ScheduleResource",
        "ScheduleResourceGetRequest",
        "ScheduleResourceGetResponse",
        "ScheduleResourceIDMatchSelector",
        "ScheduleResourceHostnameMatchSelector",
        "ScheduleResourceAnnotationMatchSelector",
        "ScheduleResourceListRequest",
        "ScheduleResourceListResponse",
        "ScheduleResourceAnnotationRequest",
        "ScheduleAnnotationID",
        "ScheduleResourceAnnotationHostname",
        "ScheduleAnnotationAnnotation",
        "ScheduleAnnotationResponse",
        "ScheduleAnnotated"},
       41,
       {},
       "ScheduleService",
       S,
       {{"ScheduleRequestQueueList", "ScheduleRequestQueueListRequest",
         "ScheduleRequestQueueListResponse", false, false, Q},
        {"ScheduleRequestCreate", "ScheduleRequestCreateRequest", "ScheduleRequestCreateResponse",
         false, false, E},
        {"ScheduleRequestDelete", "ScheduleRequestDeleteRequest", "ScheduleRequestDeleteResponse",
         false, false, E},
        {"ScheduleRequestList", "ScheduleRequestListRequest", "ScheduleRequestListResponse", false,
         false, Q},
        {"ScheduleRequestGet", "ScheduleRequestGetRequest", "ScheduleRequestGetResponse", false,
         false, Q},
        {"ScheduleRequestAnnotationSet", "ScheduleRequestAnnotationRequest",
         "ScheduleAnnotationResponse", false, false, E},
        {"ScheduleRequestAnnotationRemove", "ScheduleRequestAnnotationRequest",
         "ScheduleAnnotationResponse", false, false, E},
        {"ScheduleRequestWeightSet", "ScheduleRequestWeightSetRequest",
         "ScheduleRequestWeightSetResponse", false, false, E},
        {"ScheduleResourceList", "ScheduleResourceListRequest", "ScheduleResourceListResponse",
         false, false, Q},
        {"ScheduleResourceGet", "ScheduleResourceGetRequest", "ScheduleResourceGetResponse", false,
         false, Q},
        {"ScheduleResourceAnnotationSet", "ScheduleResourceAnnotationRequest",
         "ScheduleAnnotationResponse", false, false, E},
        {"ScheduleResourceAnnotationRemove", "ScheduleResourceAnnotationRequest",
         "ScheduleAnnotationResponse", false, false, E}}},
      {"provision.proto",
       {"google/protobuf/timestamp.proto", "google/protobuf/wrappers.proto", "graphql.proto",
        "iamtypes.proto"},
       {"ProvisionResourceCreateRequest",
        "ProvisionResourceCreateResponse",
        "ProvisionResourceDeleteRequest",
        "ProvisionResourceDeleteResponse",
        "ProvisionResourceGetRequest",
        "ProvisionResourceGetResponse",
        "ProvisionResourceListRequest",
        "ProvisionResourceListResponse",
        "ProvisionResource",
        "ProvisionDefinitionCreateRequest",
        "ProvisionDefinitionCreateResponse",
        "ProvisionDefinitionDeleteRequest",
        "ProvisionDefinitionDeleteResponse",
        "ProvisionDefinitionGetRequest",
        "ProvisionDefinitionGetResponse",
        "ProvisionDefinitionListRequest",
        "ProvisionDefinitionListResponse",
        "ProvisionDefinitionUpdateRequest",
        "ProvisionDefinitionUpdateResponse",
        "ProvisionProviderOptionalValue",
        "ProvisionDefinition"},
       29,
       {{"ProvisionResourceStatus",
         {"PROVISION_RESOURCE_STATUS_UNSPECIFIED", "PROVISION_RESOURCE_STATUS_CREATING",
          "PROVISION_RESOURCE_STATUS_RUNNING", "PROVISION_RESOURCE_STATUS_DELETED",
          "PROVISION_RESOURCE_STATUS_ERROR"}},
        {"ProvisionProvider",
         {"PROVISION_PROVIDER_UNSPECIFIED", "PROVISION_PROVIDER_AWS", "PROVISION_PROVIDER_AZURE",
          "PROVISION_PROVIDER_DOCKER", "PROVISION_PROVIDER_KUBERNETES"}}},
       "ProvisionService",
       S,
       {{"ProvisionResourceCreate", "ProvisionResourceCreateRequest",
         "ProvisionResourceCreateResponse", false, false, E},
        {"ProvisionResourceGet", "ProvisionResourceGetRequest", "ProvisionResourceGetResponse",
         false, false, Q},
        {"ProvisionResourceList", "ProvisionResourceListRequest", "ProvisionResourceListResponse",
         false, false, Q},
        {"ProvisionResourceDelete", "ProvisionResourceDeleteRequest",
         "ProvisionResourceDeleteResponse", false, false, E},
        {"ProvisionDefinitionCreate", "ProvisionDefinitionCreateRequest",
         "ProvisionDefinitionCreateResponse", false, false, E},
        {"ProvisionDefinitionGet", "ProvisionDefinitionGetRequest",
         "ProvisionDefinitionGetResponse", false, false, Q},
        {"ProvisionDefinitionList", "ProvisionDefinitionListRequest",
         "ProvisionDefinitionListResponse", false, false, Q},
        {"ProvisionDefinitionDelete", "ProvisionDefinitionDeleteRequest",
         "ProvisionDefinitionDeleteResponse", false, false, E},
        {"ProvisionDefinitionUpdate", "ProvisionDefinitionUpdateRequest",
         "ProvisionDefinitionUpdateResponse", false, false, E}}},
      {"data.proto",
       {"async.proto"},
       {"DataCopySpec", "DataCopyRequest", "DataCopyResponse", "HTTPOpts", "FileOpts", "S3Opts",
        "DataCopyStartRequest", "DataCopyStartResponse", "DataCopyStatusRequest",
        "DataCopyStatusResponse", "DataCopyDeleteRequest", "DataCopyDeleteResponse"},
       13,
       {{"DataCopyStatus",
         {"DATA_COPY_STATUS_UNSPECIFIED", "DATA_COPY_STATUS_CREATED", "DATA_COPY_STATUS_STARTED",
          "DATA_COPY_STATUS_FINISHED"}}},
       "DataService",
       N,
       {{"DataCopy", "DataCopyRequest", "DataCopyResponse", false, false, N},
        {"DataCopyStart", "DataCopyStartRequest", "DataCopyStartResponse", false, false, N},
        {"DataCopyStatus", "DataCopyStatusRequest", "DataCopyStatusResponse", false, false, N},
        {"DataCopyDelete", "DataCopyDeleteRequest", "DataCopyDeleteResponse", false, false, N}}},
      {"volume.proto",
       {"async.proto"},
       {"VolumeCreateEphemeral", "VolumeCreatePersistent", "VolumeCreateRequest",
        "VolumeCreateResponse", "VolumeDeleteRequest", "VolumeDeleteResponse"},
       6,
       {},
       "VolumeService",
       N,
       {{"VolumeCreate", "VolumeCreateRequest", "VolumeCreateResponse", false, false, N},
        {"VolumeDelete", "VolumeDeleteRequest", "VolumeDeleteResponse", false, false, N}}},
  };
  return rows;
}

// The options record as the schema file declares it: absent, empty or set.
template <class Descriptor, class Proto>
Annotation DeclaredOptions(const Descriptor* d) {
  // The descriptor is copied into its proto form because options() on a descriptor hands back a
  // default instance when nothing was declared. Only the proto's has_options() can tell an absent
  // record from an empty one.
  Proto proto;
  d->CopyTo(&proto);
  if (!proto.has_options()) return Annotation::kNone;
  // A record with nothing set serializes to zero bytes. Unknown fields count towards the size, so
  // an option this binary has no definition for does not pass as empty. kQuery means no more than
  // "something is set" at this point.
  return proto.options().ByteSizeLong() == 0 ? Annotation::kEmpty : Annotation::kQuery;
}

// Classifies a service in two steps: DeclaredOptions settles the absent and the empty record, then
// the content of a non-empty one is compared with the expected annotation. Any other content comes
// back as kEmpty, which no service row in Files() expects, so it fails the comparison there.
Annotation ServiceAnnotation(const pb::ServiceDescriptor* s) {
  const Annotation a = DeclaredOptions<pb::ServiceDescriptor, pb::ServiceDescriptorProto>(s);
  if (a != Annotation::kQuery) return a;
  // When the extension is not set, GetExtension returns its default instance. has_name() is then
  // false, and the checks below reject it without a separate presence test.
  const gql::Svc& svc = s->options().GetExtension(gql::svc);
  // The has_ calls test presence and not value. A name written as an empty string passes, while a
  // name left out does not, although name() reads as empty in both cases.
  const bool only_name =
      svc.has_name() && svc.name().empty() && !svc.has_type() && !svc.has_ignore();
  // Field 65030, length-delimited, holding field 3 with length 0.
  return only_name && s->options().SerializeAsString() == std::string("\xb2\xe0\x1f\x02\x1a\x00", 6)
             ? Annotation::kSvc
             : Annotation::kEmpty;
}

// The counterpart of ServiceAnnotation for methods. It takes the same two steps, but accepts the
// annotation whose type is QUERY with no name and no ignore flag.
Annotation MethodAnnotation(const pb::MethodDescriptor* m) {
  const Annotation a = DeclaredOptions<pb::MethodDescriptor, pb::MethodDescriptorProto>(m);
  if (a != Annotation::kQuery) return a;
  const gql::Rpc& rpc = m->options().GetExtension(gql::rpc);
  // has_type() makes sure the type was written in the schema, because type() alone would also
  // answer with the default of an unset field. The byte comparison then requires this annotation
  // to be the only content of the options record.
  const bool query = rpc.has_type() && rpc.type() == gql::QUERY && !rpc.has_ignore() &&
                     !rpc.has_name() &&
                     m->options().SerializeAsString() == std::string("\xb2\xe0\x1f\x02\x08\x02", 6);
  return query ? Annotation::kQuery : Annotation::kEmpty;
}

// Walks the table and compares each registered file with its row. EXPECT is used where the test
// can go on after a difference, and ASSERT where the following lines would dereference null or
// index past the end. A failed ASSERT leaves the whole test, so later rows stay unchecked in that
// run.
TEST(DescriptorProtocols, FilesMatchTheContract) {
  for (const auto& row : Files()) {
    // Adds the file name to each failure message of this iteration; without it, a differing count
    // would not say which row it belongs to.
    SCOPED_TRACE(row.name);
    const pb::FileDescriptor* f = File(row.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), "orbweave.api.v1");
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    // In this option the Go import path comes before the semicolon and the Go package name after
    // it.
    EXPECT_EQ(f->options().go_package(), "pkg/api/v1;api");
    EXPECT_EQ(f->extension_count(), 0);

    // Collected into a vector and compared as a whole, so a missing or extra import shows up as
    // two printed lists and no index can run past the shorter one.
    std::vector<std::string> imports;
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, row.imports);

    std::vector<std::string> messages;
    int types = 0;
    for (int i = 0; i < f->message_type_count(); ++i) {
      messages.push_back(f->message_type(i)->name());
      // For a top-level message, index() is its position in the file, the number that index-based
      // lookups rely on.
      EXPECT_EQ(f->message_type(i)->index(), i);
      // Adds the nested types and map entries, which the name list leaves out. A new map field
      // therefore changes this total while the list of names stays equal.
      types += CountMessages(f->message_type(i));
    }
    EXPECT_EQ(messages, row.messages);
    EXPECT_EQ(types, row.message_types);

    // The sizes must agree before the loop uses i on row.enums. The cast avoids comparing a signed
    // count with an unsigned size.
    ASSERT_EQ(f->enum_type_count(), static_cast<int>(row.enums.size()));
    for (int i = 0; i < f->enum_type_count(); ++i) {
      const pb::EnumDescriptor* e = f->enum_type(i);
      EXPECT_EQ(e->name(), row.enums[i].name);
      ASSERT_EQ(e->value_count(), static_cast<int>(row.enums[i].values.size())) << e->name();
      for (int k = 0; k < e->value_count(); ++k) {
        EXPECT_EQ(e->value(k)->name(), row.enums[i].values[k]);
        // The position is the expected number: PROVISION_PROVIDER_DOCKER stands at index 3 of its
        // list and so must be numbered 3. Inserting a value in the middle of an enumeration shifts
        // the later ones and fails here.
        EXPECT_EQ(e->value(k)->number(), k);
      }
    }

    // The std::string makes this a comparison of text and not of pointers. A row without a service
    // must have none in the file either, and it skips the method checks, which need service(0).
    if (std::string(row.service).empty()) {
      EXPECT_EQ(f->service_count(), 0);
      continue;
    }
    ASSERT_EQ(f->service_count(), 1);
    const pb::ServiceDescriptor* s = f->service(0);
    EXPECT_EQ(s->full_name(), std::string("orbweave.api.v1.") + row.service);
    EXPECT_EQ(ServiceAnnotation(s), row.service_annotation);
    // The counts must match before row.methods[i] is read. A method added to the schema without a
    // table entry is reported here.
    ASSERT_EQ(s->method_count(), static_cast<int>(row.methods.size()));
    for (int i = 0; i < s->method_count(); ++i) {
      const pb::MethodDescriptor* m = s->method(i);
      const Method& want = row.methods[i];
      // Nests inside the file's trace, so a failure below names both the file and the method.
      SCOPED_TRACE(want.name);
      EXPECT_EQ(m->name(), want.name);
      EXPECT_EQ(m->input_type()->full_name(), std::string("orbweave.api.v1.") + want.input);
      EXPECT_EQ(m->output_type()->full_name(), std::string("orbweave.api.v1.") + want.output);
      EXPECT_EQ(m->client_streaming(), want.client_streaming);
      EXPECT_EQ(m->server_streaming(), want.server_streaming);
      EXPECT_EQ(MethodAnnotation(m), want.annotation);
    }
  }
}

// Checks first the extensions that carry field tags, then their use in WorkflowDefinition: exact
// texts for a chosen set of fields, and a general rule for every field of the document.
TEST(DescriptorProtocols, AnnotationSchemaAndTheDocumentsFieldTags) {
  const pb::FileDescriptor* tagger = File("tagger/tagger.proto");
  ASSERT_NE(tagger, nullptr);
  EXPECT_EQ(tagger->package(), "tagger");
  EXPECT_EQ(tagger->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  // Guards dependency(0) below. The import is needed because both extensions extend option
  // messages that descriptor.proto defines.
  ASSERT_EQ(tagger->dependency_count(), 1);
  EXPECT_EQ(tagger->dependency(0)->name(), "google/protobuf/descriptor.proto");
  ASSERT_EQ(tagger->extension_count(), 2);
  // Expected name, JSON name and extended message of one extension.
  struct Ext {
    const char* name;
    const char* json;
    const char* extendee;
  };
  const Ext exts[] = {{"tags", "tags", "google.protobuf.FieldOptions"},
                      {"oneof_tags", "oneofTags", "google.protobuf.OneofOptions"}};
  for (int i = 0; i < 2; ++i) {
    const pb::FieldDescriptor* x = tagger->extension(i);
    EXPECT_EQ(x->name(), exts[i].name);
    EXPECT_EQ(x->json_name(), exts[i].json);
    // Both extensions use the same number. That is allowed because they extend different messages,
    // and numbers have to be unique only within the extended message.
    EXPECT_EQ(x->number(), 847939);
    EXPECT_EQ(x->type(), pb::FieldDescriptor::TYPE_STRING);
    // For an extension, containing_type() is the message being extended, not the scope in which
    // the extension was declared.
    EXPECT_EQ(x->containing_type()->full_name(), exts[i].extendee);
  }

  // One expected field with its exact tag text. The JSON name and the YAML key need separate
  // columns because they can differ: task_array is "taskArray" in JSON but "task-array" in its
  // tag.
  struct Tag {
    const char* message;  // full name below orbweave.api.v1
    const char* field;
    int number;
    const char* json;
    const char* tags;
  };
  // A selection of fields, not the full list. The raw strings use the delimiter x because some
  // tags contain a closing parenthesis followed by a quote, as after strjoin(volumeTypes, ', '),
  // which would end a plain raw string too early.
  const std::vector<Tag> tags = {
      {"WorkflowDefinition", "version", 1, "version",
       R"x(yaml:"version,omitempty" assert:"value == 'v1'" assertError:"must be equal to v1")x"},
      {"WorkflowDefinition", "completed", 4, "completed", R"x(yaml:"completed,omitempty")x"},
      {"WorkflowDefinition.Completed", "status", 1, "status", R"x(yaml:"completed,omitempty")x"},
      {"WorkflowDefinition.Volume", "type", 2, "type",
       R"x(yaml:"type,omitempty" assert:"value in volumeTypes" assertErrorf:"'valid type are: %s', strjoin(volumeTypes, ', ')")x"},
      {"WorkflowDefinition.Volume", "named_volume", 5, "namedVolume",
       R"x(yaml:"namedVolume,omitempty" assert:"struct.Type != volumeTypes[0] ? true : len(value) > 0" assertErrorf:"'is required with %s type', volumeTypes[0]")x"},
      {"WorkflowDefinition.Job", "requires", 7, "requires", R"x(yaml:"requires,omitempty")x"},
      {"WorkflowDefinition.Job", "task_array", 11, "taskArray",
       R"x(yaml:"task-array,omitempty" assert:"value == nil ? true : struct.Mpi == nil" assertError:"is mutually exclusive with mpi")x"},
      {"WorkflowDefinition.Job", "env", 4, "env",
       R"x(yaml:"env,omitempty" assert:"all(value, {env(#)})" assertError:"bad environment variable(s), expected format is NAME=value")x"},
      {"WorkflowDefinition.Job.Network", "expose_tcp", 2, "exposeTcp",
       R"x(yaml:"expose-tcp,omitempty" assert:"len(value) == 0 ? true : all(value, {# > 0 and # < 65536})" assertError:"port must be between 1 and 65535")x"},
      {"WorkflowDefinition.Job.Resource", "devices", 3, "devices",
       R"x(yaml:"devices,omitempty" assert:"all(mapkey(value), {struct.Devices[#] > 0})" assertError:"device resource request must be greater than 0")x"},
      {"WorkflowDefinition.Job.Resource.Memory", "by_core", 2, "byCore",
       R"x(yaml:"by-core,omitempty")x"},
      {"WorkflowDefinition.Job.MPI", "implementation", 2, "implementation",
       R"x(yaml:"implementation,omitempty" assert:"value in mpiImplementations" assertErrorf:"'valid mpi implementations are: %s', strjoin(mpiImplementations, ', ')")x"},
  };
  for (const auto& t : tags) {
    SCOPED_TRACE(std::string(t.message) + "." + t.field);
    // A nested message is found by its dotted path, so "WorkflowDefinition.Job.Network" works
    // without walking down from the outer type.
    const pb::Descriptor* m = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(
        std::string("orbweave.api.v1.") + t.message);
    ASSERT_NE(m, nullptr);
    const pb::FieldDescriptor* f = m->FindFieldByName(t.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), t.number);
    EXPECT_EQ(f->json_name(), t.json);
    // A field without the option yields an empty string, which differs from each text in the
    // table, so a lost tag fails here.
    EXPECT_EQ(f->options().GetExtension(tagger::tags), t.tags);
  }
  // Every field of the document carries its YAML key with omitempty first; map entries none.
  std::vector<const pb::Descriptor*> todo = {api::WorkflowDefinition::descriptor()};
  // Counts the fields that must carry a tag; compared with a fixed total after the walk.
  int fields = 0;
  // A depth-first walk with an explicit stack. It follows the nesting of declarations and not the
  // types of fields, so each message is visited once and the loop ends even if fields refer to
  // each other's types.
  while (!todo.empty()) {
    const pb::Descriptor* m = todo.back();
    todo.pop_back();
    for (int i = 0; i < m->nested_type_count(); ++i) todo.push_back(m->nested_type(i));
    for (int i = 0; i < m->field_count(); ++i) {
      const std::string& text = m->field(i)->options().GetExtension(tagger::tags);
      // The key and value fields of a map entry are generated by the compiler, so the schema has
      // no place to put a tag on them. The map field itself belongs to the outer message and is
      // checked there.
      if (m->options().map_entry()) {
        EXPECT_TRUE(text.empty()) << m->full_name();
        continue;
      }
      ++fields;
      // rfind with position 0 can match only at the start, which makes it a prefix test: the tag
      // has to begin with the YAML key.
      EXPECT_EQ(text.rfind("yaml:\"", 0), 0u) << m->field(i)->full_name();
      EXPECT_NE(text.find(",omitempty\""), std::string::npos) << m->field(i)->full_name();
    }
  }
  // The total over all nesting levels, without map entry fields. It shows that the walk reached
  // the whole document, and it has to be raised when a field is added.
  EXPECT_EQ(fields, 51);
  // The keyword-named field keeps its schema name; its accessors end in an underscore.
  api::WorkflowDefinition::Job job;
  // Only the plain getter would collide with the C++20 keyword and gets the underscore; the
  // composed names add_requires and requires_size keep their usual form. If the generated names
  // changed, these lines would no longer compile.
  job.add_requires("a");
  EXPECT_EQ(job.requires_(0), "a");
  EXPECT_EQ(job.requires_size(), 1);
}

// The four gateway request messages must agree on the field that carries the address, in its
// number, name, type and position.
TEST(DescriptorProtocols, GatewayRequestsAddTheAddressAt1000) {
  for (const pb::Descriptor* d : {api::WorkflowGatewayExecRequest::descriptor(),
                                  api::WorkflowGatewayAttachRequest::descriptor(),
                                  api::WorkflowGatewayLogRequest::descriptor(),
                                  api::WorkflowGatewayPortForwardRequest::descriptor()}) {
    SCOPED_TRACE(d->name());
    // Looked up by number, since the number identifies a field on the wire; the name is compared
    // separately.
    const pb::FieldDescriptor* address = d->FindFieldByNumber(1000);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->name(), "address");
    EXPECT_EQ(address->message_type()->full_name(), "orbweave.api.v1.IamObject");
    // field(i) follows declaration order, so this asks for the address to be declared last.
    // Comparing pointers is enough because the pool holds one descriptor per field.
    EXPECT_EQ(d->field(d->field_count() - 1), address);
  }
}

}  // namespace
