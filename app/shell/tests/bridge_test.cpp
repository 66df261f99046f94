/*
 * Tests the path of a page message through the bridge: reading its call number, queueing it,
 * admitting it as a command with decrypted arguments, and wrapping the reply. Fixture supplies a
 * key and the resolved permission table, and its message method seals arguments into the envelope
 * that bridge::admit opens, so a case can change the nonce length, key, page or window on its own.
 * The queue test does without the fixture and uses promises to hold the admission thread still
 * while it fills both lanes.
 */
#include "bridge.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <future>

#include "json.hpp"
#include "pack.hpp"

using namespace veskarn_ui;

namespace {
std::string b64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // sodium_base64_encoded_len counts the closing NUL that sodium_bin2base64 writes; it must not
    // end up in the JSON.
    out.pop_back();
    return out;
}

// Each fixture draws its own key, so a test that needs a foreign key makes a second one and passes
// it to message as `with`.
struct Fixture {
    frame::Key key = *frame::new_key();
    permissions::Resolved table = permissions::resolve(permissions::program_manifest(), permissions::main_capability());

    // A message as the frame forwards it.
    std::string message(std::string_view cmd, std::string_view args, std::size_t nonce_size = 12,
                        const frame::Key* with = nullptr) const {
        std::string nonce(nonce_size, '\x07');
        std::vector<std::uint8_t> n(nonce.begin(), nonce.end());
        // Sealing uses twelve bytes of 7 whatever nonce_size says, and the default envelope nonce
        // is the same twelve bytes. Another size changes only the envelope, so such a message
        // differs from a good one just in the nonce it announces.
        std::string sealed = frame::seal(with ? *with : key, std::vector<std::uint8_t>(12, 7), args);
        // cmd is pasted in unescaped, so a name with a quote or backslash would break the JSON;
        // base64 text contains neither.
        return R"({"callback":3,"cmd":")" + std::string(cmd) + R"(","error":3,"payload":{"nonce":")" + b64(nonce) +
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
    // Compared after decryption and parsing, so a match shows that the sealed text came through
    // both steps unchanged.
    EXPECT_EQ(veskarn_core::json::canonical(call->args), R"({"flavor":"retail"})");
    // A large call within the bound.
    const std::string large = R"({"pad":")" + std::string(700 * 1024, 'x') + R"("})";
    // The padding of 716,800 characters grows by a third in base64, so the message is about
    // 956,000 characters long.
    auto big = bridge::admit(f.message("app_info", large), page, "main", f.table, f.key);
    ASSERT_TRUE(big) << big.error().text;
    EXPECT_EQ(big->args.get("pad")->as_str()->size(), 700u * 1024);
}

TEST(Bridge, TurnsAwayEverythingElse) {
    Fixture f;
    frame::Key other = *frame::new_key();
    // Forms that message() cannot build, such as arguments in clear or a nonce that is not base64,
    // are written out by hand. In the empty-ciphertext case the 16 base64 characters of the nonce
    // decode to 12 bytes, an accepted length, so that case gets as far as decryption.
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
        {"a message past the bound", f.message("app_info", R"({"pad":")" + std::string(6'100'000, 'x') + R"("})"),
         page, "main", "IPC message too large"},
    };
    for (const auto& c : cases) {
        auto r = bridge::admit(c.message, c.page, c.window, f.table, f.key);
        // A wrongly admitted call has no error to read, so the test must stop before error() is
        // used.
        ASSERT_FALSE(r) << c.name;
        // The exact text is compared, so each case also pins which of the checks answers, not
        // merely that the call is refused.
        EXPECT_EQ(r.error().text, c.rejection) << c.name;
        // The command's name, for the trace, once the message named one.
        EXPECT_EQ(r.error().command.empty(), c.rejection == "malformed IPC message" || c.rejection == "IPC message too large")
            << c.name;
    }
}

TEST(Bridge, EnvelopesCarryTheValueOrTheRefusal) {
    // The argument is JSON already written out and goes into the envelope as it is: the text null
    // becomes the value null, not a string.
    EXPECT_EQ(bridge::answer("null"), R"({"ok":true,"value":null})");
    EXPECT_EQ(bridge::answer(R"({"a":[1,2]})"), R"({"ok":true,"value":{"a":[1,2]}})");
    auto refused = bridge::refusal(R"({"code":"installing","message":"Wait."})");
    EXPECT_EQ(refused, R"({"ok":false,"refusal":{"code":"installing","message":"Wait."}})");
    // Parsing the envelope again shows that the refusal is a nested object whose code can be read,
    // not a quoted string.
    auto parsed = veskarn_core::json::parse(refused);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->get("refusal")->get("code")->as_str(), "installing");
}

