// Test support of the bundle layer: a bundle over plain directories for the injectors, and SIF
// images built from busybox-static with mksquashfs and our writer. Header-only; for tests and
// benchmarks.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/ocibundle/bundle.h"
#include "lib/base/process.h"
#include "lib/sif/sif.h"

namespace ow::ocibundle::testing {

inline constexpr char kBusybox[] = "/usr/bin/busybox";
inline constexpr char kMksquashfs[] = "/usr/bin/mksquashfs";

// A bundle whose rootfs is a plain directory: what the injectors see before the overlay.
class DirBundle final : public Bundle {
 public:
  DirBundle(std::string path, std::shared_ptr<specs::Spec> spec, ImageConfig image = {},
            std::string image_path = "/images/test.sif")
      : path_(std::move(path)),
        spec_(std::move(spec)),
        image_(std::move(image)),
        image_path_(std::move(image_path)) {}
  Result<> Create(std::shared_ptr<specs::Spec>, const Injectors&) override { return {}; }
  Result<> Delete() override { return {}; }
  const ImageConfig& GetImageConfig() const override { return image_; }
  std::string ImagePath() const override { return image_path_; }
  std::string Path() const override { return path_; }
  std::string Rootfs() const override { return path_ + "/rootfs"; }
  std::shared_ptr<specs::Spec> RuntimeConfig() const override { return spec_; }
  std::string Volumes() const override { return path_ + "/volumes"; }

 private:
  std::string path_;
  std::shared_ptr<specs::Spec> spec_;
  ImageConfig image_;
  std::string image_path_;
};

// A specification with the sections the injectors rely on.
inline std::shared_ptr<specs::Spec> MinimalSpec(const std::string& rootfs) {
  auto spec = std::make_shared<specs::Spec>();
  spec->version = std::string(specs::kVersion);
  spec->root = specs::Root{rootfs, false};
  spec->process.emplace();
  spec->linux.emplace();
  return spec;
}

inline Result<> Run(std::vector<std::string> argv) {
  Command cmd;
  cmd.path = argv[0];
  cmd.argv = std::move(argv);
  cmd.err = Stdio::Pipe();
  auto out = Execute(*Context::Background(), cmd);
  if (!out) return std::unexpected(out.error());
  if (!out->status.Success()) return Fail(cmd.path + ": " + out->status.Text() + ": " + out->err);
  return {};
}

inline void Put(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::string dir = path.substr(0, path.find_last_of('/'));
  (void)Run({"/bin/mkdir", "-p", dir});
  FILE* f = ::fopen(path.c_str(), "w");
  if (f == nullptr) return;
  ::fwrite(content.data(), 1, content.size(), f);
  ::fclose(f);
  ::chmod(path.c_str(), mode);
}

struct ImageOptions {
  bool run_action = true;
  bool exec_action = true;
  // The "oci-config.json" object; none when empty.
  std::string config_json;
  // Bytes of incompressible filler in the image (benchmarks).
  std::size_t filler = 0;
  // The partition's file-system code (squashfs is 1); no partition at all when 0.
  int fs_type = 1;
  // Changes the tree once it is made, before it is packed.
  std::function<Result<>(const std::string& tree)> edit;
};

// A busybox root file system at `tree`: /bin/sh and applets, /etc/passwd and /etc/group with
// root and user (1000), and the action scripts asked for.
inline Result<> MakeTree(const std::string& tree, const ImageOptions& o) {
  for (const char* d : {"/bin", "/etc", "/tmp", "/root", "/.singularity.d/env"}) {
    if (auto r = Run({"/bin/mkdir", "-p", tree + d}); !r) return r;
  }
  if (auto r = Run({"/bin/cp", kBusybox, tree + "/bin/busybox"}); !r) return r;
  for (const char* applet : {"sh", "id", "cat", "env", "echo", "ls", "printenv", "true"}) {
    if (::symlink("busybox", (tree + "/bin/" + applet).c_str()) != 0) {
      return Fail("symlink " + std::string(applet));
    }
  }
  Put(tree + "/etc/passwd",
      "root:x:0:0:root:/root:/bin/sh\nuser:x:1000:1000:Image User:/home/user:/bin/sh");
  Put(tree + "/etc/group", "root:x:0:\nusers:x:100:user\nuser:x:1000:\n");
  Put(tree + "/.singularity.d/env/90-image.sh", "export IMAGE_VAR=from-image\n", 0755);
  if (o.run_action) Put(tree + "/.singularity.d/actions/run", "#!/bin/sh\n", 0755);
  if (o.exec_action) Put(tree + "/.singularity.d/actions/exec", "#!/bin/sh\n", 0755);
  Put(tree + "/.singularity.d/runscript", "#!/bin/sh\necho runscript \"$@\"\n", 0755);
  if (o.filler > 0) {
    if (auto r = Run({"/bin/dd", "if=/dev/urandom", "of=" + tree + "/filler", "bs=1M",
                      "count=" + std::to_string(o.filler >> 20), "status=none"});
        !r)
      return r;
  }
  if (o.edit) return o.edit(tree);
  return {};
}

// Builds the SIF image `sif` from a busybox tree made in `work`.
inline Result<> MakeImage(const std::string& work, const std::string& sif,
                          const ImageOptions& o = {}) {
  const std::string tree = work + "/tree";
  const std::string sqfs = work + "/root.sqfs";
  (void)Run({"/bin/rm", "-rf", tree, sqfs});
  if (auto r = MakeTree(tree, o); !r) return r;
  if (auto r = Run({kMksquashfs, tree, sqfs, "-noappend", "-quiet", "-no-progress"}); !r) return r;
  lib::sif::CreateOptions c;
  if (!o.config_json.empty()) {
    lib::sif::ObjectInput json;
    json.type = lib::sif::DataType::kGenericJSON;
    json.name = "oci-config.json";
    json.data = o.config_json;
    c.objects.push_back(json);
  }
  if (o.fs_type != 0) {
    lib::sif::ObjectInput part;
    part.type = lib::sif::DataType::kPartition;
    part.name = "rootfs";
    part.file = sqfs;
    part.partition = lib::sif::PartitionInfo{static_cast<lib::sif::FsType>(o.fs_type),
                                             lib::sif::PartType::kPrimSys, "02"};
    c.objects.push_back(part);
  }
  auto r = lib::sif::Create(sif, c);
  (void)Run({"/bin/rm", "-rf", tree, sqfs});
  return r;
}

}  // namespace ow::ocibundle::testing
