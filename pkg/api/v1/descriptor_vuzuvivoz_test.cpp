// Checks the registered descriptor of "vuzuvivoz.proto" against the node API's contract: the
// file's frame, the order of its types (which the legacy index paths expose), every field's
// number, JSON name, type and label, the enumeration values and the service's methods. Wire
// peers and the statistics JSON reader depend on these, so any drift must fail here.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "vuzuvivoz.pb.h"

namespace ow {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// The package of the schema; the service test also puts it in front of the short type names in its
// table.
constexpr char kPackage[] = "orbweave.api.v1";

// Returns null if the schema is not registered, so each test asserts on the result first. No
// linking helper is needed, because other tests in this file use generated classes of the schema
// directly.
const FileDescriptor* File() {
  return DescriptorPool::generated_pool()->FindFileByName("vuzuvivoz.proto");
}

// Counts a message together with all types nested in it, map entries included. NetworkInterface,
// for example, yields 2: itself and its CniArgsEntry.
int CountMessages(const Descriptor* d) {
  int n = 1;
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountMessages(d->nested_type(i));
  return n;
}

// Counts the enumerations declared inside a message at any depth. Unlike CountMessages it starts
// from the message's own enumerations and not from 1, so a message that declares none yields 0,
// and PortMapping yields 1 for its Protocol.
int CountEnums(const Descriptor* d) {
  int n = d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountEnums(d->nested_type(i));
  return n;
}

// Names the type of a field that is not a map. message_type() and enum_type() are null unless the
// field is of that kind, so the first non-null one gives the full name. What remains is a scalar,
// for which type_name() gives the schema keyword such as "uint32"; for a message it would only say
// "message".
std::string TypeName(const FieldDescriptor* f) {
  if (f->message_type() != nullptr) return f->message_type()->full_name();
  if (f->enum_type() != nullptr) return f->enum_type()->full_name();
  return f->type_name();
}

// "map<K, V>" for a map field, else the scalar type's name or the referenced type's full name.
std::string FieldType(const FieldDescriptor* f) {
  // A map field is stored as a repeated field of a generated entry message. Without this branch
  // Resource.devices would come out as the name of its entry type; with it the result is
  // "map<string, uint32>". The value type goes through TypeName, so a message value appears with
  // its full name, as in "map<string, orbweave.api.v1.HugetlbStats>".
  if (f->is_map()) {
    return "map<" + TypeName(f->message_type()->map_key()) + ", " +
           TypeName(f->message_type()->map_value()) + ">";
  }
  return TypeName(f);
}

// Produces the label column of kFields. The map test has to come first, because is_repeated() is
// true for map fields as well and they would otherwise be labelled "repeated".
std::string FieldLabel(const FieldDescriptor* f) {
  if (f->is_map()) return "map";
  if (f->is_repeated()) return "repeated";
  // real_containing_oneof() leaves out the synthetic group that proto3 creates for an "optional"
  // field, so only groups written in the schema are named, for example "oneof group" for
  // LeaseGrantRequest.group_id.
  if (f->real_containing_oneof() != nullptr) return "oneof " + f->real_containing_oneof()->name();
  return "";
}

// Checks what surrounds the types: package, syntax, imports, Go package and the absence of
// extensions.
TEST(VuzuvivozDescriptor, FileFrame) {
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  // The file found by name must be the very object that the generated classes point to, so results
  // from the pool hold for the C++ types too.
  EXPECT_EQ(file, orbweave::api::v1::LeaseIDRequest::descriptor()->file());
  EXPECT_EQ(file->package(), kPackage);
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // Has to hold before the two imports are read by index; a third import also fails here.
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/empty.proto");
  EXPECT_EQ(file->dependency(1)->name(), "google/protobuf/timestamp.proto");
  EXPECT_EQ(file->options().go_package(), "pkg/api/v1;api");
  EXPECT_EQ(file->extension_count(), 0);
}

// Totals over the whole file. They catch an added or removed type even if the tables in the other
// tests were not extended for it.
TEST(VuzuvivozDescriptor, Counts) {
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  int messages = 0;
  // Starts with the file-level enumerations; the loop adds those nested in messages.
  int enums = file->enum_type_count();
  int map_entries = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    messages += CountMessages(d);
    enums += CountEnums(d);
    // Looks one level down, which is where the entry of a top-level message's map field is placed.
    for (int j = 0; j < d->nested_type_count(); ++j) {
      if (d->nested_type(j)->options().map_entry()) ++map_entries;
    }
  }
  EXPECT_EQ(file->enum_type_count(), 3);
  // The 3 file-level enumerations plus PortMapping.Protocol.
  EXPECT_EQ(enums, 4);
  EXPECT_EQ(file->message_type_count(), 58);
  EXPECT_EQ(map_entries, 8);
  // The 58 top-level messages plus the 8 map entries. Since the sum comes out exactly, the schema
  // has no other nested message.
  EXPECT_EQ(messages, 66);
  EXPECT_EQ(file->service_count(), 1);
}

