#pragma once
// A small command-line flag parser for the commands that take flags.
//
// Accepts "--name value", "--name=value" and the single-dash spellings
// (a boolean flag: "--name" alone or "--name=BOOL"); parsing stops at the
// first argument that is not a flag, or after "--", unless interspersed
// arguments are allowed. "-h" and "--help" ask for the flag list.

#include <cstdio>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace kestramar::cmd {

class FlagSet {
 public:
  explicit FlagSet(std::string command) : command_(std::move(command)) {}

  // A text flag written to `*target`, which starts at `default_value`.
  // `value_name` names the value in the flag list ("FILE").
  void Text(std::string name, std::string value_name, std::string* target, std::string default_value,
            std::string help);

  // A boolean flag, false until given: "--name", "--name=true", "--name=false"
  // (also 1/0, t/f).
  void Bool(std::string name, bool* target, std::string help);

  // Flags may also follow arguments that are not flags ("ping HOST
  // --count 3"); "--" still ends the flags.
  void AllowInterspersed() { interspersed_ = true; }

  // Parses `args`. Returns nothing on success; otherwise the exit status to
  // end the process with, after writing to `err`: 2 with a message and the
  // flag list for a flag error, 0 with the flag list for a help request.
  std::optional<int> Parse(std::span<const std::string> args, std::FILE* err = stderr);

  // Whether the flag was given on the command line.
  bool Given(std::string_view name) const;

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // The command's flags with their help texts and defaults.
  std::string FlagList() const;

 private:
  struct Flag {
    std::string name, value_name, default_value, help;
    std::string* target;
    bool* boolean = nullptr;
  };
  const Flag* Find(std::string_view name) const;

  std::string command_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
  bool interspersed_ = false;
  std::set<std::string, std::less<>> given_;
};

}  // namespace kestramar::cmd
