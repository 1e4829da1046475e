// The application's entry: builds the shell on the Linux ports and runs the
// main loop until the application quits. Returns the exit status.
#pragma once

namespace velmora::app {

int runShell(int argc, char** argv);

}  // namespace velmora::app
