/* The program the child launch benchmark starts: it waits until its standard
 * input has a byte or ends, then exits 0. Linked statically, so that after
 * its exec it runs only a few microseconds (no dynamic loader) before it
 * blocks: it does not compete for the CPU with the thread that launched it
 * while the launch is timed. */
#include <errno.h>
#include <unistd.h>

int main(void) {
    char byte;
    while (read(0, &byte, 1) < 0 && errno == EINTR) {
    }
    return 0;
}
