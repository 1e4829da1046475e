#include "platform/linux/LibsecretSecretStore.h"

// The D-Bus path functions of libsecret give the daemon's own answer on
// which items are locked (rather than cached proxy properties), and let every
// call name the collection it works on.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/GLibPtr.h"

namespace velmora::platform {
namespace {

constexpr char kSchemaName[] = "app.velmora.GenericPassword";
constexpr char kCollectionInterface[] = "org.freedesktop.Secret.Collection";
constexpr int kPropertyTimeoutMs = 25000;

const SecretSchema* schema() {
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = kSchemaName;
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "account";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &value;
}

struct HashUnref {
    void operator()(GHashTable* t) const {
        if (t) g_hash_table_unref(t);
    }
};
struct ValueUnref {
    void operator()(SecretValue* v) const {
        if (v) secret_value_unref(v);
    }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Errors are only ever mapped to a status; their text may name D-Bus paths
// but never a value, and is dropped.
struct ErrorSlot {
    GError* error = nullptr;
    ~ErrorSlot() { g_clear_error(&error); }
    GError** out() {
        g_clear_error(&error);
        return &error;
    }
};

// Service and account go into D-Bus strings: valid UTF-8, no NUL.
bool usableName(std::string_view text) {
    if (text.empty() || text.find('\0') != std::string_view::npos) return false;
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// The schema's attributes of an item, as (name, value) pairs.
std::array<std::pair<const char*, std::string>, 2> itemAttributes(std::string_view service,
                                                                  std::string_view account) {
    return {{{"service", std::string(service)}, {"account", std::string(account)}}};
}

HashPtr attributesFor(std::string_view service, std::string_view account) {
    HashPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    for (const auto& [name, value] : itemAttributes(service, account)) {
        g_hash_table_insert(table.get(), g_strdup(name), g_strdup(value.c_str()));
    }
    return table;
}

// What every operation starts from: a connection to the service and the
// path of the collection it works on, the explicit one or else the default
// alias's (empty when the keyring has no default collection).
struct Opened {
    ServicePtr service;
    std::string collection;
};

// Nothing for unusable names and on a failure.
std::optional<Opened> prepare(std::string_view service, std::string_view account, const std::string& explicitPath) {
    if (!usableName(service) || !usableName(account)) return std::nullopt;
    ErrorSlot err;
    Opened opened{ServicePtr(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, err.out())), explicitPath};
    if (!opened.service) return std::nullopt;
    if (!explicitPath.empty()) return opened;
    CharPtr path(secret_service_read_alias_dbus_path_sync(opened.service.get(), SECRET_COLLECTION_DEFAULT, nullptr,
                                                          err.out()));
    if (err.error) return std::nullopt;
    if (path) opened.collection = path.get();
    return opened;
}

struct Matches {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
};

std::vector<std::string> inCollection(gchar** paths, const std::string& collection) {
    std::vector<std::string> out;
    if (!paths || collection.empty()) return out;
    const std::string prefix = collection + "/";
    for (gchar** p = paths; *p; ++p) {
        std::string_view path(*p);
        if (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix) out.emplace_back(path);
    }
    return out;
}

// The item paths matching the attributes, unlocked and locked, or nothing on
// a failure. With `schema`, only items of its name match.
std::optional<Matches> searchPaths(SecretService* service, const SecretSchema* schema, GHashTable* attributes,
                                   const std::string& collection) {
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    ErrorSlot err;
    gboolean ok = secret_service_search_for_dbus_paths_sync(service, schema, attributes, nullptr, &unlocked, &locked,
                                                            err.out());
    std::optional<Matches> result;
    if (ok) result = Matches{inCollection(unlocked, collection), inCollection(locked, collection)};
    g_strfreev(unlocked);
    g_strfreev(locked);
    return result;
}

// Once gnome-keyring has loaded a locked collection from its file (at start,
// or after the file changed on disk), its items show their service and
// account but no schema name until the collection is unlocked. So when
// nothing of the schema matches, locked items are matched by service and
// account alone: they are there, and need the user, not missing.
std::optional<Matches> search(SecretService* service, const std::string& collection, std::string_view serviceName,
                              std::string_view account) {
    HashPtr attributes = attributesFor(serviceName, account);
    auto matches = searchPaths(service, schema(), attributes.get(), collection);
    if (!matches || !matches->unlocked.empty() || !matches->locked.empty()) return matches;
    auto unnamed = searchPaths(service, nullptr, attributes.get(), collection);
    if (!unnamed) return std::nullopt;
    matches->locked = std::move(unnamed->locked);
    return matches;
}

std::optional<bool> collectionLocked(SecretService* service, const std::string& collection) {
    GDBusProxy* proxy = G_DBUS_PROXY(service);
    ErrorSlot err;
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), collection.c_str(),
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kCollectionInterface, "Locked"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kPropertyTimeoutMs, nullptr, err.out());
    if (!reply) return std::nullopt;
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    std::optional<bool> locked;
    if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) locked = g_variant_get_boolean(inner) != FALSE;
    if (inner) g_variant_unref(inner);
    g_variant_unref(reply);
    return locked;
}

