#pragma once
// The files of this checkout and of its build tree that a test program
// names: its fixtures and scripts, the programs it starts.

namespace kestramar::testutil {

// The path the build gave <name>, the name of the macro that stands for it
// (KM_SERVER_BIN is BuildPath("KM_SERVER_BIN")). The build writes the paths
// into a source file of each program instead of its compile commands, where
// they would tie every object of the program to the folder it was built in.
const char* BuildPath(const char* name);

}  // namespace kestramar::testutil
