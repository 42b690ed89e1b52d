/*
 * Hands the arguments and standard streams to the command line and turns an escaped exception into
 * a message and status 1.
 */
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cmd/kestramar/commands.h"

int main(int argc, char** argv) {
  // Skips the program name; with argc 0 the list is simply empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return kestramar::cmd::Run(args, STDIN_FILENO, stdout, stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