SecretRead valueAt(SecretService* service, const std::string& itemPath) {
    ErrorSlot err;
    ValuePtr value(secret_service_get_secret_for_dbus_path_sync(service, itemPath.c_str(), nullptr, err.out()));
    if (!value) return SecretRead{SecretStatus::Failed, {}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    SecretRead out{SecretStatus::Ok, {}};
    if (bytes && length > 0) out.value.assign(bytes, length);
    return out;
}

}  // namespace

SecretRead LibsecretSecretStore::read(std::string_view service, std::string_view account, bool allowInteraction) {
    auto opened = prepare(service, account, collectionPath_);
    if (!opened) return SecretRead{SecretStatus::Failed, {}};
    if (opened->collection.empty()) return SecretRead{SecretStatus::NotFound, {}};
    SecretService* secretService = opened->service.get();

    auto matches = search(secretService, opened->collection, service, account);
    if (!matches) return SecretRead{SecretStatus::Failed, {}};
    if (!matches->unlocked.empty()) return valueAt(secretService, matches->unlocked.front());
    if (matches->locked.empty()) return SecretRead{SecretStatus::NotFound, {}};
    if (!allowInteraction) return SecretRead{SecretStatus::InteractionRequired, {}};

    // Unlocking may show the keyring's own password prompt and waits for it.
    std::vector<const gchar*> paths;
    for (const auto& p : matches->locked) paths.push_back(p.c_str());
    paths.push_back(nullptr);
    gchar** unlocked = nullptr;
    ErrorSlot err;
    secret_service_unlock_dbus_paths_sync(secretService, paths.data(), nullptr, &unlocked, err.out());
    std::optional<std::string> first;
    if (unlocked && unlocked[0]) first = std::string(unlocked[0]);
    g_strfreev(unlocked);
    if (!first) return SecretRead{err.error ? SecretStatus::Failed : SecretStatus::InteractionRequired, {}};
    return valueAt(secretService, *first);
}

SecretStatus LibsecretSecretStore::store(std::string_view service, std::string_view account, std::string_view value) {
    auto opened = prepare(service, account, collectionPath_);
    if (!opened || opened->collection.empty()) return SecretStatus::Failed;
    SecretService* secretService = opened->service.get();
    // Creating an item in a locked collection would make the keyring prompt.
    auto locked = collectionLocked(secretService, opened->collection);
    if (!locked) return SecretStatus::Failed;
    if (*locked) return SecretStatus::InteractionRequired;

    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [name, text] : itemAttributes(service, account)) {
        g_variant_builder_add(&attributes, "{ss}", name, text.c_str());
    }
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", kSchemaName);
    const std::string label = std::string(service) + " (" + std::string(account) + ")";

    HashPtr properties(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                             reinterpret_cast<GDestroyNotify>(g_variant_unref)));
    g_hash_table_insert(properties.get(), const_cast<gchar*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(label.c_str())));
    g_hash_table_insert(properties.get(), const_cast<gchar*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(g_variant_builder_end(&attributes)));

    ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    ErrorSlot err;
    CharPtr item(secret_service_create_item_dbus_path_sync(secretService, opened->collection.c_str(), properties.get(),
                                                           secret.get(), SECRET_ITEM_CREATE_REPLACE, nullptr,
                                                           err.out()));
    return item ? SecretStatus::Ok : SecretStatus::Failed;
}

SecretStatus LibsecretSecretStore::remove(std::string_view service, std::string_view account) {
    auto opened = prepare(service, account, collectionPath_);
    if (!opened) return SecretStatus::Failed;
    if (opened->collection.empty()) return SecretStatus::NotFound;
    SecretService* secretService = opened->service.get();

    auto matches = search(secretService, opened->collection, service, account);
    if (!matches) return SecretStatus::Failed;
    if (!matches->locked.empty()) return SecretStatus::InteractionRequired;
    if (matches->unlocked.empty()) return SecretStatus::NotFound;
    for (const auto& path : matches->unlocked) {
        ErrorSlot err;
        if (!secret_service_delete_item_dbus_path_sync(secretService, path.c_str(), nullptr, err.out())) {
            return SecretStatus::Failed;
        }
    }
    return SecretStatus::Ok;
}

}  // namespace velmora::platform
