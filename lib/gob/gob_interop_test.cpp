// Byte-for-byte agreement with Go's encoding/gob: a small Go program, built in the test's own
// directory, encodes the same values as we do and decodes what we wrote.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "lib/gob/gob.h"
#include "tests/support/gob_test_records.h"
#include "tests/support/testing.h"

namespace ow::lib::gob {
namespace {

namespace fs = std::filesystem;
using testing::FullSink;
using testing::Inner;
using testing::NodeMeta;
using testing::Rank0;
using testing::Sink;
using Bytes = std::vector<std::uint8_t>;

// An absolute path, because posix_spawn does not search PATH.
constexpr const char* kGo = "/usr/bin/go";
// Repeated as key in the Go program; both must be the same for the rank0 case to agree.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// The Go side of the test. It first encodes each case into a .go.gob file, then decodes the
// .cpp.gob file of the same name, which must exist by then, and expects io.EOF after the last
// value. It carries on after a failure and exits with 1 at the end, so one run reports on all
// cases. Types, values and the order of the cases have to mirror Cases().
constexpr const char* kProgram = R"go(package main

import (
	"bytes"
	"encoding/gob"
	"fmt"
	"io"
	"os"
	"path/filepath"
	"reflect"
)

type NodeMeta struct {
	Node       uint16
	GRPCPort   uint16
	UpdateFlag bool
}

type Rank0 struct {
	Port      string
	GossipKey string
}

type Color uint16

type Inner struct {
	Name  string
	Count int32
}

type Sink struct {
	Flag   bool
	I8     int8
	I16    int16
	I32    int32
	I64    int64
	U8     uint8
	U16    uint16
	U32    uint32
	U64    uint64
	Kind   Color
	Text   string
	Blob   []byte
	Words  []string
	Nums   []int64
	In     Inner
	Inners []Inner
	Nested [][]string
	Counts map[string]int64
	ByID   map[int32]Inner
	Zero   string
}

type Holder struct {
	Vals []int32
}

// A newer NodeMeta: fields reordered, more of them.
type NodeMetaPlus struct {
	Zone       string
	UpdateFlag bool
	Tags       []string
	GRPCPort   uint16
	Weight     float64
	Grid       [2]int8
	Labels     map[string]string
	Sub        Inner
	Node       uint16
}

func fullSink() Sink {
	return Sink{
		Flag: true, I8: -128, I16: 32767, I32: -2147483648, I64: -65,
		U8: 255, U16: 65535, U32: 4294967295, U64: 18446744073709551615,
		Kind: 300, Text: "h\u00e9llo\n\x01", Blob: []byte{0, 1, 2, 255},
		Words:  []string{"a", "", "bc"},
		Nums:   []int64{0, -1, 1, 9223372036854775807, -9223372036854775808},
		In:     Inner{"inner", -7},
		Inners: []Inner{{"x", 1}, {"", 0}, {"z", 0}},
		Nested: [][]string{{"p", "q"}, nil, {""}},
		Counts: map[string]int64{"k": 7331},
		ByID:   map[int32]Inner{-3: {"three", 3}},
	}
}

func mapSink() Sink {
	s := fullSink()
	s.Counts = map[string]int64{"": 0, "a": -1, "b": 1}
	s.ByID = map[int32]Inner{0: {}, -3: {"three", 3}, 9: {"nine", 0}}
	return s
}

type testCase struct {
	name   string
	values []interface{} // what Go encodes, in order on one encoder
	ours   []interface{} // what our stream must decode to; nil: the same values
}

const key = "0123456789abcdef0123456789abcdef"

var cases = []testCase{
	{name: "nodemeta", values: []interface{}{NodeMeta{1, 7331, false}}},
	{name: "nodemeta_flag", values: []interface{}{NodeMeta{1, 7331, true}}},
	{name: "rank0", values: []interface{}{Rank0{"65432", key}}},
	{name: "list", values: []interface{}{[]string{"a", "bc"}}},
	{name: "empty_list", values: []interface{}{[]string(nil)}},
	{name: "sink", values: []interface{}{fullSink()}},
	{name: "multi", values: []interface{}{Rank0{"7", "k"}, []string{"x"}, NodeMeta{2, 80, true},
		Sink{}, Inner{"solo", 3}, Rank0{"8", ""}}},
	{name: "scalars", values: []interface{}{uint64(7331), int64(-65), "hello", []byte{1, 2, 3}, true,
		map[string]int64{"a": 1}, []Inner{{"e", 5}}}},
	{name: "holder", values: []interface{}{[]int32{1, -2}, Holder{[]int32{3, 4}}}},
	{name: "maps", values: []interface{}{mapSink()}},
	{name: "extra", values: []interface{}{NodeMetaPlus{"eu-1", true, []string{"a"}, 7331, 2.5,
		[2]int8{1, -2}, map[string]string{"k": "v"}, Inner{"s", 1}, 2}},
		ours: []interface{}{NodeMetaPlus{UpdateFlag: true, GRPCPort: 7331, Node: 2}}},
}

func main() {
	dir := os.Args[1]
	failed := false
	for _, c := range cases {
		var b bytes.Buffer
		enc := gob.NewEncoder(&b)
		for _, v := range c.values {
			if err := enc.Encode(v); err != nil {
				fmt.Printf("FAIL %s: encode: %v\n", c.name, err)
				failed = true
			}
		}
		if err := os.WriteFile(filepath.Join(dir, c.name+".go.gob"), b.Bytes(), 0o644); err != nil {
			fmt.Printf("FAIL %s: %v\n", c.name, err)
			failed = true
		}
	}
	for _, c := range cases {
		data, err := os.ReadFile(filepath.Join(dir, c.name+".cpp.gob"))
		if err != nil {
			fmt.Printf("FAIL %s: %v\n", c.name, err)
			failed = true
			continue
		}
		want := c.ours
		if want == nil {
			want = c.values
		}
		dec := gob.NewDecoder(bytes.NewReader(data))
		for i, w := range want {
			got := reflect.New(reflect.TypeOf(w))
			if err := dec.DecodeValue(got); err != nil {
				fmt.Printf("FAIL %s: value %d: %v\n", c.name, i, err)
				failed = true
				break
			}
			if !reflect.DeepEqual(got.Elem().Interface(), w) {
				fmt.Printf("FAIL %s: value %d: got %#v want %#v\n", c.name, i, got.Elem().Interface(), w)
				failed = true
			}
		}
		var rest interface{}
		if err := dec.Decode(&rest); err != io.EOF {
			fmt.Printf("FAIL %s: after the values: %v\n", c.name, err)
			failed = true
		}
		fmt.Printf("decoded %s\n", c.name)
	}
	if failed {
		os.Exit(1)
	}
}
)go";

using ow::testing::TempDir;

// Runs `argv` with `env`, its output in `log`; returns the exit status (-1 when it did not run).
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const fs::path& log) {
  // Both arrays point into the strings of argv and env and end with a null pointer, which is how
  // the new process finds their end.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened for appending, so the output of the build stays in the log when the built program
  // writes there too.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the redirection of descriptor 1, as it copies what that one refers to at this
  // moment; the other way round, errors would go to the output of the test itself.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait while the child is still running, so the wait is repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that was ended by a signal has no exit status and gives -1 as well.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty result, which the test checks for before comparing.
Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is closed on return, so the bytes are written out before another program opens the
// file.
void WriteFile(const fs::path& p, const void* data, std::size_t size) {
  std::ofstream out(p, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// One scenario for both directions: encode produces our stream for Go to read, and check reads the
// one Go wrote. The name links it to the entry in kProgram and to both files.
struct Case {
  std::string name;
  std::function<Result<>(Encoder&, Bytes&)> encode;
  std::function<void(Decoder&)> check;  // decodes Go's stream
  // Also false where the two sides encode different types, as in the extra case.
  bool same_bytes = true;               // false where Go's map order shows in the bytes
};

template <class T>
void Expect(Decoder& d, const T& want, const std::string& what) {
  // Starts from defaults because zero fields are left off the wire and keep what the target held.
  T got{};
  auto r = d.Decode(got);
  // A failed assertion leaves only this function, so the remaining Expect calls of a case still
  // run and may report errors that follow from the first.
  ASSERT_TRUE(r.has_value()) << what << ": " << r.error().Text();
  EXPECT_TRUE(got == want) << what;
}

// Follows a bare list of the same element type in its case, so that the list description sent with
// the first value has to serve this field too.
struct Holder {
  std::vector<std::int32_t> Vals;
  bool operator==(const Holder&) const = default;
};

// The pointer is never read; its type alone selects this overload. The static object keeps the
// returned reference valid.
const Record<Holder>& GobRecord(const Holder*) {
  static const Record<Holder> record("main.Holder", {{"Vals", &Holder::Vals}});
  return record;
}

// Several entries in each map, with a zero key and an empty record among them, show that entries
// are sent in full even when zero. The Go fullSink has one entry per map, so order cannot show in
// its bytes.
Sink MapSink() {
  Sink s = FullSink();
  s.Counts = {{"", 0}, {"a", -1}, {"b", 1}};
  s.ByID = {{0, {}}, {-3, {"three", 3}}, {9, {"nine", 0}}};
  return s;
}

// The registry numbers types at first use across all cases, so the order has to be that of
// kProgram. A case with new types added on one side only would shift the identifiers of later
// ones.
std::vector<Case> Cases() {
  return {
      {"nodemeta",
       [](Encoder& e, Bytes& b) {
         // The false flag is left out, so the record ends after two fields: delta 1, Node, delta
         // 1, GRPCPort, 0. The next case adds delta 1 and a 1 before the final 0.
         return e.Encode(NodeMeta{1, 7331, false}, b);
       },
       [](Decoder& d) {
         Expect(d, NodeMeta{1, 7331, false}, "nodemeta");
       }},
      {"nodemeta_flag",
       [](Encoder& e, Bytes& b) {
         return e.Encode(NodeMeta{1, 7331, true}, b);
       },
       [](Decoder& d) {
         Expect(d, NodeMeta{1, 7331, true}, "nodemeta_flag");
       }},
      {"rank0",
       [](Encoder& e, Bytes& b) {
         return e.Encode(Rank0{"65432", kKey}, b);
       },
       [](Decoder& d) {
         Expect(d, Rank0{"65432", kKey}, "rank0");
       }},
      {"list",
       [](Encoder& e, Bytes& b) {
         return e.Encode(std::vector<std::string>{"a", "bc"}, b);
       },
       [](Decoder& d) {
         Expect(d, std::vector<std::string>{"a", "bc"}, "list");
       }},
      {"empty_list", [](Encoder& e, Bytes& b) { return e.Encode(std::vector<std::string>{}, b); },
       [](Decoder& d) { Expect(d, std::vector<std::string>{}, "empty_list"); }},
      {"sink", [](Encoder& e, Bytes& b) { return e.Encode(FullSink(), b); },
       [](Decoder& d) { Expect(d, FullSink(), "sink"); }},
      {"multi",
       [](Encoder& e, Bytes& b) -> Result<> {
         // Elements of a braced list are evaluated from left to right, so the messages enter b in
         // the order written. All of them have been encoded before the first result is tested.
         for (auto r : {e.Encode(Rank0{"7", "k"}, b), e.Encode(std::vector<std::string>{"x"}, b),
                        e.Encode(NodeMeta{2, 80, true}, b), e.Encode(Sink{}, b),
                        e.Encode(Inner{"solo", 3}, b), e.Encode(Rank0{"8", ""}, b)}) {
           if (!r) return r;
         }
         return {};
       },
       [](Decoder& d) {
         Expect(d, Rank0{"7", "k"}, "multi 0");
         Expect(d, std::vector<std::string>{"x"}, "multi 1");
         Expect(d, NodeMeta{2, 80, true}, "multi 2");
         // Of an all-zero Sink only the nested record In is sent. It is field 14, so the record is
         // 15 for the delta from -1, 0 to end In and 0 to end Sink.
         Expect(d, Sink{}, "multi 3");
         Expect(d, Inner{"solo", 3}, "multi 4");
         // Rank0 was described ahead of the first value, so this message comes without a
         // description and depends on what the decoder remembers.
         Expect(d, Rank0{"8", ""}, "multi 5");
       }},
      {"scalars",
       [](Encoder& e, Bytes& b) -> Result<> {
         // The first five are built-in types and need no description. The first message is 05 06
         // 00 FE 1C A3 in hexadecimal: length 5, identifier 3 in signed form, the 0 before a lone
         // value, then 7331 as two bytes after the marker FE.
         for (auto r :
              {e.Encode(std::uint64_t{7331}, b), e.Encode(std::int64_t{-65}, b),
               e.Encode(std::string("hello"), b), e.Encode(Bytes{1, 2, 3}, b), e.Encode(true, b),
               e.Encode(std::map<std::string, std::int64_t>{{"a", 1}}, b),
               e.Encode(std::vector<Inner>{{"e", 5}}, b)}) {
           if (!r) return r;
         }
         return {};
       },
       [](Decoder& d) {
         Expect(d, std::uint64_t{7331}, "scalars 0");
         Expect(d, std::int64_t{-65}, "scalars 1");
         Expect(d, std::string("hello"), "scalars 2");
         Expect(d, Bytes{1, 2, 3}, "scalars 3");
         Expect(d, true, "scalars 4");
         Expect(d, std::map<std::string, std::int64_t>{{"a", 1}}, "scalars 5");
         Expect(d, std::vector<Inner>{{"e", 5}}, "scalars 6");
       }},
      {"holder",
       [](Encoder& e, Bytes& b) -> Result<> {
         // The list goes first so that its type is numbered before Holder, as in the Go program.
         if (auto r = e.Encode(std::vector<std::int32_t>{1, -2}, b); !r) return r;
         return e.Encode(Holder{{3, 4}}, b);
       },
       [](Decoder& d) {
         Expect(d, std::vector<std::int32_t>{1, -2}, "holder 0");
         Expect(d, Holder{{3, 4}}, "holder 1");
       }},
      {"maps", [](Encoder& e, Bytes& b) { return e.Encode(MapSink(), b); },
       [](Decoder& d) { Expect(d, MapSink(), "maps"); }, false},
      // Go's newer NodeMeta read as ours, and ours read as Go's newer one.
      {"extra",
       [](Encoder& e, Bytes& b) {
         // Last in both lists for a reason: Go numbers several new types here and this side none,
         // so a later case with new types could no longer match byte for byte.
         return e.Encode(NodeMeta{2, 7331, true}, b);
       },
       [](Decoder& d) {
         // Go sent a NodeMetaPlus. Zone, Tags, Weight, Grid, Labels and Sub have no local field,
         // which takes Skip through a text, a list, a float, an array, a map and a record.
         Expect(d, NodeMeta{2, 7331, true}, "extra");
       },
       false},
  };
}

TEST(Interop, SameBytesAsGoBothWays) {
  OW_REQUIRE_PROGRAM(kGo);
  TempDir dir;
  const fs::path d = dir.Path();
  fs::create_directories(d / "src");
  // The length leaves out the terminating null, which is not allowed in Go source.
  WriteFile(d / "src" / "main.go", kProgram, std::char_traits<char>::length(kProgram));

  // One registry for the whole run, encoding in the Go program's order, so that both number
  // their types alike.
  TypeRegistry registry;
  std::vector<Case> cases = Cases();
  std::map<std::string, Bytes> ours;
  for (const Case& c : cases) {
    // A new encoder for each case makes each file a stream with its own descriptions, while the
    // shared registry goes on counting, just as Go does within one process.
    Encoder encoder(registry);
    Bytes bytes;
    auto r = c.encode(encoder, bytes);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    WriteFile(d / (c.name + ".cpp.gob"), bytes.data(), bytes.size());
    ours[c.name] = bytes;
  }

  // This is the whole environment of the child, as nothing is inherited. Home, caches and
  // temporary files stay in the test directory, modules and downloads are off, and no C compiler
  // is needed.
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "HOME=" + d.string(),
      "GOPATH=" + (d / "gopath").string(),
      "GOCACHE=" + (d / "cache").string(),
      "TMPDIR=" + d.string(),
      "GO111MODULE=off",
      "GOFLAGS=",
      "GOPROXY=off",
      "CGO_ENABLED=0",
      "GOTOOLCHAIN=local",
  };
  fs::path log = d / "go.log";
  fs::path program = d / "interop";
  // Without the built program nothing below can work, so a failure ends the test here and shows
  // the log.
  ASSERT_EQ(RunProgram({kGo, "build", "-o", program.string(), (d / "src" / "main.go").string()},
                       env, log),
            0)
      << ReadText(log);
  // A non-zero status does not end the test, so the loop below can still tell which cases failed.
  int status = RunProgram({program.string(), d.string()}, env, log);
  std::string output = ReadText(log);
  EXPECT_EQ(status, 0) << output;
  for (const Case& c : cases) {
    // This line is printed even after a mismatch, so it only shows that Go got through the case;
    // the next check rules out failures. The newline here and the colon there keep nodemeta from
    // matching nodemeta_flag.
    EXPECT_NE(output.find("decoded " + c.name + "\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("FAIL " + c.name + ":"), std::string::npos) << output;
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes theirs = ReadFile(d / (c.name + ".go.gob"));
    ASSERT_FALSE(theirs.empty());
    if (c.same_bytes) {
      // Does not stop on a difference, so the decoding below is tested even when the bytes
      // disagree.
      EXPECT_EQ(theirs, ours[c.name]);
    }
    Decoder decoder(theirs);
    c.check(decoder);
    // Its type does not matter, because at the end of the input DecodeValue returns before it
    // looks at the target. The error kind proves that check consumed the whole stream.
    Inner none;
    auto end = decoder.Decode(none);
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().Is(kEndOfStream)) << end.error().Text();
  }
}

}  // namespace
}  // namespace ow::lib::gob
