#pragma once
// The commands of kestramar, the node's command line: each one a call of
// the local API of kestramard.

#include <cstdio>
#include <span>
#include <string>

namespace kestramar::cmd {

inline constexpr std::string_view kDefaultSocket = "/run/kestramar/kestramard.sock";

// Runs the command in `args` (without the program name), writing its
// output to `out` and messages to `err`; `in` and `out` are also the two
// ends of "nc". Gives the exit status: 0 on success, 1 for a failure
// ("error: " and its message), 2 for a usage error (with the usage text).
int Run(std::span<const std::string> args, int in, std::FILE* out, std::FILE* err);

}  // namespace kestramar::cmd
