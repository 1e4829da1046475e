// The host's construction, its session's start and end, and its teardown.
#include "agent_interface/DesktopAutomationHost.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/Crypto.h"
#include "base/Dispatch.h"
#include "base/StandardFolders.h"
#include "base/Uuid.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kConnectionFileLimit = 1 << 20;

}  // namespace

std::string DesktopAutomationHost::InterfaceError::description() const {
    std::string text = domain + " " + std::to_string(code);
    // Only POSIX codes are errno values with a system message; the interface's own numbers stay
    // bare.
    if (domain == kPosixDomain) text += " (" + std::generic_category().message(code) + ")";
    return text;
}

DesktopAutomationHost::Session::Session(int listenerSocket, std::string sessionToken, fs::path folder)
    : id(uuid::makeUpperCase()), listener(listenerSocket), token(std::move(sessionToken)), directory(std::move(folder)) {}

bool DesktopAutomationHost::Session::isActive() {
    // The answer can be out of date as soon as the lock is released, since stop() may clear the
    // flag from the main thread.
    std::lock_guard<std::mutex> guard(lock);
    return active;
}

std::shared_ptr<DesktopAutomationHost> DesktopAutomationHost::make(Environment environment,
                                                                   fs::path applicationSupport) {
    auto host = std::make_shared<DesktopAutomationHost>(ConstructionKey{}, std::move(environment),
                                                        std::move(applicationSupport));
    // The weak handle needs a finished shared_ptr, so this and the handler's registration happen
    // here and not in the constructor.
    host->authorityBridge_.owner = host;
    if (auto view = host->webView_.lock()) {
        // The view holds this handler, so a strong capture would keep the host alive with it. Once
        // the host is gone the page still gets an answer.
        std::weak_ptr<DesktopAutomationHost> weakHost = host;
        view->addScriptMessageHandlerWithReply(
            std::string(kHandlerName),
            [weakHost](const platform::ScriptMessage& message, const platform::ScriptReply& reply) {
                auto self = weakHost.lock();
                if (!self) {
                    reply(R"({"valid":false})");
                    return;
                }
                self->authorityBridge_.userContentController(message, reply);
            });
        view->addUserScript(platform::UserScript{managementScript(), true, true});
    }
    return host;
}

// Members are initialised in the order the class declares them: env_ comes before webView_, which
// is taken from it, and applicationSupport_ before supportURL_. Only then may the body drop the
// strong view pointer.
DesktopAutomationHost::DesktopAutomationHost(ConstructionKey, Environment environment, fs::path applicationSupport)
    : env_(std::move(environment)),
      webView_(env_.webView),
      applicationSupport_(std::move(applicationSupport)),
      supportURL_(applicationSupport_ / "agent-interface") {
    env_.webView.reset();  // kept weakly
    if (env_.homeFolder.empty()) env_.homeFolder = homeFolder();
    if (env_.resourceFolder) {
        const fs::path index = *env_.resourceFolder / "web" / "index.html";
        bundledIndex_ = files::resolvedPath(index).value_or(index).lexically_normal();
        // A missing, oversized or malformed version file is not an error here; apiVersion_ just
        // stays empty and enable() later fails with code 3.
        auto text = files::readBounded(*env_.resourceFolder / "agent-interface" / "interface-version.json", 1 << 16);
        if (text) {
            if (auto parsed = json::parse(*text); parsed && parsed->is_object()) {
                if (auto version = json::string(*parsed, "apiVersion")) apiVersion_ = *version;
            }
        }
    }
}

// The accept loop shares the Session but holds the host only weakly, so the session has to be
// ended here too.
DesktopAutomationHost::~DesktopAutomationHost() { stop(); }

