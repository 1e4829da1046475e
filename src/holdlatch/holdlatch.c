/*
 * holdlatch: the Node-API module with which the sidecar locks open files.
 *
 *   tryAcquire(fd)      exclusive, non-blocking flock on the open file behind fd;
 *                       true when taken, false when another open file holds it.
 *   descriptorPath(fd)  absolute path of the open file behind fd.
 *
 * The module keeps no state and never releases a lock: a lock lasts until the
 * open file (fd and every duplicate of it) is closed. It links nothing but the
 * C library; the napi_* functions resolve from the node process that loads it.
 *
 * Both functions run on the calling JavaScript thread and never block.
 */
#include <errno.h>
#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <sys/file.h>

#include <node_api.h>

#include "fd_path.h"

static const char kBadArgument[] = "Expected an open file descriptor";

/* Reads the single descriptor argument. A valid call has exactly one argument,
 * a number holding an integer from 0 to INT_MAX. Anything else (including
 * fractions, NaN and values that would wrap into another descriptor number)
 * throws the TypeError and returns false. */
static bool read_descriptor(napi_env env, napi_callback_info info, int* fd) {
  size_t argc = 1;
  napi_value argv[1];
  if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok || argc != 1) {
    napi_throw_type_error(env, NULL, kBadArgument);
    return false;
  }
  double value = 0;
  if (napi_get_value_double(env, argv[0], &value) != napi_ok ||
      !(value >= 0 && value <= (double)INT_MAX) || value != (double)(int)value) {
    napi_throw_type_error(env, NULL, kBadArgument);
    return false;
  }
  *fd = (int)value;
  return true;
}

static napi_value acquire(napi_env env, napi_callback_info info) {
  int fd = -1;
  if (!read_descriptor(env, info, &fd)) return NULL;

  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);

  if (rc != 0 && errno != EWOULDBLOCK) {
    napi_throw_error(env, "LOCK_SYSTEM_ERROR", "System file lock failed");
    return NULL;
  }
  napi_value result = NULL;
  napi_get_boolean(env, rc == 0, &result);
  return result;
}

static napi_value descriptor_path(napi_env env, napi_callback_info info) {
  int fd = -1;
  if (!read_descriptor(env, info, &fd)) return NULL;

  char path[HOLDLATCH_PATH_CAPACITY];
  size_t length = 0;
  if (!holdlatch_fd_path(fd, path, sizeof path, &length)) {
    napi_throw_error(env, "FILE_IDENTITY_UNAVAILABLE", "Opened file identity is unavailable");
    return NULL;
  }
  napi_value result = NULL;
  napi_create_string_utf8(env, path, length, &result);
  return result;
}

NAPI_MODULE_INIT() {
  napi_value fn = NULL;
  napi_create_function(env, "tryAcquire", NAPI_AUTO_LENGTH, acquire, NULL, &fn);
  napi_set_named_property(env, exports, "tryAcquire", fn);
  napi_create_function(env, "descriptorPath", NAPI_AUTO_LENGTH, descriptor_path, NULL, &fn);
  napi_set_named_property(env, exports, "descriptorPath", fn);
  return exports;
}
