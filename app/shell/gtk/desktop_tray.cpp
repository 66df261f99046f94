// The tray icon: its pictures in a private folder, its menu, the update state it shows, and
// whether a tray host shows it at all.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop_impl.hpp"
#include "tray.hpp"

namespace veskarn_ui::desktop {

GdkPixbuf* pixbuf_of(const icon::Image& image) {
    auto* copy = new std::vector<std::uint8_t>(image.rgba);
    return gdk_pixbuf_new_from_data(
        copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width), static_cast<int>(image.height),
        static_cast<int>(image.width * 4), [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
        copy);
}

std::string Desktop::Impl::write_tray_icon(bool ready) {
    if (tray_folder.empty()) return {};
    auto image = icon::tray_image(*context.default_icon, ready);
    // A new name each time: the indicator host caches images by name.
    std::string name = "veskarn-ui-tray-" + std::to_string(++tray_generation);
    auto path = tray_folder / (name + ".png");
    g_autoptr(GdkPixbuf) pixbuf = pixbuf_of(image);
    g_autoptr(GdkPixbuf) small = gdk_pixbuf_scale_simple(pixbuf, 64, 64, GDK_INTERP_BILINEAR);
    bool ok = gdk_pixbuf_save(small, path.c_str(), "png", nullptr, nullptr);
    if (tray_generation > 2) {
        std::error_code ec;
        std::filesystem::remove(tray_folder / ("veskarn-ui-tray-" + std::to_string(tray_generation - 2) + ".png"), ec);
    }
    return ok ? name : std::string();
}

bool Desktop::Impl::build_tray(std::string& error) {
    // One folder for the tray's pictures, kept by the single running program and emptied
    // at each start (the indicator host reads the icon from a file).
    const char* runtime = g_get_user_runtime_dir();
    std::filesystem::path folder =
        std::filesystem::path(runtime ? runtime : g_get_tmp_dir()) / (context.identifier + ".tray");
    ::mkdir(folder.c_str(), 0700);
    struct stat st;
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 077) == 0) {
        tray_folder = folder;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
            if (entry.path().extension() == ".png") std::filesystem::remove(entry.path(), ec);
    }
    GtkWidget* menu = gtk_menu_new();  // floating: the indicator takes it
    for (const auto& item : tray::menu) {
        GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new()
                                            : gtk_menu_item_new_with_label(std::string(item.text).c_str());
        if (!widget) {
            error = "the tray menu cannot be built";
            return false;
        }
        if (!item.id.empty()) {
            g_object_set_data_full(G_OBJECT(widget), "veskarn-id", g_strdup(std::string(item.id).c_str()), g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer self) {
                                 const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "veskarn-id"));
                                 static_cast<Impl*>(self)->on_tray_item(id ? id : "");
                             }),
                             this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    std::string name = write_tray_icon(false);
    // The indicator looks its icon up in the icon theme as well as in its own folder: with the
    // folder on the theme's search path the lookup finds it there, and stays inside the path.
    if (!tray_folder.empty()) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), tray_folder.c_str());
    indicator.reset(app_indicator_new_with_path(std::string(tray::icon_id).c_str(), name.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray_folder.c_str()));
    if (!indicator) {
        error = "the tray icon cannot be built";
        return false;
    }
    // Shown only once a StatusNotifier host takes the icon (none without a D-Bus session).
    g_signal_connect(indicator.get(), "connection-changed",
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                         static_cast<Impl*>(self)->tray_shown = connected;
                     }),
                     this);
    app_indicator_set_title(indicator.get(), std::string(tray::tooltip_plain).c_str());
    app_indicator_set_menu(indicator.get(), GTK_MENU(menu));
    // The indicator's own activation (a middle click) stands for the left click elsewhere.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    if (children) app_indicator_set_secondary_activate_target(indicator.get(), GTK_WIDGET(children->data));
    g_list_free(children);
    app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    return true;
}

void Desktop::Impl::show_update(bool ready) {
    if (indicator) {
        std::string name = write_tray_icon(ready);
        const std::string tooltip(tray::tooltip(ready));
        if (!name.empty()) app_indicator_set_icon_full(indicator.get(), name.c_str(), tooltip.c_str());
        app_indicator_set_title(indicator.get(), tooltip.c_str());
    }
    // Linux desktops show no badge on the window; the label is kept for whoever asks.
    badge_label = ready ? std::optional<std::string>("1") : std::nullopt;
}

void Desktop::Impl::on_tray_item(std::string_view id) {
    switch (tray::on_menu(id)) {
        case tray::Action::bring_forward: bring_forward(); break;
        case tray::Action::ask_check:
            if (hooks.tray_check) hooks.tray_check();
            else bring_forward();
            break;
        case tray::Action::quit:
            if (hooks.tray_quit) hooks.tray_quit();
            break;
        case tray::Action::none: break;
    }
}

}  // namespace veskarn_ui::desktop
