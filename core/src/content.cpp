/*
 * Checks the shape of a verified plan's document and copies what is needed from it into a
 * PlanView. plan_view() reads variants, add-ons, profiles, layouts and then the release details;
 * the order matters, because profiles are checked against the add-ons and variants already in the
 * view, and layouts against the variants. The first bad part ends the work with an error naming
 * it, so a partly filled view is never returned. performer() derives from a profile's method and
 * settings who carries it out, and plan_view() holds that against what the document claims.
 */
#include "content.hpp"

#include <algorithm>
#include <tuple>

#include "hash.hpp"
#include "try.hpp"

namespace veskarn_core::content {

namespace {

using verify::VerifyError;

// Every refusal made here carries the same code, so the item text is what tells them apart.
std::unexpected<VerifyError> malformed(std::string_view item) { return std::unexpected(VerifyError::with_item(34, item)); }

// 1 to 64 characters of "-", "0"-"9", "a"-"z".
bool plain_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

std::optional<std::string> id_of(const json::Value& entry) {
    auto id = text(entry, "id");
    if (id && plain_id(*id)) return id;
    return std::nullopt;
}

// Only the empty string counts as empty: a text of white space passes.
std::optional<std::string> non_empty_text(const json::Value& value, std::string_view name) {
    auto t = text(value, name);
    if (t && !t->empty()) return t;
    return std::nullopt;
}

std::optional<std::int64_t> integer(const json::Value& value, std::string_view name) {
    const json::Value* v = value.get(name);
    return v != nullptr ? v->as_safe_integer() : std::nullopt;
}

// A "variant" member where the document may name one: a string naming an offered variant, or
// null or absent for none.
std::expected<std::optional<std::string>, VerifyError> variant_of(const json::Value& entry,
                                                                  const std::vector<VariantView>& offered) {
    // The outer result says whether the member is acceptable, the inner one whether a variant was
    // named. A string matching no offered id falls out of the loop to the same refusal as a number
    // would get.
    const json::Value* v = entry.get("variant");
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (auto s = v->as_str()) {
        for (const VariantView& variant : offered)
            if (variant.id == *s) return std::optional<std::string>(std::string(*s));
    }
    return malformed("a variant the release does not offer");
}

// Keep in step with the branches of performer(): plan_view() lets a method not listed here have a
// null file, so one added only there would escape the file requirement.
bool known_method(std::string_view method) noexcept {
    return method == "manual" || method == "adapter" || method == "file_copy" || method == "import_string" ||
           method == "saved_variables";
}

}  // namespace

// A missing member and one that is not a string both give none, so a caller that must tell them
// apart has to look at the member itself. An empty string is a value. The result is a copy and
// does not depend on the document.
std::optional<std::string> text(const json::Value& value, std::string_view name) {
    const json::Value* v = value.get(name);
    if (v == nullptr) return std::nullopt;
    if (auto s = v->as_str()) return std::string(*s);
    return std::nullopt;
}

// Absent or null notes are fine and give none, but notes of another type are an error, which
// text() alone could not report.
std::expected<std::optional<std::string>, VerifyError> optional_text(const json::Value& release) {
    const json::Value* notes = release.get("notes");
    if (notes == nullptr || notes->is_null()) return std::optional<std::string>();
    if (auto s = notes->as_str()) return std::optional<std::string>(std::string(*s));
    return malformed("notes");
}

bool file_ok(const json::Value& value) {
    if (!value.is_object()) return false;
    const auto size = integer(value, "size");
    // Zero is allowed, and so is exactly kMaxFileSize.
    if (!size || *size < 0 || *size > kMaxFileSize) return false;
    const auto sha256 = text(value, "sha256");
    if (!sha256 || !hash::parse_sha256(*sha256)) return false;
    return non_empty_text(value, "contentType").has_value();
}

// Has three outcomes: an error text for bad settings, a performer, or success with no performer
// for an unknown method. The views given back point at string literals, so they stay valid after
// the settings are gone.
std::expected<std::optional<std::string_view>, std::string_view> performer(std::string_view method,
                                                                           const json::Value& settings,
                                                                           const paths::PathPolicy& policy) {
    using Result = std::expected<std::optional<std::string_view>, std::string_view>;
    const auto fail = [](std::string_view why) { return Result(std::unexpect, why); };
    const auto by = [](std::string_view who) { return Result(std::optional<std::string_view>(who)); };

    if (method == "manual") {
        // Null is accepted because a manual step may come without settings.
        if (settings.is_null() || settings.is_object()) return by("person");
        return fail("manual settings are malformed");
    }
    if (method == "adapter") {
        const auto who = text(settings, "performer");
        const json::Value* config = settings.get("config");
        // The answer is chosen from literals instead of returning who itself: who is a local
        // string, and a view of it would dangle after the return.
        if (who && (*who == "companion" || *who == "app") && non_empty_text(settings, "name") && config != nullptr &&
            config->is_object())
            return by(*who == "app" ? "app" : "companion");
        return fail("an adapter names no adapter, performer and configuration");
    }
    if (method == "file_copy") {
        const auto path = text(settings, "path");
        if (!path) return fail("a copy names no path");
        // Folders within the path are fine here, unlike the bare file name that saved_variables
        // asks for.
        if (!paths::check(*path, policy)) return fail("a copy path leaves the game folder or is unsafe");
        return by("app");
    }
    if (method == "import_string") {
        if (non_empty_text(settings, "profileName")) return by("companion");
        return fail("an import names no profile");
    }
    if (method == "saved_variables") {
        const auto file = text(settings, "file");
        if (!file) return fail("a SavedVariables file is unnamed");
        const auto scope = text(settings, "scope");
        // The "/" test comes on top of paths::check because the file must be a bare name:
        // "a/b.lua" is refused. A missing or unknown scope ends in the same message.
        if (!file->ends_with(".lua") || file->find('/') != std::string::npos || !paths::check(*file, policy) ||
            !scope || (*scope != "character" && *scope != "account"))
            return fail("a SavedVariables file is not a plain .lua name with its scope");
        return by("app");
    }
    // An unknown method is not an error, so a plan using a newer one can still be shown;
    // plan_view() marks such a profile "update_needed".
    return Result(std::optional<std::string_view>());
}

// Relies on plan.sources running parallel to the document's addons, entry by entry.
std::expected<PlanView, VerifyError> plan_view(const verify::VerifiedPlan& plan, const paths::PathPolicy& policy) {
    const json::Value& doc = plan.document;
    const json::Object* top = doc.as_object();
    // Presence of flavor and release is settled first because the end of the method dereferences
    // both without testing again.
    if (top == nullptr || top->empty() || doc.get("flavor") == nullptr) return malformed("flavor");
    if (doc.get("release") == nullptr) return malformed("release");

    PlanView view;

    const json::Array* variants = doc.get("variants") != nullptr ? doc.get("variants")->as_array() : nullptr;
    // Absent and not an array are refused alike, but an empty array is accepted; the other lists
    // below follow the same rule.
    if (variants == nullptr) return malformed("variants");
    for (const json::Value& entry : *variants) {
        auto id = entry.is_object() ? id_of(entry) : std::nullopt;
        if (!id) return malformed("a variant");
        auto label = text(entry, "label");
        // Without a label the id is shown in its place.
        view.variants.push_back(VariantView{*id, label ? std::move(*label) : *id});
    }

    const json::Array* addons = doc.get("addons") != nullptr ? doc.get("addons")->as_array() : nullptr;
    if (addons == nullptr) return malformed("addons");
    // Holds the sort keys beside each view, since they are needed only until the list is in order.
    struct Keyed {
        bool no_order;
        std::int64_t order;
        std::int64_t sort;
        AddonView view;
    };
    std::vector<Keyed> keyed;
    // The source is taken by index, so the loop must stop at the shorter of the two lists to stay
    // in range.
    const std::size_t count = std::min(addons->size(), plan.sources.size());
    for (std::size_t i = 0; i < count; ++i) {
        const json::Value& entry = (*addons)[i];
        auto id = entry.is_object() ? id_of(entry) : std::nullopt;
        if (!id) return malformed("an addon's id");
        auto name = non_empty_text(entry, "name");
        if (!name) return malformed("an addon's name");
        const json::Value* required = entry.get("required");
        // Anything but true, a missing member included, makes the add-on optional rather than
        // malformed.
        const bool is_required = required != nullptr && required->as_bool() == true;
        const auto sort = integer(entry, "sort");
        if (!sort) return malformed("an addon's order");
        std::optional<std::int64_t> install_order;
        // Null or absent means no install order, while any other value that is not an integer is
        // refused.
        if (const json::Value* o = entry.get("installOrder"); o != nullptr && !o->is_null()) {
            install_order = o->as_safe_integer();
            if (!install_order) return malformed("an addon's install order");
        }
        const json::Value* depends = entry.get("dependsOn");
        const json::Array* dependencies = depends != nullptr ? depends->as_array() : nullptr;
        // The array must be there even when the add-on depends on nothing. The ids in it are
        // copied without checking that the release lists them.
        if (dependencies == nullptr) return malformed("an addon's dependencies");
        std::vector<std::string> depends_on;
        for (const json::Value& dependency : *dependencies) {
            auto addon = text(dependency, "addon");
            if (!addon) return malformed("a dependency");
            depends_on.push_back(std::move(*addon));
        }
        std::optional<std::string> summary;
        if (const json::Value* s = entry.get("summary"); s != nullptr && !s->is_null()) {
            summary = text(entry, "summary");
            if (!summary) return malformed("summary");
        }
        // The 0 for a missing install order is only filler: the flag before it already puts such
        // add-ons last.
        keyed.push_back(Keyed{!install_order, install_order.value_or(0), *sort,
                              AddonView{std::move(*id), std::move(*name), std::move(depends_on), std::move(summary),
                                        plan.sources[i], is_required}});
    }
    // False sorts before true, so add-ons with an install order come first, by that order and then
    // by sort. With A at order 2, B with none and C at order 1, the result is C, A, B, whatever
    // their sort values. Equal keys keep the document's order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        return std::tie(a.no_order, a.order, a.sort) < std::tie(b.no_order, b.order, b.sort);
    });
    for (Keyed& k : keyed) view.addons.push_back(std::move(k.view));

    const json::Array* profiles = doc.get("profiles") != nullptr ? doc.get("profiles")->as_array() : nullptr;
    if (profiles == nullptr) return malformed("profiles");
    for (const json::Value& entry : *profiles) {
        auto addon = text(entry, "addon");
        // Looks in the finished view, so the add-ons must have been moved into it before this
        // loop.
        const bool listed = addon && std::any_of(view.addons.begin(), view.addons.end(),
                                                 [&](const AddonView& a) { return a.id == *addon; });
        if (!listed) return malformed("a profile of no addon in the release");
        const json::Value* strategy = entry.get("strategy");
        if (strategy == nullptr || !strategy->is_object()) return malformed("a profile's strategy");
        auto method = text(*strategy, "method");
        if (!method) return malformed("a profile's method");
        // performer() takes a reference, so absent settings need an object to refer to; one static
        // value serves every profile.
        static const json::Value kNull;
        const json::Value* settings = strategy->get("settings");
        auto who = performer(*method, settings != nullptr ? *settings : kNull, policy);
        if (!who) return malformed(who.error());
        // A performer missing from the document compares unequal and is refused too. An unknown
        // method has nothing to compare with, so its claim is left unchecked.
        if (*who && text(*strategy, "performer") != std::optional<std::string>(std::string(**who)))
            return malformed("a profile names the wrong performer");
        const json::Value* file = entry.get("file");
        if (file == nullptr) return malformed("a profile's file");
        // Only the value may be null, and only for these methods; the member itself has to be
        // present. A file that is given must pass file_ok whatever the method.
        const bool may_lack_file = *method == "manual" || !known_method(*method);
        if (!(file->is_null() && may_lack_file) && !file_ok(*file)) return malformed("a profile's file");
        auto profile = text(entry, "profile");
        if (!profile) return malformed("a profile's name");
        const auto version = integer(entry, "version");
        if (!version) return malformed("a profile's version");
        // On failure the macro returns the error from this method; otherwise *variant is the
        // optional name, none when the profile belongs to no variant.
        VESKARN_TRY(variant, variant_of(entry, view.variants));
        auto instructions = non_empty_text(entry, "instructions");
        if (!instructions) return malformed("a profile's instructions");
        // The performer does not refer to the method string, so moving that string out earlier in
        // this list does no harm.
        view.profiles.push_back(ProfileView{std::move(*addon), std::move(*profile), std::move(*method),
                                            std::move(*instructions), std::move(*variant),
                                            *who ? std::string(**who) : std::string("update_needed"), *version});
    }

    const json::Array* layouts = doc.get("layouts") != nullptr ? doc.get("layouts")->as_array() : nullptr;
    if (layouts == nullptr) return malformed("layouts");
    for (const json::Value& entry : *layouts) {
        const json::Value* file = entry.get("file");
        if (file == nullptr || !file_ok(*file)) return malformed("a layout's file");
        VESKARN_TRY(variant, variant_of(entry, view.variants));
        // variant_of accepts an absent variant, which suits a profile, but a layout must name one;
        // after this check **variant can be moved out.
        if (!*variant) return malformed("a layout's variant");
        const auto version = integer(entry, "version");
        if (!version) return malformed("a layout's version");
        auto instructions = non_empty_text(entry, "instructions");
        if (!instructions) return malformed("a layout's instructions");
        view.layouts.push_back(LayoutView{std::move(**variant), std::move(*instructions), *version});
    }

    // Only the presence of flavor and release was checked at the top; their members are checked
    // here.
    auto flavor_name = text(*doc.get("flavor"), "name");
    if (!flavor_name) return malformed("the flavour's name");
    const json::Value& release = *doc.get("release");
    auto published_at = text(release, "publishedAt");
    if (!published_at) return malformed("the release date");
    VESKARN_TRY(notes, optional_text(release));

    // Flavor, release, key id, expiry and channel come from the verified plan's own fields and are
    // not read again from the document.
    view.flavor = plan.flavor;
    view.flavor_name = std::move(*flavor_name);
    view.published_at = std::move(*published_at);
    view.release_key_id = plan.release_key_id;
    view.notes = std::move(*notes);
    view.release = plan.release;
    view.attestation_expiry = plan.valid_until;
    view.channel = plan.channel;
    return view;
}

}  // namespace veskarn_core::content
