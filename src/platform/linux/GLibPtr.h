// Internal to src/platform/linux: owning pointers for GLib memory and
// GObjects.
#pragma once

#include <glib-object.h>

#include <memory>

namespace velmora::platform {

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using CharPtr = std::unique_ptr<gchar, GFree>;

struct ObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};

}  // namespace velmora::platform
