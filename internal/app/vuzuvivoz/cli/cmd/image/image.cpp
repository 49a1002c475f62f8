/*
 * Builds the "image" command group and carries out its subcommands against the agent's image
 * service. Parsed flags land in shared storage, and a subcommand's callback hands a function
 * reading them to the runner. That function gets the service, fills a request, makes one blocking
 * call, and either prints the reply or returns the call's status as an error. Pulling also
 * resolves the password first, which may mean prompting at the terminal.
 */
#include "internal/app/vuzuvivoz/cli/cmd/image/image.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "internal/app/vuzuvivoz/cli/output/output.h"

namespace ow::cli::cmd::image {
namespace {

namespace gen = client::gen;

Result<> runInfo(const std::string& id) {
  auto images = client::GetImageService();
  if (!images) return Fail(images.error());
  gen::ImageInfoRequest request;
  request.set_id(id);
  grpc::ClientContext ctx;
  gen::ImageInfoResponse reply;
  if (auto s = (*images)->ImageInfo(&ctx, request, &reply); !s.ok()) {
    return Fail(client::StatusError(s));
  }
  return output::Print(reply);
}

Result<> runList() {
  auto images = client::GetImageService();
  if (!images) return Fail(images.error());
  grpc::ClientContext ctx;
  gen::ImageListResponse reply;
  if (auto s = (*images)->ImageList(&ctx, gen::ImageListRequest(), &reply); !s.ok()) {
    return Fail(client::StatusError(s));
  }
  return output::Print(reply);
}

Result<> runPull(const std::string& uri, const std::string& password_flag,
                 const std::string& username) {
  auto images = client::GetImageService();
  if (!images) return Fail(images.error());
  // Resolved only after the service was obtained, so nobody is prompted for a password when that
  // step fails.
  auto password = ReadPassword(password_flag, std::cin);
  if (!password) return Fail(password.error());
  gen::ImagePullRequest request;
  request.set_uri(uri);
  // Credentials go out only as a pair: with a user name but an empty password, or the reverse, the
  // request carries no auth at all.
  if (!username.empty() && !password->empty()) {
    request.mutable_auth()->set_username(username);
    request.mutable_auth()->set_password(*password);
  }
  grpc::ClientContext ctx;
  gen::ImagePullResponse reply;
  if (auto s = (*images)->ImagePull(&ctx, request, &reply); !s.ok()) {
    return Fail(client::StatusError(s));
  }
  return output::Print(reply);
}

Result<> runRemove(const std::string& id) {
  auto images = client::GetImageService();
  if (!images) return Fail(images.error());
  gen::ImageRemoveRequest request;
  request.set_id(id);
  grpc::ClientContext ctx;
  gen::ImageRemoveResponse reply;
  if (auto s = (*images)->ImageRemove(&ctx, request, &reply); !s.ok()) {
    return Fail(client::StatusError(s));
  }
  return output::Print(reply);
}

}  // namespace

// Any flag other than "-" is returned unchanged and leaves the input unread, so an omitted
// --password gives an empty string without a prompt.
Result<std::string> ReadPassword(const std::string& flag, std::istream& in) {
  if (flag != "-") return flag;
  // Typed at a terminal, the password is not echoed.
  termios saved{};
  // Another stream, or standard input coming from a pipe or file, fails this test and is read
  // without a prompt. The same call fills the settings that are put back later.
  const bool terminal = &in == &std::cin && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    // Only echo is turned off; line editing stays on, so typing errors can still be corrected.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    // The prompt goes to standard error, which keeps it out of redirected standard output.
    std::fputs("Password: ", stderr);
  }
  std::string line;
  // The outcome is kept rather than returned on, so that the terminal gets its echo back first,
  // whether or not the read worked.
  const bool read = static_cast<bool>(std::getline(in, line));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter key was not echoed either, so the cursor is still on the prompt's line.
    std::fputs("\n", stderr);
  }
  // End of input without any text also makes getline fail, but does not set bad(); it counts as an
  // empty password.
  if (!read && in.bad()) return Fail("while reading the password from standard input");
  // getline drops only the "\n", so a line ending in "\r\n" still has its "\r" here.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

command::Command GetCommand(command::Command parent, const client::Runner& run) {
  command::Command group = parent.AddSubcommand("image", "todo...");
  group.RequireSubcommand();

  // The callback runs after this function has returned, so the option's target lives on the heap
  // and the callback's copy of the pointer keeps it alive. The other subcommands with options do
  // the same.
  auto info_id = std::make_shared<std::string>();
  command::Command info = group.AddSubcommand("info", "todo");
  info.AddOption("--id", *info_id, "image ID").Required();
  info.Callback([info_id, run] { run([info_id] { return runInfo(*info_id); }); });

  group.AddSubcommand("list", "todo").Callback([run] { run([] { return runList(); }); });

  struct PullFlags {
    std::string uri, password, username;
  };
  auto p = std::make_shared<PullFlags>();
  command::Command pull = group.AddSubcommand("pull", "todo");
  pull.AddOption("--uri", p->uri, "image source URI").Required();
  pull.AddOption("--password", p->password,
                 "password to authenticate with (- reads it from standard input)");
  pull.AddOption("--username", p->username, "username to authenticate with");
  pull.Callback([p, run] { run([p] { return runPull(p->uri, p->password, p->username); }); });

  auto remove_id = std::make_shared<std::string>();
  command::Command remove = group.AddSubcommand("remove", "todo");
  remove.AddOption("--id", *remove_id, "image ID").Required();
  remove.Callback([remove_id, run] { run([remove_id] { return runRemove(*remove_id); }); });
  return group;
}

}  // namespace ow::cli::cmd::image
