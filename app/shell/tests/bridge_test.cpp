#include "bridge.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "json.hpp"

using namespace veskarn_ui;

namespace {
std::string b64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

struct Fixture {
    frame::Key key = *frame::new_key();
    permissions::Resolved table = permissions::resolve(permissions::program_manifest(), permissions::main_capability());

    // A message as the frame forwards it.
    std::string message(std::string_view cmd, std::string_view args, std::size_t nonce_size = 12,
                        const frame::Key* with = nullptr) const {
        std::string nonce(nonce_size, '\x07');
        std::vector<std::uint8_t> n(nonce.begin(), nonce.end());
        std::string sealed = frame::seal(with ? *with : key, std::vector<std::uint8_t>(12, 7), args);
        return R"({"cmd":")" + std::string(cmd) + R"(","callback":3,"error":3,"payload":{"nonce":")" + b64(nonce) +
               R"(","data":")" + b64(sealed) + R"(","contentType":"application/json"}})";
    }
};

const char* page = "veskarn://localhost/index.html";
}  // namespace

TEST(Bridge, AdmitsAnEncryptedCallFromTheMainPage) {
    Fixture f;
    auto call = bridge::admit(f.message("game_select", R"({"flavor":"retail"})"), page, "main", f.table, f.key);
    ASSERT_TRUE(call) << call.error().text;
    EXPECT_EQ(call->command, "game_select");
    EXPECT_EQ(veskarn_core::json::canonical(call->args), R"({"flavor":"retail"})");
    // A large call within the bound.
    const std::string large = R"({"pad":")" + std::string(700 * 1024, 'x') + R"("})";
    auto big = bridge::admit(f.message("app_info", large), page, "main", f.table, f.key);
    ASSERT_TRUE(big) << big.error().text;
    EXPECT_EQ(big->args.get("pad")->as_str()->size(), 700u * 1024);
}

TEST(Bridge, TurnsAwayEverythingElse) {
    Fixture f;
    frame::Key other = *frame::new_key();
    struct Case {
        std::string name;
        std::string message;
        std::string page;
        std::string window;
        std::string rejection;
    } cases[] = {
        {"11-byte nonce", f.message("app_info", "{}", 11), page, "main", "invalid nonce length"},
        {"another key", f.message("app_info", "{}", 12, &other), page, "main", "IPC arguments do not decrypt"},
        {"another origin", f.message("app_info", "{}"), "https://evil.example/", "main",
         "command app_info not allowed from this origin"},
        {"the isolation frame's origin", f.message("app_info", "{}"), "isolation-1234://localhost/index.html", "main",
         "command app_info not allowed from this origin"},
        {"another window", f.message("app_info", "{}"), page, "settings", "command app_info not allowed on this window"},
        {"a shell command", f.message("plugin:window|start_dragging", "{}"), page, "main",
         "command plugin:window|start_dragging not allowed"},
        {"arguments in clear", R"({"cmd":"app_info","callback":1,"error":1,"payload":{}})", page, "main",
         "IPC arguments not JSON"},
        {"no payload", R"({"cmd":"app_info","callback":1,"error":1})", page, "main", "IPC arguments not encrypted"},
        {"not JSON", "app_info", page, "main", "malformed IPC message"},
        {"no command", R"({"callback":1})", page, "main", "malformed IPC message"},
        {"arguments not an object", f.message("app_info", "[1]"), page, "main", "IPC arguments are not a JSON object"},
        {"nonce not base64", R"({"cmd":"app_info","payload":{"nonce":"!!","data":"AAAA","contentType":"application/json"}})",
         page, "main", "nonce is not base64"},
        {"empty nonce", R"({"cmd":"app_info","payload":{"nonce":"","data":"AAAA","contentType":"application/json"}})",
         page, "main", "invalid nonce length"},
        {"empty ciphertext", R"({"cmd":"app_info","payload":{"nonce":"AAAAAAAAAAAAAAAA","data":"","contentType":"application/json"}})",
         page, "main", "IPC arguments do not decrypt"},
        // Past the bound: turned away before it is read, whatever it holds.
        {"a message past 1 MiB", f.message("app_info", R"({"pad":")" + std::string(800 * 1024, 'x') + R"("})"), page,
         "main", "IPC message too large"},
    };
    for (const auto& c : cases) {
        auto r = bridge::admit(c.message, c.page, c.window, f.table, f.key);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text, c.rejection) << c.name;
        // The command's name, for the trace, once the message named one.
        EXPECT_EQ(r.error().command.empty(), c.rejection == "malformed IPC message" || c.rejection == "IPC message too large")
            << c.name;
    }
}

TEST(Bridge, EnvelopesCarryTheValueOrTheRefusal) {
    EXPECT_EQ(bridge::answer("null"), R"({"ok":true,"value":null})");
    EXPECT_EQ(bridge::answer(R"({"a":[1,2]})"), R"({"ok":true,"value":{"a":[1,2]}})");
    auto refused = bridge::refusal(R"({"code":"installing","message":"Wait."})");
    EXPECT_EQ(refused, R"({"ok":false,"refusal":{"code":"installing","message":"Wait."}})");
    auto parsed = veskarn_core::json::parse(refused);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->get("refusal")->get("code")->as_str(), "installing");
}
