/*
 * Compares a fresh capture with the last saved pack and reports what differs, and answers two
 * questions about a list of add-ons: which have no project, and which gained one since the old
 * pack. Results are built from the arguments alone, and a null old pack means there is nothing to
 * compare with. Setups are matched by id, add-ons by name, and the remaining members by plain
 * equality.
 */
#include <algorithm>

#include "pack.hpp"

namespace veskarn_core::pack {

namespace {

// The pointer leads into `capture`, so it is good only while those setups stay where they are.
const CapturedSetup* first_with_id(const Capture& capture, std::string_view id) {
    for (const auto& cs : capture.setups) {
        if (cs.setup.id == id) return &cs;
    }
    return nullptr;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The names of `from` that `other` lacks, in the order of `from`.
std::vector<std::string> missing_from(const std::vector<std::string>& from, const std::vector<std::string>& other) {
    std::vector<std::string> out;
    for (const auto& name : from) {
        if (!contains(other, name)) out.push_back(name);
    }
    return out;
}

}  // namespace

Changes changes(const Capture& now, const Pack* old) {
    Changes c;
    if (!old) {
        for (const auto& cs : now.setups) c.cooldowns_added.push_back(cs.setup);
        c.addons_added = now.addons;
        c.profile = !now.profiles.empty();
        // Set without looking at the layouts, while the flags around it depend on what the capture
        // holds.
        c.edit_mode = true;
        c.modules = now.modules.has_value();
        c.macros = !now.macros.empty();
        c.first = true;
        return c;
    }

    const Capture& before = old->capture;
    // Every setup either capture or the old pack knows; one the old pack only carried over
    // from earlier releases, and that neither capture holds, is no change.
    for (const auto& setup : setups_of(now, {*old})) {
        // A setup found in neither capture leaves both pointers null, and no branch below takes
        // it.
        const CapturedSetup* was = first_with_id(before, setup.id);
        const CapturedSetup* is = first_with_id(now, setup.id);
        if (is && !was) {
            c.cooldowns_added.push_back(setup);
        } else if (is && was) {
            // Only the payload counts: capturing the same setup again at another time is no change.
            if (is->pasted.import != was->pasted.import || is->pasted.tree != was->pasted.tree) {
                c.cooldowns_changed.push_back(setup);
            }
        } else if (was) {
            c.cooldowns_removed.push_back(setup);
        }
    }
    c.addons_added = missing_from(now.addons, before.addons);
    c.addons_removed = missing_from(before.addons, now.addons);
    // Whole values are compared, so the same profiles in another order count as a change too.
    c.profile = now.profiles != before.profiles;
    c.edit_mode = now.layouts != before.layouts;
    c.modules = now.modules != before.modules;
    c.macros = now.macros != before.macros;
    c.first = false;
    return c;
}

std::vector<std::string> manual(const std::vector<AddOn>& addons) {
    std::vector<std::string> out;
    for (const auto& a : addons) {
        if (!a.project) out.push_back(a.id);
    }
    return out;
}

// Add-ons are matched by a shared folder, not by id: an old one without a project holding {A}
// matches a new one with a project holding {A, B}.
std::vector<std::string> newly_latest(const std::vector<AddOn>& addons, const Pack* old) {
    std::vector<std::string> out;
    if (!old) return out;
    for (const auto& a : addons) {
        if (!a.project) continue;
        const bool was_by_hand = std::any_of(old->addons.begin(), old->addons.end(), [&](const AddOn& o) {
            if (o.project) return false;
            return std::any_of(o.folders.begin(), o.folders.end(),
                               [&](const std::string& f) { return contains(a.folders, f); });
        });
        if (was_by_hand) out.push_back(a.id);
    }
    return out;
}

}  // namespace veskarn_core::pack
