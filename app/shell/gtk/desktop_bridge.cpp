// The IPC bridge: the scripts put into the page, the handler of its messages (admitted off the
// GTK thread, in order), the calls handed to the command layer and their replies.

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

}  // namespace

// ---- the admission thread ----

Serial::~Serial() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void Serial::post(Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_one();
}

void Serial::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}

// ---- a message waiting for its reply ----

Pending::Pending(Desktop::Impl* self, WebKitScriptMessageReply* reply, JSCValue* message)
    : self_(self),
      reply_(webkit_script_message_reply_ref(reply)),
      origin_(static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(message)))) {}

Pending::Pending(Pending&& other) noexcept
    : self_(other.self_), reply_(std::exchange(other.reply_, nullptr)), origin_(std::exchange(other.origin_, nullptr)) {}

Pending::~Pending() {
    if (!reply_ && !origin_) return;
    on_loop([reply = reply_, origin = origin_] {
        if (reply) webkit_script_message_reply_unref(reply);
        if (origin) g_object_unref(origin);
    });
}

void Pending::answer(const std::string& envelope) {
    if (!reply_) return;
    g_autoptr(JSCValue) value = jsc_value_new_string(origin_, envelope.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    release();
}

void Pending::reject(const std::string& text) {
    if (!reply_) return;
    webkit_script_message_reply_return_error_message(reply_, text.c_str());
    release();
}

void Pending::release() {
    webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
    g_object_unref(std::exchange(origin_, nullptr));
}

// ---- the bridge ----

bool Desktop::Impl::install_bridge(WebKitUserContentManager* content, std::string& error) {
    std::string bridge = bridge_script;
    replace_all(bridge, "__VESKARN_FRAME_ADDRESS__", frame_origin + "/index.html");
    add_script(content, bridge);
    if (context.freeze_prototype) add_script(content, freeze_script);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, std::string(bridge::handler_name).c_str(), nullptr)) {
        error = "the IPC handler cannot be registered";
        return false;
    }
    g_signal_connect(content, "script-message-with-reply-received::veskarn",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                         static_cast<Impl*>(self)->on_message(value, reply);
                         return TRUE;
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

void Desktop::Impl::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // The bridge sends each message as one JSON text; anything else is turned away unread.
    std::string message;
    if (jsc_value_is_string(value)) {
        g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(value);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        if (data && size > 0 && data[size - 1] == '\0') --size;
        // Past the bound it goes at once, without waiting in the queue or being read.
        if (size > bridge::max_message_bytes) {
            trace("ipc ? rejected: IPC message too large");
            Pending(this, reply, value).reject("IPC message too large");
            return;
        }
        if (data) message.assign(data, size);
    }
    const char* uri = webkit_web_view_get_uri(view);
    admission.post([this, pending = Pending(this, reply, value), message = std::move(message),
                    page = std::string(uri ? uri : "")]() mutable {
        auto admitted = bridge::admit(message, page, "main", context.permissions, context.pattern.cipher_key);
        std::string().swap(message);
        on_loop([pending = std::move(pending), admitted = std::move(admitted)]() mutable {
            pending.self()->dispatch(std::move(pending), std::move(admitted));
        });
    });
}

void Desktop::Impl::dispatch(Pending pending, std::expected<bridge::Call, bridge::Rejection> admitted) {
    if (!admitted) {
        const auto& why = admitted.error();
        trace("ipc " + (why.command.empty() ? "?" : why.command) + " rejected: " + why.text);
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
                    self->trace("ipc " + name + " ok");
                    shared->answer(bridge::answer(body));
                    break;
                case AnswerKind::Refused: {
                    if (self->options.trace_ipc) {
                        auto refusal = veskarn_core::json::parse(body);
                        std::string code = "?";
                        if (refusal && refusal->get("code") && refusal->get("code")->as_str())
                            code = *refusal->get("code")->as_str();
                        self->trace("ipc " + name + " refused " + code);
                    }
                    shared->answer(bridge::refusal(body));
                    break;
                }
                case AnswerKind::Rejected:
                    self->trace("ipc " + name + " rejected: " + body);
                    shared->reject(body);
                    break;
            }
        });
    };
    bool taken = hooks.invoke && hooks.invoke(name, std::move(admitted->args), resolve);
    if (!taken) resolve(AnswerKind::Rejected, "command " + name + " not found");
}

}  // namespace veskarn_ui::desktop
