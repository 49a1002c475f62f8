// User and group injector: the process user, and the request's host user made known inside the
// container through copies of the image's /etc/passwd and /etc/group.
#include <grp.h>
#include <pwd.h>

#include <vector>

#include "internal/pkg/ocibundle/injector/image_file.h"
#include "internal/pkg/ocibundle/injector/injector.h"
#include "internal/pkg/ocibundle/injector/userspec.h"
#include "internal/pkg/ocispec/generator.h"
#include "internal/pkg/osfs/host.h"
#include "lib/gocompat/gocompat.h"

namespace ow::ocibundle::injector {

namespace gocompat = ow::lib::gocompat;

namespace {

// A host account as copied into the container's files. The ids are kept as decimal text, ready to
// be joined into passwd and group lines.
struct HostUser {
  std::string name, uid, gid, gecos, home;
};

// The strings in pw point into buf, so they are copied into the result before buf goes away.
// getpwuid_r returns its error code directly, and a code of 0 with a null result means that no
// entry has this uid.
Result<HostUser> LookupUid(uint32_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
  if (rc != 0) return Fail(gocompat::ErrnoText(rc));
  if (result == nullptr) return Fail("user: unknown userid " + std::to_string(uid));
  // Only the first field of the comment is the full name.
  std::string gecos = pw.pw_gecos != nullptr ? pw.pw_gecos : "";
  // Without a comma find gives npos and the whole text is kept; "Alice,Room 1" becomes "Alice".
  gecos = gecos.substr(0, gecos.find(','));
  return HostUser{pw.pw_name, std::to_string(pw.pw_uid), std::to_string(pw.pw_gid), gecos,
                  pw.pw_dir != nullptr ? pw.pw_dir : ""};
}

// Works like LookupUid: a null result with code 0 is an unknown gid, and the name is copied out of
// buf.
Result<std::string> LookupGid(uint32_t gid) {
  std::vector<char> buf(16384);
  group gr{};
  group* result = nullptr;
  int rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &result);
  if (rc != 0) return Fail(gocompat::ErrnoText(rc));
  if (result == nullptr) return Fail("group: unknown groupid " + std::to_string(gid));
  return std::string(gr.gr_name);
}

// Lists the user's groups as the host knows them, the primary one included because its gid is
// passed in.
Result<std::vector<std::string>> GroupIds(const HostUser& user) {
  std::vector<gid_t> gids(64);
  int n = static_cast<int>(gids.size());
  auto gid = static_cast<gid_t>(std::stoul(user.gid));
  // When the buffer is too small, getgrouplist fails and sets n to the count it needs: with 100
  // groups the first call leaves n at 100 and the second one fits. A failure that asks for no more
  // room would repeat forever, so it ends in an error.
  while (::getgrouplist(user.name.c_str(), gid, gids.data(), &n) < 0) {
    if (n <= static_cast<int>(gids.size())) return Fail("getgrouplist failed for " + user.name);
    gids.resize(static_cast<std::size_t>(n));
  }
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::to_string(gids[static_cast<std::size_t>(i)]));
  return out;
}

// A file whose last line has no newline would otherwise run together with the first entry appended
// to it.
void EndLine(std::string& s) {
  if (!s.empty() && s.back() != '\n') s += '\n';
}

// Resolves the spec against the image's own files and changes the process user only once that has
// worked. An absent file is passed on as nullopt, so numeric specs still resolve. The
// supplementary groups are added to those already in the spec.
Result<> SetContainerUserSpec(specs::Spec& spec, const std::string& user_spec) {
  const std::string root = spec.root->path;
  auto passwd = ReadImageFile(root, "/etc/passwd");
  if (!passwd) return std::unexpected(std::move(passwd.error()));
  auto group = ReadImageFile(root, "/etc/group");
  if (!group) return std::unexpected(std::move(group.error()));
  auto user = ResolveUserSpec(user_spec, *passwd, *group);
  if (!user) return Fail(Wrap("invalid user spec " + gocompat::Quote(user_spec), user.error()));
  auto& u = spec.process->user;
  u.uid = user->uid;
  u.gid = user->gid;
  u.additional_gids.insert(u.additional_gids.end(), user->sgids.begin(), user->sgids.end());
  return {};
}

