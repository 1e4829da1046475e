/*
 * The path of an open file descriptor, read from its /proc/self/fd link.
 */
#ifndef HOLDLATCH_FD_PATH_H
#define HOLDLATCH_FD_PATH_H

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>

/* Room for the longest path the kernel reports plus its terminating zero. */
#define HOLDLATCH_PATH_CAPACITY (PATH_MAX + 1)

/* Writes the absolute path of the open file behind fd into out (zero-terminated)
 * and its length in bytes into *length. Returns false when fd is not open, when
 * it does not name a file in the file system (pipes, sockets, anonymous inodes),
 * when the file's name has been removed, when the path does not fit in capacity
 * bytes, or when the path is not valid UTF-8. */
bool holdlatch_fd_path(int fd, char* out, size_t capacity, size_t* length);

#endif
