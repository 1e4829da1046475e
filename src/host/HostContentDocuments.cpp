// The two document page methods: the text of a PDF the page hands over, and
// a copy of a document exported as a PDF the user saves. Both read or make
// the PDF on the user-initiated global queue and answer on the main queue,
// only while the account the call started with is still signed in.
#include "host/HostContent.h"

#include "account/DesktopDocumentExport.h"
#include "account/DesktopPDFText.h"
#include "base/Dispatch.h"
#include "base/StoreFile.h"
#include "base/Unicode.h"
#include "host/PageMethodTable.h"
#include "platform/FilePanel.h"

namespace velmora {

namespace {

// Both handlers use this on the main queue, and the save panel's callback uses it again before
// writing.
DesktopBridgeError accountChanged() { return DesktopBridgeError{"authentication_required", "The account changed."}; }
DesktopBridgeError notSaved() { return DesktopBridgeError{"document_export_failed", "The PDF could not be saved."}; }

}  // namespace

// False when the call carried no session or no account bridge is attached, so such a call ends in
// the account-changed error. It reads `given_`, so queued work must lock the host before calling
// it.
bool HostContent::isCurrentSession(const std::optional<DesktopAccountBridgeSeam::ResourceSession>& session) const {
    const auto& accountBridge = given_.accountBridge;
    return session && accountBridge && accountBridge->isCurrentResourceSession(*session);
}

std::string HostContent::exportedDocumentName(const std::string& title) {
    std::string name;
    name.reserve(title.size());
    // Replacing byte by byte is sound in UTF-8: the three characters are ASCII and never occur
    // inside a multi-byte sequence. "Q1/Q2: plan" becomes "Q1-Q2- plan", and the 80-grapheme limit
    // applies before ".pdf" is added.
    for (char c : title) name += (c == '/' || c == '\\' || c == ':') ? '-' : c;
    return unicode::truncateGraphemes(name, 80) + ".pdf";
}

void HostContent::handleExtractKnowledgePDF(const PageCall& call) {
    // The shape is strict: one argument, an object whose only member is "base64". An extra key
    // such as {"base64": "...", "name": "a"} is refused with `invalid_request`.
    const Json* args = call.rawArgs();
    const Json* input = args && args->is_array() && args->size() == 1 ? &(*args)[0] : nullptr;
    const Json* base64 = input && input->is_object() && input->size() == 1 ? json::member(*input, "base64") : nullptr;
    if (!base64 || !base64->is_string()) {
        return replies_.reject(call.id, DesktopBridgeError{"invalid_request", "Select a PDF in the local app."});
    }
    std::weak_ptr<HostReplies> weak = weakReplies_;
    // The closure takes copies because `call` is only a reference and the work outlives this
    // method. The raw `this` may be used only after `weak` locks.
    dispatch::global(dispatch::QoS::UserInitiated)
        .async([this, weak, reader = given_.pdfReader, text = base64->get<std::string>(), id = call.id,
                session = call.resourceSession]() mutable {
            // Without a PDF library no document opens.
            auto result = reader ? DesktopPDFText::extract(std::string_view(text), *reader)
                                 : Result<Json, DesktopPDFText::Failure>(
                                       velmora::Failure<DesktopPDFText::Failure>{DesktopPDFText::Failure::invalid});
            // Swapping with an empty string gives the base64 buffer back now; `clear()` could keep
            // its capacity until the closure is destroyed.
            std::string().swap(text);
            dispatch::main().async([this, weak, result = std::move(result), id, session]() mutable {
                auto host = weak.lock();
                if (!host) return;
                // Checked before the result, so after an account change the page learns neither
                // the text nor why extraction failed.
                if (!isCurrentSession(session)) return host->reject(id, accountChanged());
                if (!result) {
                    return host->reject(id, DesktopBridgeError{std::string(DesktopPDFText::rawValue(result.error())),
                                                               "The PDF text could not be extracted."});
                }
                host->resolve(id, std::move(result.value()));
            });
        });
}

void HostContent::handleExportCopyPDF(const PageCall& call) {
    const Json document = call.argumentObject();
    const auto title = json::string(document, "title");
    const auto body = json::string(document, "body");
    // Limits count UTF-16 units, as JavaScript string lengths do: "é" is one unit though two UTF-8
    // bytes, and an emoji beyond the basic plane is two. A length equal to the limit passes.
    if (!title || !body || unicode::utf16Length(*title) > DesktopDocumentExport::maxTitleUnits ||
        unicode::utf16Length(*body) > DesktopDocumentExport::maxBodyUnits) {
        return replies_.reject(call.id, DesktopBridgeError{"invalid_request", "Export a document from the local app."});
    }
    std::weak_ptr<HostReplies> weak = weakReplies_;
    dispatch::global(dispatch::QoS::UserInitiated)
        .async([this, weak, typesetter = given_.pdfTypesetter, title = *title, body = *body, id = call.id,
                session = call.resourceSession]() mutable {
            // Stays empty both without a typesetter and when typesetting fails; the main queue
            // gives one error for either.
            std::optional<std::string> pdf;
            if (typesetter) {
                auto made = DesktopDocumentExport::pdfData(title, body, *typesetter);
                if (made) pdf = std::move(*made);
            }
            std::string().swap(body);
            dispatch::main().async([this, weak, pdf = std::move(pdf), title = std::move(title), id, session]() mutable {
                auto host = weak.lock();
                if (!host) return;
                if (!isCurrentSession(session)) return host->reject(id, accountChanged());
                if (!pdf) {
                    return host->reject(id, DesktopBridgeError{"document_export_failed", "The PDF could not be created."});
                }
                // The local `host` keeps the replies object locked throughout this call.
                saveExportedDocument(id, session, exportedDocumentName(title), std::move(*pdf));
            });
        });
}

// Runs on the main queue with the host held by the caller. The call is answered once: at once
// without panels, on cancel or account change in the panel's callback, otherwise after the write.
void HostContent::saveExportedDocument(const std::string& id,
                                            const std::optional<DesktopAccountBridgeSeam::ResourceSession>& session,
                                            const std::string& proposedName, std::string pdf) {
    platform::FilePanels* panels = given_.shellServices.filePanels;
    if (!panels) return replies_.reject(id, notSaved());
    platform::SavePanelOptions options;
    options.proposedName = proposedName;
    options.filters = {{"PDF", {"*.pdf", "*.PDF"}}};
    // Its own window: the page may go on while the user chooses.
    options.freeStanding = true;
    std::weak_ptr<HostReplies> weak = weakReplies_;
    // Shared so that copying the panel's callback, and handing the bytes on to the writing
    // closure, never duplicates the PDF.
    auto bytes = std::make_shared<std::string>(std::move(pdf));
    panels->runSavePanel(options, [this, weak, id, session, bytes](std::optional<std::filesystem::path> path) {
        auto host = weak.lock();
        if (!host) return;
        // Cancelling is a normal result, not an error, and is answered without checking the
        // session.
        if (!path) return host->resolve(id, Json{{"cancelled", true}});
        // The panel can stay open for long, so the session is checked again here, the last time
        // before the write.
        if (!isCurrentSession(session)) return host->reject(id, accountChanged());
        // Written (and flushed) off the main thread; replies go from any.
        dispatch::global(dispatch::QoS::UserInitiated).async([weak, id, path = *path, bytes] {
            // The write uses only captured values and comes before the lock, so a host that goes
            // away meanwhile loses the reply, not the file.
            const bool saved = files::writeUserDocument(path, *bytes);
            auto host = weak.lock();
            if (!host) return;
            if (!saved) return host->reject(id, notSaved());
            host->resolve(id, Json{{"saved", true}});
        });
    });
}

}  // namespace velmora
