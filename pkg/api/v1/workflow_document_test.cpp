/*
 * Checks the three document writers, the dependency build and the assertion variables against
 * fixed expected results. The writer tests send one sample document through a capturing sink,
 * compare the bytes with a literal text near the end, then read them back and compare the message
 * with the sample. YAML is read back by a small reflection-driven reader, because its keys come
 * from field annotations and not from the field names. The graph tests compare vertices by
 * address, so they look records up in the same document that was given to the build, and that
 * document has to outlive the graph.
 */
#include "pkg/api/v1/workflow_document.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <any>
#include <string>
#include <vector>

#include "pkg/api/v1/json_reader.h"
#include "pkg/api/v1/tagger/tagger.pb.h"

namespace ow::api::v1 {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;
using Doc = WorkflowDefinition;
using pb::util::MessageDifferencer;

// A document with every kind of field: texts that need quoting, a long text, non-ASCII,
// numbered map keys, empty records, lists of numbers.
Doc Sample() {
  // The three kWant texts spell this document out in full, so a change here needs the same change
  // in each of them.
  Doc d;
  d.set_version("v1");
  auto& data = (*d.mutable_volumes())["data"];
  data.set_type("PERSISTENT");
  data.set_named_volume("shared-data");
  auto* in = data.add_ingress();
  in->mutable_source()->set_uri("https://example.org/in.tar?a=1&b=<2>");
  (*in->mutable_source()->mutable_secrets())["token"] = "yes";
  in->mutable_destination()->set_uri("/data/in.tar");
  in->mutable_policy()->mutable_timeout()->set_execute("10m");
  in->mutable_policy()->mutable_retry()->set_attempts(3);
  auto* out = data.add_egress();
  out->mutable_source()->set_uri("/data/out.tar");
  out->mutable_destination()->set_uri("s3://bucket/out.tar");
  out->mutable_policy();  // present, empty
  (*d.mutable_volumes())["scratch"].set_type("EPHEMERAL");

  auto& a = (*d.mutable_jobs())["a"];
  a.mutable_image()->set_uri("docker://busybox:latest");
  a.add_command("sh");
  a.add_command("-c");
  // YAML breaks this text over two lines, while JSON and protobuf text keep it on one.
  a.add_command(
      "echo this command line is long enough to pass the eightieth column of its line and so "
      "it is folded at a blank");
  // An empty element of a list is written as "" in all three formats, although an empty single
  // field is left out; dropping it would change the number of arguments.
  a.add_command("");
  // The ": " and " #" would turn plain YAML into a key or a comment, so this element gets quotes
  // there; the non-ASCII letters stay unescaped in all three formats.
  a.add_env("GREETING=grüße: # all");
  (*a.mutable_mounts())["data"].set_location("/mnt/data");
  a.set_cwd("/work");
  a.mutable_policy()->mutable_retry()->set_attempts(1);
  // The two device keys below tell the map orders apart: JSON and protobuf text put gpu10 before
  // gpu2, by bytes, while YAML puts gpu2 first, by number.
  auto* res = a.mutable_resource();
  res->mutable_cpu()->set_affinity("NUMA");
  res->mutable_cpu()->set_cores(4);
  res->mutable_cpu()->set_threads(true);
  res->mutable_cpu()->set_sockets(1);
  res->mutable_memory()->set_size("4GB");
  res->mutable_memory()->set_by_core(true);
  (*res->mutable_devices())["gpu10"] = 1;
  (*res->mutable_devices())["gpu2"] = 2;
  res->set_exclusive(true);
  (*res->mutable_annotations())["note"] = "it's 'quoted'";
  a.mutable_mpi()->set_nodes(2);
  a.mutable_mpi()->set_implementation("openmpi");

  auto& b = (*d.mutable_jobs())["b"];
  b.mutable_image()->set_uri("docker://busybox:latest");
  b.add_command("true");
  b.add_requires("a");
  b.mutable_task_array()->set_start(1);
  b.mutable_task_array()->set_end(10);
  b.mutable_task_array()->set_concurrency(5);

  auto& c = (*d.mutable_jobs())["c"];
  c.mutable_image()->set_uri("docker://alpine");
  c.add_command("serve");
  c.add_requires("b");
  c.mutable_network()->set_isolated(true);
  c.mutable_network()->add_expose_tcp(80);
  c.mutable_network()->add_expose_tcp(443);
  c.mutable_network()->add_expose_udp(53);
  // The YAML key of `status` is `completed`, so YAML shows a `completed` inside `completed`, where
  // JSON and protobuf text show `status`.
  d.mutable_completed()->set_status("done");
  return d;
}

// Keeps every sink call as a separate string, so tests can check the number and size of the writes
// as well as the joined text. The sink holds a pointer to this object, which therefore must stay
// in place and alive while a writer uses it.
struct Captured {
  std::vector<std::string> writes;
  ByteSink Sink() {
    return [this](std::string_view b) -> Result<size_t> {
      // Builds a string of its own from the view, so the writer may reuse its buffer once the call
      // returns.
      writes.emplace_back(b);
      // Reports all bytes as taken; no test here exercises a sink that takes fewer than it was
      // offered.
      return b.size();
    };
  }
  std::string All() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
};

// The YAML key of each field, read back from its annotation.
std::string KeyOf(const FD* f) {
  // The search text yaml:" is six characters long, so adding 6 moves to the first character of the
  // key, and the key runs up to the next comma. An annotation holding yaml:"by-core, gives
  // by-core. Each field read this way needs a yaml part with a comma after its key.
  const std::string& tags = f->options().GetExtension(::tagger::tags);
  const size_t at = tags.find("yaml:\"") + 6;
  return tags.substr(at, tags.find(',', at) - at);
}

// Tries the fields one after the other and answers null when none has the key; FromYaml turns that
// into a test failure.
const FD* FieldByKey(const pb::Descriptor* d, const std::string& key) {
  for (int i = 0; i < d->field_count(); ++i) {
    if (KeyOf(d->field(i)) == key) return d->field(i);
  }
  return nullptr;
}

// Converts the text to the field's own type, then appends it to a repeated field or overwrites a
// single one. It returns void because gtest's ASSERT and FAIL leave a function with a plain
// return; they end this call only, and the caller carries on.
void SetScalar(pb::Message* m, const FD* f, const std::string& text) {
  const pb::Reflection* r = m->GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_STRING:
      rep ? r->AddString(m, f, text) : r->SetString(m, f, text);
      break;
    case FD::CPPTYPE_UINT32:
      // std::stoul and std::stoi throw on text that does not start with a number, which happens if
      // the writer puts something else in a numeric field.
      rep ? r->AddUInt32(m, f, static_cast<uint32_t>(std::stoul(text)))
          : r->SetUInt32(m, f, static_cast<uint32_t>(std::stoul(text)));
      break;
    case FD::CPPTYPE_INT32:
      rep ? r->AddInt32(m, f, std::stoi(text)) : r->SetInt32(m, f, std::stoi(text));
      break;
    case FD::CPPTYPE_BOOL:
      // Accepts just the two spellings; without this check, "yes" or "True" would quietly be
      // stored as false.
      ASSERT_TRUE(text == "true" || text == "false") << text;
      rep ? r->AddBool(m, f, text == "true") : r->SetBool(m, f, text == "true");
      break;
    default:
      // A field of another type, such as a double or an enum, fails the test here until it gets a
      // case of its own.
      FAIL() << "unexpected type of " << f->full_name();
  }
}

