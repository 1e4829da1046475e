// The desktop's open and save panels (GtkFileChooserNative: the portal's
// dialog where there is one, GTK's own otherwise), modal for the main window.
#include <gtk/gtk.h>

#include <memory>

#include "platform/linux/LinuxShellGtk.h"

namespace velmora::platform {
namespace {

// GtkFileChooserNative is deprecated from GTK 4.10 on; Debian 12 has 4.8.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

std::vector<std::filesystem::path> chosenPaths(GtkFileChooser* chooser) {
    std::vector<std::filesystem::path> paths;
    GListModel* files = gtk_file_chooser_get_files(chooser);
    for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
        auto* file = G_FILE(g_list_model_get_item(files, i));
        if (char* path = g_file_get_path(file)) {
            paths.emplace_back(path);
            g_free(path);
        }
        g_object_unref(file);
    }
    g_object_unref(files);
    return paths;
}

// A panel on screen: its answer, and the count of open panels it lowers
// when it goes (shared, so a panel that outlives the port lowers nothing
// that is gone).
struct PendingPanel {
    PathsResponse respond;
    std::shared_ptr<int> open;
};

// Shows `chooser` and answers with the chosen paths; nothing when the user
// cancelled or chose nothing.
void run(GtkFileChooserNative* chooser, PathsResponse respond, const std::shared_ptr<int>& open) {
    auto* pending = new PendingPanel{std::move(respond), open};
    ++*open;
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                         std::unique_ptr<PendingPanel> pending(static_cast<PendingPanel*>(data));
                         g_signal_handlers_disconnect_by_data(dialog, data);
                         --*pending->open;
                         std::optional<std::vector<std::filesystem::path>> paths;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             auto chosen = chosenPaths(GTK_FILE_CHOOSER(dialog));
                             if (!chosen.empty()) paths = std::move(chosen);
                         }
                         pending->respond(std::move(paths));
                         g_object_unref(dialog);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The filters the user can pick from, the first one active.
void addFilters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (std::size_t i = 0; i < filters.size(); ++i) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, filters[i].name.c_str());
        for (const std::string& pattern : filters[i].patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter);
        if (i == 0) gtk_file_chooser_set_filter(chooser, filter);
        g_object_unref(filter);
    }
}

class LinuxFilePanels final : public FilePanels {
public:
    explicit LinuxFilePanels(MainWebViewLookup mainWebView) : mainWebView_(std::move(mainWebView)) {}

    void runOpenPanel(const OpenPanelOptions& options, PathsResponse completion) override {
        const bool folders = options.canChooseDirectories && !options.canChooseFiles;
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            options.message.empty() ? nullptr : options.message.c_str(), mainWindowOf(mainWebView_),
            folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
            options.acceptLabel.empty() ? nullptr : options.acceptLabel.c_str(), nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.allowsMultipleSelection);
        if (folders) gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), options.canCreateDirectories);
        addFilters(GTK_FILE_CHOOSER(chooser), options.filters);
        run(chooser, std::move(completion), open_);
    }

    void runSavePanel(const SavePanelOptions& options, PathResponse completion) override {
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(nullptr, options.freeStanding ? nullptr : mainWindowOf(mainWebView_),
                                        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), !options.freeStanding);
        gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), options.canCreateDirectories);
        addFilters(GTK_FILE_CHOOSER(chooser), options.filters);
        if (!options.proposedName.empty()) {
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), options.proposedName.c_str());
        }
        run(
            chooser,
            [completion = std::move(completion)](std::optional<std::vector<std::filesystem::path>> paths) {
                if (!paths) return completion(std::nullopt);
                completion(paths->front());
            },
            // A free-standing panel is no sheet of the main window.
            options.freeStanding ? std::make_shared<int>(0) : open_);
    }

    bool hasAttachedPanel() const override { return *open_ > 0; }

private:
    MainWebViewLookup mainWebView_;
    std::shared_ptr<int> open_ = std::make_shared<int>(0);
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::unique_ptr<FilePanels> makeLinuxFilePanels(MainWebViewLookup mainWebView) {
    return std::make_unique<LinuxFilePanels>(std::move(mainWebView));
}

}  // namespace velmora::platform