// Compares the messages with a fixed list, position by position. A new message has to go at the
// end of the schema to keep the existing indexes; one inserted in the middle shifts all that
// follow and fails from that point on.
TEST(VuzuvivozDescriptor, TopLevelMessageOrder) {
  // The position in this list is the expected index, counted from 0: LeaseIDRequest is 0 and
  // BootstrapInfoResponse is 57.
  static const char* const kOrder[] = {
      "LeaseIDRequest",
      "LeaseIDResponse",
      "LeaseGrantRequest",
      "LeaseShowResponse",
      "LeaseListResponse",
      "ContainerIDRequest",
      "ContainerIDResponse",
      "ContainerExitStatus",
      "ContainerStateRequest",
      "ContainerStateResponse",
      "ContainerImage",
      "ContainerMount",
      "ContainerUser",
      "ContainerProcess",
      "ContainerSpec",
      "ContainerCreateRequest",
      "ContainerUpdateRequest",
      "ContainerStopRequest",
      "ContainerDeleteRequest",
      "ContainerListResponse",
      "WindowSize",
      "ContainerExecRequest",
      "ContainerExecResponse",
      "ContainerAttachRequest",
      "ContainerAttachResponse",
      "ContainerLogShow",
      "ContainerLogRequest",
      "ContainerLogResponse",
      "ContainerStatResponse",
      "InterfaceStatus",
      "NetworkStatus",
      "PortMapping",
      "Bandwidth",
      "NetworkInterface",
      "ContainerPortForwardRequest",
      "ContainerPortForwardResponse",
      "HugetlbStats",
      "BlkioStatEntry",
      "BlkioStats",
      "CpuUsage",
      "ThrottlingData",
      "CpuStats",
      "CpusetStats",
      "PageStats",
      "PageUsageByNUMAInner",
      "PageUsageByNUMA",
      "MemoryData",
      "MemoryStats",
      "PidsStats",
      "CpuResource",
      "MemResource",
      "Resource",
      "ResourceShowResponse",
      "Core",
      "Socket",
      "NumaNode",
      "NodeResource",
      "BootstrapInfoResponse",
  };
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  // Makes the access kOrder[i] in the loop valid. It also reports a message that was added to the
  // schema but not to the list.
  ASSERT_EQ(static_cast<std::size_t>(file->message_type_count()), std::size(kOrder));
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->name(), kOrder[i]) << "index " << i;
  }
  // The generated classes answer the same positions (the legacy index paths).
  EXPECT_EQ(orbweave::api::v1::CpuResource::descriptor()->index(), 49);
  // The last of the 58 messages, so its index is one less than their number.
  EXPECT_EQ(orbweave::api::v1::BootstrapInfoResponse::descriptor()->index(), 57);
  // Enumerations have their own index sequence, separate from that of the messages: CpuAffinity is
  // the third at file level, hence 2.
  EXPECT_EQ(orbweave::api::v1::CpuAffinity_descriptor()->index(), 2);
  const EnumDescriptor* protocol = orbweave::api::v1::PortMapping_Protocol_descriptor();
  // A nested type is addressed by the index of its outer message followed by its own index within
  // that message. For Protocol that is 31, the position of PortMapping in the list above, and then
  // 0.
  EXPECT_EQ(protocol->containing_type()->index(), 31);
  EXPECT_EQ(protocol->index(), 0);
}

// Checks the entry message that the schema compiler generates for each map field. The 8 rows
// correspond to the 8 map entries that the Counts test finds.
TEST(VuzuvivozDescriptor, MapEntries) {
  // The entry's name follows from the field's name, so cni_args becomes CniArgsEntry. Renaming a
  // map field therefore changes this column as well.
  struct Row {
    const char* message;
    const char* entry;
    // Key and value types are written the way TypeName returns them: the keyword for a scalar, the
    // full name for a message.
    const char* key;
    const char* value;
  };
  static const Row kRows[] = {
      {"ContainerStateResponse", "AnnotationsEntry", "string", "string"},
      {"ContainerSpec", "AnnotationsEntry", "string", "string"},
      {"ContainerStatResponse", "HugetlbStatsEntry", "string", "orbweave.api.v1.HugetlbStats"},
      {"NetworkInterface", "CniArgsEntry", "string", "string"},
      {"PageStats", "NodesEntry", "uint32", "uint64"},
      {"MemoryStats", "StatsEntry", "string", "uint64"},
      {"Resource", "DevicesEntry", "string", "uint32"},
      {"ResourceShowResponse", "AnnotationsEntry", "string", "string"},
  };
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.message) + "." + row.entry);
    const Descriptor* m = file->FindMessageTypeByName(row.message);
    ASSERT_NE(m, nullptr);
    // Each message in the table has exactly one nested type, which makes nested_type(0) its map
    // entry. A second map field in one of them fails here and needs a different lookup.
    ASSERT_EQ(m->nested_type_count(), 1);
    const Descriptor* entry = m->nested_type(0);
    EXPECT_EQ(entry->name(), row.entry);
    // The flag separates a real map entry from an ordinary nested message that merely has the same
    // shape.
    EXPECT_TRUE(entry->options().map_entry());
    ASSERT_EQ(entry->field_count(), 2);
    // A map is sent as repeated entries with the key in field 1 and the value in field 2. These
    // names and numbers are fixed by the map encoding and are not chosen by the schema.
    EXPECT_EQ(entry->field(0)->name(), "key");
    EXPECT_EQ(entry->field(0)->number(), 1);
    EXPECT_EQ(TypeName(entry->field(0)), row.key);
    EXPECT_EQ(entry->field(1)->name(), "value");
    EXPECT_EQ(entry->field(1)->number(), 2);
    EXPECT_EQ(TypeName(entry->field(1)), row.value);
  }
}

