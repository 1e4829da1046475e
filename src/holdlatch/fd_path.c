#define _GNU_SOURCE
#include "fd_path.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* What the kernel appends to the link of a file whose name was unlinked. */
static const char kDeletedSuffix[] = " (deleted)";

/* Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. */
static bool is_utf8(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      i += 1;
      continue;
    }
    size_t extra;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

/* True when name, read from fd's link, is the file's current name: compared by
 * device and inode, since a file may really be called "... (deleted)". */
static bool names_open_file(int fd, const char* name) {
  struct stat by_fd, by_name;
  return fstat(fd, &by_fd) == 0 && lstat(name, &by_name) == 0 &&
         by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

bool holdlatch_fd_path(int fd, char* out, size_t capacity, size_t* length) {
  if (fd < 0 || capacity < 2) return false;
  char link[40];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);

  memset(out, 0, capacity);
  ssize_t n = readlink(link, out, capacity);
  /* readlink does not say when it cut the text short: a full buffer may be. */
  if (n <= 0 || (size_t)n >= capacity) return false;
  out[n] = '\0';

  /* Pipes, sockets and anonymous inodes read "pipe:[...]" and the like, and a
   * file outside this process's root reads "(unreachable)/...". */
  if (out[0] != '/') return false;

  size_t suffix = sizeof kDeletedSuffix - 1;
  if ((size_t)n > suffix && memcmp(out + n - suffix, kDeletedSuffix, suffix) == 0 &&
      !names_open_file(fd, out)) {
    return false;
  }

  if (!is_utf8((const unsigned char*)out, (size_t)n)) return false;
  *length = (size_t)n;
  return true;
}
