// The page methods: one row per method the page may call, with the gates the
// dispatcher applies before the handler runs, the refusal it answers with when
// a gate fails, and the handler.
//
// Handlers run on the main thread, after every gate has passed, and answer the
// page exactly once (through `resolve`, `reject` or `sendToJavaScript`), from
// any thread. To give a method its behaviour, change only its row's handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.h"
#include "base/Result.h"
#include "interfaces/DesktopAccountBridgeSeam.h"
#include "platform/WebView.h"

namespace velmora {

class DesktopAgentHost;

// One accepted page call.
struct PageCall {
    std::string id;
    std::string method;
    std::optional<Json> args;   // the body's raw "args", absent when missing
    platform::FrameInfo frame;  // the sending frame
    // Set by the resource-session gate: the session the call started in.
    std::optional<DesktopAccountBridgeSeam::ResourceSession> resourceSession;
    // The body was a JSON object with string "id" and "method", but its
    // "args" could not be read (nesting too deep, a lone surrogate escape).
    bool argsUnreadable = false;

    const Json* rawArgs() const { return args ? &*args : nullptr; }
    // The argument object (DesktopAgentHost::firstObject of "args"), a copy.
    Json argumentObject() const;
};

// Gates after the session gate, applied in the row's order. The public-device
// gate, when present, is last.
enum class PageGate : std::uint8_t {
    packagedInterface,  // P: the sending frame's request URL is a file URL
    publicBuild,        // V: public build and an account client
    noArguments,        // "args" is absent or an empty array
    accountClient,      // an account client exists
    resourceSession,    // R: a signed-in resource session exists
    diagnosticsStore,   // the redacted diagnostics store exists
    publicDevice,       // D: this device is validated (public build)
};

// What a failing gate answers.
enum class PageRefusal : std::uint8_t {
    none,
    presentationTheme,
    clipboardText,
    notifications,
    loginItems,
    diagnosticsDisabled,
    runDiagnostics,
    conversationNaming,
    providerCredentials,
    credentialReveal,
    scheduledTasks,
    workspaceBrowsing,
    projectFiles,
    projects,
    nativeOnly,
    toolPermissions,
    systemPermissions,
    skillImport,
    skillInstallation,
    signInPackaged,
    mcpConfiguration,
    updates,
    legalDocuments,
    contentJob,
    sourceExtraction,
    publicRankings,
    pdfSelection,
    pdfExport,
    imageText,     // packaged-interface failure; account failures answer "Sign in to Velmora again."
    publicDevice,  // the account client's error object
    claimNotAllowed,  // answered with the result {"allowed": false}, never an error
};

using PageHandler = void (*)(DesktopAgentHost& host, const PageCall& call);

struct PageMethod {
    std::string_view name;
    bool sessionGate;  // false for the thirteen methods a signed-out page may call
    std::vector<PageGate> gates;
    PageRefusal refusal;
    PageHandler handler;
    // Runs once every other gate passed, before the public-device gate, for
    // a method whose call must be known while the device check holds it.
    PageHandler beforeDeviceCheck = nullptr;
};

// Every method, in a fixed order.
const std::vector<PageMethod>& pageMethods();
// Exact, case-sensitive lookup; nullptr for an unknown name.
const PageMethod* findPageMethod(std::string_view name);
// The code and message of a refusal (none and claimNotAllowed give the
// generic "METHOD_DENIED" pair).
DesktopBridgeError refusalError(PageRefusal refusal);

}  // namespace velmora
