// The six skill page methods: the combined list, host discovery, lookup by
// name, resources beside a host skill, the file import and the catalog
// install.
#include "host/HostSkills.h"

#include "base/Unicode.h"
#include "platform/FilePanel.h"

namespace velmora {

namespace {

using Host = HostReplies;

constexpr std::string_view kImportAcceptLabel = "导入 Skill";
constexpr std::string_view kImportMessage = "仅导入你选择的 SKILL.md 文本；不会读取同目录中的其他文件。";

// One error code for the argument checks here; only the message tells the page which check failed.
DesktopBridgeError invalidRequest(std::string message) {
    return DesktopBridgeError{"INVALID_REQUEST", std::move(message)};
}

// A string that is not empty once white space and line breaks are trimmed.
std::optional<std::string> nonBlankString(const Json& arguments, std::string_view key) {
    // Trimming serves the test alone: " a " comes back with its spaces, while a missing,
    // non-string or blank value gives nothing.
    auto value = json::string(arguments, key);
    if (!value || unicode::trim(*value).empty()) return std::nullopt;
    return value;
}

// A template because the store and the catalog fail with different error types. Both go into the
// one DesktopSkillIO::Error variant, which `skillError` takes apart again.
template <class E>
DesktopSkillIO::Outcome executorOutcome(Result<Json, E> result) {
    if (!result) return Failure<DesktopSkillIO::Error>{result.error()};
    return std::move(*result);
}

// A completion that answers request `id` with the work's result, if the host
// is still there.
DesktopSkillIO::Completion replyTo(std::weak_ptr<Host> weak, std::string id) {
    // Holds the replies weakly, so queued work does not keep a closed host alive, and owns its
    // copy of `id`, since the caller's string may be gone by then.
    return [weak = std::move(weak), id = std::move(id)](DesktopSkillIO::Outcome outcome) {
        auto host = weak.lock();
        if (!host) return;
        if (outcome) {
            host->resolve(id, std::move(*outcome));
        } else {
            host->reject(id, HostSkills::skillError(outcome.error()));
        }
    };
}

}  // namespace

HostSkills::HostSkills(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies, Given given)
    : replies_(replies), weakReplies_(std::move(weakReplies)), given_(std::move(given)) {}

// Maps each alternative of the variant to its own error source. std::get throws when the variant
// holds another type, so a new alternative needs its own branch before it.
HostError HostSkills::skillError(const DesktopSkillIO::Error& error) {
    if (const auto* store = std::get_if<DesktopSkillStoreError>(&error)) {
        return HostError::from(ErrorSource::SkillStore, *store);
    }
    return HostError::from(ErrorSource::HostSkillCatalog, std::get<DesktopHostSkillCatalogError>(error));
}

void HostSkills::skillRequest(const std::string& id, std::function<DesktopHostSkillCatalog::Outcome<Json>()> work) {
    given_.skillIO->perform([work = std::move(work)] { return executorOutcome(work()); }, replyTo(weakReplies_, id));
}

void HostSkills::listSkills(const std::string& id) {
    std::weak_ptr<HostReplies> weak = weakReplies_;
    const auto& store = given_.skillStore;
    // Without a store the request ends here, and no host scan is made either.
    if (!store) return replies_.reject(id, HostError::from(ErrorSource::SkillStore, store.error()));
    given_.importedSkillIO->perform([store = *store] { return executorOutcome(store->listSkills()); },
                                    [this, weak, id](DesktopSkillIO::Outcome listed) {
        // Checked before `given_` is read through the raw `this`.
        auto host = weak.lock();
        if (!host) return;
        if (!listed) {
            host->reject(id, skillError(listed.error()));
            return;
        }
        // The host scan starts only once the store's list is in.
        auto catalog = given_.hostSkillCatalog;
        // The list is moved into this completion, which is mutable so that it can extend the list
        // and move it into the reply.
        given_.skillIO->perform([catalog] { return executorOutcome(catalog->discover()); },
                                [weak, id, list = std::move(*listed)](DesktopSkillIO::Outcome discovered) mutable {
            auto host = weak.lock();
            if (!host) return;
            // The scan's error is dropped on purpose: the request still succeeds, and the two
            // flags under "hostCatalog" tell the page that the list is incomplete.
            if (!discovered) {
                list["hostCatalog"] = Json{{"truncated", true}, {"unavailable", true}};
                host->resolve(id, std::move(list));
                return;
            }
            // A missing or mistyped "skills" counts as empty. Two imported and three host skills
            // give five entries, the imported ones first; nothing is sorted or checked for
            // duplicates.
            Json skills = list["skills"].is_array() ? list["skills"] : Json::array();
            if (const Json* hostSkills = json::array(*discovered, "skills")) {
                for (const Json& skill : *hostSkills) skills.push_back(skill);
            }
            // Replaces this one member, so whatever else the store put in the list stays as it
            // was.
            list["skills"] = std::move(skills);
            if (const Json* catalogValue = json::member(*discovered, "catalog")) list["hostCatalog"] = *catalogValue;
            host->resolve(id, std::move(list));
        });
    });
}

void HostSkills::discoverHostSkills(const std::string& id) {
    // The job holds its own shared pointer to the catalog and needs nothing from `this` while it
    // runs.
    auto catalog = given_.hostSkillCatalog;
    skillRequest(id, [catalog] { return catalog->discover(); });
}

void HostSkills::findHostSkill(const std::string& id, const Json* args) {
    const Json arguments = pageArgumentObject(args);
    if (!nonBlankString(arguments, "name")) {
        replies_.reject(id, invalidRequest("Host Skill lookup name is required."));
        return;
    }
    // Looked up as written: the catalog normalises the name itself.
    auto catalog = given_.hostSkillCatalog;
    // Dereferencing is sound because the check above has found "name" to be a string and
    // `arguments` is const.
    skillRequest(id, [catalog, name = *json::string(arguments, "name")] { return catalog->findByName(name); });
}

void HostSkills::readHostSkillResource(const std::string& id, const Json* args) {
    const Json arguments = pageArgumentObject(args);
    auto skillID = json::string(arguments, "id");
    auto relativePath = json::string(arguments, "relativePath");
    // The prefix must match exactly: "host-abc" goes on, "abc" or "Host-abc" is refused before any
    // work is queued.
    if (!skillID || !skillID->starts_with("host-") || !relativePath) {
        replies_.reject(id, invalidRequest("Host Skill resource request is invalid."));
        return;
    }
    auto catalog = given_.hostSkillCatalog;
    skillRequest(id, [catalog, skillID = std::move(*skillID), relativePath = std::move(*relativePath)] {
        return catalog->readResource(skillID, relativePath);
    });
}

void HostSkills::installCatalogSkill(const std::string& id, const Json* args) {
    const Json arguments = pageArgumentObject(args);
    // Extra call arguments are refused, not ignored: an array of two fails here, while an array of
    // one or none passes this test.
    const bool oneArgument = !(args && args->is_array() && args->size() > 1);
    // The object may hold "content" and nothing else; {"content", "name"} has size 2 and is
    // refused.
    const bool onlyContent = arguments.size() == 1 && arguments.contains("content");
    if (!oneArgument || !onlyContent || !nonBlankString(arguments, "content")) {
        replies_.reject(id, invalidRequest("Catalog Skill content is required."));
        return;
    }
    // Comes after the argument checks, so bad content is reported as such even when there is no
    // store.
    const auto& store = given_.skillStore;
    if (!store) return replies_.reject(id, HostError::from(ErrorSource::SkillStore, store.error()));
    given_.importedSkillIO->perform(
        [store = *store, content = *json::string(arguments, "content")] {
            return executorOutcome(store->installCatalogSkill(content));
        },
        replyTo(weakReplies_, id));
}

void HostSkills::importSkill(const std::string& id) {
    // Checked before the panel opens, so that nobody picks a file which cannot be imported. The
    // panel's handler relies on this check when it dereferences the store.
    if (const auto& store = given_.skillStore; !store) {
        return replies_.reject(id, HostError::from(ErrorSource::SkillStore, store.error()));
    }
    // `window` refers to the host's own slot, so this sees the window as it is now, not as it was
    // at construction.
    if (given_.window.expired() || !given_.shellServices.filePanels) {
        replies_.reject(id, DesktopBridgeError{"WINDOW_UNAVAILABLE", "The desktop window is unavailable."});
        return;
    }
    platform::OpenPanelOptions options;
    options.canChooseFiles = true;
    options.canChooseDirectories = false;
    // One file at most, which is why the handler reads only the first path.
    options.allowsMultipleSelection = false;
    options.canCreateDirectories = false;
    options.acceptLabel = kImportAcceptLabel;
    options.message = kImportMessage;
    options.filters = {platform::FileFilter{"Markdown 文件", {"*.md"}}};
    std::weak_ptr<HostReplies> weak = weakReplies_;
    given_.shellServices.filePanels->runOpenPanel(
        options, [this, weak, id](std::optional<std::vector<std::filesystem::path>> chosen) {
            auto host = weak.lock();
            if (!host) return;
            // An empty choice is treated like a cancelled panel: a null result, not an error.
            if (!chosen || chosen->empty()) {
                host->resolve(id, Json(nullptr));
                return;
            }
            // On the main thread, not through an executor: it waits for the
            // store's lock should a list or an install be under way.
            auto imported = (*given_.skillStore)->importSkill(chosen->front());
            if (imported) {
                host->resolve(id, std::move(*imported));
            } else {
                // The error is already the store's own type, so it needs no unpacking by
                // `skillError`.
                host->reject(id, HostError::from(ErrorSource::SkillStore, imported.error()));
            }
        });
}

}  // namespace velmora
