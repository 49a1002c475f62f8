// The SIF reader and writer against Debian's siftool, both ways, and the image kinds the reader
// tells apart.
#include "lib/sif/sif.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/base/process.h"
#include "tests/support/testing.h"

namespace ow::lib::sif {
namespace {

using ow::testing::ReadFile;
using ow::testing::TempDir;

// Absolute, because Run uses argv[0] directly as the program path.
constexpr char kSiftool[] = "/usr/bin/siftool";
constexpr char kMksquashfs[] = "/usr/bin/mksquashfs";

// Pipes both output streams so the caller gets their text. If Execute itself fails, the test is
// marked failed and an empty Output comes back; a non-zero exit is left for the caller to judge.
Output Run(std::vector<std::string> argv) {
  Command cmd;
  // Has to come before argv is moved on the next line, which leaves nothing reliable to read from
  // it.
  cmd.path = argv[0];
  cmd.argv = std::move(argv);
  cmd.out = Stdio::Pipe();
  cmd.err = Stdio::Pipe();
  auto out = Execute(*Context::Background(), cmd);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Text());
  return out ? *out : Output{};
}

// Returns the standard output of a command that has to succeed. A bad exit status is recorded with
// EXPECT, so the test carries on with whatever was printed.
std::string MustRun(std::vector<std::string> argv) {
  std::string line;
  // The failure message needs the command line, and argv is gone once it has been moved into Run.
  for (const auto& a : argv) line += a + " ";
  Output out = Run(std::move(argv));
  EXPECT_TRUE(out.status.Success()) << line << ": " << out.status.Text() << "\n" << out.err;
  return out.out;
}

// The content travels inline in `data`, whereas PrimaryPartition passes the path of a file that
// Create has to open.
ObjectInput JSONObject(std::string name, std::string data) {
  ObjectInput o;
  o.type = DataType::kGenericJSON;
  o.name = std::move(name);
  o.data = std::move(data);
  return o;
}

// The architecture code is fixed at "02", which siftool prints as amd64, so the expected texts do
// not depend on the machine running the test.
ObjectInput PrimaryPartition(std::string file) {
  ObjectInput o;
  o.type = DataType::kPartition;
  o.name = "rootfs";
  o.file = std::move(file);
  o.partition = PartitionInfo{FsType::kSquash, PartType::kPrimSys, "02"};
  return o;
}

// A small squashfs image of a directory with two files.
std::string MakeSquashfs(const TempDir& dir) {
  // The tree stays in `dir` after the image is built; ImageKinds opens it as a sandbox directory.
  dir.WriteFile("tree/etc/hostname", "image\n");
  dir.WriteFile("tree/bin/tool", std::string(100000, 'x'), 0755);
  std::string out = dir / "root.sqfs";
  // Without -noappend, mksquashfs would add to an image already at `out` instead of replacing it.
  MustRun({kMksquashfs, dir / "tree", out, "-noappend", "-quiet"});
  return out;
}

// GoogleTest builds a new fixture for each test, so every test has its own directory and names
// such as img.sif can be used again.
class SifTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_REQUIRE_PROGRAM(kSiftool);
    OW_REQUIRE_PROGRAM(kMksquashfs);
  }
  TempDir dir_;
};