// Reads YAML written by ToYAML back into a message, by the fields' YAML keys.
void FromYaml(const YAML::Node& node, pb::Message* m) {
  // An empty record written as {} is still a map and passes; its loop then has nothing to do.
  ASSERT_TRUE(node.IsMap()) << m->GetTypeName();
  const pb::Reflection* r = m->GetReflection();
  for (const auto& item : node) {
    const std::string key = item.first.as<std::string>();
    const FD* f = FieldByKey(m->GetDescriptor(), key);
    ASSERT_NE(f, nullptr) << key;
    // This has to come before the test for repeated fields: protobuf treats a map field as a
    // repeated field of entry messages, so is_repeated() is true for it too.
    if (f->is_map()) {
      ASSERT_TRUE(item.second.IsMap()) << key;
      for (const auto& e : item.second) {
        // Through reflection, a map grows by adding an entry message with a key and a value field.
        // The key is set as a string, so this reader handles only maps with text keys.
        pb::Message* entry = r->AddMessage(m, f);
        const FD* kf = entry->GetDescriptor()->map_key();
        const FD* vf = entry->GetDescriptor()->map_value();
        entry->GetReflection()->SetString(entry, kf, e.first.as<std::string>());
        if (vf->cpp_type() == FD::CPPTYPE_MESSAGE) {
          FromYaml(e.second, entry->GetReflection()->MutableMessage(entry, vf));
        } else {
          // The value field belongs to the entry's type, so the entry is passed and not `m`; the
          // field is not repeated there, so the value is set once.
          SetScalar(entry, vf, e.second.as<std::string>());
        }
      }
    } else if (f->is_repeated()) {
      ASSERT_TRUE(item.second.IsSequence()) << key;
      for (const auto& e : item.second) {
        if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
          FromYaml(e, r->AddMessage(m, f));
        } else {
          // `f` is repeated here, so each call appends one element and the list keeps its order.
          SetScalar(m, f, e.as<std::string>());
        }
      }
    } else if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      // MutableMessage marks the record as present even if the node is {}. That is how the
      // sample's empty `policy` comes back as present and not as absent, which the comparison
      // would report.
      FromYaml(item.second, r->MutableMessage(m, f));
    } else {
      ASSERT_TRUE(item.second.IsScalar()) << key;
      SetScalar(m, f, item.second.as<std::string>());
    }
  }
}

