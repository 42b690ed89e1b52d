#include <exception>
#include <string>
#include <vector>

#include "cmd/kestramar-server/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return kestramar::cmd::Main(args);
  } catch (const std::exception& e) {
    // A broken invariant: report it like any failed command.
    return kestramar::cmd::ExitWithFailure(kestramar::base::Failure(e.what()));
  }
}
