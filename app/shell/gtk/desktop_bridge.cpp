// The IPC bridge: the scripts put into the page, the handler of its messages (admitted off the
// GTK thread, bounded in the bytes that wait), the calls handed to the command layer and their
// answers, put back into the page as text.

#include "desktop_impl.hpp"

namespace veskarn_ui::desktop {

namespace {

const char* const bridge_script =
#include "bridge.js.inc"
    ;

const char* const freeze_script = "Object.freeze(Object.prototype);";

const char* const drawn_script =
    "requestAnimationFrame(() => requestAnimationFrame(() => "
    "window.webkit.messageHandlers.veskarnTrace.postMessage('drawn')));";

void add_script(WebKitUserContentManager* content, const std::string& source,
                WebKitUserScriptInjectionTime when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START) {
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
}

// How long a call took in this process, from its message to its answer, for the trace.
std::string waited(const Pending& pending) { return " (" + std::to_string(pending.waited_ms()) + " ms)"; }

// The page's bridge settles its call of that number (bridge.js).
const char* const settle_body =
    "if (typeof window.__veskarnSettle === 'function') window.__veskarnSettle(number, kind, text);";

}  // namespace

// ---- a call waiting for its answer ----

Pending::~Pending() {
    if (number_.empty()) return;
    on_loop([self = self_, number = std::move(number_)] { self->settle(number, false, "IPC call dropped"); });
}

void Pending::answer(const std::string& envelope) {
    if (number_.empty()) return;
    self_->settle(std::exchange(number_, {}), true, envelope);
}

void Pending::reject(const std::string& text) {
    if (number_.empty()) return;
    self_->settle(std::exchange(number_, {}), false, text);
}

void Desktop::Impl::settle(const std::string& number, bool answered, const std::string& text) {
    if (!view) return;
    // A GVariant text is UTF-8 without a NUL in it; the answers are, but a command's name in a
    // rejection is the page's own text.
    const bool plain = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
    g_autofree char* valid = plain ? nullptr : g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "number", g_variant_new_string(number.c_str()));
    // The engine takes texts and numbers as arguments, no booleans.
    g_variant_builder_add(&arguments, "{sv}", "kind", g_variant_new_string(answered ? "answer" : "rejection"));
    g_variant_builder_add(&arguments, "{sv}", "text", g_variant_new_string(plain ? text.c_str() : valid));
    // Only the trace waits for the outcome: the answer needs nothing back from the page.
    GAsyncReadyCallback traced = +[](GObject* source, GAsyncResult* result, gpointer self) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error) static_cast<Impl*>(self)->trace(std::string("ipc answer not delivered: ") + error->message);
    };
    webkit_web_view_call_async_javascript_function(view, settle_body, -1, g_variant_builder_end(&arguments), nullptr,
                                                   nullptr, nullptr, options.trace_ipc ? traced : nullptr, this);
}

// ---- the bridge ----

bool Desktop::Impl::install_bridge(WebKitUserContentManager* content, std::string& error) {
    std::string bridge = bridge_script;
    replace_all(bridge, "__VESKARN_FRAME_ADDRESS__", frame_origin + "/index.html");
    add_script(content, bridge);
    if (context.freeze_prototype) add_script(content, freeze_script);
    // Messages without a reply: the answers go into the page as text (Pending).
    if (!webkit_user_content_manager_register_script_message_handler(content,
                                                                      std::string(bridge::handler_name).c_str())) {
        error = "the IPC handler cannot be registered";
        return false;
    }
    g_signal_connect(content, "script-message-received::veskarn",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                         static_cast<Impl*>(self)->on_message(webkit_javascript_result_get_js_value(result));
                     }),
                     this);
    if (options.trace_ipc) {
        add_script(content, drawn_script);
        webkit_user_content_manager_register_script_message_handler(content, "veskarnTrace");
        g_signal_connect(content, "script-message-received::veskarnTrace",
                         G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                             JSCValue* value = webkit_javascript_result_get_js_value(result);
                             g_autofree char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
                             std::string line = text ? text : "drawn";
                             static_cast<Impl*>(self)->trace(line == "drawn" ? line : "page: " + line);
                         }),
                         this);
    }
    if (!options.page_script.empty()) add_script(content, options.page_script, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
    return true;
}

void Desktop::Impl::on_message(JSCValue* value) {
    // The bridge sends each message as one JSON text led by the call's number. Its text is copied
    // out of the engine here, once, and nothing else of the engine's is kept: that copy is all the
    // work the GTK thread does for a message before it is admitted.
    std::unique_ptr<GBytes, UnrefBytes> bytes(jsc_value_is_string(value) ? jsc_value_to_string_as_bytes(value) : nullptr);
    gsize size = 0;
    const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
    if (data && size > 0 && data[size - 1] == '\0') --size;
    auto number = bridge::call_number(std::string_view(data ? data : "", data ? size : 0));
    if (!number) {
        trace("ipc ? rejected: malformed IPC message");
        return;
    }
    Pending pending(this, std::string(*number));
    // Past the bound, or with no room left among the messages waiting, it goes at once, unread.
    if (size > bridge::max_message_bytes || !admission.reserve(size)) {
        trace("ipc ? rejected: IPC message too large");
        pending.reject("IPC message too large");
        return;
    }
    const char* uri = webkit_web_view_get_uri(view);
    admission.post(size, [this, pending = std::move(pending), bytes = std::move(bytes), size,
                          page = std::string(uri ? uri : "")]() mutable {
        const auto* text = static_cast<const char*>(g_bytes_get_data(bytes.get(), nullptr));
        auto admitted = bridge::admit(std::string_view(text, size), page, "main", context.permissions,
                                      context.pattern.cipher_key);
        bytes.reset();
        on_loop([pending = std::move(pending), admitted = std::move(admitted)]() mutable {
            pending.self()->dispatch(std::move(pending), std::move(admitted));
        });
    });
}

void Desktop::Impl::dispatch(Pending pending, std::expected<bridge::Call, bridge::Rejection> admitted) {
    if (!admitted) {
        const auto& why = admitted.error();
        trace("ipc " + (why.command.empty() ? "?" : why.command) + " rejected: " + why.text + waited(pending));
        pending.reject(why.text);
        return;
    }
    std::string name = admitted->command;
    auto shared = std::make_shared<Pending>(std::move(pending));
    Resolve resolve = [shared, name](AnswerKind kind, std::string body) {
        on_loop([shared, name, kind, body = std::move(body)] {
            Impl* self = shared->self();
            switch (kind) {
                case AnswerKind::Ok:
                    self->trace("ipc " + name + " ok" + waited(*shared));
                    shared->answer(bridge::answer(body));
                    break;
                case AnswerKind::Refused: {
                    if (self->options.trace_ipc) {
                        auto refusal = veskarn_core::json::parse(body);
                        std::string code = "?";
                        if (refusal && refusal->get("code") && refusal->get("code")->as_str())
                            code = *refusal->get("code")->as_str();
                        self->trace("ipc " + name + " refused " + code + waited(*shared));
                    }
                    shared->answer(bridge::refusal(body));
                    break;
                }
                case AnswerKind::Rejected:
                    self->trace("ipc " + name + " rejected: " + body + waited(*shared));
                    shared->reject(body);
                    break;
            }
        });
    };
    bool taken = hooks.invoke && hooks.invoke(name, std::move(admitted->args), resolve);
    if (!taken) resolve(AnswerKind::Rejected, "command " + name + " not found");
}

}  // namespace veskarn_ui::desktop