// The map fields hold their entries in an order of their own; compare maps as maps.
bool Same(const pb::Message& a, const pb::Message& b, std::string* diff) {
  // The differ fills `diff` while it compares, so callers print the string only after the call. A
  // present but empty record counts as different from an absent one.
  MessageDifferencer differ;
  differ.ReportDifferencesToString(diff);
  return differ.Compare(a, b);
}

// Declared ahead so that the tests can come before the long texts. Without `extern`, a const array
// would need its contents right here.
extern const char kWantJSON[];
extern const char kWantYAML[];
extern const char kWantProto[];

TEST(WorkflowDocument, JSONIsExactAndReadsBack) {
  const Doc d = Sample();
  Captured sink;
  ASSERT_TRUE(ToJSON(d, sink.Sink()));
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.All(), kWantJSON);
  Doc back;
  // Reading the output back checks that nothing was lost, which a comparison with the literal
  // alone would miss if the literal lacked a field too.
  auto read = ReadProtoJSON(sink.All(), back);
  ASSERT_TRUE(read) << read.error().Text();
  std::string diff;
  EXPECT_TRUE(Same(d, back, &diff)) << diff;
}

TEST(WorkflowDocument, YAMLIsExactAndReadsBack) {
  const Doc d = Sample();
  Captured sink;
  ASSERT_TRUE(ToYAML(d, sink.Sink()));
  EXPECT_EQ(sink.All(), kWantYAML);
  // The text has to fill more than one piece, or the size checks below would prove little.
  ASSERT_GT(sink.writes.size(), 1u);
  for (size_t i = 0; i < sink.writes.size(); ++i) {
    EXPECT_LE(sink.writes[i].size(), 128u);
    if (i + 1 < sink.writes.size()) {
      // Every piece but the last has to be full: a text of 300 bytes would arrive as 128, 128 and
      // 44.
      EXPECT_EQ(sink.writes[i].size(), 128u);
    }
  }
  Doc back;
  FromYaml(YAML::Load(sink.All()), &back);
  std::string diff;
  EXPECT_TRUE(Same(d, back, &diff)) << diff;
}

TEST(WorkflowDocument, ProtoTextIsExactAndReadsBack) {
  const Doc d = Sample();
  Captured sink;
  ASSERT_TRUE(ToProto(d, sink.Sink()));
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.All(), kWantProto);
  Doc back;
  // Parsing undoes the escapes, so the \' in the written annotation comes back as a plain
  // apostrophe.
  ASSERT_TRUE(pb::TextFormat::ParseFromString(sink.All(), &back));
  std::string diff;
  EXPECT_TRUE(Same(d, back, &diff)) << diff;
}

