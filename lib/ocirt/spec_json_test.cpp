/*
 * Checks the JSON rules of the spec types one at a time, with the expected text next to each
 * input: string escaping, which fields are left out, map order, indentation, and what decoding
 * accepts or refuses. Most tests build or decode a Spec and compare its compact encoding with a
 * literal, so they depend on the order in which the encoder writes fields. The error texts are
 * compared whole and follow the wording of Go's encoding/json. Each test stands alone and shares
 * no state with the others.
 */
#include <gtest/gtest.h>

#include "lib/ocirt/spec.h"

namespace ow::lib::ocirt::specs {
namespace {

TEST(SpecJsonTest, StringsAreEscapedAsGoEscapesThem) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not valid UTF-8
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
  };
  for (const auto& c : cases) {
    Spec spec;
    spec.hostname = c.in;
    // The host name merely carries the string. The version is written even when empty, so it
    // stands in every expected text.
    EXPECT_EQ(ToJson(spec), R"({"ociVersion":"","hostname":)" + c.out + "}") << c.in;
  }
}

TEST(SpecJsonTest, OmitsEmptyFieldsAndSortsMaps) {
  Spec spec;
  spec.version = "1.0.2-dev";
  // Map keys are ordered by byte value, so "B" (0x42) comes before "a" (0x61) and "z" (0x7a).
  spec.annotations = {{"z", "1"}, {"a", "2"}, {"B", "3"}};
  auto& p = spec.process.emplace();
  p.oom_score_adj = 0;  // set, though zero: written
  auto& r = spec.linux.emplace().resources.emplace();
  // A major number of 0 is set and so written; the unset minor number and the empty access string
  // are not.
  r.devices.push_back({true, "c", 0, std::nullopt, ""});
  r.pids = LinuxPids{0};
  EXPECT_EQ(ToJson(spec),
            R"({"ociVersion":"1.0.2-dev","process":{"user":{"uid":0,"gid":0},"cwd":"",)"
            R"("oomScoreAdj":0},"annotations":{"B":"3","a":"2","z":"1"},"linux":{"resources":)"
            R"({"devices":[{"allow":true,"type":"c","major":0}],"pids":{"limit":0}}}})");
}

