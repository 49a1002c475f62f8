/*
 * Builds the "lease" command group and carries out granting, listing, revoking and showing leases
 * through the agent. Flag values live in shared storage until a callback passes them, by way of
 * the runner, to the matching function, which makes one blocking call and prints the reply or
 * returns the failure. Granting has an extra step: BuildGrantRequest validates the flags and
 * converts their units before anything is sent.
 */
#include "internal/app/vuzuvivoz/cli/cmd/lease/lease.h"

#include <google/protobuf/empty.pb.h>

#include <charconv>
#include <memory>

#include "internal/app/vuzuvivoz/cli/output/output.h"

namespace ow::cli::cmd::lease {
namespace {

namespace gen = client::gen;

// Digits only, at most 32 bits.
bool ParseCount(std::string_view text, std::uint32_t& out) {
  // An empty text, as from "gpu=", is refused rather than read as zero.
  if (text.empty()) return false;
  for (char c : text) {
    // Signs, blanks and decimal points are refused here, so "+1" and "1.5" both fail.
    if (c < '0' || c > '9') return false;
  }
  // from_chars reports overflow through ec: 4294967295 is accepted, 4294967296 is not.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

Result<> runGrant(std::int64_t cpus, std::int64_t memory, std::int64_t ttl,
                  const std::vector<std::string>& devices, bool dry_run, bool group,
                  const std::string& group_id) {
  auto agent = client::GetAgent();
  if (!agent) return Fail(agent.error());
  // Bad flag values are caught here, before the call; a failure to get the agent is reported ahead
  // of them.
  auto request = BuildGrantRequest(cpus, memory, ttl, devices, dry_run, group, group_id);
  if (!request) return Fail(request.error());
  grpc::ClientContext ctx;
  gen::LeaseIDResponse reply;
  if (auto s = (*agent)->LeaseGrant(&ctx, *request, &reply); !s.ok()) {
    return Fail(client::StatusError(s));
  }
  return output::Print(reply);
}

Result<> runList() {
  auto agent = client::GetAgent();
  if (!agent) return Fail(agent.error());
  grpc::ClientContext ctx;
  gen::LeaseListResponse reply;
  if (auto s = (*agent)->LeaseList(&ctx, google::protobuf::Empty(), &reply); !s.ok()) {
    return Fail(client::StatusError(s));
  }
  return output::Print(reply);
}

Result<> runRevoke(const std::string& id) {
  auto agent = client::GetAgent();
  if (!agent) return Fail(agent.error());
  gen::LeaseIDRequest request;
  request.set_id(id);
  grpc::ClientContext ctx;
  gen::LeaseIDResponse reply;
  if (auto s = (*agent)->LeaseRevoke(&ctx, request, &reply); !s.ok()) {
    return Fail(client::StatusError(s));
  }
  return output::Print(reply);
}

Result<> runShow(const std::string& id) {
  auto agent = client::GetAgent();
  if (!agent) return Fail(agent.error());
  gen::LeaseIDRequest request;
  request.set_id(id);
  grpc::ClientContext ctx;
  gen::LeaseShowResponse reply;
  if (auto s = (*agent)->LeaseShow(&ctx, request, &reply); !s.ok()) {
    return Fail(client::StatusError(s));
  }
  return output::Print(reply);
}

}  // namespace

// Turns the flag values into a request without contacting the agent. The first rule broken ends it
// with an error, and no partly filled request is returned.
Result<gen::LeaseGrantRequest> BuildGrantRequest(std::int64_t cpus, std::int64_t memory,
                                                 std::int64_t ttl,
                                                 const std::vector<std::string>& devices,
                                                 bool dry_run, bool group,
                                                 const std::string& group_id) {
  // Zero is neither a duration nor the negative form for no expiry. For the values let through,
  // the default 60 becomes 3600 seconds below, and -1 becomes -60.
  if (ttl == 0) return Fail("lease TTL must be either negative or greater than 0");
  // Creating a new group and joining an existing one exclude each other, so at most one of the two
  // group fields is set further down.
  if (group && !group_id.empty()) return Fail("cannot use --group and --group-id at the same time");
  gen::LeaseGrantRequest request;
  request.set_dry_run(dry_run);
  gen::Resource* resource = request.mutable_resource();
  resource->mutable_cpu()->set_cores(static_cast<std::uint32_t>(cpus));
  // The flag is in units of 2^20 bytes: the default 1024 becomes 1073741824.
  resource->mutable_mem()->set_bytes(static_cast<std::uint64_t>(memory) << 20);
  // Minutes to seconds; a negative value (no expiry) stays negative.
  request.set_ttl(static_cast<std::int64_t>(static_cast<std::uint64_t>(ttl) * 60));
  for (const std::string& device : devices) {
    // Splits at the first "=": "nvidia.com/gpu=1" gives the key "nvidia.com/gpu" and the count 1.
    // With "a=b=2" the count text is "b=2", which ParseCount refuses. When a key is repeated, the
    // last count replaces the earlier ones; they are not added up.
    const auto eq = device.find('=');
    if (eq == std::string::npos) {
      return Fail("device " + device + " must be specified in the form: key=value");
    }
    const std::string key = device.substr(0, eq);
    const std::string count_text = device.substr(eq + 1);
    std::uint32_t count = 0;
    if (!ParseCount(count_text, count)) {
      return Fail("could not convert device count " + count_text + " for " + key);
    }
    (*resource->mutable_devices())[key] = count;
  }
  // With neither flag given, both fields stay unset and the lease is requested outside any group.
  if (group) {
    request.set_is_group(true);
  } else if (!group_id.empty()) {
    request.set_group_id(group_id);
  }
  return request;
}

command::Command GetCommand(command::Command parent, const client::Runner& run) {
  command::Command group = parent.AddSubcommand("lease", "lease control group");
  group.RequireSubcommand();

  // The initial values are the ones used when a flag is left out: one core, 1024 MB and 60
  // minutes, not a dry run, no devices and no group.
  struct GrantFlags {
    std::int64_t cpus = 1;
    bool dry_run = false;
    std::vector<std::string> devices;
    bool group = false;
    std::string group_id;
    std::int64_t memory = 1024;
    std::int64_t ttl = 60;
  };
  // Shared with the callback, which runs after this function has returned; a plain local would be
  // gone by then.
  auto g = std::make_shared<GrantFlags>();
  command::Command grant = group.AddSubcommand("grant", "grant a lease");
  grant.AddOption("--cpus", g->cpus, "number of CPU cores to request")
      .TypeName("number")
      .CaptureDefault();
  grant.AddFlag("--dry-run", g->dry_run,
                "check if a lease can be granted for the requested resources");
  grant.AddOption("--devices", g->devices, "devices to request (eg: nvidia.com/gpu=1)")
      .EachOnceKeepAll();
  grant.AddFlag("--group", g->group, "create a new lease group (cannot be used with --group-id)");
  grant
      .AddOption("--group-id", g->group_id,
                 "ID of the group lease it will be associated to (cannot be used with --group)")
      .TypeName("ID");
  grant.AddOption("--memory", g->memory, "memory in MB to request")
      .TypeName("memory")
      .CaptureDefault();
  grant
      .AddOption("--ttl", g->ttl,
                 "duration of the lease in minutes (negative value for infinite or > 0)")
      .TypeName("duration")
      .CaptureDefault();
  // The flags are read only when the inner function runs, so it sees the parsed values and not the
  // defaults present at this point.
  grant.Callback([g, run] {
    run([g] {
      return runGrant(g->cpus, g->memory, g->ttl, g->devices, g->dry_run, g->group, g->group_id);
    });
  });

  group.AddSubcommand("list", "list leases").Callback([run] { run([] { return runList(); }); });

  // Revoke and show each have an ID string of their own, held by their callback in the same way as
  // the grant flags.
  auto revoke_id = std::make_shared<std::string>();
  command::Command revoke = group.AddSubcommand("revoke", "revoke a lease");
  revoke.AddOption("--id", *revoke_id, "the lease ID").TypeName("ID").Required();
  revoke.Callback([revoke_id, run] { run([revoke_id] { return runRevoke(*revoke_id); }); });

  auto show_id = std::make_shared<std::string>();
  command::Command show = group.AddSubcommand("show", "show a lease");
  show.AddOption("--id", *show_id, "the lease ID").TypeName("ID").Required();
  show.Callback([show_id, run] { run([show_id] { return runShow(*show_id); }); });
  return group;
}

}  // namespace ow::cli::cmd::lease