// The cases show three styles. Double quotes go to texts that would read as another type (yes,
// null, 123, a date), to the empty text and to those with control characters, which need escapes.
// Single quotes go to texts whose punctuation or outer blanks would change the meaning, with inner
// single quotes doubled. The rest stays plain: x#y and -item need no quotes, since # and - are
// special only next to a blank.
TEST(WorkflowDocument, YAMLQuotesWhatWouldReadBackOtherwise) {
  // Each text as a map value: written as given, and read back as the same text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"", "\"\""},
      {"yes", "\"yes\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"123", "\"123\""},
      {"0x1F", "\"0x1F\""},
      {"-1.5e3", "\"-1.5e3\""},
      {"2026-12-15", "\"2026-12-15\""},
      {"a: b", "'a: b'"},
      {"ends:", "'ends:'"},
      {"x #y", "'x #y'"},
      {"x#y", "x#y"},
      {"- item", "'- item'"},
      {"-item", "-item"},
      {"*ref", "'*ref'"},
      {"'q'", "'''q'''"},
      {"\"dq\"", "'\"dq\"'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"two\nlines", "\"two\\nlines\""},
      {"tab\there", "\"tab\\there\""},
      {"bell\a", "\"bell\\a\""},
      {"ünïcödé ✓", "ünïcödé ✓"},
      {"--- doc", "'--- doc'"},
  };
  for (const auto& [text, written] : cases) {
    SCOPED_TRACE(text);
    Doc d;
    (*d.mutable_completed()).set_status("x");
    // The text is placed in a map because an entry is written even when its value is empty,
    // whereas an empty single field would be left out and the "" case would show nothing.
    auto& job = (*d.mutable_jobs())["j"];
    (*job.mutable_image()->mutable_secrets())["k"] = text;
    Captured sink;
    ASSERT_TRUE(ToYAML(d, sink.Sink()));
    // The record after the value shows that the value ended on its own line and did not swallow
    // what follows.
    EXPECT_EQ(sink.All(), "jobs:\n  j:\n    image:\n      secrets:\n        k: " + written +
                              "\ncompleted:\n  completed: x\n");
    Doc back;
    FromYaml(YAML::Load(sink.All()), &back);
    EXPECT_EQ(back.jobs().at("j").image().secrets().at("k"), text);
  }
}

TEST(WorkflowDocument, YAMLOrdersMapKeysNaturally) {
  Doc d;
  auto& devices = *(*d.mutable_jobs())["j"].mutable_resource()->mutable_devices();
  for (const char* k : {"gpu10", "gpu2", "a", "B", "gpu02", "gpu", "_z", "10", "9"}) {
    devices[k] = 1;
  }
  Captured sink;
  ASSERT_TRUE(ToYAML(d, sink.Sink()));
  std::vector<std::string> keys;
  // Relies on yaml-cpp walking a loaded map in the order of the text, so the keys arrive as they
  // were written.
  for (const auto& item : YAML::Load(sink.All())["jobs"]["j"]["resource"]["devices"]) {
    keys.push_back(item.first.as<std::string>());
  }
  // Runs of digits compare as numbers, so 9 precedes 10 and gpu2 precedes gpu10. For equal numbers
  // the one without a leading zero comes first, as in gpu2 and gpu02. The underscore sorts before
  // digits, digits before letters, and B before a.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"_z", "9", "10", "B", "a", "gpu", "gpu2", "gpu02", "gpu10"}));
}

