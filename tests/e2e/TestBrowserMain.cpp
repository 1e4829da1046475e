// velmora-test-browser: the user's browser in the end-to-end tests, a test
// tool. The desktop opens it with a sign-in page; it asks the (stand-in)
// service for that page and, like a browser following the service's redirect
// to the application's link, starts the application with that link.
//
//   velmora-test-browser --ca FILE --connect-to HOST:PORT:ADDRESS:PORT --open-with EXECUTABLE URL
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/linux/LinuxHttpClient.h"

int main(int argc, char** argv) {
    velmora::platform::HttpSessionConfiguration configuration;
    std::string application;
    std::string url;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--ca" && i + 1 < argc) {
            configuration.caFile = argv[++i];
        } else if (argument == "--connect-to" && i + 1 < argc) {
            configuration.connectTo.push_back(argv[++i]);
        } else if (argument == "--open-with" && i + 1 < argc) {
            application = argv[++i];
        } else {
            url = argument;
        }
    }
    if (application.empty() || url.empty()) {
        std::fprintf(stderr, "velmora-test-browser: --open-with and a URL are needed\n");
        return 2;
    }
    velmora::platform::HttpRequest request;
    request.url = url;
    auto reply = velmora::platform::makeLinuxHttpClient(configuration)->sendAndWait(request);
    if (!reply.ok()) {
        std::fprintf(stderr, "velmora-test-browser: %s\n", reply.error().detail.c_str());
        return 1;
    }
    const auto location = reply->header("Location");
    if (reply->status < 300 || reply->status > 399 || !location) {
        std::fprintf(stderr, "velmora-test-browser: no redirect (status %d)\n", reply->status);
        return 1;
    }
    std::vector<char*> arguments = {application.data(), const_cast<char*>(location->c_str()), nullptr};
    ::execv(application.c_str(), arguments.data());
    std::perror("velmora-test-browser: execv");
    return 1;
}