// Adds the host user's groups to the process and stages a group file that names them. An image
// without /etc/group gets neither.
Result<> GroupInjector(const HostUser& user, Bundle& bundle, specs::Spec& spec) {
  auto image_group = ReadImageFile(bundle.Rootfs(), "/etc/group");
  if (!image_group) return std::unexpected(std::move(image_group.error()));
  if (!*image_group) return {};
  auto& process_user = spec.process->user;
  // Only a check: the primary gid must be known on the host, and its name is not used.
  if (auto g = LookupGid(process_user.gid); !g) {
    return Fail(
        Wrap("while retrieving group name for GID " + std::to_string(process_user.gid), g.error()));
  }
  std::string copy = std::move(**image_group);
  EndLine(copy);
  auto ids = GroupIds(user);
  if (!ids) return Fail(Wrap("while getting additional groups for UID " + user.uid, ids.error()));
  for (const auto& id : *ids) {
    auto gid = gocompat::ParseUint(id, 10, 32);
    if (!gid) continue;
    // The process gets the gid even if the host has no name for it; only the line in the group
    // file is then left out. A named one reads like "video:x:44:alice".
    process_user.additional_gids.push_back(static_cast<uint32_t>(*gid));
    if (auto name = LookupGid(static_cast<uint32_t>(*gid)); name) {
      copy += *name + ":x:" + id + ":" + user.name + "\n";
    }
  }
  const std::string staged = bundle.Path() + "/group";
  if (auto r = osfs::WriteFile(staged, copy, 0644); !r) {
    return Fail(Wrap("while creating /etc/group", r.error()));
  }
  auto g = ocispec::Generator::New(&spec);
  g.AddMount(specs::Mount{"/etc/group", "bind", staged, {"bind"}});
  return {};
}

}  // namespace

std::shared_ptr<Injector> NewUserGroupInjector(std::string user_spec) {
  return std::make_shared<UserGroupInjector>(std::move(user_spec));
}

// The first source that applies decides: the injector's own user spec, then the image's user, then
// the host user with the process's uid. Only the last one stages copies of the image's files.
Result<> UserGroupInjector::Inject(Bundle& bundle, const std::string&) {
  auto spec = bundle.RuntimeConfig();
  if (!user_spec_.empty()) return SetContainerUserSpec(*spec, user_spec_);
  auto& u = spec->process->user;
  const auto image_user = bundle.GetImageConfig().user;
  // The image's user counts only while the process is still 0:0 without additional groups; a
  // process already set to uid 1000 keeps it.
  if (!image_user.empty() && u.uid == 0 && u.gid == 0 && u.additional_gids.empty()) {
    return SetContainerUserSpec(*spec, image_user);
  }

  auto image_passwd = ReadImageFile(bundle.Rootfs(), "/etc/passwd");
  if (!image_passwd) return std::unexpected(std::move(image_passwd.error()));
  if (!*image_passwd) return {};
  auto host = LookupUid(u.uid);
  if (!host) {
    return Fail(
        Wrap("while retrieving user information for UID " + std::to_string(u.uid), host.error()));
  }
  // Used only to ask whether the image already has an entry with this name. If so, neither passwd
  // nor group is staged.
  if (ResolveUserSpec(host->name, *image_passwd, std::nullopt)) return {};
  std::string copy = std::move(**image_passwd);
  EndLine(copy);
  // Gives a line such as "alice:x:1000:1000:Alice:/home/alice:/bin/sh".
  copy += host->name + ":x:" + host->uid + ":" + host->gid + ":" + host->gecos + ":" + host->home +
          ":/bin/sh\n";
  // ContainerHome in process.cpp looks for the copy under this name, so both must change together;
  // it finds the added home only once this file is written.
  const std::string staged = bundle.Path() + "/passwd";
  if (auto r = osfs::WriteFile(staged, copy, 0644); !r) {
    return Fail(Wrap("while creating " + staged, r.error()));
  }
  auto g = ocispec::Generator::New(spec.get());
  g.AddMount(specs::Mount{"/etc/passwd", "bind", staged, {"bind"}});
  return GroupInjector(*host, bundle, *spec);
}

}  // namespace ow::ocibundle::injector
