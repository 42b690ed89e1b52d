#pragma once
// The executable's commands: dispatch on the first argument, and one
// function per command returning the process's exit status.

#include <span>
#include <string>
#include <string_view>

#include "platform/base/failure.h"

namespace kestramar::cmd {

// The usage text, printed by "help" and for an unknown command.
extern const std::string_view kUsage;

// Runs the command named by args[0] (argv without the program name).
int Main(std::span<const std::string> args);

int Serve(std::span<const std::string> args);
int Backup(std::span<const std::string> args);
int GenKey();
int Version();

// Prints "error: " and the failure's text on standard error; returns 1.
int ExitWithFailure(const base::Failure& failure);

}  // namespace kestramar::cmd
