// The asset scheme of the page and the isolation frame's scheme: each answer decompressed from the
// embedded tables, with its content type and content-security policy.

#include <sodium.h>

#include "base64.hpp"
#include "desktop_impl.hpp"
#include "serving.hpp"

namespace veskarn_ui::desktop {

namespace {

// Answers the web view's requests for the page and for the isolation frame out of embedded assets.
// register_schemes binds each scheme to its handler, with Impl as the callback data, so Impl has
// to outlive the requests. Both handlers parse the address, accept only the host localhost, look
// the path up and end in either finish or missing. The frame's index is the one answer that is
// filled in per request, and its policy is built from the same nonce and origin as its text.
void finish(WebKitURISchemeRequest* request, std::string body, const std::string& type, const std::string& policy) {
    // The bytes are copied, because the engine may read the stream after this function has
    // returned and body is gone.
    g_autoptr(GBytes) bytes = g_bytes_new(body.data(), body.size());
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // Holds the engine to the declared type instead of letting it guess one from the content.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // An empty policy sends no header at all.
    if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
}

// A request has to be finished on failure too, or the load in the page would stay pending.
void missing(WebKitURISchemeRequest* request) {
    g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
}

}  // namespace

void Desktop::Impl::register_schemes(WebKitWebContext* web_context) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    // Both schemes count as secure, so the engine does not treat their content as mixed content.
    for (const std::string& scheme : {std::string(asset_scheme), context.pattern.scheme})
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(
        web_context, std::string(asset_scheme).c_str(),
        [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve_page(r); }, this, nullptr);
    webkit_web_context_register_uri_scheme(
        web_context, context.pattern.scheme.c_str(),
        [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve_frame(r); }, this, nullptr);
}

void Desktop::Impl::serve_page(WebKitURISchemeRequest* request) {
    auto url = parse_url(webkit_uri_scheme_request_get_uri(request));
    if (!url || url->host != "localhost") return missing(request);
    // Assets are looked up without query or fragment: "/app.js?v=2#top" becomes "/app.js". With
    // neither present, find_first_of gives npos and substr keeps the whole path.
    std::string path = url->path.substr(0, url->path.find_first_of("?#"));
    auto body = context.main_assets.get(path);
    if (!body) return missing(request);
    finish(request, std::move(*body), serving::content_type(path),
           serving::main_page_policy(context.content_policy, context.main_assets, path, frame_origin));
}

void Desktop::Impl::serve_frame(WebKitURISchemeRequest* request) {
    auto url = parse_url(webkit_uri_scheme_request_get_uri(request));
    if (!url || url->host != "localhost") return missing(request);
    std::string path = url->path.substr(0, url->path.find_first_of("?#"));
    auto body = context.pattern.frame.get(path);
    if (!body) return missing(request);
    // Files other than the index get this policy, which lets them load nothing.
    std::string policy = "default-src 'none'";
    if (path == "/index.html" || path == "index.html") {
        unsigned char nonce_bytes[16];
        // A fresh nonce for each request; the text and the policy must carry the same one, or the
        // browser blocks the scripts marked with it.
        randombytes_buf(nonce_bytes, sizeof nonce_bytes);
        std::string nonce = veskarn_core::base64::encode(nonce_bytes);
        replace_all(*body, "__VESKARN_NONCE__", nonce);
        replace_all(*body, "__VESKARN_MAIN_ORIGIN__", main_origin);
        // The same key that on_message passes to bridge::admit, so what the frame encrypts with it
        // can be decrypted there.
        replace_all(*body, "__VESKARN_FRAME_KEY__", veskarn_core::base64::encode(context.pattern.cipher_key));
        // Built from the nonce and origin just written into the text; change them together.
        policy = serving::frame_policy(context.pattern.frame, path, nonce, main_origin);
        // Unlike a plain memset, this wipe is not optimised away.
        sodium_memzero(nonce_bytes, sizeof nonce_bytes);
    }
    finish(request, std::move(*body), serving::content_type(path), policy);
}

}  // namespace veskarn_ui::desktop