std::optional<std::string> DesktopAutomationHost::variable(const std::string& name) const {
    // A lookup given by the environment replaces getenv entirely; when it finds nothing, the
    // process environment is not asked.
    if (env_.variable) return env_.variable(name);
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

bool DesktopAutomationHost::switchIsOn() const {
    return env_.defaults && env_.defaults->boolean(kPreference).value_or(false);
}

fs::path DesktopAutomationHost::temporaryFolder() const {
    auto folder = variable("TMPDIR");
    if (folder && !folder->empty()) return *folder;
    return "/tmp";
}

DesktopAutomationHost::Outcome DesktopAutomationHost::restore() {
    // An interface to start prepares the launcher files on its way (they are
    // written once at start-up, not twice); any other start only prepares
    // them.
    struct stat marker {};
    // lstat() does not follow links, so even a dangling link named "off" counts as the marker.
    const bool wanted = switchIsOn() && ::lstat((supportURL_ / "off").c_str(), &marker) != 0;
    if (wanted && !enabled()) return enable();
    return prepareLauncher();
}

DesktopAutomationHost::Outcome DesktopAutomationHost::enable() {
    if (session_ && session_->isActive()) return {};
    if (auto prepared = prepareLauncher(); !prepared) return Failure<InterfaceError>{prepared.error()};
    // These refusals come before the session folder, token and socket exist, so they have nothing
    // to undo.
    if (apiVersion_.empty()) return interfaceError(3);
    if (env_.info.boolean("VelmoraUseRemoteUI").value_or(false)) return interfaceError(1);

    // The support folder: an owner-only folder of this user, or nothing yet.
    struct stat support {};
    if (::lstat(supportURL_.c_str(), &support) == 0) {
        // With lstat() a symbolic link is not a directory and is refused. The mask 0077 picks the
        // group and other bits: mode 0700 passes, while 0750 leaves 0050 and gives EACCES.
        if (!S_ISDIR(support.st_mode) || support.st_uid != ::geteuid() || (support.st_mode & 0077) != 0) {
            return posixError(EACCES);
        }
    }
    if (auto failure = files::makeMissingFolders(supportURL_)) return posixError(failure->error);
    if (::chmod(supportURL_.c_str(), 0700) != 0) return posixError(errno);

    const fs::path directory = temporaryFolder() / ("ve-" + uuid::makeUpperCase().substr(0, 12));
    // mkdir() fails on a name that already exists, so a session never moves into a folder left by
    // something else.
    if (::mkdir(directory.c_str(), 0700) != 0) return posixError(errno);
    if (::chmod(directory.c_str(), 0700) != 0) {
        // Saved first because removing the folder may overwrite errno.
        const int error = errno;
        files::removeTree(directory);
        return posixError(error);
    }
    const fs::path nativeSocket = directory / "native.sock";

    auto random = crypto::tryRandomBytes(32);
    if (!random) {
        files::removeTree(directory);
        return interfaceError(2);
    }
    // The 32 bytes become 64 hexadecimal digits; the raw copy is wiped at once, while the text
    // lives on in the Session.
    std::string token = crypto::hexEncode(*random);
    crypto::wipe(*random);

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        files::removeTree(directory);
        return posixError(EIO);
    }
    const std::string& pathBytes = nativeSocket.native();
    // The fixed part after the temporary folder takes 28 bytes, so "/tmp" gives 32 and a folder
    // path of up to 75 bytes, without a trailing slash, still fits the limit of 103.
    if (pathBytes.size() > kMaximumSocketPath) {
        ::close(listener);
        files::removeTree(directory);
        return posixError(ENAMETOOLONG);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, pathBytes.data(), pathBytes.size());
    // The order matters: bind() creates the socket file, chmod() makes it owner-only, and only
    // listen() lets anyone connect, so no connection can arrive under wider permissions.
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(nativeSocket.c_str(), 0600) != 0 || ::listen(listener, kListenBacklog) != 0) {
        ::close(listener);
        files::removeTree(directory);
        return posixError(EIO);
    }

    // The switch is stored before the interface turns on: one that the next
    // start would find off is not turned on now.
    if (env_.defaults) {
        if (Status stored = env_.defaults->set(kPreference, true); !stored) {
            ::close(listener);
            files::removeTree(directory);
            return interfaceError(4);
        }
    }
    // From here on the session owns the listener and folder, so a later failure goes through
    // stop() instead of closing and removing them here.
    auto current = std::make_shared<Session>(listener, token, directory);
    session_ = current;
    std::error_code ignored;
    fs::remove(supportURL_ / "off", ignored);
    stateChanged();

    // The loop runs off the main thread, so it gets its own copies of the version and timing,
    // shares the Session and holds the host weakly.
    dispatch::global(dispatch::QoS::Utility)
        .async([current, weakHost = weak_from_this(), version = apiVersion_, timing = env_.timing] {
            acceptLoop(current, weakHost, version, timing);
        });

    // The listener already accepts connections at this point, so the gateway can reach the socket
    // as soon as it runs. If it cannot start, the session just published is ended again.
    if (auto started = startGateway(nativeSocket, directory, token, current); !started) {
        stop();
        return started;
    }
    return {};
}

void DesktopAutomationHost::stop() {
    ++controlEpoch_;
    if (enablePrompt_) {
        // The id is copied and cleared before the sheet is ended, so consentPending() is already
        // false should the answer come back during that call.
        const int sheet = *enablePrompt_;
        enablePrompt_.reset();
        // Its answer arrives in a later epoch and is reported as revoked.
        if (env_.prompts) env_.prompts->endSheet(sheet, platform::PromptAnswer{1000, ""}.response);
    }
    endGateway();
    // Moving the pointer out first makes a repeated call find no session and skip this block.
    if (auto ended = std::move(session_)) {
        session_.reset();
        {
            std::lock_guard<std::mutex> guard(ended->lock);
            if (ended->active) {
                ended->active = false;
                // Wakes the accept loop, which closes the socket and removes
                // the session folder.
                ::shutdown(ended->listener, SHUT_RDWR);
            }
        }
        callPage("window.Velmora?.AgentOperations?.revokeNativeSession(id);", Json{{"id", ended->id}}, nullptr);
        // The gateway's connection file goes only when it is this session's.
        const fs::path connectionFile = supportURL_ / "connection.json";
        if (auto text = files::readBounded(connectionFile, kConnectionFileLimit)) {
            auto parsed = json::parse(*text);
            // A file without a token, or with that of another session, does not compare equal and
            // stays.
            if (parsed && parsed->is_object() && json::string(*parsed, "sessionToken") == ended->token) {
                std::error_code ignored;
                fs::remove(connectionFile, ignored);
            }
        }
    }
    stateChanged();
}

void DesktopAutomationHost::callPage(const std::string& body, Json arguments,
                                     std::function<void(Result<std::string>)> completion) {
    auto view = webView_.lock();
    if (!view) {
        if (completion) {
            // Posted and not called directly, so a caller does not see its completion run before
            // callPage() has returned.
            dispatch::main().async([completion = std::move(completion)] {
                completion(fail("APP_NOT_READY", "The web view is gone."));
            });
        }
        return;
    }
    view->callAsyncFunction(body, arguments, std::move(completion));
}

}  // namespace velmora
