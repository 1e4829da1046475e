// The clipboard port: the desktop's clipboard. Main-thread only.
#pragma once

#include <string>

namespace velmora::platform {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Replaces the clipboard's contents with plain text; true when written.
    virtual bool writeText(const std::string& text) = 0;
};

}  // namespace velmora::platform
