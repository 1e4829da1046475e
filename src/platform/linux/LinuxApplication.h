// The application and its main loop on GTK 4 (GtkApplication).
//
// Main thread only; one per process. `run` makes its thread the main thread
// of base/dispatch and drains the main queue from the GLib main loop, so work
// posted to `dispatch::main()` from any thread runs there, in order.
// This header includes no GTK header.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Window.h"

namespace velmora::platform {

class LinuxApplication {
public:
    struct Options {
        // Reverse-DNS application id ("app.velmora.desktop"); an invalid or
        // empty id runs without one.
        std::string applicationId;
        // With `unique`, a second start of the same id activates the running
        // instance (over the session bus) and exits; without it every start
        // runs on its own.
        bool unique = false;
    };

    explicit LinuxApplication(Options options);
    ~LinuxApplication();
    LinuxApplication(const LinuxApplication&) = delete;
    LinuxApplication& operator=(const LinuxApplication&) = delete;

    // Runs the main loop until `quit()` or until the last window closes.
    // `onActivate` runs once, on the main thread, when the application is
    // ready for windows; a later activation (a second start of a unique
    // application) presents the active window and calls the reopen handler
    // instead. GTK sees only the program name and the arguments that are
    // URIs ("scheme:…"); the caller reads its own arguments. Those URIs, and
    // the ones a second start of a unique application is given, go to the
    // open handler of the running instance (after `onActivate` when they
    // start it). Returns the exit status.
    int run(int argc, char** argv, std::function<void()> onActivate);
    // Ends the main loop; windows are closed without asking them.
    void quit();
    // What SIGINT and SIGTERM do; `quit()` unless replaced.
    void setQuitRequestHandler(std::function<void()> handler);
    // What a later activation does after presenting the active window;
    // nothing unless set.
    void setReopenHandler(std::function<void()> handler);
    // What URIs handed to the application do (their text as given, in
    // order); nothing unless set.
    void setOpenHandler(std::function<void(const std::vector<std::string>&)> handler);

    // A new top-level window of this application (call from `onActivate` or
    // later). Dropping it destroys the window.
    std::unique_ptr<Window> makeWindow();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform
