/*
 * Turns command declarations into calls on the CLI11 parser and runs the parsed command line.
 * Program owns the parser object, while Command and Option hold bare pointers into it, so they are
 * usable only while their Program lives. Declaring an option binds a caller's variable; Run then
 * parses, which fills the bound variables before the chosen command's callback reads them.
 * Failures travel out of callbacks as CLI11 exceptions and become exit statuses in Run.
 */
#include "internal/app/vuzuvivoz/cli/cmd/command/command.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <utility>

namespace ow::cli::cmd::command {

Option& Option::TypeName(const std::string& name) {
  option_->type_name(name);
  return *this;
}

Option& Option::Required() {
  option_->required();
  return *this;
}

Option& Option::CaptureDefault() {
  option_->capture_default_str();
  return *this;
}

Option& Option::EachOnceKeepAll() {
  // The list stops at one word per occurrence, so `--x a --x b` gives {a, b}, while in `--x a b`
  // the word b is left for a positional.
  option_->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return *this;
}

Command Command::AddSubcommand(const std::string& name, const std::string& description) {
  return Command(app_->add_subcommand(name, description));
}

void Command::RequireSubcommand() { app_->require_subcommand(1); }

// The parser keeps a reference to `value` and writes it during parsing, so the variable must live
// until Run has parsed.
Option Command::AddOption(const std::string& name, std::string& value,
                          const std::string& description) {
  return Option(app_->add_option(name, value, description));
}

Option Command::AddOption(const std::string& name, std::int64_t& value,
                          const std::string& description) {
  return Option(app_->add_option(name, value, description));
}

Option Command::AddOption(const std::string& name, std::vector<std::string>& value,
                          const std::string& description) {
  return Option(app_->add_option(name, value, description));
}

void Command::AddFlag(const std::string& name, bool& value, const std::string& description) {
  app_->add_flag(name, value, description);
}

void Command::PrefixCommand() { app_->prefix_command(); }

std::vector<std::string> Command::Remaining() const { return app_->remaining(); }

void Command::Callback(std::function<void()> run) {
  CLI::App* app = app_;
  // The lambda captures the parser pointer rather than `this`, because the Command handle may be a
  // temporary that is gone by the time of parsing.
  app_->callback([app, run = std::move(run)] {
    // An unknown option before the command's first word is left over by the parser as if it
    // were that word; it is a usage error like any other unexpected argument.
    if (app->get_prefix_command()) {
      // With `--bogus ls` the first leftover is "--bogus" and is refused; with `ls -l` it is "ls",
      // so the later "-l" passes through untouched.
      const std::vector<std::string> rest = app->remaining();
      if (!rest.empty() && rest.front().starts_with('-')) {
        throw CLI::ExtrasError(app->get_name(), {rest.front()});
      }
    }
    run();
  });
}

Program::Program(const std::string& name, const std::string& version)
    : app_(std::make_unique<CLI::App>(name)) {
  app_->set_version_flag("--version,-v", version);
}

// Defined here because destroying the unique_ptr needs the complete CLI::App, which the header
// only forward-declares.
Program::~Program() = default;

Command Program::Root() { return Command(app_.get()); }

int Program::Run(int argc, char** argv, const std::function<int()>& alone) {
  CLI::App& app = *app_;
  app.callback([&app, &alone] {
    // A client command ends the process itself; this is the program's own run.
    if (!app.get_subcommands().empty()) return;
    // A non-zero status has no return path through the parser, so it is thrown and caught again
    // below; zero falls through to the final return.
    if (const int status = alone(); status != 0) throw CLI::RuntimeError(status);
  });
  try {
    // RuntimeError derives from ParseError, so its handler has to come first to be reached. Help
    // and version requests also arrive as ParseError, and exit() prints their text.
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError& e) {
    return e.get_exit_code();
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return 0;
}

}  // namespace ow::cli::cmd::command