TEST(SpecJsonTest, IndentFollowsGo) {
  // Empty arrays and objects stay on one line. The string value holds a comma, a colon and
  // brackets, which must not be taken for structure.
  EXPECT_EQ(IndentJson(R"({"a":[],"b":{},"c":[1,{"d":"x,:{["}]})", "\t"),
            "{\n\t\"a\": [],\n\t\"b\": {},\n\t\"c\": [\n\t\t1,\n\t\t{\n\t\t\t\"d\": "
            "\"x,:{[\"\n\t\t}\n\t]\n}");
  // The escaped quote does not end the string, so the brace after it is still text and must not
  // close the object.
  EXPECT_EQ(IndentJson(R"({"e":"a\"}"})", "\t"), "{\n\t\"e\": \"a\\\"}\"\n}");
}

TEST(SpecJsonTest, DecodeRoundTrips) {
  // Has to be exactly what the encoder would write: compact, with fields in its order and no
  // member it would leave out. The explicit false of disableOOMKiller and the zeros of uid and
  // limit must survive, so they cannot be treated as absent.
  const std::string text =
      R"({"ociVersion":"1.0.2-dev","process":{"terminal":true,"consoleSize":{"height":24,"width":80},)"
      R"("user":{"uid":1,"gid":2,"umask":18,"additionalGids":[3,4]},"args":["sh","-c","x"],)"
      R"("env":["A=1"],"cwd":"/w","capabilities":{"bounding":["CAP_KILL"]},)"
      R"("rlimits":[{"type":"RLIMIT_CORE","hard":1,"soft":0}],"noNewPrivileges":true,)"
      R"("oomScoreAdj":-100},"root":{"path":"rootfs","readonly":true},"hostname":"h",)"
      R"("mounts":[{"destination":"/d","type":"bind","source":"/s","options":["bind"]}],)"
      R"("hooks":{"prestart":[{"path":"/bin/true","timeout":3}]},"annotations":{"k":"v"},)"
      R"("linux":{"uidMappings":[{"containerID":0,"hostID":1000,"size":1}],"sysctl":{"a.b":"1"},)"
      R"("resources":{"devices":[{"allow":false,"access":"rwm"}],"memory":{"limit":1048576,)"
      R"("disableOOMKiller":false},"cpu":{"shares":512,"quota":-1,"cpus":"0-3"},"pids":{"limit":10},)"
      R"("blockIO":{"weight":10,"weightDevice":[{"major":8,"minor":0,"weight":5}],)"
      R"("throttleReadBpsDevice":[{"major":8,"minor":0,"rate":100}]},)"
      R"("hugepageLimits":[{"pageSize":"2MB","limit":0}],"network":{"classID":7,)"
      R"("priorities":[{"name":"eth0","priority":1}]},"rdma":{"mlx":{"hcaHandles":2}},)"
      R"("unified":{"memory.high":"1"}},"cgroupsPath":"/orbweave/x","namespaces":[{"type":"pid"},)"
      R"({"type":"network","path":"/proc/1/ns/net"}],"devices":[{"path":"/dev/x","type":"c",)"
      R"("major":1,"minor":2,"fileMode":438,"uid":0}],"seccomp":{"defaultAction":"SCMP_ACT_ERRNO",)"
      R"("architectures":["SCMP_ARCH_X86_64"],"syscalls":[{"names":["kill"],"action":"SCMP_ACT_ALLOW",)"
      R"("args":[{"index":0,"value":1,"op":"SCMP_CMP_EQ"}]}]},"rootfsPropagation":"private",)"
      R"("maskedPaths":["/m"],"readonlyPaths":["/r"],"mountLabel":"l","intelRdt":{"closID":"c"},)"
      R"("personality":{"domain":"LINUX"}}})";
  auto spec = SpecFromJson(text);
  ASSERT_TRUE(spec) << spec.error().Text();
  // Comparing texts covers both directions at once: a field lost in decoding or in encoding is
  // missing here.
  EXPECT_EQ(ToJson(*spec), text);
}

TEST(SpecJsonTest, DecodeIgnoresUnknownMembersAndNulls) {
  // Unknown members are skipped at the top level and inside "linux" alike, and a null leaves its
  // field as if it had not been given. "linux" itself was present, so it is written back as an
  // empty object.
  auto spec = SpecFromJson(
      R"({"ociVersion":"1","windows":{"layerFolders":[]},"process":null,"hostname":null,)"
      R"("linux":{"future":1,"namespaces":null}})");
  ASSERT_TRUE(spec) << spec.error().Text();
  EXPECT_EQ(ToJson(*spec), R"({"ociVersion":"1","linux":{}})");
}

TEST(SpecJsonTest, DecodeRefusals) {
  struct Case {
    std::string in, error;
  };
  // The path in an error names fields without array positions: a bad element of "mounts" reads
  // mounts.destination. A number is quoted in the error, a string is not. With the wrong kind at
  // the top there is no field to name, and the error speaks of a Go value instead.
  const Case cases[] = {
      {R"({"process":{"args":"sh"}})",
       "json: cannot unmarshal string into Go struct field process.args of type array"},
      {R"({"process":{"user":{"uid":-1}}})",
       "json: cannot unmarshal number -1 into Go struct field process.user.uid of type uint32"},
      {R"({"linux":{"resources":{"pids":{"limit":1.5}}}})",
       "json: cannot unmarshal number 1.5 into Go struct field linux.resources.pids.limit of type "
       "int64"},
      {R"({"mounts":[{"destination":7}]})",
       "json: cannot unmarshal number 7 into Go struct field mounts.destination of type string"},
      {R"([1])", "json: cannot unmarshal array into Go value of type specs.Spec"},
  };
  for (const auto& c : cases) {
    auto spec = SpecFromJson(c.in);
    ASSERT_FALSE(spec) << c.in;
    EXPECT_EQ(spec.error().Text(), c.error);
  }
  // A truncated document only has to fail; its wording is not fixed here.
  EXPECT_FALSE(SpecFromJson("{"));
  // Resources can also be decoded as a document of their own, and the error then names that type
  // as the root.
  auto wrong = ResourcesFromJson(R"("nope")");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(),
            "json: cannot unmarshal string into Go value of type specs.LinuxResources");
  auto resources = ResourcesFromJson(R"({"cpu":{"shares":2},"memory":{"limit":5}})");
  // Stops the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(resources);
  EXPECT_EQ(resources->cpu->shares, 2u);
  EXPECT_EQ(resources->memory->limit, 5);
}

}  // namespace
}  // namespace ow::lib::ocirt::specs