// Checks where the enumerations are declared and then the names and numbers of their values.
TEST(VuzuvivozDescriptor, Enumerations) {
  // The number is written out, so the table does not depend on values being numbered by their
  // position.
  struct Value {
    const char* name;
    int number;
  };
  // The full name includes the outer message for a nested enumeration, as in PortMapping.Protocol.
  struct Row {
    const char* full_name;
    std::vector<Value> values;
  };
  // The order of the rows matters: the checks below take rows 0 to 2 as the file-level
  // enumerations in declaration order and row 3 as the one nested in PortMapping.
  static const Row kRows[] = {
      {"orbweave.api.v1.ContainerStatus",
       {{"CONTAINER_STATUS_UNSPECIFIED", 0},
        {"CONTAINER_STATUS_CREATING", 1},
        {"CONTAINER_STATUS_CREATED", 2},
        {"CONTAINER_STATUS_RUNNING", 3},
        {"CONTAINER_STATUS_STOPPED", 4},
        {"CONTAINER_STATUS_PAUSED", 5}}},
      {"orbweave.api.v1.ContainerLogCommand",
       {{"CONTAINER_LOG_COMMAND_UNSPECIFIED", 0},
        {"CONTAINER_LOG_COMMAND_REOPEN", 1},
        {"CONTAINER_LOG_COMMAND_DELETE", 2}}},
      {"orbweave.api.v1.CpuAffinity",
       {{"CPU_AFFINITY_UNSPECIFIED", 0},
        {"CPU_AFFINITY_NUMA", 1},
        {"CPU_AFFINITY_SOCKET", 2},
        {"CPU_AFFINITY_CORE", 3}}},
      {"orbweave.api.v1.PortMapping.Protocol",
       {{"PROTOCOL_UNSPECIFIED", 0}, {"PROTOCOL_TCP", 1}, {"PROTOCOL_UDP", 2}}},
  };
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  // Top-level enumerations in declaration order, then the one nested in PortMapping.
  ASSERT_EQ(file->enum_type_count(), 3);
  EXPECT_EQ(file->enum_type(0)->full_name(), kRows[0].full_name);
  EXPECT_EQ(file->enum_type(1)->full_name(), kRows[1].full_name);
  EXPECT_EQ(file->enum_type(2)->full_name(), kRows[2].full_name);
  const Descriptor* port_mapping = file->FindMessageTypeByName("PortMapping");
  ASSERT_NE(port_mapping, nullptr);
  // Ensures that enum_type(0) exists and that PortMapping declares no second enumeration.
  ASSERT_EQ(port_mapping->enum_type_count(), 1);
  EXPECT_EQ(port_mapping->enum_type(0)->full_name(), kRows[3].full_name);

  for (const Row& row : kRows) {
    SCOPED_TRACE(row.full_name);
    // The search goes by full name through all registered schemas, which finds file-level and
    // nested enumerations alike. The check on e->file() then confirms that the match belongs to
    // this schema.
    const EnumDescriptor* e = DescriptorPool::generated_pool()->FindEnumTypeByName(row.full_name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->file(), file);
    // Guards row.values[i] and reports values that were added to or dropped from the enumeration.
    ASSERT_EQ(static_cast<std::size_t>(e->value_count()), row.values.size());
    for (int i = 0; i < e->value_count(); ++i) {
      EXPECT_EQ(e->value(i)->name(), row.values[i].name);
      // The number is what travels on the wire, so renumbering a value would change the meaning of
      // messages between peers even if all names stayed the same.
      EXPECT_EQ(e->value(i)->number(), row.values[i].number);
    }
  }
}

// Compares the service's methods with the table in declaration order, including the request and
// response types and the streaming kinds.
TEST(VuzuvivozDescriptor, ServiceMethods) {
  // Types of this schema are written by their short name, while those from Google's package carry
  // their full name; qualify() below relies on that difference.
  struct Row {
    const char* name;
    const char* input;
    const char* output;
    bool client_streaming;
    bool server_streaming;
  };
  // As in the schema, a method's types do not always share its name: ContainerRun takes
  // ContainerCreateRequest, and several methods answer with ContainerIDResponse.
  static const Row kRows[] = {
      {"LeaseGrant", "LeaseGrantRequest", "LeaseIDResponse", false, false},
      {"LeaseRevoke", "LeaseIDRequest", "LeaseIDResponse", false, false},
      {"LeaseShow", "LeaseIDRequest", "LeaseShowResponse", false, false},
      {"LeaseList", "google.protobuf.Empty", "LeaseListResponse", false, false},
      {"ContainerCreate", "ContainerCreateRequest", "ContainerIDResponse", false, false},
      {"ContainerRun", "ContainerCreateRequest", "ContainerIDResponse", false, false},
      {"ContainerStart", "ContainerIDRequest", "ContainerIDResponse", false, false},
      {"ContainerStop", "ContainerStopRequest", "ContainerIDResponse", false, false},
      {"ContainerDelete", "ContainerIDRequest", "ContainerIDResponse", false, false},
      {"ContainerState", "ContainerStateRequest", "ContainerStateResponse", false, false},
      {"ContainerList", "google.protobuf.Empty", "ContainerListResponse", false, false},
      {"ContainerExec", "ContainerExecRequest", "ContainerExecResponse", true, true},
      {"ContainerAttach", "ContainerAttachRequest", "ContainerAttachResponse", true, true},
      {"ContainerLog", "ContainerLogRequest", "ContainerLogResponse", false, true},
      {"ContainerStat", "ContainerIDRequest", "ContainerStatResponse", false, false},
      {"ContainerUpdate", "ContainerUpdateRequest", "ContainerIDResponse", false, false},
      {"ContainerPortForward", "ContainerPortForwardRequest", "ContainerPortForwardResponse", true,
       true},
      {"ResourceShow", "google.protobuf.Empty", "ResourceShowResponse", false, false},
      {"BootstrapInfo", "google.protobuf.Empty", "BootstrapInfoResponse", false, false},
  };
  // Turns a table entry into a full type name. rfind with position 0 is a prefix test, so
  // "google.protobuf.Empty" stays as it is, while "LeaseIDRequest" becomes
  // "orbweave.api.v1.LeaseIDRequest".
  const auto qualify = [](const std::string& name) {
    return name.rfind("google.", 0) == 0 ? name : std::string(kPackage) + "." + name;
  };
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->service_count(), 1);
  const auto* service = file->service(0);
  EXPECT_EQ(service->full_name(), "orbweave.api.v1.VuzuvivozService");
  // The sizes must be equal before kRows[i] is read; a method without a row is reported here.
  ASSERT_EQ(static_cast<std::size_t>(service->method_count()), std::size(kRows));
  for (int i = 0; i < service->method_count(); ++i) {
    const Row& row = kRows[i];
    const auto* method = service->method(i);
    SCOPED_TRACE(row.name);
    EXPECT_EQ(method->name(), row.name);
    // The full name, made up of package, service and method, is also what gRPC builds its request
    // path from. A renamed service or package therefore breaks existing clients.
    EXPECT_EQ(method->full_name(), std::string("orbweave.api.v1.VuzuvivozService.") + row.name);
    EXPECT_EQ(method->input_type()->full_name(), qualify(row.input));
    EXPECT_EQ(method->output_type()->full_name(), qualify(row.output));
    // Streaming kinds are part of the call contract: ContainerExec and ContainerAttach stream in
    // both directions, ContainerLog only from the server.
    EXPECT_EQ(method->client_streaming(), row.client_streaming);
    EXPECT_EQ(method->server_streaming(), row.server_streaming);
  }
}

