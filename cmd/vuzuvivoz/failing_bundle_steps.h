// For tests only: a bundle's assembly steps that ask `check` with each step's name before
// running it, a failure it returns being that step's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/pkg/ocibundle/tools/steps.h"
#include "lib/base/error.h"

namespace ow::failpoints {

// Each override asks first and touches `inner_` only when the answer is success, so a refused step
// has done none of its work, and what earlier steps made is left for the caller to undo. The names
// are matched as plain text by whoever supplies the check, so renaming one here silently disarms
// the cases that use it.
class FailingBundleSteps final : public ocibundle::tools::Steps {
 public:
  using Check = std::function<Result<>(std::string_view step)>;
  // The check runs on the thread that assembles the bundle and may block there, which holds that
  // step. It must not be empty: calling an empty std::function throws.
  FailingBundleSteps(std::shared_ptr<ocibundle::tools::Steps> inner, Check check)
      : inner_(std::move(inner)), check_(std::move(check)) {}

  Result<std::string> MakeDirectory(std::string templ) override {
    // The check's result carries no value while this method's does, so the error is moved into a
    // new failure. Steps that return a plain Result<> hand `r` back as it is.
    if (auto r = check_("directory"); !r) return Fail(std::move(r.error()));
    return inner_->MakeDirectory(std::move(templ));
  }
  Result<ocibundle::tools::Loop> AttachLoop(int image_fd, const std::string& name, int64_t offset,
                                            int64_t size, bool shared) override {
    if (auto r = check_("loop"); !r) return Fail(std::move(r.error()));
    return inner_->AttachLoop(image_fd, name, offset, size, shared);
  }
  Result<ocispec::Generator> Generate(const std::string& bundle_path,
                                      ocibundle::specs::Spec* spec) override {
    if (auto r = check_("generate"); !r) return Fail(std::move(r.error()));
    return inner_->Generate(bundle_path, spec);
  }
  Result<> MountImage(const std::string& device, const std::string& rootfs,
                      const std::string& data) override {
    if (auto r = check_("mount"); !r) return r;
    return inner_->MountImage(device, rootfs, data);
  }
  Result<> MakeOverlay(const std::string& overlay) override {
    if (auto r = check_("overlay-dir"); !r) return r;
    return inner_->MakeOverlay(overlay);
  }
  Result<> MountLayer(const std::string& overlay, bool tmpfs) override {
    // The name is the same whether or not `tmpfs` is set, so a check cannot tell the two apart.
    // With a check that refuses "overlay-layer", MakeOverlay ("overlay-dir") still runs and this
    // call returns the error without mounting.
    if (auto r = check_("overlay-layer"); !r) return r;
    return inner_->MountLayer(overlay, tmpfs);
  }
  Result<> MountOverlay(const ocibundle::tools::Overlay& overlay) override {
    if (auto r = check_("overlay-mount"); !r) return r;
    return inner_->MountOverlay(overlay);
  }
  Result<> Save(const std::string& bundle_path, ocispec::Generator& generator) override {
    if (auto r = check_("save"); !r) return r;
    return inner_->Save(bundle_path, generator);
  }

 private:
  std::shared_ptr<ocibundle::tools::Steps> inner_;
  Check check_;
};

}  // namespace ow::failpoints