// Create writes the image, siftool lists and dumps it, and our reader is then compared with
// siftool's view of the same file. Last, siftool modifies the file, which only works out if it
// accepts our layout.
TEST_F(SifTest, OurFileReadBySiftool) {
  const std::string sqfs = MakeSquashfs(dir_);
  const std::string json = R"({"Cmd":["/bin/sh"],"Env":["A=b"]})";
  CreateOptions opts;
  // Object ids count from 1 in the order of this vector, so the JSON is object 1 and the partition
  // object 2 in the dump commands below.
  opts.objects.push_back(JSONObject("oci-config.json", json));
  opts.objects.push_back(PrimaryPartition(sqfs));
  const std::string path = dir_ / "img.sif";
  ASSERT_TRUE(Create(path, opts).has_value());

  std::string list = MustRun({kSiftool, "list", path});
  EXPECT_NE(list.find("JSON.Generic"), std::string::npos) << list;
  // The three parts of this text mirror the PartitionInfo fields set in PrimaryPartition: kSquash,
  // kPrimSys and "02".
  EXPECT_NE(list.find("FS (Squashfs/*System/amd64)"), std::string::npos) << list;
  EXPECT_EQ(MustRun({kSiftool, "dump", "1", path}), json);
  // The dump is binary; comparing std::string values covers embedded zero bytes too.
  EXPECT_EQ(MustRun({kSiftool, "dump", "2", path}), ReadFile(sqfs));

  auto image = Image::Open(path);
  ASSERT_TRUE(image.has_value()) << image.error().Text();
  std::string header = MustRun({kSiftool, "header", path});
  EXPECT_NE(header.find("Primary Architecture: amd64"), std::string::npos) << header;
  EXPECT_NE(header.find(UUIDText(image->GetHeader().id)), std::string::npos) << header;
  // No launch script was set in `opts`, so this is the default that Create writes, newline
  // included.
  EXPECT_EQ(image->GetHeader().launch_script, "#!/usr/bin/env run-singularity\n");
  auto part = image->PrimaryPartition();
  ASSERT_TRUE(part.has_value());
  // The JSON in front is only 33 bytes long, so the partition lands on a 4096-byte boundary only
  // if Create pads up to it.
  EXPECT_EQ(part->offset % 4096, 0);
  EXPECT_EQ(part->size, static_cast<int64_t>(ReadFile(sqfs).size()));
  EXPECT_EQ(part->group_id, kDefaultGroup);
  // Text fields of siftool's own objects and ours lie at the same places: siftool adds to our
  // file and reads both back.
  dir_.WriteFile("labels.json", "{}");
  MustRun({kSiftool, "add", path, dir_ / "labels.json", "--datatype", "3"});
  // Object 1 is dumped again to show that adding a third object left the earlier data in place.
  EXPECT_EQ(MustRun({kSiftool, "dump", "1", path}), json);
  EXPECT_EQ(MustRun({kSiftool, "dump", "3", path}), "{}");
}

// The opposite direction: siftool builds the image step by step and our reader has to find the
// same objects, ids and bytes.
TEST_F(SifTest, SiftoolFileReadByUs) {
  const std::string sqfs = MakeSquashfs(dir_);
  const std::string path = dir_ / "theirs.sif";
  const std::string json = dir_.WriteFile("oci-config.json", R"({"User":"nobody"})");
  MustRun({kSiftool, "new", path});
  // Datatype 6 is what the reader reports as kGenericJSON below.
  MustRun({kSiftool, "add", path, json, "--datatype", "6", "--groupid", "1", "--filename",
           "oci-config.json"});
  // The numbers come back through the reader: partfs 1 as kSquash, partarch 2 as "02", and
  // parttype 2 as the partition that PrimaryPartition finds. Being added second, it gets id 2.
  MustRun({kSiftool, "add", path, sqfs, "--datatype", "4", "--parttype", "2", "--partfs", "1",
           "--partarch", "2", "--groupid", "1"});

  auto image = Image::Open(path);
  ASSERT_TRUE(image.has_value()) << image.error().Text();
  EXPECT_EQ(image->Kind(), ImageKind::kSif);
  EXPECT_EQ(image->GetHeader().arch, "02");
  // This counts the slots in the descriptor table, used or not, while Descriptors() returns just
  // the used ones: 48 against 2.
  EXPECT_EQ(image->GetHeader().descriptors_total, 48);
  ASSERT_EQ(image->Descriptors().size(), 2u);
  auto cfg = image->FindByName("oci-config.json");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->data_type, static_cast<int32_t>(DataType::kGenericJSON));
  // value_or turns a failed read into a plain mismatch instead of an access to a missing value.
  EXPECT_EQ(image->ReadData(*cfg).value_or(""), R"({"User":"nobody"})");
  auto part = image->PrimaryPartition();
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->Partition().fs_type, FsType::kSquash);
  EXPECT_EQ(part->Partition().arch, "02");
  EXPECT_EQ(part->id, 2u);
  // The partition's bytes are exactly the squashfs file siftool was given.
  EXPECT_EQ(image->ReadData(*part).value_or(""), ReadFile(sqfs));
  auto missing = image->FindByName("nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrObjectNotFound));

  // A SIF file with no partition at all.
  const std::string empty = dir_ / "empty.sif";
  // An image without objects still opens; it is the lookup of the primary partition that fails.
  MustRun({kSiftool, "new", empty});
  auto no_part = Image::Open(empty);
  ASSERT_TRUE(no_part.has_value());
  EXPECT_EQ(no_part->PrimaryPartition().error().Text(), "no primary system partition found");
}

