// The command layer's stand-in until it is part of the build: every call is refused as
// "internal", closing hides nothing and an exit request goes ahead.

#include "wiring.hpp"

namespace veskarn_ui::wiring {

namespace {
class Stub final : public Application {
public:
    desktop::Hooks hooks() override {
        desktop::Hooks h;
        h.invoke = [](std::string, veskarn_core::json::Value, desktop::Resolve resolve) {
            resolve(desktop::AnswerKind::refused,
                    R"({"code":"internal","message":"Something went wrong inside the app. Try again."})");
            return true;
        };
        h.exit_requested = [] { return true; };
        return h;
    }
    void started(desktop::Desktop&) override {}
};
}  // namespace

std::unique_ptr<Application> build(const Started&) { return std::make_unique<Stub>(); }

}  // namespace veskarn_ui::wiring
