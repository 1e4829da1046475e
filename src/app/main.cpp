// velmora-desktop: the application.
#include "app/ShellMain.h"

int main(int argc, char** argv) { return velmora::app::runShell(argc, argv); }