// Every field of every top-level message, in declaration order within its message. The type is
// the scalar type name, the referenced type's full name, or "map<K, V>"; the label is "",
// "repeated", "map" or "oneof <group>".
struct FieldRow {
  // The short name of a top-level message. Map entries have no rows here, as the MapEntries test
  // covers them.
  const char* message;
  const char* name;
  // Written out because numbers may have gaps: ContainerUser goes from 2 to 4, and
  // ContainerCreateRequest from 2 to 5. A field's position therefore says nothing certain about
  // its number.
  int number;
  // Usually the lowerCamelCase form of the name, but some statistics fields override it.
  // io_queued_recursive is "io_queue_recursive" in JSON and per_cpu_usage is "percpu_usage", so
  // this column cannot be computed from the name.
  const char* json_name;
  // Compared with the result of FieldType, so a map has to be spelled exactly as that function
  // builds it, with one space after the comma.
  const char* type;
  // Compared with the result of FieldLabel.
  const char* label;
};

// Only the order of rows within one message matters. The messages themselves may appear in another
// order than in the schema: NodeResource, for instance, stands before Core.
// RepeatedNumbersArePacked reads this table too, so its expected count follows from these rows.
const FieldRow kFields[] = {
    {"LeaseIDRequest", "id", 1, "id", "string", ""},
    {"LeaseIDResponse", "id", 1, "id", "string", ""},
    {"LeaseGrantRequest", "ttl", 1, "ttl", "int64", ""},
    {"LeaseGrantRequest", "resource", 2, "resource", "orbweave.api.v1.Resource", ""},
    {"LeaseGrantRequest", "dry_run", 3, "dryRun", "bool", ""},
    {"LeaseGrantRequest", "start", 4, "start", "uint64", ""},
    {"LeaseGrantRequest", "group_id", 5, "groupId", "string", "oneof group"},
    {"LeaseGrantRequest", "is_group", 6, "isGroup", "bool", "oneof group"},
    {"LeaseShowResponse", "id", 1, "id", "string", ""},
    {"LeaseShowResponse", "ttl", 2, "ttl", "int64", ""},
    {"LeaseShowResponse", "resource", 3, "resource", "orbweave.api.v1.Resource", ""},
    {"LeaseShowResponse", "group_id", 4, "groupId", "string", "oneof group"},
    {"LeaseShowResponse", "is_group", 5, "isGroup", "bool", "oneof group"},
    {"LeaseListResponse", "leases", 1, "leases", "orbweave.api.v1.LeaseShowResponse", "repeated"},
    {"ContainerIDRequest", "id", 1, "id", "string", ""},
    {"ContainerIDResponse", "id", 1, "id", "string", ""},
    {"ContainerExitStatus", "exit_code", 1, "exitCode", "int32", ""},
    {"ContainerExitStatus", "exit_desc", 2, "exitDesc", "string", ""},
    {"ContainerStateRequest", "id", 1, "id", "string", ""},
    {"ContainerStateRequest", "wait_stop", 2, "waitStop", "bool", ""},
    {"ContainerStateResponse", "id", 1, "id", "string", ""},
    {"ContainerStateResponse", "pid", 2, "pid", "int32", ""},
    {"ContainerStateResponse", "status", 3, "status", "orbweave.api.v1.ContainerStatus", ""},
    {"ContainerStateResponse", "exit_status", 4, "exitStatus",
     "orbweave.api.v1.ContainerExitStatus", ""},
    {"ContainerStateResponse", "created", 5, "created", "google.protobuf.Timestamp", ""},
    {"ContainerStateResponse", "started", 6, "started", "google.protobuf.Timestamp", ""},
    {"ContainerStateResponse", "finished", 7, "finished", "google.protobuf.Timestamp", ""},
    {"ContainerStateResponse", "annotations", 8, "annotations", "map<string, string>", "map"},
    {"ContainerStateResponse", "terminal", 9, "terminal", "bool", ""},
    {"ContainerStateResponse", "network", 10, "network", "orbweave.api.v1.NetworkStatus", ""},
    {"ContainerImage", "path", 1, "path", "string", ""},
    {"ContainerMount", "destination", 1, "destination", "string", ""},
    {"ContainerMount", "source", 2, "source", "string", ""},
    {"ContainerMount", "type", 3, "type", "string", ""},
    {"ContainerMount", "options", 4, "options", "string", "repeated"},
    {"ContainerUser", "uid", 1, "uid", "uint32", ""},
    {"ContainerUser", "gid", 2, "gid", "uint32", ""},
    {"ContainerUser", "additional_gids", 4, "additionalGids", "uint32", "repeated"},
    {"ContainerProcess", "args", 1, "args", "string", "repeated"},
    {"ContainerProcess", "envs", 2, "envs", "string", "repeated"},
    {"ContainerProcess", "cwd", 3, "cwd", "string", ""},
    {"ContainerProcess", "user", 4, "user", "orbweave.api.v1.ContainerUser", ""},
    {"ContainerSpec", "annotations", 1, "annotations", "map<string, string>", "map"},
    {"ContainerSpec", "mounts", 2, "mounts", "orbweave.api.v1.ContainerMount", "repeated"},
    {"ContainerSpec", "process", 3, "process", "orbweave.api.v1.ContainerProcess", ""},
    {"ContainerSpec", "hostname", 4, "hostname", "string", ""},
    {"ContainerCreateRequest", "lease_id", 1, "leaseId", "string", ""},
    {"ContainerCreateRequest", "image", 2, "image", "orbweave.api.v1.ContainerImage", ""},
    {"ContainerCreateRequest", "oci_spec", 5, "ociSpec", "bytes", "oneof config"},
    {"ContainerCreateRequest", "spec", 6, "spec", "orbweave.api.v1.ContainerSpec", "oneof config"},
    {"ContainerCreateRequest", "network_interfaces", 7, "networkInterfaces",
     "orbweave.api.v1.NetworkInterface", "repeated"},
    {"ContainerCreateRequest", "vm", 8, "vm", "bool", ""},
    {"ContainerUpdateRequest", "id", 1, "id", "string", ""},
    {"ContainerUpdateRequest", "resource_spec", 2, "resourceSpec", "bytes", ""},
    {"ContainerStopRequest", "id", 1, "id", "string", ""},
    {"ContainerStopRequest", "signal", 2, "signal", "uint32", ""},
    {"ContainerStopRequest", "timeout", 3, "timeout", "uint32", ""},
    {"ContainerDeleteRequest", "id", 1, "id", "string", ""},
    {"ContainerListResponse", "containers", 1, "containers",
     "orbweave.api.v1.ContainerStateResponse", "repeated"},
    {"WindowSize", "rows", 1, "rows", "uint32", ""},
    {"WindowSize", "cols", 2, "cols", "uint32", ""},
    {"WindowSize", "x", 3, "x", "uint32", ""},
    {"WindowSize", "y", 4, "y", "uint32", ""},
    {"ContainerExecRequest", "id", 1, "id", "string", ""},
    {"ContainerExecRequest", "command", 2, "command", "string", ""},
    {"ContainerExecRequest", "arguments", 3, "arguments", "string", "repeated"},
    {"ContainerExecRequest", "ws", 4, "ws", "orbweave.api.v1.WindowSize", ""},
    {"ContainerExecRequest", "input", 5, "input", "bytes", ""},
    {"ContainerExecRequest", "terminal", 6, "terminal", "bool", ""},
    {"ContainerExecResponse", "output", 1, "output", "bytes", "oneof stream"},
    {"ContainerExecResponse", "error", 2, "error", "bytes", "oneof stream"},
    {"ContainerExecResponse", "exit_code", 3, "exitCode", "int32", "oneof stream"},
    {"ContainerAttachRequest", "id", 1, "id", "string", ""},
    {"ContainerAttachRequest", "stdin", 2, "stdin", "bool", ""},
    {"ContainerAttachRequest", "input", 3, "input", "bytes", "oneof stream"},
    {"ContainerAttachRequest", "ws", 4, "ws", "orbweave.api.v1.WindowSize", "oneof stream"},
    {"ContainerAttachResponse", "output", 1, "output", "bytes", "oneof stream"},
    {"ContainerAttachResponse", "error", 2, "error", "bytes", "oneof stream"},
    {"ContainerLogShow", "tail", 1, "tail", "int32", ""},
    {"ContainerLogShow", "follow", 2, "follow", "bool", ""},
    {"ContainerLogRequest", "id", 1, "id", "string", ""},
    {"ContainerLogRequest", "show", 2, "show", "orbweave.api.v1.ContainerLogShow", "oneof request"},
    {"ContainerLogRequest", "command", 3, "command", "orbweave.api.v1.ContainerLogCommand",
     "oneof request"},
    {"ContainerLogResponse", "output", 1, "output", "bytes", ""},
    {"ContainerStatResponse", "cpu_stats", 1, "cpuStats", "orbweave.api.v1.CpuStats", ""},
    {"ContainerStatResponse", "memory_stats", 2, "memoryStats", "orbweave.api.v1.MemoryStats", ""},
    {"ContainerStatResponse", "pids_stats", 3, "pidsStats", "orbweave.api.v1.PidsStats", ""},
    {"ContainerStatResponse", "blkio_stats", 4, "blkioStats", "orbweave.api.v1.BlkioStats", ""},
    {"ContainerStatResponse", "hugetlb_stats", 5, "hugetlbStats",
     "map<string, orbweave.api.v1.HugetlbStats>", "map"},
    {"ContainerStatResponse", "cpuset_stats", 6, "cpusetStats", "orbweave.api.v1.CpusetStats", ""},
    {"HugetlbStats", "usage", 1, "usage", "uint64", ""},
    {"HugetlbStats", "max_usage", 2, "maxUsage", "uint64", ""},
    {"HugetlbStats", "failcnt", 3, "failcnt", "uint64", ""},
    {"BlkioStatEntry", "major", 1, "major", "uint64", ""},
    {"BlkioStatEntry", "minor", 2, "minor", "uint64", ""},
    {"BlkioStatEntry", "op", 3, "op", "string", ""},
    {"BlkioStatEntry", "value", 4, "value", "uint64", ""},
    {"BlkioStats", "io_service_bytes_recursive", 1, "ioServiceBytesRecursive",
     "orbweave.api.v1.BlkioStatEntry", "repeated"},
    {"BlkioStats", "io_serviced_recursive", 2, "ioServicedRecursive",
     "orbweave.api.v1.BlkioStatEntry", "repeated"},
    {"BlkioStats", "io_queued_recursive", 3, "io_queue_recursive", "orbweave.api.v1.BlkioStatEntry",
     "repeated"},
    {"BlkioStats", "io_service_time_recursive", 4, "ioServiceTimeRecursive",
     "orbweave.api.v1.BlkioStatEntry", "repeated"},
    {"BlkioStats", "io_wait_time_recursive", 5, "ioWaitTimeRecursive",
     "orbweave.api.v1.BlkioStatEntry", "repeated"},
    {"BlkioStats", "io_merged_recursive", 6, "ioMergedRecursive", "orbweave.api.v1.BlkioStatEntry",
     "repeated"},
    {"BlkioStats", "io_time_recursive", 7, "ioTimeRecursive", "orbweave.api.v1.BlkioStatEntry",
     "repeated"},
    {"BlkioStats", "io_sectors_recursive", 8, "sectors_recursive", "orbweave.api.v1.BlkioStatEntry",
     "repeated"},
    {"CpuUsage", "total_usage", 1, "totalUsage", "uint64", ""},
    {"CpuUsage", "per_cpu_usage", 2, "percpu_usage", "uint64", "repeated"},
    {"CpuUsage", "per_cpu_usage_kernel_mode", 3, "percpu_usage_in_kernelmode", "uint64",
     "repeated"},
    {"CpuUsage", "per_cpu_usage_user_mode", 4, "percpu_usage_in_usermode", "uint64", "repeated"},
    {"CpuUsage", "usage_kernel_mode", 5, "usage_in_kernelmode", "uint64", ""},
    {"CpuUsage", "usage_user_mode", 6, "usage_in_usermode", "uint64", ""},
    {"ThrottlingData", "periods", 1, "periods", "uint64", ""},
    {"ThrottlingData", "throttled_periods", 2, "throttledPeriods", "uint64", ""},
    {"ThrottlingData", "throttled_time", 3, "throttledTime", "uint64", ""},
    {"CpuStats", "cpu_usage", 1, "cpuUsage", "orbweave.api.v1.CpuUsage", ""},
    {"CpuStats", "throttling_data", 2, "throttlingData", "orbweave.api.v1.ThrottlingData", ""},
    {"CpusetStats", "cpus", 1, "cpus", "uint32", "repeated"},
    {"CpusetStats", "cpu_exclusive", 2, "cpuExclusive", "uint64", ""},
    {"CpusetStats", "mems", 3, "mems", "uint32", "repeated"},
    {"CpusetStats", "mem_hardwall", 4, "memHardwall", "uint64", ""},
    {"CpusetStats", "mem_exclusive", 5, "memExclusive", "uint64", ""},
    {"CpusetStats", "memory_migrate", 6, "memoryMigrate", "uint64", ""},
    {"CpusetStats", "memory_spread_page", 7, "memorySpreadPage", "uint64", ""},
    {"CpusetStats", "memory_spread_slab", 8, "memorySpreadSlab", "uint64", ""},
    {"CpusetStats", "memory_pressure", 9, "memoryPressure", "uint64", ""},
    {"CpusetStats", "sched_load_balance", 10, "schedLoadBalance", "uint64", ""},
    {"CpusetStats", "sched_relax_domain_level", 11, "schedRelaxDomainLevel", "int64", ""},
    {"PageStats", "total", 1, "total", "uint64", ""},
    {"PageStats", "nodes", 2, "nodes", "map<uint32, uint64>", "map"},
    {"PageUsageByNUMAInner", "total", 1, "total", "orbweave.api.v1.PageStats", ""},
    {"PageUsageByNUMAInner", "file", 2, "file", "orbweave.api.v1.PageStats", ""},
    {"PageUsageByNUMAInner", "anon", 3, "anon", "orbweave.api.v1.PageStats", ""},
    {"PageUsageByNUMAInner", "unevictable", 4, "unevictable", "orbweave.api.v1.PageStats", ""},
    {"PageUsageByNUMA", "total", 1, "total", "orbweave.api.v1.PageStats", ""},
    {"PageUsageByNUMA", "file", 2, "file", "orbweave.api.v1.PageStats", ""},
    {"PageUsageByNUMA", "anon", 3, "anon", "orbweave.api.v1.PageStats", ""},
    {"PageUsageByNUMA", "unevictable", 4, "unevictable", "orbweave.api.v1.PageStats", ""},
    {"PageUsageByNUMA", "hierarchical", 5, "hierarchical", "orbweave.api.v1.PageUsageByNUMAInner",
     ""},
    {"MemoryData", "usage", 1, "usage", "uint64", ""},
    {"MemoryData", "max_usage", 2, "maxUsage", "uint64", ""},
    {"MemoryData", "failcnt", 3, "failcnt", "uint64", ""},
    {"MemoryData", "limit", 4, "limit", "uint64", ""},
    {"MemoryStats", "cache", 1, "cache", "uint64", ""},
    {"MemoryStats", "usage", 2, "usage", "orbweave.api.v1.MemoryData", ""},
    {"MemoryStats", "swap_usage", 3, "swapUsage", "orbweave.api.v1.MemoryData", ""},
    {"MemoryStats", "kernel_usage", 4, "kernelUsage", "orbweave.api.v1.MemoryData", ""},
    {"MemoryStats", "kernel_tcp_usage", 5, "kernelTcpUsage", "orbweave.api.v1.MemoryData", ""},
    {"MemoryStats", "page_usage_by_numa", 6, "pageUsageByNuma", "orbweave.api.v1.PageUsageByNUMA",
     ""},
    {"MemoryStats", "use_hierarchy", 7, "useHierarchy", "bool", ""},
    {"MemoryStats", "stats", 8, "stats", "map<string, uint64>", "map"},
    {"PidsStats", "current", 1, "current", "uint64", ""},
    {"PidsStats", "limit", 2, "limit", "uint64", ""},
    {"InterfaceStatus", "name", 1, "name", "string", ""},
    {"InterfaceStatus", "port_mappings", 2, "portMappings", "orbweave.api.v1.PortMapping",
     "repeated"},
    {"InterfaceStatus", "ipv4", 3, "ipv4", "string", "repeated"},
    {"InterfaceStatus", "ipv6", 4, "ipv6", "string", "repeated"},
    {"NetworkStatus", "interfaces", 1, "interfaces", "orbweave.api.v1.InterfaceStatus", "repeated"},
    {"PortMapping", "host_port", 1, "hostPort", "uint32", ""},
    {"PortMapping", "container_port", 2, "containerPort", "uint32", ""},
    {"PortMapping", "protocol", 3, "protocol", "orbweave.api.v1.PortMapping.Protocol", ""},
    {"Bandwidth", "ingress_rate", 1, "ingressRate", "uint64", ""},
    {"Bandwidth", "ingress_burst", 2, "ingressBurst", "uint64", ""},
    {"Bandwidth", "egress_rate", 3, "egressRate", "uint64", ""},
    {"Bandwidth", "egress_burst", 4, "egressBurst", "uint64", ""},
    {"NetworkInterface", "name", 1, "name", "string", ""},
    {"NetworkInterface", "config", 2, "config", "bytes", ""},
    {"NetworkInterface", "port_mappings", 3, "portMappings", "orbweave.api.v1.PortMapping",
     "repeated"},
    {"NetworkInterface", "ip_range", 4, "ipRange", "string", ""},
    {"NetworkInterface", "cni_args", 5, "cniArgs", "map<string, string>", "map"},
    {"NetworkInterface", "bandwidth", 6, "bandwidth", "orbweave.api.v1.Bandwidth", ""},
    {"NetworkInterface", "cni_plugin_dir", 7, "cniPluginDir", "string", ""},
    {"ContainerPortForwardRequest", "id", 1, "id", "string", ""},
    {"ContainerPortForwardRequest", "port", 2, "port", "uint32", ""},
    {"ContainerPortForwardRequest", "data", 3, "data", "bytes", ""},
    {"ContainerPortForwardResponse", "data", 1, "data", "bytes", ""},
    {"CpuResource", "affinity", 1, "affinity", "orbweave.api.v1.CpuAffinity", ""},
    {"CpuResource", "cores", 2, "cores", "uint32", ""},
    {"CpuResource", "threads", 3, "threads", "bool", ""},
    {"CpuResource", "sockets", 4, "sockets", "uint32", ""},
    {"MemResource", "bytes", 1, "bytes", "uint64", ""},
    {"MemResource", "by_core", 2, "byCore", "bool", ""},
    {"Resource", "cpu", 1, "cpu", "orbweave.api.v1.CpuResource", ""},
    {"Resource", "mem", 2, "mem", "orbweave.api.v1.MemResource", ""},
    {"Resource", "devices", 3, "devices", "map<string, uint32>", "map"},
    {"Resource", "exclusive", 4, "exclusive", "bool", ""},
    {"ResourceShowResponse", "total", 1, "total", "orbweave.api.v1.Resource", ""},
    {"ResourceShowResponse", "free", 2, "free", "orbweave.api.v1.Resource", ""},
    {"ResourceShowResponse", "node", 3, "node", "orbweave.api.v1.NodeResource", ""},
    {"ResourceShowResponse", "annotations", 4, "annotations", "map<string, string>", "map"},
    {"NodeResource", "cores", 1, "cores", "orbweave.api.v1.Core", "repeated"},
    {"NodeResource", "free_cores", 2, "freeCores", "uint32", ""},
    {"NodeResource", "memory_total_bytes", 3, "memoryTotalBytes", "uint64", ""},
    {"NodeResource", "memory_free_bytes", 4, "memoryFreeBytes", "uint64", ""},
    {"NodeResource", "memory_bytes_by_core", 5, "memoryBytesByCore", "uint64", ""},
    {"NodeResource", "threads", 6, "threads", "bool", ""},
    {"NodeResource", "numa_nodes", 7, "numaNodes", "orbweave.api.v1.NumaNode", "repeated"},
    {"NodeResource", "sockets", 8, "sockets", "orbweave.api.v1.Socket", "repeated"},
    {"Core", "id", 1, "id", "uint32", ""},
    {"Core", "hardware_threads", 2, "hardwareThreads", "uint32", "repeated"},
    {"Core", "socket_package", 3, "socketPackage", "uint32", ""},
    {"Core", "numa_node", 4, "numaNode", "uint32", ""},
    {"Core", "allocated", 5, "allocated", "bool", ""},
    {"Socket", "cores", 1, "cores", "uint32", "repeated"},
    {"Socket", "free_cores", 2, "freeCores", "uint32", ""},
    {"Socket", "numa_nodes", 3, "numaNodes", "uint32", "repeated"},
    {"NumaNode", "cores", 1, "cores", "uint32", "repeated"},
    {"NumaNode", "free_cores", 2, "freeCores", "uint32", ""},
    {"NumaNode", "memory_total_bytes", 3, "memoryTotalBytes", "uint64", ""},
    {"NumaNode", "memory_free_bytes", 4, "memoryFreeBytes", "uint64", ""},
    {"NumaNode", "memory_bytes_by_core", 5, "memoryBytesByCore", "uint64", ""},
    {"BootstrapInfoResponse", "container_id", 1, "containerId", "string", ""},
    {"BootstrapInfoResponse", "bootstrap_dir", 2, "bootstrapDir", "string", ""},
    {"BootstrapInfoResponse", "bootstrap_config", 3, "bootstrapConfig", "string", ""},
    {"BootstrapInfoResponse", "bootstrap_image", 4, "bootstrapImage", "string", ""},
    {"BootstrapInfoResponse", "compute_dir", 5, "computeDir", "string", ""},
    {"BootstrapInfoResponse", "image_dir", 6, "imageDir", "string", ""},
    {"BootstrapInfoResponse", "home_config_dir", 7, "homeConfigDir", "string", ""},
};