// The import of a profile as the page's JSON.stringify writes it (a control character as \u00XX):
// `count` characters of U+0001, each its longest form.
std::string longest_import(std::size_t count) {
    std::string out;
    out.reserve(count * 6);
    // The doubled backslash puts the six characters of the escape into the text, not the control
    // character itself, which is why count * 6 is reserved.
    for (std::size_t i = 0; i < count; ++i) out += "\\u0001";
    return out;
}

// The largest profile the command takes: 1,000,000 characters of import and 200 of name, each
// written as long as JSON writes a character the command accepts there, sealed and encoded as the
// frame does, fits within the bridge's bound and reaches the command's own check; one character
// more is refused by that check, not by the bridge.
TEST(Bridge, AdmitsTheLargestProfileImportAndLeavesOneMoreToTheCommand) {
    Fixture f;
    std::string name;
    // 200 of these take 800 bytes, fewer than the 1,200 of the six-character escapes; the last
    // check of this test uses the longer form.
    for (int i = 0; i < 200; ++i) name += "\xf0\x9f\x98\x80";  // U+1F600: 4 bytes, not escaped
    namespace pk = veskarn_core::pack;
    pk::Pack pack;
    pk::AddOn details;
    details.id = "Details";
    details.folders = {"Details"};
    // with_pasted is called for the add-on Details, so the pack is given one with that id first.
    pack.addons.push_back(details);
    for (std::size_t characters : {std::size_t{1'000'000}, std::size_t{1'000'001}}) {
        SCOPED_TRACE(characters);
        // The capture number is the largest unsigned 64-bit value, so this field takes its full
        // twenty digits.
        const std::string args = R"({"capture":18446744073709551615,"addon":"Details","replacing":"p-0123abcd","name":")" +
                                 name + R"(","import":")" + longest_import(characters) +
                                 R"(","resolution":"ultrawide"})";
        const std::string message = f.message("creator_profile_paste", args);
        // A million escapes of six characters are 6,000,000 bytes, which base64 turns into
        // 8,000,000, and the bound has to leave room for that and the envelope. The 6,100,000
        // characters of the refused case in TurnsAwayEverythingElse come to about 8,133,000 and
        // lie past it.
        EXPECT_LE(message.size(), bridge::max_message_bytes);
        auto call = bridge::admit(message, page, "main", f.table, f.key);
        ASSERT_TRUE(call) << call.error().text;
        const pk::Source source{std::string(*call->args.get("name")->as_str()),
                                std::string(*call->args.get("import")->as_str())};
        // Parsing turns each six-character escape back into one byte, so the size equals the
        // character count again.
        EXPECT_EQ(source.import.size(), characters);
        EXPECT_EQ(pack.with_pasted("Details", std::nullopt, source, std::nullopt, 1'765'000'000'000).has_value(),
                  characters == 1'000'000);
    }
    // The bound holds the longest form of every character, in the name too.
    const std::string worst = R"({"capture":0,"addon":"Details","replacing":null,"name":")" + longest_import(200) +
                              R"(","import":")" + longest_import(1'000'000) + R"(","resolution":null})";
    EXPECT_TRUE(bridge::admit(f.message("creator_profile_paste", worst), page, "main", f.table, f.key));
}