TEST(WorkflowDocument, EmptyDocumentAndEmptyRecords) {
  struct Case {
    const char* name;
    Doc doc;
    const char* json;
    const char* yaml;
    const char* proto;
  };
  Doc with_empty;
  // Makes the record present without setting anything in it, which is what separates the second
  // case from the first.
  with_empty.mutable_completed();
  std::vector<Case> cases = {
      {"empty", Doc(), "{}\n", "{}\n", ""},
      {"empty completion", with_empty, "{\n  \"completed\": {}\n}\n", "completed: {}\n",
       "completed: {}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured json, yaml, proto;
    ASSERT_TRUE(ToJSON(c.doc, json.Sink()));
    ASSERT_TRUE(ToYAML(c.doc, yaml.Sink()));
    ASSERT_TRUE(ToProto(c.doc, proto.Sink()));
    EXPECT_EQ(json.All(), c.json);
    EXPECT_EQ(yaml.All(), c.yaml);
    EXPECT_EQ(proto.All(), c.proto);
    // An empty text must not reach the sink at all, not even as a write of zero bytes. This
    // concerns protobuf text only, since JSON and YAML write {} for an empty document.
    EXPECT_TRUE(proto.writes.empty() == std::string(c.proto).empty());
  }
}

TEST(WorkflowDocument, SinkFailureEndsTheWriteAndIsReturned) {
  const Doc d = Sample();
  int calls = 0;
  // Fails on the second call and counts every call, so a writer that goes on after the error is
  // noticed.
  ByteSink failing = [&calls](std::string_view b) -> Result<size_t> {
    if (++calls == 2) return Fail("disk full");
    return b.size();
  };
  auto yaml = ToYAML(d, failing);
  ASSERT_FALSE(yaml);
  EXPECT_EQ(yaml.error().Text(), "disk full");
  EXPECT_EQ(calls, 2);  // nothing more after the failure
  for (auto* write : {&ToJSON, &ToProto}) {
    // JSON and protobuf text make a single write, so the count starts at 1 to make that write the
    // failing second call.
    calls = 1;
    auto r = (*write)(d, failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "disk full");
  }
}

TEST(WorkflowDocument, AssertionVariables) {
  const auto& options = AssertOptions();
  // Ends the test on a wrong count, because the loop below indexes `options` by position.
  ASSERT_EQ(options.size(), 4u);
  using Texts = std::vector<std::string>;
  const std::vector<std::pair<std::string, Texts>> want = {
      {"affinities", {"NUMA", "SOCKET", "CORE"}},
      {"gpuSupport", {"CUDA", "ROCM"}},
      {"volumeTypes", {"PERSISTENT", "EPHEMERAL"}},
      {"mpiImplementations", {"ompi", "openmpi", "mpich", "pmix"}},
  };
  std::map<std::string, std::any, std::less<>> table;
  // An entry already under this name has to be replaced, so the table ends with four entries and
  // the list in place of this text.
  table["volumeTypes"] = std::string("replaced");
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(options[i].Name(), want[i].first);
    // any_cast throws unless the stored type matches exactly, so this also fixes the values as
    // vectors of std::string.
    EXPECT_EQ(std::any_cast<Texts>(options[i].Value()), want[i].second);
    options[i].Apply(table);
  }
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(std::any_cast<Texts>(table["volumeTypes"])[0], "PERSISTENT");
}

// ---- dependency build ----

using Edges = std::vector<std::pair<const pb::Message*, const pb::Message*>>;

// Lists every direct edge as a pair of addresses. Sorting makes the result independent of the
// order in which the graph lists its vertices, so the expected edges must be sorted the same way.
// An edge held twice appears twice.
Edges AllEdges(const WorkflowGraph& g) {
  Edges edges;
  for (const Vertex v : g.VerticesList()) {
    const auto next = g.Descendents(v).value();
    for (const Vertex s : next) edges.emplace_back(v, s);
  }
  std::sort(edges.begin(), edges.end());
  return edges;
}