// Matches each table row with the field at the same position in its message, then checks that no
// message or field was left without a row.
TEST(VuzuvivozDescriptor, EveryField) {
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  std::map<std::string, int> seen;  // fields checked so far, per message
  for (const FieldRow& row : kFields) {
    SCOPED_TRACE(std::string(row.message) + "." + row.name);
    const Descriptor* m = file->FindMessageTypeByName(row.message);
    ASSERT_NE(m, nullptr);
    // The map creates a count of 0 for a new message, and the old value is the position to check.
    // The third row of LeaseGrantRequest, dry_run, gets position 2 and is compared with field(2),
    // while the count moves on to 3.
    const int position = seen[row.message]++;
    // A surplus row would otherwise ask for a field past the end of the message.
    ASSERT_LT(position, m->field_count());
    // Fields are taken in declaration order, not by number. Swapping two fields in the schema
    // therefore fails even when both keep their numbers.
    const FieldDescriptor* f = m->field(position);
    EXPECT_EQ(f->name(), row.name);
    EXPECT_EQ(f->number(), row.number);
    EXPECT_EQ(f->json_name(), row.json_name);
    EXPECT_EQ(FieldType(f), row.type);
    EXPECT_EQ(FieldLabel(f), row.label);
    // Needs its own check because the label cannot show it: FieldLabel passes over the synthetic
    // group of an "optional" field and returns "" with or without the keyword.
    EXPECT_FALSE(f->has_optional_keyword());
  }
  // No message has a field the table leaves out.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(file->message_type_count()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* m = file->message_type(i);
    // Closes the gap left by the loop above: a row beyond the last field already stopped at the
    // ASSERT, and a field without a row leaves the count too low here. Adding a field to the
    // schema thus requires a new row in kFields.
    EXPECT_EQ(seen[m->name()], m->field_count()) << m->name();
  }
}