TEST(Bridge, ReadsTheCallNumberAtTheHeadOfAMessage) {
    // The accepted form is narrow: the callback key at the very first byte, digits only, then a
    // comma. Sixteen digits are taken and seventeen are not; a number followed by a closing brace
    // or by the end of the text gives nothing, and neither does a leading space.
    struct Case {
        std::string message;
        std::optional<std::string> number;
    } cases[] = {
        {R"({"callback":1,"cmd":"app_info"})", "1"},
        {R"({"callback":1099511627776,"cmd":"app_info"})", "1099511627776"},
        {R"({"callback":1234567890123456,"cmd":"x"})", "1234567890123456"},
        {R"({"callback":12345678901234567,"cmd":"x"})", std::nullopt},  // past the page's exact numbers
        {R"({"cmd":"app_info","callback":1})", std::nullopt},            // not at the head
        {R"({"callback":-1,"cmd":"x"})", std::nullopt},
        {R"({"callback":1.5,"cmd":"x"})", std::nullopt},
        {R"({"callback":"1","cmd":"x"})", std::nullopt},
        {R"({"callback":1})", std::nullopt},
        {R"({"callback":7)", std::nullopt},
        {R"( {"callback":1,"cmd":"x"})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto number = bridge::call_number(c.message);
        // Converted to an owning string so that both sides of the comparison have the same type.
        EXPECT_EQ(number ? std::optional<std::string>(*number) : std::nullopt, c.number) << c.message;
    }
}

// The admission thread held by a first message while the others come: heavy messages are taken
// until their lane's bytes are used up and refused after; light ones still find room and are
// admitted first; room comes back as admissions end.
TEST(AdmissionQueue, BoundsEachLaneAndAdmitsLightMessagesFirst) {
    constexpr std::size_t heavy = 8 * 1024 * 1024;
    // The first task waits for this, which keeps the admission thread busy and the later messages
    // queued until the lanes have been measured. The promises, mutex and order are declared
    // outside the queue's block because its tasks refer to them and they must outlive it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    // Guards order while tasks append to it; the test itself reads order only after all_noted has
    // been set.
    std::mutex mutex;
    std::vector<std::string> order;
    std::promise<void> all_noted;
    std::promise<void> finished;
    {
        bridge::AdmissionQueue queue;
        ASSERT_TRUE(queue.reserve(100));
        queue.post(100, [&] {
            started.set_value();
            released.wait();
        });
        // Goes on only once the first task is running, so whatever is posted next has to wait
        // behind it.
        started.get_future().wait();
        const auto note = [&](std::string what) {
            // what is copied because the parameter is gone once note returns; the other names
            // refer to locals of the test.
            return [&, what] {
                std::lock_guard lock(mutex);
                order.push_back(what);
                // Eight heavy and two light notes are expected. The exact comparison sets the
                // promise once; a second set_value would throw.
                if (order.size() == 10) all_noted.set_value();
            };
        };
        // Each successful reserve is followed by a post of the same size, and the first refusal
        // ends the loop. Eight messages of 8 MiB fit, 64 MiB in all.
        int taken = 0;
        while (queue.reserve(heavy)) queue.post(heavy, note("heavy " + std::to_string(taken++)));
        EXPECT_EQ(taken * heavy, bridge::heavy_waiting_bytes) << "the heavy lane is full at its bound";
        // A message of exactly light_message_bytes still counts as light, as the next reserve
        // shows; one more byte puts it in the full heavy lane.
        EXPECT_FALSE(queue.reserve(bridge::light_message_bytes + 1)) << "the least heavy message too";
        ASSERT_TRUE(queue.reserve(bridge::light_message_bytes));
        queue.post(bridge::light_message_bytes, note("light 0"));
        ASSERT_TRUE(queue.reserve(200));
        queue.post(200, note("light 1"));
        int light = 0;
        while (queue.reserve(bridge::light_message_bytes)) {
            ++light;
            // These tasks note nothing, so order still ends at ten entries.
            queue.post(bridge::light_message_bytes, [] {});
        }
        // 8 MiB holds 128 pieces of 64 KiB. The message light 0 takes one, and the 200 bytes of
        // light 1 leave the last piece too little room, so 126 more fit.
        EXPECT_EQ(light, 8 * 1024 / 64 - 2) << "the light lane has a bound of its own";
        // From here the admission thread works through what is waiting; releasing it earlier would
        // free room during the counts above.
        release.set_value();
        all_noted.get_future().wait();
        // A light message after the last heavy one has ended: the heavy lane has all its room again.
        ASSERT_TRUE(queue.reserve(100));
        // all_noted is set inside a task that has not returned yet, so its room may still be
        // counted. Once this later task runs, that one has ended.
        queue.post(100, [&] { finished.set_value(); });
        finished.get_future().wait();
        // Asking for the whole lane at once succeeds only if no heavy bytes are still counted.
        EXPECT_TRUE(queue.reserve(bridge::heavy_waiting_bytes));
        queue.post(bridge::heavy_waiting_bytes, [] {});
    }
    ASSERT_EQ(order.size(), 10u);
    EXPECT_EQ(order[0], "light 0");
    EXPECT_EQ(order[1], "light 1");
    // Arrival order is kept within the lane: heavy 0 to 7 stand at positions 2 to 9.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(order[2 + i], "heavy " + std::to_string(i));
}
