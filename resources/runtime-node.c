/* The bundle's Node.js runtime: executes the system's node, as found when the
 * bundle was built, with exactly the arguments and the environment it was
 * given. It is a file of the bundle rather than a link out of it, so that the
 * bundle holds nothing but its own folders and files (an update made from it
 * passes the updater's rules); and a program rather than a shell script,
 * because a shell adds variables of its own (PWD) to the environment of what
 * it executes, and the sidecar, the gateway and the client scripts must see
 * the environment their launcher chose and nothing else. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#ifndef VELMORA_NODE
#error "VELMORA_NODE names the node this launcher executes"
#endif

int main(int argc, char** argv) {
    static char node[] = VELMORA_NODE;
    char* bare[] = {node, NULL};
    /* The program name node sees is its own path, as it was before. */
    if (argc > 0) argv[0] = node;
    execv(node, argc > 0 ? argv : bare);
    fprintf(stderr, "runtime/node: cannot execute %s: %s\n", node, strerror(errno));
    return 127;
}