// Checks the groups from the message's side. The kFields labels name the group of each field,
// while this test fixes how many groups a message has and the order of their members.
TEST(VuzuvivozDescriptor, OneofGroups) {
  // The members are listed in declaration order. They need not be all fields of the message:
  // ContainerAttachRequest also has id and stdin outside its group.
  struct Row {
    const char* message;
    const char* group;
    std::vector<std::string> members;
  };
  static const Row kRows[] = {
      {"LeaseGrantRequest", "group", {"group_id", "is_group"}},
      {"LeaseShowResponse", "group", {"group_id", "is_group"}},
      {"ContainerCreateRequest", "config", {"oci_spec", "spec"}},
      {"ContainerExecResponse", "stream", {"output", "error", "exit_code"}},
      {"ContainerAttachRequest", "stream", {"input", "ws"}},
      {"ContainerAttachResponse", "stream", {"output", "error"}},
      {"ContainerLogRequest", "request", {"show", "command"}},
  };
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  // Maps a message name to its row. The pointers stay valid because kRows is static. One row per
  // message is assumed, since a second row for the same name would replace the first.
  std::map<std::string, const Row*> by_message;
  for (const Row& row : kRows) by_message[row.message] = &row;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* m = file->message_type(i);
    SCOPED_TRACE(m->name());
    const auto it = by_message.find(m->name());
    if (it == by_message.end()) {
      // Messages without a row must have no group at all. The count includes synthetic groups, so
      // an "optional" field added to such a message would show up here too.
      EXPECT_EQ(m->oneof_decl_count(), 0);
      continue;
    }
    // Exactly one group, which makes oneof_decl(0) the one described by the row.
    ASSERT_EQ(m->oneof_decl_count(), 1);
    const auto* oneof = m->oneof_decl(0);
    EXPECT_EQ(oneof->name(), it->second->group);
    // Guards members[j] and catches a member that was added to the group or taken out of it.
    ASSERT_EQ(static_cast<std::size_t>(oneof->field_count()), it->second->members.size());
    for (int j = 0; j < oneof->field_count(); ++j) {
      EXPECT_EQ(oneof->field(j)->name(), it->second->members[j]);
    }
  }
}

