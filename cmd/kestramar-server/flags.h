#pragma once
// A small command-line flag parser for the commands that take flags.
//
// Accepts "--name value", "--name=value" and the single-dash spellings;
// parsing stops at the first argument that is not a flag, or after "--".
// "-h" and "--help" ask for the flag list.

#include <cstdio>
#include <optional>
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

  // Parses `args`. Returns nothing on success; otherwise the exit status to
  // end the process with, after writing to `err`: 2 with a message and the
  // flag list for a flag error, 0 with the flag list for a help request.
  std::optional<int> Parse(std::span<const std::string> args, std::FILE* err = stderr);

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // The command's flags with their help texts and defaults.
  std::string FlagList() const;

 private:
  struct Flag {
    std::string name, value_name, default_value, help;
    std::string* target;
  };
  const Flag* Find(std::string_view name) const;

  std::string command_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace kestramar::cmd