TEST_F(SifTest, ImageKinds) {
  const std::string sqfs = MakeSquashfs(dir_);
  const std::string ext3 = dir_ / "root.ext3";
  {
    // The descriptor closes at the end of this block, before mkfs.ext3 opens the file.
    UniqueFd f(::open(ext3.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    // 4 << 20 is 4194304 bytes, which gives mkfs.ext3 a size to lay the file system out in.
    ASSERT_EQ(::ftruncate(f.Get(), 4 << 20), 0);
  }
  OW_REQUIRE_PROGRAM("/usr/sbin/mkfs.ext3");
  // -F makes mkfs.ext3 accept a regular file where it expects a block device.
  MustRun({"/usr/sbin/mkfs.ext3", "-q", "-F", ext3});
  const std::string text = dir_.WriteFile("text", "just some text\n");
  const std::string tiny = dir_.WriteFile("tiny", "");
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    // nullopt means that opening must fail with exactly the text in `error`.
    std::optional<ImageKind> kind;
    std::string error;
  } cases[] = {
      {sqfs, ImageKind::kSquashfs, ""},
      {ext3, ImageKind::kExt3, ""},
      {dir_ / "tree", ImageKind::kSandbox, ""},
      {text, std::nullopt, "image format not recognized"},
      {tiny, std::nullopt, "image format not recognized"},
      // Neither waits for a writer or takes a terminal over.
      {fifo, std::nullopt, fifo + " is not a regular file"},
      {"/dev/null", std::nullopt, "/dev/null is not a regular file"},
      {"/dev/tty", std::nullopt, "/dev/tty is not a regular file"},
      {dir_ / "absent", std::nullopt, "open " + (dir_ / "absent") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    // The outcome must not depend on the mode: even the squashfs image opens with `writable` set,
    // and refusals carry the same text.
    for (bool writable : {false, true}) {
      auto image = Image::Open(c.path, writable);
      if (c.kind) {
        ASSERT_TRUE(image.has_value()) << c.path << ": " << image.error().Text();
        EXPECT_EQ(image->Kind(), *c.kind) << c.path;
      } else {
        ASSERT_FALSE(image.has_value()) << c.path;
        EXPECT_EQ(image.error().Text(), c.error);
      }
    }
  }
}

TEST_F(SifTest, DamagedAndRefused) {
  const std::string sqfs = MakeSquashfs(dir_);
  // A header whose descriptor table runs past the end of the file.
  CreateOptions opts;
  const std::string path = dir_ / "img.sif";
  ASSERT_TRUE(Create(path, opts).has_value());
  // 5000 bytes keep the header readable but end before the descriptor table does, so it is the
  // table check that fails.
  EXPECT_EQ(::truncate(path.c_str(), 5000), 0);
  auto cut = Image::Open(path);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Text(), "invalid SIF file: descriptor table past the end of the file");

  // A whole image cut short anywhere after its descriptor table (a copy or download that
  // ended early): refused with the object that lies past the end, not read or mounted.
  CreateOptions whole;
  // Two bytes of data, which is where the `+ 2` in the last expected message comes from.
  whole.objects.push_back(JSONObject("oci-config.json", "{}"));
  whole.objects.push_back(PrimaryPartition(sqfs));
  const std::string full = dir_ / "whole.sif";
  ASSERT_TRUE(Create(full, whole).has_value());
  auto image = Image::Open(full);
  ASSERT_TRUE(image.has_value());
  const Descriptor part = image->Descriptors().at(1);
  // The sizes are taken from the finished image, as the squashfs size is not known beforehand. The
  // cuts drop the partition's last byte, the whole partition, and all object data; in the last
  // case both objects are gone and the first one is named.
  struct Cut {
    int64_t size;
    std::string error;
  } cuts[] = {
      {part.offset + part.size - 1,
       "invalid SIF file: data object 2 (bytes " + std::to_string(part.offset) + " to " +
           std::to_string(part.offset + part.size) + ") lies past the end of the file (" +
           std::to_string(part.offset + part.size - 1) + " bytes): the file is cut short"},
      {part.offset, "invalid SIF file: data object 2 (bytes " + std::to_string(part.offset) +
                        " to " + std::to_string(part.offset + part.size) +
                        ") lies past the end of the file (" + std::to_string(part.offset) +
                        " bytes): the file is cut short"},
      {image->GetHeader().data_offset,
       "invalid SIF file: data object 1 (bytes " + std::to_string(image->GetHeader().data_offset) +
           " to " + std::to_string(image->GetHeader().data_offset + 2) +
           ") lies past the end of the file (" + std::to_string(image->GetHeader().data_offset) +
           " bytes): the file is cut short"},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.size);
    const std::string short_copy = dir_ / "short.sif";
    // Each round reuses the same name, so the copy shortened in the previous round has to be
    // overwritten.
    std::filesystem::copy_file(full, short_copy, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(::truncate(short_copy.c_str(), c.size), 0);
    auto opened = Image::Open(short_copy);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Text(), c.error);
  }

  // Two primary partitions, and a source that is missing: no file is left behind.
  CreateOptions two;
  for (int i = 0; i < 2; ++i) {
    two.objects.push_back(PrimaryPartition(sqfs));
  }
  const std::string out = dir_ / "out.sif";
  EXPECT_EQ(Create(out, two).error().Text(), "only one primary system partition is allowed");
  CreateOptions missing;
  missing.objects.push_back(PrimaryPartition(dir_ / "absent.sqfs"));
  EXPECT_EQ(Create(out, missing).error().Text(),
            "open " + (dir_ / "absent.sqfs") + ": no such file or directory");
  struct stat st {};
  // Both failed calls were given `out`, so one check at the end covers them both.
  EXPECT_NE(::stat(out.c_str(), &st), 0);
}

TEST(SifUUID, RandomVersion4) {
  auto a = NewUUID();
  auto b = NewUUID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  std::string text = UUIDText(*a);
  // 32 hex digits and 4 hyphens. ASSERT stops the test here, so the indexing below stays within
  // the text.
  ASSERT_EQ(text.size(), 36u);
  // The first digit of the third group (8 + 1 + 4 + 1 = 14) holds the version.
  EXPECT_EQ(text[14], '4');
  // The first digit of the fourth group holds the variant: its top two bits are 10, which leaves
  // 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
  EXPECT_EQ(UUIDText({0x8b, 0x04, 0xbb, 0xf4, 0x19, 0xeb, 0x45, 0xd3, 0x82, 0xbe, 0x8a, 0x60, 0x47,
                      0xfc, 0x06, 0x01}),
            "8b04bbf4-19eb-45d3-82be-8a6047fc0601");
}

}  // namespace
}  // namespace ow::lib::sif
