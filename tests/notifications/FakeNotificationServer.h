// A small freedesktop notification service for tests: it owns
// org.freedesktop.Notifications on a given bus, answers GetServerInformation,
// GetCapabilities, Notify and CloseNotification, and records every Notify.
//
// It runs on its own thread and connection. While "absent" it does not own the
// name and answers nothing, so a client sees no service. Every wait is bounded.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

class FakeNotificationServer {
public:
    struct Notification {
        std::string appName;
        std::string summary;
        std::string body;
        // Hint name -> value in GVariant text form ("'message-new-instant'", "true").
        std::map<std::string, std::string> hints;
    };

    explicit FakeNotificationServer(std::string busAddress);
    ~FakeNotificationServer();
    FakeNotificationServer(const FakeNotificationServer&) = delete;
    FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

    // Connects and registers the service object; the name is not owned yet.
    bool start();
    // Takes or gives up the well-known name (synchronously with the bus).
    bool setPresent(bool present);
    void setCapabilities(std::vector<std::string> capabilities);
    // Notify then answers with a D-Bus error.
    void setRefuseNotify(bool refuse);

    std::vector<Notification> notifications() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velmora::testing
