/* velmora-fail-open.so: a test tool, not part of the product.
 *
 * Preloaded into the application (LD_PRELOAD), it makes opens of chosen
 * files fail with a chosen error, as a process at its file limit, a flaky
 * disk or a full one does:
 *   VELMORA_TEST_FAIL_OPEN_NAMES  file names, separated by commas, compared
 *                                 with the last component of the path opened;
 *                                 a name ending in '*' matches every name
 *                                 that begins with the rest
 *   VELMORA_TEST_FAIL_OPEN_ERRNO  the error number (e.g. 24 for EMFILE)
 *   VELMORA_TEST_FAIL_OPEN_COUNT  how many opens of each name fail; absent
 *                                 or 0: every one
 *   VELMORA_TEST_FAIL_OPEN_WHILE  optional: opens fail only while a file
 *                                 exists at this path
 * and makes the flush of a folder fail right after a file was renamed into
 * it, as a flaky disk does once the new file has its name:
 *   VELMORA_TEST_FAIL_FLUSH_AFTER file names, separated by commas (as above):
 *                                 a rename (renameat) onto one of them makes
 *                                 the next fsync of the folder it renamed in
 *                                 fail with EIO
 *   VELMORA_TEST_FAIL_FLUSH_COUNT how many such renames of each name are
 *                                 followed by a failed flush; absent or 0: one
 * Each failed open writes "failed open (errno <n>): <path>" to standard
 * error, each failed flush "failed flush after renaming <name>". At load it takes itself and its settings out of the environment, so
 * that the processes the application starts run without it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MAX_NAMES 8

static char names[MAX_NAMES][256];
static int failed[MAX_NAMES];
static int nameCount;
static int failErrno;
static int failCount;
static char armedBy[4096];

static char flushNames[MAX_NAMES][256];
static int flushNameCount;
static int flushFailed[MAX_NAMES];
static int flushCount = 1;
/* The folder descriptor whose next fsync fails, and the name renamed in it. */
static int flushFolder = -1;
static char flushAfter[256];

/* Splits a comma-separated list of names into `into`; how many. */
static int readNames(const char* list, char into[][256]) {
    int count = 0;
    const char* at = list;
    while (list && *at && count < MAX_NAMES) {
        const char* end = strchr(at, ',');
        const size_t length = end ? (size_t)(end - at) : strlen(at);
        if (length > 0 && length < 256) {
            memcpy(into[count], at, length);
            into[count][length] = '\0';
            ++count;
        }
        if (!end) break;
        at = end + 1;
    }
    return count;
}

__attribute__((constructor)) static void readSettings(void) {
    const char* list = getenv("VELMORA_TEST_FAIL_OPEN_NAMES");
    const char* error = getenv("VELMORA_TEST_FAIL_OPEN_ERRNO");
    const char* count = getenv("VELMORA_TEST_FAIL_OPEN_COUNT");
    const char* armed = getenv("VELMORA_TEST_FAIL_OPEN_WHILE");
    nameCount = readNames(list, names);
    flushNameCount = readNames(getenv("VELMORA_TEST_FAIL_FLUSH_AFTER"), flushNames);
    const char* flushes = getenv("VELMORA_TEST_FAIL_FLUSH_COUNT");
    if (flushes && strtol(flushes, NULL, 10) > 0) flushCount = (int)strtol(flushes, NULL, 10);
    if (error) failErrno = (int)strtol(error, NULL, 10);
    if (count) failCount = (int)strtol(count, NULL, 10);
    if (armed && strlen(armed) < sizeof armedBy) strcpy(armedBy, armed);
    unsetenv("LD_PRELOAD");
    unsetenv("VELMORA_TEST_FAIL_OPEN_NAMES");
    unsetenv("VELMORA_TEST_FAIL_OPEN_ERRNO");
    unsetenv("VELMORA_TEST_FAIL_OPEN_COUNT");
    unsetenv("VELMORA_TEST_FAIL_OPEN_WHILE");
    unsetenv("VELMORA_TEST_FAIL_FLUSH_AFTER");
    unsetenv("VELMORA_TEST_FAIL_FLUSH_COUNT");
}

/* Whether this open of `path` is to fail (and counts it). */
static int shouldFail(const char* path) {
    if (!path || nameCount == 0 || failErrno <= 0) return 0;
    const char* slash = strrchr(path, '/');
    const char* leaf = slash ? slash + 1 : path;
    for (int i = 0; i < nameCount; ++i) {
        const size_t length = strlen(names[i]);
        const int prefix = length > 0 && names[i][length - 1] == '*';
        const int matches = prefix ? strncmp(leaf, names[i], length - 1) == 0 : strcmp(leaf, names[i]) == 0;
        if (!matches) continue;
        if (armedBy[0] && access(armedBy, F_OK) != 0) return 0;
        if (failCount > 0 && __atomic_fetch_add(&failed[i], 1, __ATOMIC_SEQ_CST) >= failCount) return 0;
        fprintf(stderr, "failed open (errno %d): %s\n", failErrno, path);
        return 1;
    }
    return 0;
}

typedef int (*OpenCall)(const char*, int, ...);
typedef int (*OpenAtCall)(int, const char*, int, ...);

/* The real call, found once. */
#define REAL(name, type) \
    static type real; \
    if (!real) real = (type)dlsym(RTLD_NEXT, name)

static mode_t modeOf(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

/* Each of the four calls: the mode read when the flags carry one, the open
 * refused when it is to fail, else the real call. */
#define FAIL_OR_CALL(name, type, params, args) \
    int name params { \
        va_list list; \
        va_start(list, flags); \
        const mode_t mode = modeOf(flags, list); \
        va_end(list); \
        REAL(#name, type); \
        if (shouldFail(path)) { \
            errno = failErrno; \
            return -1; \
        } \
        return real args; \
    }

FAIL_OR_CALL(open, OpenCall, (const char* path, int flags, ...), (path, flags, mode))
FAIL_OR_CALL(open64, OpenCall, (const char* path, int flags, ...), (path, flags, mode))
FAIL_OR_CALL(openat, OpenAtCall, (int folder, const char* path, int flags, ...), (folder, path, flags, mode))
FAIL_OR_CALL(openat64, OpenAtCall, (int folder, const char* path, int flags, ...), (folder, path, flags, mode))

/* A rename onto a chosen name arms the failure of the next flush of the
 * folder it renamed in. */
typedef int (*RenameAtCall)(int, const char*, int, const char*);
typedef int (*FsyncCall)(int);

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    REAL("renameat", RenameAtCall);
    const int result = real(fromFolder, from, toFolder, to);
    if (result != 0 || !to || flushNameCount == 0) return result;
    const char* slash = strrchr(to, '/');
    const char* leaf = slash ? slash + 1 : to;
    for (int i = 0; i < flushNameCount; ++i) {
        if (strcmp(leaf, flushNames[i]) != 0) continue;
        if (__atomic_fetch_add(&flushFailed[i], 1, __ATOMIC_SEQ_CST) >= flushCount) break;
        snprintf(flushAfter, sizeof flushAfter, "%s", leaf);
        __atomic_store_n(&flushFolder, toFolder, __ATOMIC_SEQ_CST);
        break;
    }
    return result;
}

int fsync(int fd) {
    REAL("fsync", FsyncCall);
    int armed = fd;
    if (fd >= 0 && __atomic_compare_exchange_n(&flushFolder, &armed, -1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        fprintf(stderr, "failed flush after renaming %s\n", flushAfter);
        errno = EIO;
        return -1;
    }
    return real(fd);
}
