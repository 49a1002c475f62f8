// The host file-system helpers under their bundle-assembly names, for the callers not yet
// moved to internal/pkg/osfs/host.h.
#pragma once

#include "internal/pkg/osfs/host.h"
#include "lib/base/fs.h"

namespace ow::ocibundle::tools {

using osfs::CreateEmptyFile;
using osfs::IsMountPoint;
using osfs::LazyUnmount;
using osfs::MakeDir;
using osfs::MakeDirAll;
using osfs::RemoveAllOneFilesystem;
using osfs::SecureJoin;
using osfs::WriteFile;
using ::ow::ReadFile;

}  // namespace ow::ocibundle::tools