TEST(WorkflowDocument, DAGOfOneJob) {
  Doc d;
  auto& a = (*d.mutable_jobs())["a"];
  // The build has to overwrite this with the map key "a".
  a.set_name("old name");
  a.mutable_image()->set_uri("docker://busybox");
  auto g = ToDAG(d);
  ASSERT_TRUE(g) << g.error().Text();
  const auto& job = d.jobs().at("a");
  EXPECT_EQ(job.name(), "a");
  const Vertex c = (*g)->Completion();
  auto sorted = (*g)->TopographicalSort();
  ASSERT_TRUE(sorted.status);
  // The graph is one chain, so this is the only valid order and can be compared in full.
  EXPECT_EQ(sorted.order, (std::vector<Vertex>{&d, &job.image(), &job, c}));
  Edges want = {{&d, &job.image()}, {&job.image(), &job}, {&job, c}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(AllEdges(**g), want);
}

TEST(WorkflowDocument, DAGOfAVolumeMountedByAJob) {
  Doc d;
  auto& data = (*d.mutable_volumes())["data"];
  data.add_ingress()->mutable_source()->set_uri("in");
  data.add_egress()->mutable_source()->set_uri("out");
  auto& a = (*d.mutable_jobs())["a"];
  a.mutable_image()->set_uri("docker://busybox");
  (*a.mutable_mounts())["data"].set_location("/data");
  auto g = ToDAG(d);
  ASSERT_TRUE(g) << g.error().Text();
  const auto& vol = d.volumes().at("data");
  EXPECT_EQ(vol.name(), "data");
  const auto* in = &vol.ingress(0);
  const auto* out = &vol.egress(0);
  const auto& job = d.jobs().at("a");
  const Vertex c = (*g)->Completion();
  // An ingress file comes before the job that mounts its volume, and an egress file after it.
  // Direct edges stay even where a longer path implies them: the volume points to the job itself
  // as well as through the ingress file. The ingress file has no edge of its own to the
  // completion, which it reaches through the job.
  Edges want = {{&d, &vol}, {&vol, c},          {&vol, in},          {&vol, out},
                {out, c},   {&vol, &job},       {in, &job},          {&job, out},
                {&job, c},  {&d, &job.image()}, {&job.image(), &job}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(AllEdges(**g), want);
  auto sorted = (*g)->TopographicalSort();
  ASSERT_TRUE(sorted.status);
  // Only the two ends are checked, because several orders are valid between them; the volume and
  // the image, for instance, do not depend on each other.
  EXPECT_EQ(sorted.order.front(), &d);
  EXPECT_EQ(sorted.order.back(), c);
}

// Two jobs share an image vertex only if both the URI and the secrets are equal. Two jobs without
// an image count as equal too and still get one vertex.
TEST(WorkflowDocument, DAGSharesEqualImages) {
  struct Case {
    const char* name;
    const char* uri_b;
    const char* secret_b;  // null: no secrets
    bool absent = false;   // both jobs without an image
    size_t image_vertices;
  };
  const std::vector<Case> cases = {
      {"same uri and secrets", "docker://x", "s", false, 1},
      {"other secrets", "docker://x", "t", false, 2},
      {"other uri", "docker://y", "s", false, 2},
      {"no secrets on one", "docker://x", nullptr, false, 2},
      {"both absent", nullptr, nullptr, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    auto& a = (*d.mutable_jobs())["a"];
    auto& b = (*d.mutable_jobs())["b"];
    if (!c.absent) {
      a.mutable_image()->set_uri("docker://x");
      (*a.mutable_image()->mutable_secrets())["k"] = "s";
      b.mutable_image()->set_uri(c.uri_b);
      // A null leaves the secrets of b empty, which differs from the single secret of a, so that
      // case expects two vertices.
      if (c.secret_b) (*b.mutable_image()->mutable_secrets())["k"] = c.secret_b;
    }
    auto g = ToDAG(d);
    ASSERT_TRUE(g) << g.error().Text();
    auto from_doc = (*g)->Descendents(&d).value();
    // These documents have no volumes, so the direct successors of the document are its image
    // vertices alone.
    EXPECT_EQ(from_doc.size(), c.image_vertices);
    EXPECT_EQ((*g)->Length(), 4u + c.image_vertices);  // document, jobs, completion, images
    // Every job hangs below one of the document's image vertices.
    for (const auto* job : {&d.jobs().at("a"), &d.jobs().at("b")}) {
      bool below = false;
      for (const Vertex image : from_doc) {
        auto next = (*g)->Descendents(image).value();
        // The search covers all image vertices because the test leaves open which job's record
        // stands for a shared image.
        below = below || std::find(next.begin(), next.end(), job) != next.end();
      }
      EXPECT_TRUE(below);
    }
  }
}

TEST(WorkflowDocument, DAGRefusesUndeclaredNamesSelfRequirementsAndCycles) {
  struct Case {
    const char* name;
    // A lambda without captures converts to a plain function pointer, so each row can carry the
    // code that builds its document.
    void (*make)(Doc&);
    const char* error;
  };
  const std::vector<Case> cases = {
      {"undeclared volume", [](Doc& d) { (*(*d.mutable_jobs())["a"].mutable_mounts())["nowhere"]; },
       "job mount volume not declared: nowhere"},
      {"undeclared ancestor", [](Doc& d) { (*d.mutable_jobs())["a"].add_requires("b"); },
       "job required ancestor not declared: b (a)"},
      {"itself", [](Doc& d) { (*d.mutable_jobs())["a"].add_requires("a"); },
       "job required itself as an ancestor: a"},
      {"cycle",
       [](Doc& d) {
         (*d.mutable_jobs())["a"].add_requires("b");
         (*d.mutable_jobs())["b"].add_requires("a");
       },
       "definition has cycles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    c.make(d);
    auto g = ToDAG(d);
    ASSERT_FALSE(g);
    // The texts are compared in full, so their wording is fixed here. A job that requires itself
    // gets an error of its own, while a loop over two jobs is reported as a cycle.
    EXPECT_EQ(g.error().Text(), c.error);
  }
  // Without volumes and jobs the graph is empty, the document included.
  Doc empty;
  auto g = ToDAG(empty);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->Length(), 0u);
  // A job listing the same ancestor twice holds the edge twice.
  Doc twice;
  (*twice.mutable_jobs())["a"];
  (*twice.mutable_jobs())["b"].add_requires("a");
  (*twice.mutable_jobs())["b"].add_requires("a");
  auto t = ToDAG(twice);
  ASSERT_TRUE(t);
  auto next = (*t)->Descendents(&twice.jobs().at("a")).value();
  EXPECT_EQ(std::count(next.begin(), next.end(), &twice.jobs().at("b")), 2);
}

const char kWantJSON[] = R"({
  "version": "v1",
  "volumes": {
    "data": {
      "type": "PERSISTENT",
      "ingress": [
        {
          "source": {
            "uri": "https://example.org/in.tar?a=1\u0026b=\u003c2\u003e",
            "secrets": {
              "token": "yes"
            }
          },
          "destination": {
            "uri": "/data/in.tar"
          },
          "policy": {
            "timeout": {
              "execute": "10m"
            },
            "retry": {
              "attempts": 3
            }
          }
        }
      ],
      "egress": [
        {
          "source": {
            "uri": "/data/out.tar"
          },
          "destination": {
            "uri": "s3://bucket/out.tar"
          },
          "policy": {}
        }
      ],
      "named_volume": "shared-data"
    },
    "scratch": {
      "type": "EPHEMERAL"
    }
  },
  "jobs": {
    "a": {
      "image": {
        "uri": "docker://busybox:latest"
      },
      "command": [
        "sh",
        "-c",
        "echo this command line is long enough to pass the eightieth column of its line and so it is folded at a blank",
        ""
      ],
      "env": [
        "GREETING=grüße: # all"
      ],
      "mounts": {
        "data": {
          "location": "/mnt/data"
        }
      },
      "cwd": "/work",
      "policy": {
        "retry": {
          "attempts": 1
        }
      },
      "resource": {
        "cpu": {
          "affinity": "NUMA",
          "cores": 4,
          "threads": true,
          "sockets": 1
        },
        "memory": {
          "size": "4GB",
          "by_core": true
        },
        "devices": {
          "gpu10": 1,
          "gpu2": 2
        },
        "exclusive": true,
        "annotations": {
          "note": "it's 'quoted'"
        }
      },
      "mpi": {
        "nodes": 2,
        "implementation": "openmpi"
      }
    },
    "b": {
      "image": {
        "uri": "docker://busybox:latest"
      },
      "command": [
        "true"
      ],
      "requires": [
        "a"
      ],
      "task_array": {
        "start": 1,
        "end": 10,
        "concurrency": 5
      }
    },
    "c": {
      "image": {
        "uri": "docker://alpine"
      },
      "command": [
        "serve"
      ],
      "requires": [
        "b"
      ],
      "network": {
        "isolated": true,
        "expose_tcp": [
          80,
          443
        ],
        "expose_udp": [
          53
        ]
      }
    }
  },
  "completed": {
    "status": "done"
  }
}
)";
// List dashes stand in the column of their key. The long command breaks at the first blank after
// the eightieth character: its first line holds 84 characters, since the blank before the last
// word is exactly the eightieth. The break and the indentation read back as one blank. The texts
// "yes" and "true" are quoted, while the real boolean `threads: true` is not.
const char kWantYAML[] = R"(version: v1
volumes:
  data:
    type: PERSISTENT
    ingress:
    - source:
        uri: https://example.org/in.tar?a=1&b=<2>
        secrets:
          token: "yes"
      destination:
        uri: /data/in.tar
      policy:
        timeout:
          execute: 10m
        retry:
          attempts: 3
    egress:
    - source:
        uri: /data/out.tar
      destination:
        uri: s3://bucket/out.tar
      policy: {}
    namedVolume: shared-data
  scratch:
    type: EPHEMERAL
jobs:
  a:
    image:
      uri: docker://busybox:latest
    command:
    - sh
    - -c
    - echo this command line is long enough to pass the eightieth column of its line
      and so it is folded at a blank
    - ""
    env:
    - 'GREETING=grüße: # all'
    mounts:
      data:
        location: /mnt/data
    cwd: /work
    policy:
      retry:
        attempts: 1
    resource:
      cpu:
        affinity: NUMA
        cores: 4
        threads: true
        sockets: 1
      memory:
        size: 4GB
        by-core: true
      devices:
        gpu2: 2
        gpu10: 1
      exclusive: true
      annotations:
        note: it's 'quoted'
    mpi:
      nodes: 2
      implementation: openmpi
  b:
    image:
      uri: docker://busybox:latest
    command:
    - "true"
    requires:
    - a
    task-array:
      start: 1
      end: 10
      concurrency: 5
  c:
    image:
      uri: docker://alpine
    command:
    - serve
    requires:
    - b
    network:
      isolated: true
      expose-tcp:
      - 80
      - 443
      expose-udp:
      - 53
completed:
  completed: done
)";
// A map appears as one block with `key` and `value` per entry, and a list as its field name
// repeated for each element. A present but empty record is written as {} on one line.
const char kWantProto[] = R"(version: "v1"
volumes: {
  key: "data"
  value: {
    type: "PERSISTENT"
    ingress: {
      source: {
        uri: "https://example.org/in.tar?a=1&b=<2>"
        secrets: {
          key: "token"
          value: "yes"
        }
      }
      destination: {
        uri: "/data/in.tar"
      }
      policy: {
        timeout: {
          execute: "10m"
        }
        retry: {
          attempts: 3
        }
      }
    }
    egress: {
      source: {
        uri: "/data/out.tar"
      }
      destination: {
        uri: "s3://bucket/out.tar"
      }
      policy: {}
    }
    named_volume: "shared-data"
  }
}
volumes: {
  key: "scratch"
  value: {
    type: "EPHEMERAL"
  }
}
jobs: {
  key: "a"
  value: {
    image: {
      uri: "docker://busybox:latest"
    }
    command: "sh"
    command: "-c"
    command: "echo this command line is long enough to pass the eightieth column of its line and so it is folded at a blank"
    command: ""
    env: "GREETING=grüße: # all"
    mounts: {
      key: "data"
      value: {
        location: "/mnt/data"
      }
    }
    cwd: "/work"
    policy: {
      retry: {
        attempts: 1
      }
    }
    resource: {
      cpu: {
        affinity: "NUMA"
        cores: 4
        threads: true
        sockets: 1
      }
      memory: {
        size: "4GB"
        by_core: true
      }
      devices: {
        key: "gpu10"
        value: 1
      }
      devices: {
        key: "gpu2"
        value: 2
      }
      exclusive: true
      annotations: {
        key: "note"
        value: "it\'s \'quoted\'"
      }
    }
    mpi: {
      nodes: 2
      implementation: "openmpi"
    }
  }
}
jobs: {
  key: "b"
  value: {
    image: {
      uri: "docker://busybox:latest"
    }
    command: "true"
    requires: "a"
    task_array: {
      start: 1
      end: 10
      concurrency: 5
    }
  }
}
jobs: {
  key: "c"
  value: {
    image: {
      uri: "docker://alpine"
    }
    command: "serve"
    requires: "b"
    network: {
      isolated: true
      expose_tcp: 80
      expose_tcp: 443
      expose_udp: 53
    }
  }
}
completed: {
  status: "done"
}
)";

}  // namespace
}  // namespace ow::api::v1
