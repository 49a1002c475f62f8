// The commands as their groups declare them: a small face over the command-line parser, so
// that only command.cpp compiles the parser's (large, header-only) library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace ow::cli::cmd::command {

// An option of a command, as it was added; each setting returns the option for the next.
class Option {
 public:
  explicit Option(CLI::Option* option) : option_(option) {}

  // The word shown for its value in the help text ("ID", "file").
  Option& TypeName(const std::string& name);
  Option& Required();
  // The help text shows the value the option had when added.
  Option& CaptureDefault();
  // One value each time it is given, every time kept (a list option given several times).
  Option& EachOnceKeepAll();

 private:
  CLI::Option* option_;
};

// A command or a group of commands. A handle: copies refer to the same command, which lives
// as long as the program that holds it.
class Command {
 public:
  explicit Command(CLI::App* app) : app_(app) {}

  Command AddSubcommand(const std::string& name, const std::string& description);
  // Exactly one subcommand must be chosen.
  void RequireSubcommand();

  // `name` is the parser's: "--id", "-n,--lines", or a bare word for a positional.
  Option AddOption(const std::string& name, std::string& value,
                   const std::string& description = "");
  Option AddOption(const std::string& name, std::int64_t& value,
                   const std::string& description = "");
  Option AddOption(const std::string& name, std::vector<std::string>& value,
                   const std::string& description = "");
  void AddFlag(const std::string& name, bool& value, const std::string& description);

  // Everything from the first word that is not one of its options on is left to Remaining; a
  // word with a leading "-" before that word is an unknown option, refused as a usage error.
  void PrefixCommand();
  std::vector<std::string> Remaining() const;

  // Runs when the command was chosen and its options read.
  void Callback(std::function<void()> run);

 private:
  CLI::App* app_;
};

// The program's command line: a root command with a "--version,-v" flag.
class Program {
 public:
  Program(const std::string& name, const std::string& version);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  Command Root();

  // Parses `argv` and runs the chosen command's callback; when no subcommand was chosen, runs
  // `alone`. Returns the exit status: `alone`'s, or the parser's after it printed help, the
  // version or a usage error.
  int Run(int argc, char** argv, const std::function<int()>& alone);

 private:
  std::unique_ptr<CLI::App> app_;
};

}  // namespace ow::cli::cmd::command
