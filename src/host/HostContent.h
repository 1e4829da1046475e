// The content, rankings and document page methods: the six content job
// methods, the four source extraction methods, the two public ranking
// methods, PDF text extraction, PDF export and the image choice for text.
//
// Owns nothing but its handlers.
// Given by the host: its replies, the account client (the host's slot, which
// `attach` fills), the image text bridge, the PDF library's reading and
// typesetting (either may be missing), the main window (the host's weak slot)
// and the shell's services (the save panel).
//
// Contract
// - Main thread; the gates have passed (a call bound to the account carries
//   the resource session it started in). Account failures reach the page as
//   the account client's error object; every other failure is a rejection.
// - Work bound to the account session answers only while that session is
//   still the current one. PDFs are read and made on the user-initiated
//   global queue; answers are given on the main queue, and none once the host
//   is gone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Json.h"
#include "interfaces/HostReplies.h"
#include "interfaces/DesktopAccountBridgeSeam.h"
#include "interfaces/DesktopHostShellServices.h"
#include "interfaces/DesktopImageTextBridgeSeam.h"

namespace velmora {

namespace platform {
class PdfReader;
class PdfTypesetter;
class Window;
}  // namespace platform

struct PageCall;

class HostContent {
public:
    struct Given {
        const std::shared_ptr<DesktopAccountBridgeSeam>& accountBridge;
        std::shared_ptr<DesktopImageTextBridgeSeam> imageTextBridge;
        std::shared_ptr<const platform::PdfReader> pdfReader;
        std::shared_ptr<const platform::PdfTypesetter> pdfTypesetter;
        const std::weak_ptr<platform::Window>& window;
        const DesktopHostShellServices& shellServices;
    };
    HostContent(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies, Given given);

    // The six content job methods: the request built from the call's one
    // input object goes through the account client; the answer counts only
    // while the call's session is current, and the two page image methods
    // hand it to the image text bridge.
    void handleInspirationContent(const PageCall& call);
    // The four source extraction methods, likewise.
    void handleInspirationTranscript(const PageCall& call);
    // "resourceTrendsStatus" and "queryResourceTrends", not bound to the
    // session.
    void handleResourceTrends(const PageCall& call);
    // "extractKnowledgePDF": {"base64"}, read on the user-initiated global
    // queue.
    void handleExtractKnowledgePDF(const PageCall& call);
    // "exportCopyPDF": {"title", "body"} made into a PDF on the
    // user-initiated global queue, then saved where the user says.
    void handleExportCopyPDF(const PageCall& call);
    // "chooseImagesForText": the image text bridge's choice on the main
    // window.
    void handleChooseImagesForText(const PageCall& call);
    // The save panel's proposed name of an exported document: the title's
    // first 80 characters with "/", "\" and ":" made "-", and ".pdf".
    static std::string exportedDocumentName(const std::string& title);

private:
    // Sends a content, extraction or rankings request and answers `id` with
    // the service's object or the account error object; with `session`, an
    // account that changed meanwhile is refused instead. `onSuccess` takes
    // over a successful answer (main thread, the host still there).
    void sendContentRequest(const std::string& id, Json request,
                            std::optional<DesktopAccountBridgeSeam::ResourceSession> session,
                            std::function<void(Json)> onSuccess);
    // Whether the account session a call started in is still the current one.
    bool isCurrentSession(const std::optional<DesktopAccountBridgeSeam::ResourceSession>& session) const;
    // Shows the save panel for an exported PDF and writes it where the user
    // says (main thread).
    void saveExportedDocument(const std::string& id,
                              const std::optional<DesktopAccountBridgeSeam::ResourceSession>& session,
                              const std::string& proposedName, std::string pdf);
    // An image text outcome for the page (main thread).
    void answerImageText(const std::string& id, const std::optional<DesktopAccountBridgeSeam::ResourceSession>& session,
                         DesktopImageTextBridgeSeam::Outcome outcome);

    HostReplies& replies_;
    std::weak_ptr<HostReplies> weakReplies_;
    Given given_;
};

}  // namespace velmora
