// velmora-desktop: the application.
#include <csignal>

#include "app/ShellMain.h"

int main(int argc, char** argv) {
    // A peer that went away (the browser engine, an agent on a pipe) makes a
    // write fail with EPIPE instead of ending the application. Set before any
    // thread starts, so every thread has it.
    std::signal(SIGPIPE, SIG_IGN);
    return velmora::app::runShell(argc, argv);
}
