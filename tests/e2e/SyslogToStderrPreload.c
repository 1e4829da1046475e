/* velmora-syslog-to-stderr.so: a test tool, not part of the product.
 *
 * Preloaded into the application (LD_PRELOAD), it writes each line the
 * application gives the system log to standard error instead, as
 * "syslog: <line>", so that a test finds them in the application's output
 * (a test machine need not run a log daemon). At load it takes itself out of
 * the environment, so that the processes the application starts run without
 * it.
 */
#define _GNU_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void leaveEnvironment(void) { unsetenv("LD_PRELOAD"); }

void vsyslog(int priority, const char* format, va_list arguments) {
    (void)priority;
    char line[4096];
    vsnprintf(line, sizeof line, format, arguments);
    fprintf(stderr, "syslog: %s\n", line);
}

void syslog(int priority, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vsyslog(priority, format, arguments);
    va_end(arguments);
}

/* The fortified forms a caller built with _FORTIFY_SOURCE reaches. */
void __syslog_chk(int priority, int flag, const char* format, ...) {
    (void)flag;
    va_list arguments;
    va_start(arguments, format);
    vsyslog(priority, format, arguments);
    va_end(arguments);
}

void __vsyslog_chk(int priority, int flag, const char* format, va_list arguments) {
    (void)flag;
    vsyslog(priority, format, arguments);
}
