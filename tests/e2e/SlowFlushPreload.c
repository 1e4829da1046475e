/* velmora-slow-flush.so: a test tool, not part of the product.
 *
 * Preloaded into the application (LD_PRELOAD), it makes every fsync and
 * fdatasync of a file whose path contains VELMORA_TEST_SLOW_FLUSH_NAME take
 * VELMORA_TEST_SLOW_FLUSH_MS milliseconds longer, as a busy disk does, and
 * writes "slow flush from <ms> to <ms>: <path>" to standard error for each
 * (wall-clock milliseconds, as a page's Date.now() counts them).
 *
 * With VELMORA_TEST_SLOW_FLUSH_HOLD, the path of a FIFO the test made, the
 * first such flush is instead held until the test releases it: the tool opens
 * the FIFO, writes "held flush: <path>" to standard error, and waits for one
 * byte from it (the test writes it). Later flushes go through. The FIFO is
 * open before the line is written, so a release the test sends on reading the
 * line is never lost, and the test's write finds a reader.
 *
 * At load it takes itself and its settings out of the environment, so that
 * the processes the application starts run without it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char slowName[256];
static long slowMs;
static char holdFifo[4096];
static int held; /* the one hold has begun */
static pthread_mutex_t holding = PTHREAD_MUTEX_INITIALIZER;

__attribute__((constructor)) static void readSettings(void) {
    const char* name = getenv("VELMORA_TEST_SLOW_FLUSH_NAME");
    const char* ms = getenv("VELMORA_TEST_SLOW_FLUSH_MS");
    if (name && strlen(name) < sizeof slowName) strcpy(slowName, name);
    if (ms) slowMs = strtol(ms, NULL, 10);
    const char* hold = getenv("VELMORA_TEST_SLOW_FLUSH_HOLD");
    if (hold && strlen(hold) < sizeof holdFifo) strcpy(holdFifo, hold);
    unsetenv("LD_PRELOAD");
    unsetenv("VELMORA_TEST_SLOW_FLUSH_HOLD");
    unsetenv("VELMORA_TEST_SLOW_FLUSH_NAME");
    unsetenv("VELMORA_TEST_SLOW_FLUSH_MS");
}

/* Wall-clock milliseconds, as a page's Date.now() counts them. */
static long long nowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Whether this is the flush to hold (the first one only). */
static int takeHold(void) {
    if (!holdFifo[0]) return 0;
    pthread_mutex_lock(&holding);
    const int first = !held;
    held = 1;
    pthread_mutex_unlock(&holding);
    return first;
}

/* Waits for the test's release of the held flush of `path`. */
static void hold(const char* path) {
    /* Read and write: the open does not wait for a writer, and the test's
     * write always finds a reader. */
    const int fifo = open(holdFifo, O_RDWR | O_CLOEXEC);
    fprintf(stderr, "held flush: %s\n", path);
    if (fifo < 0) return;
    char released;
    while (read(fifo, &released, 1) < 0 && errno == EINTR) {
    }
    close(fifo);
}

/* Sleeps when `fd` is a file to slow down, with `path` its path, or holds
 * its flush; whether it did. */
static int slowDown(int fd, char* path, size_t size) {
    if (!slowName[0] || (slowMs <= 0 && !holdFifo[0])) return 0;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, size - 1);
    if (length > 0) {
        path[length] = '\0';
        if (strstr(path, slowName)) {
            if (takeHold()) {
                hold(path);
                return 1;
            }
            if (slowMs <= 0) return 0;
            struct timespec left = {slowMs / 1000, (slowMs % 1000) * 1000000L};
            while (nanosleep(&left, &left) != 0 && errno == EINTR) {
            }
            return 1;
        }
    }
    return 0;
}

static int flush(int (*real)(int), int fd) {
    const int saved = errno;
    char path[4096];
    const long long from = nowMs();
    const int slowed = slowDown(fd, path, sizeof path);
    errno = saved;
    const int result = real(fd);
    if (slowed) {
        const int error = errno;
        fprintf(stderr, "slow flush from %lld to %lld: %s\n", from, nowMs(), path);
        errno = error;
    }
    return result;
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return flush(real, fd);
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    return flush(real, fd);
}