// Repeated numbers travel packed; the schema relies on the proto3 default for that.
TEST(VuzuvivozDescriptor, RepeatedNumbersArePacked) {
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  // Counts the packable fields that were found, so the test cannot pass merely because the loop
  // met none.
  int checked = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* m = file->message_type(i);
    for (int j = 0; j < m->field_count(); ++j) {
      const FieldDescriptor* f = m->field(j);
      // Map fields also report themselves as repeated, but they consist of entry messages and do
      // not belong in a check on plain lists.
      if (!f->is_repeated() || f->is_map()) continue;
      SCOPED_TRACE(f->full_name());
      // Strings, bytes and messages cannot be packed, so both sides are false for them. For a
      // number both must be true; a field declared with packed = false would give false against
      // true and fail.
      EXPECT_EQ(f->is_packed(), f->is_packable());
      if (f->is_packable()) ++checked;
    }
  }
  // The table's repeated number fields are exactly the packable ones.
  int expected = 0;
  for (const FieldRow& row : kFields) {
    // Copied into a std::string so that the comparisons below look at the text and not at
    // pointers.
    const std::string type = row.type;
    // Names the integer types to look for. If a repeated bool, enum or floating-point field were
    // added, it would be packable but not counted here, and the final comparison would fail until
    // this list is extended.
    if (std::string(row.label) == "repeated" &&
        (type == "uint32" || type == "uint64" || type == "int32" || type == "int64")) {
      ++expected;
    }
  }
  // One from ContainerUser, three from CpuUsage, two from CpusetStats, one from Core, two from
  // Socket and one from NumaNode. The fixed number keeps the table and the schema from losing the
  // same field unnoticed.
  EXPECT_EQ(expected, 10);
  // Ties the two counts together: what the descriptor reports as packable must equal what the
  // table lists as repeated integers.
  EXPECT_EQ(checked, expected);
}

}  // namespace
}  // namespace ow
