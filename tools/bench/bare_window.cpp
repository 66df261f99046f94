// veskarn-bare-window: the baseline of the shell's start-up benchmark. A plain GTK window with a
// WebKitWebView that loads the same embedded page from the same kind of custom scheme, and
// nothing else: no configuration, isolation frame, bridge, content policy, tray or command layer.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "assets.hpp"

namespace {
// Measures the time from process start until a page has had its first frame, and prints it to
// stderr. main installs the scheme handler, the injected script and the message handler before it
// loads the page. serve then answers the page's requests from an embedded table, and the script
// posts a message back that stops the measurement. The clock is read during static initialization,
// before main, so GTK's and WebKit's setup counts in the figure.
const auto process_start = std::chrono::steady_clock::now();

void serve(WebKitURISchemeRequest* request, gpointer) {
    // Built on the first request and kept for later ones, so its construction falls inside the
    // measured time.
    static const veskarn_ui::assets::Table table(veskarn_ui::assets::generated::main_page);
    std::string path = webkit_uri_scheme_request_get_path(request);
    auto body = table.get(path);
    if (!body) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* type = path.ends_with(".html") ? "text/html"
                       : path.ends_with(".js") ? "text/javascript"
                       : path.ends_with(".css") ? "text/css"
                                                : "application/octet-stream";
    // g_bytes_new copies the body and the stream holds its own reference to the bytes, so both
    // local references can be dropped while WebKit is still reading.
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body->size()), type);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}
}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "veskarn", serve, nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // A requestAnimationFrame callback runs before its frame is painted, so the nested one runs a
    // frame later, when the first has had its turn; posting from the outer one would report too
    // early.
    WebKitUserScript* drawn = webkit_user_script_new(
        "requestAnimationFrame(() => requestAnimationFrame(() => "
        "window.webkit.messageHandlers.veskarnTrace.postMessage('drawn')));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, drawn);
    webkit_user_script_unref(drawn);
    webkit_user_content_manager_register_script_message_handler(content, "veskarnTrace");
    g_signal_connect(content, "script-message-received::veskarnTrace",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer) {
                         auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - process_start)
                                       .count();
                         std::fprintf(stderr, "bare: [%lld ms] drawn\n", static_cast<long long>(ms));
                     }),
                     nullptr);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare window");
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 840);
    gtk_container_add(GTK_CONTAINER(window), view);
    // Ends gtk_main; without it the process would keep running after its window is closed.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "veskarn://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
