/*
 * Builds the container command group and carries out its unary calls to the agent. GetCommand
 * registers the subcommands; each registration allocates its flag variables, binds the options to
 * them and stores a callback that hands the real work to the given runner. That work gets an agent
 * client, fills a request, makes the call and prints the reply, turning a failed status into an
 * error result. Attach, exec, log and port-forward are only declared here and call functions
 * defined elsewhere. Because parsing happens after registration, flag values may be read only
 * inside the callbacks.
 */
#include "internal/app/vuzuvivoz/cli/cmd/container/container.h"

#include <google/protobuf/empty.pb.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

#include "internal/app/vuzuvivoz/cli/cmd/container/atoi.h"
#include "internal/app/vuzuvivoz/cli/output/output.h"
#include "lib/base/fs.h"
#include "lib/gocompat/gocompat.h"

namespace ow::cli::cmd::container {
namespace {

// Yields one part more than there are separators, keeping empty ones: "8080:80/" split at '/'
// gives "8080:80" and "", and an empty text gives one empty part.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (true) {
    const auto pos = text.find(sep, start);
    if (pos == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

Result<> runCreate(const std::string& image_path, const std::string& lease_id,
                   const std::string& spec, const std::string& network_config,
                   const std::string& network_port) {
  auto agent = client::GetAgent();
  if (!agent) return Fail(agent.error());
  // The last argument is `vm`, fixed to false because create does not offer the flag.
  auto request =
      BuildCreateRequest(image_path, lease_id, spec, network_config, network_port, false);
  if (!request) return Fail(request.error());
  grpc::ClientContext ctx;
  gen::ContainerIDResponse reply;
  if (auto s = (*agent)->ContainerCreate(&ctx, *request, &reply); !s.ok()) {
    return Fail(client::StatusError(s));
  }
  return output::Print(reply);
}

// Creates and then starts a container. Note the parameter order: the lease ID comes before the
// image path, the reverse of runCreate, and since both are strings the compiler will not catch a
// swap.
Result<> runRun(const std::string& lease_id, const std::string& image_path, const std::string& spec,
                const std::string& network_config, const std::string& network_port, bool vm) {
  auto agent = client::GetAgent();
  if (!agent) return Fail(agent.error());
  auto request = BuildCreateRequest(image_path, lease_id, spec, network_config, network_port, vm);
  if (!request) return Fail(request.error());
  gen::ContainerIDResponse created;
  {
    // A ClientContext serves a single call, so this one is confined to the block and the start
    // call below gets its own.
    grpc::ClientContext ctx;
    if (auto s = (*agent)->ContainerCreate(&ctx, *request, &created); !s.ok()) {
      return Fail(client::StatusError(s));
    }
  }
  gen::ContainerIDRequest start;
  // The identifier comes from the agent's create reply; the user does not supply one to run.
  start.set_id(created.id());
  grpc::ClientContext ctx;
  gen::ContainerIDResponse reply;
  if (auto s = (*agent)->ContainerStart(&ctx, start, &reply); !s.ok()) {
    return Fail(client::StatusError(s));
  }
  return output::Print(reply);
}

// Start, delete and stat: one identifier in, the reply printed.
template <class Reply, class Call>
Result<> RunWithID(const std::string& id, Call call) {
  // `Reply` appears in no parameter, so callers must name it explicitly, while `Call` is deduced
  // from the lambda that picks the stub method.
  auto agent = client::GetAgent();
  if (!agent) return Fail(agent.error());
  gen::ContainerIDRequest request;
  request.set_id(id);
  grpc::ClientContext ctx;
  Reply reply;
  if (auto s = call(**agent, &ctx, request, &reply); !s.ok()) return Fail(client::StatusError(s));
  return output::Print(reply);
}

Result<> runStart(const std::string& id) {
  // The generic parameters spare the lambda from spelling out the stub, context and message types;
  // the request is taken by reference and the reply by pointer, as gRPC stubs expect.
  return RunWithID<gen::ContainerIDResponse>(
      id, [](auto& a, auto* c, auto& q, auto* r) { return a.ContainerStart(c, q, r); });
}
Result<> runDelete(const std::string& id) {
  return RunWithID<gen::ContainerIDResponse>(
      id, [](auto& a, auto* c, auto& q, auto* r) { return a.ContainerDelete(c, q, r); });
}
Result<> runStat(const std::string& id) {
  return RunWithID<gen::ContainerStatResponse>(
      id, [](auto& a, auto* c, auto& q, auto* r) { return a.ContainerStat(c, q, r); });
}

Result<> runList() {
  auto agent = client::GetAgent();
  if (!agent) return Fail(agent.error());
  grpc::ClientContext ctx;
  gen::ContainerListResponse reply;
  if (auto s = (*agent)->ContainerList(&ctx, google::protobuf::Empty(), &reply); !s.ok()) {
    return Fail(client::StatusError(s));
  }
  return output::Print(reply);
}

Result<> runState(const std::string& id, bool wait) {
  auto agent = client::GetAgent();
  if (!agent) return Fail(agent.error());
  gen::ContainerStateRequest request;
  request.set_id(id);
  request.set_wait_stop(wait);
  grpc::ClientContext ctx;
  gen::ContainerStateResponse reply;
  if (auto s = (*agent)->ContainerState(&ctx, request, &reply); !s.ok()) {
    return Fail(client::StatusError(s));
  }
  return output::Print(reply);
}

Result<> runStop(const std::string& id, const std::string& signal, std::int64_t timeout) {
  auto agent = client::GetAgent();
  if (!agent) return Fail(agent.error());
  // The name is resolved before the request is built, so an unknown signal stops nothing and sends
  // no stop call.
  auto number = SignalNumber(signal);
  if (!number) return Fail(number.error());
  gen::ContainerStopRequest request;
  request.set_id(id);
  request.set_signal(*number);
  // The request field is 32 bits wide, so only the low 32 bits of the option's value are sent.
  request.set_timeout(static_cast<std::uint32_t>(timeout));
  grpc::ClientContext ctx;
  gen::ContainerIDResponse reply;
  if (auto s = (*agent)->ContainerStop(&ctx, request, &reply); !s.ok()) {
    return Fail(client::StatusError(s));
  }
  return output::Print(reply);
}

}  // namespace

Result<std::uint32_t> SignalNumber(const std::string& name) {
  // The lookup gives 0 for a name it does not know, which works as a marker because no signal has
  // the number 0.
  if (int n = lib::gocompat::SignalNumber(name); n != 0) return static_cast<std::uint32_t>(n);
  return Fail("signal " + name + " is not valid (must start with SIG)");
}

Result<gen::PortMapping> ParsePortMapping(const std::string& text) {
  // The protocol is cut off first, so exactly one '/' is required: "8080:80" and "8080:80/tcp/x"
  // are both refused.
  const std::vector<std::string> parts = Split(text, '/');
  if (parts.size() != 2) return Fail("bad port format");
  const std::vector<std::string> ports = Split(parts[0], ':');
  // Two ports are the minimum and anything after the second is ignored, so "8080:80:90/tcp" maps
  // 8080 to 80.
  if (ports.size() < 2) return Fail("bad port format");
  auto host = Atoi(ports[0]);
  // The message repeats the text as typed and drops the parser's own reason, so ":80/tcp" ends in
  // "bad host port " with nothing after it.
  if (!host) return Fail("bad host port " + ports[0]);
  auto container = Atoi(ports[1]);
  if (!container) return Fail("bad container port " + ports[1]);
  gen::PortMapping mapping;
  // The cast wraps instead of refusing: -1 becomes 4294967295 and 4294967297 becomes 1.
  mapping.set_host_port(static_cast<std::uint32_t>(*host));
  mapping.set_container_port(static_cast<std::uint32_t>(*container));
  // The comparison is case-sensitive. For "TCP", "sctp" or an empty protocol neither branch runs
  // and the field keeps its default of 0, without an error.
  if (parts[1] == "tcp") {
    mapping.set_protocol(gen::PortMapping::PROTOCOL_TCP);
  } else if (parts[1] == "udp") {
    mapping.set_protocol(gen::PortMapping::PROTOCOL_UDP);
  }
  return mapping;
}

Result<gen::ContainerCreateRequest> BuildCreateRequest(const std::string& image_path,
                                                       const std::string& lease_id,
                                                       const std::string& spec,
                                                       const std::string& network_config,
                                                       const std::string& network_port, bool vm) {
  gen::ContainerCreateRequest request;
  // The network file is handled before the spec file, so when both are unreadable the network
  // error is the one reported; the tests rely on this order.
  if (!network_config.empty()) {
    auto config = ow::ReadFile(network_config);
    if (!config) return Fail(config.error());
    gen::NetworkInterface* nic = request.add_network_interfaces();
    nic->set_name("eth0");
    nic->set_config(std::move(*config));
    // Port mappings belong to an interface, so without a network configuration the port text is
    // not even parsed and a malformed one goes unnoticed.
    if (!network_port.empty()) {
      auto mapping = ParsePortMapping(network_port);
      if (!mapping) return Fail(mapping.error());
      *nic->add_port_mappings() = std::move(*mapping);
    }
  }
  auto spec_bytes = ow::ReadFile(spec);
  if (!spec_bytes) return Fail(spec_bytes.error());
  request.set_lease_id(lease_id);
  request.mutable_image()->set_path(image_path);
  // The bytes are passed on unparsed. Setting the field, even to an empty string, also selects it
  // as the request's config variant.
  request.set_oci_spec(std::move(*spec_bytes));
  request.set_vm(vm);
  return request;
}

namespace {

// The option writes into `id` during parsing, so the caller must keep that string alive beyond
// this call; the callers here do so with a shared_ptr held by the callback.
void AddID(command::Command cmd, std::string& id) {
  cmd.AddOption("--id", id, "container ID").TypeName("ID").Required();
}

// A subcommand whose only option is the container's id.
void AddIDCommand(command::Command group, const std::string& name, const std::string& help,
                  const client::Runner& run, Result<> (*call)(const std::string&)) {
  // The string lives on the heap because the parser fills it long after this function has
  // returned; the callback's copy of the pointer keeps it alive.
  auto id = std::make_shared<std::string>();
  command::Command cmd = group.AddSubcommand(name, help);
  AddID(cmd, *id);
  // Two layers: the outer lambda fires when the command was chosen, and the inner one is the work
  // passed to the runner. `run` is captured by value, so the caller's reference need not outlive
  // registration.
  cmd.Callback([id, run, call] { run([id, call] { return call(*id); }); });
}

void AddAttach(command::Command group, const client::Runner& run) {
  struct Flags {
    std::string id;
    bool no_stdin = false;
  };
  auto f = std::make_shared<Flags>();
  command::Command cmd = group.AddSubcommand("attach", "attach to a running container");
  AddID(cmd, f->id);
  cmd.AddFlag("--no-stdin", f->no_stdin, "do not attach stdin");
  cmd.Callback([f, run] { run([f] { return runAttach(f->id, f->no_stdin); }); });
}

// Shared by create and run. Only run exposes `vm`, so for create it stays false.
struct CreateFlags {
  std::string image_path, lease_id, network_config, network_port, spec;
  bool vm = false;
};

// Binds the options common to create and run. The two network options are optional and default to
// empty strings, which BuildCreateRequest takes as "no interface" and "no port mapping".
void AddCreateFlags(command::Command cmd, CreateFlags& f) {
  cmd.AddOption("--image-path", f.image_path, "path to an image").TypeName("image").Required();
  cmd.AddOption("--lease-id", f.lease_id, "lease ID").TypeName("ID").Required();
  cmd.AddOption("--network-config", f.network_config, "path to the network configuration file")
      .TypeName("file");
  cmd.AddOption("--network-port", f.network_port, "port mapping (eg: '8080:80/tcp')");
  cmd.AddOption("--spec", f.spec, "path to an OCI runtime specfication file")
      .TypeName("file")
      .Required();
}

void AddCreate(command::Command group, const client::Runner& run) {
  auto f = std::make_shared<CreateFlags>();
  command::Command cmd = group.AddSubcommand("create", "create a container");
  AddCreateFlags(cmd, *f);
  cmd.Callback([f, run] {
    run([f] {
      return runCreate(f->image_path, f->lease_id, f->spec, f->network_config, f->network_port);
    });
  });
}

void AddExec(command::Command group, const client::Runner& run) {
  struct Flags {
    std::string id;
    bool tty = false;
    std::vector<std::string> args;
  };
  auto f = std::make_shared<Flags>();
  command::Command cmd = group.AddSubcommand("exec", "exec a container");
  AddID(cmd, f->id);
  cmd.AddFlag("--tty", f->tty, "stdin is a tty");
  // Everything from the first word on is the command line, options included.
  cmd.PrefixCommand();
  // The handle is copied into the callback because the leftover words exist only after parsing;
  // the copy refers to the same parser command.
  cmd.Callback([f, cmd, run] {
    run([f, cmd]() -> Result<> {
      std::vector<std::string> args = cmd.Remaining();
      // An empty list has to be refused here, since runExec takes the first element as the command
      // without checking.
      if (args.empty()) return Fail("need a command");
      return runExec(f->id, f->tty, args);
    });
  });
}

void AddLog(command::Command group, const client::Runner& run) {
  struct Flags {
    std::string id;
    // This initial value is what the help text shows, because CaptureDefault reads the variable at
    // registration.
    std::int64_t lines = -1;
    bool follow = false;
  };
  auto f = std::make_shared<Flags>();
  command::Command cmd = group.AddSubcommand("log", "log container");
  AddID(cmd, f->id);
  cmd.AddOption("-n,--lines", f->lines, "output the last NUM lines").CaptureDefault();
  cmd.AddFlag("-f,--follow", f->follow, "output appended data as the log file grows");
  cmd.Callback([f, run] { run([f] { return runLog(f->id, f->lines, f->follow); }); });
}

void AddPortForward(command::Command group, const client::Runner& run) {
  struct Flags {
    std::string id;
    // A list rather than a single string, so that a missing or surplus argument reaches the
    // callback's count check and gets its message.
    std::vector<std::string> args;
  };
  auto f = std::make_shared<Flags>();
  command::Command cmd =
      group.AddSubcommand("port-forward", "forward a local port to a container service");
  AddID(cmd, f->id);
  cmd.AddOption("port", f->args, "[local_port:]remote_port");
  cmd.Callback([f, run] {
    run([f]() -> Result<> {
      if (f->args.size() != 1) {
        return Fail("requires port forward argument (eg: [LOCAL_PORT:]REMOTE_PORT)");
      }
      return runPortForward(f->id, f->args[0]);
    });
  });
}

void AddRun(command::Command group, const client::Runner& run) {
  auto f = std::make_shared<CreateFlags>();
  command::Command cmd = group.AddSubcommand("run", "run container (equivalent to create/start)");
  AddCreateFlags(cmd, *f);
  cmd.AddFlag("--vm", f->vm, "run the container inside a vm");
  cmd.Callback([f, run] {
    run([f] {
      // The lease ID goes first here, unlike in the call to runCreate.
      return runRun(f->lease_id, f->image_path, f->spec, f->network_config, f->network_port, f->vm);
    });
  });
}

void AddState(command::Command group, const client::Runner& run) {
  struct Flags {
    std::string id;
    bool wait = false;
  };
  auto f = std::make_shared<Flags>();
  command::Command cmd = group.AddSubcommand("state", "get container state");
  AddID(cmd, f->id);
  cmd.AddFlag("--wait", f->wait, "wait until the container exit");
  cmd.Callback([f, run] { run([f] { return runState(f->id, f->wait); }); });
}

void AddStop(command::Command group, const client::Runner& run) {
  struct Flags {
    std::string id;
    // The default is a name, not a number, and passes through SignalNumber just like a typed one.
    std::string signal = "SIGTERM";
    std::int64_t timeout = 0;
  };
  auto f = std::make_shared<Flags>();
  command::Command cmd = group.AddSubcommand("stop", "stop a container process");
  AddID(cmd, f->id);
  cmd.AddOption("--signal", f->signal, "the signal to be sent to container process")
      .TypeName("signal")
      .CaptureDefault();
  cmd.AddOption("--timeout", f->timeout,
                "timeout in second to wait before sending a SIGKILL signal")
      .TypeName("second")
      .CaptureDefault();
  cmd.Callback([f, run] { run([f] { return runStop(f->id, f->signal, f->timeout); }); });
}

}  // namespace

// Registers the group under `parent` and returns its handle. `run` is copied into the callbacks,
// so it only has to live through this call, whereas the parser behind `parent` must live until the
// command line has been parsed.
command::Command GetCommand(command::Command parent, const client::Runner& run) {
  command::Command group = parent.AddSubcommand("container", "container commands");
  group.RequireSubcommand();
  AddAttach(group, run);
  AddCreate(group, run);
  AddIDCommand(group, "delete", "delete a container", run, runDelete);
  AddExec(group, run);
  // List takes no options, so it needs no flag storage and its callback is set directly on the
  // temporary handle.
  group.AddSubcommand("list", "list containers").Callback([run] { run([] { return runList(); }); });
  AddLog(group, run);
  AddPortForward(group, run);
  AddRun(group, run);
  AddIDCommand(group, "start", "start a container", run, runStart);
  AddIDCommand(group, "stat", "get container statistics", run, runStat);
  AddState(group, run);
  AddStop(group, run);
  return group;
}

}  // namespace ow::cli::cmd::container
