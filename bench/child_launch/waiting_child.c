/* The program the child launch benchmark starts: as soon as it runs it writes
 * one byte to its standard output (a pipe the benchmark reads: the program is
 * running), then waits until its standard input has a byte or ends, and exits
 * 0. Linked statically, so that after its exec it runs only a few
 * microseconds (no dynamic loader) before it blocks. */
#include <errno.h>
#include <unistd.h>

int main(void) {
    const char running = 'r';
    while (write(1, &running, 1) < 0 && errno == EINTR) {
    }
    char byte;
    while (read(0, &byte, 1) < 0 && errno == EINTR) {
    }
    return 0;
}
