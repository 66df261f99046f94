#pragma once

// The install commands end to end: the command harness against the local catalog program, serving
// a copy of the demo catalog (changed where a case needs it) with keys made for the test, and a
// game folder holding real add-on folders and an installed record.

#include "catalog_e2e.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "addons.hpp"
#include "json.hpp"
#include "macos.hpp"
#include "paths.hpp"
#include "support.hpp"

namespace install_e2e {

namespace fs = std::filesystem;
namespace json = veskarn_core::json;
namespace addons = veskarn_core::addons;
using veskarn_app_test::Harness;

using catalog_e2e::Program;

inline json::Value* member(json::Value& v, std::string_view name) { return v.get(name); }

class InstallEndToEnd : public catalog_e2e::CatalogEndToEnd {
protected:
    // The demo catalog with a retired add-on in Retail's first pack and no stable release of
    // Forever, made into the data folder the catalog program serves; `edit` changes that pack
    // further where a case needs it.
    void make_catalog(const std::function<void(json::Value& pack)>& edit = {}) {
        const fs::path source = temp / "demo";
        fs::copy(VESKARN_DEMO_SOURCE, source, fs::copy_options::recursive);
        auto doc = *json::parse(veskarn_test::read_file(source / "catalog.json"));
        auto& retail = *member(*member(doc, "flavors"), "retail");
        auto& pack = *member(*member((*member(retail, "releases")->as_array())[0], "document"), "pack");
        json::Object retired_addon;
        retired_addon.push_back({"id", json::Value("oldbars")});
        retired_addon.push_back({"folders", json::Value(json::Array{json::Value("OldBars")})});
        retired_addon.push_back({"title", json::Value("Old Bars")});
        pack.as_object()->push_back({"retired", json::Value(json::Array{json::Value(std::move(retired_addon))})});
        if (edit) edit(pack);
        auto& forever = *member(*member(doc, "flavors"), "forever");
        auto& channels = *member(forever, "channels")->as_object();
        std::erase_if(channels, [](const json::Member& m) { return m.name == "stable"; });
        veskarn_test::write_file(source / "catalog.json", json::canonical(doc));
        Program generate(VESKARN_DEMO_PROGRAM, {source.string(), (temp / "data-catalog").string()});
        ASSERT_EQ(generate.wait(), 0);
    }

    // That catalog served, approving "ana", and the harness with its own process list.
    void serve(const std::function<void(json::Value& pack)>& edit = {}) {
        make_catalog(edit);
        fs::create_directories(temp / "proc");
        CatalogEndToEnd::serve(temp / "data-catalog", "ana", {"--proc", (temp / "proc").string()});
    }

    // Retail's game folder, selected, with Tidemark 2.3.0 installed by this program (2.4.0 is
    // offered); its folder.
    fs::path with_tidemark_230();
};

inline std::string field(const json::Value& v, std::string_view name) {
    const auto* m = v.get(name);
    if (!m) return "<absent>";
    if (auto s = m->as_str()) return std::string(*s);
    std::ostringstream out;
    out << *m;
    return out.str();
}

// The same of a view given as its text (an answer's "ok"); "<no view>" when that is no JSON, as
// for an answer that did not come (the harness has said so).
inline std::string field(const std::string& text, std::string_view name) {
    const auto v = json::parse(text);
    return v ? field(*v, name) : "<no view>";
}

// The rows of a view's pack; none, and a failure, when it has no pack.
inline const json::Array& pack_rows(const json::Value& view) {
    static const json::Array none;
    const auto* pack = view.get("pack");
    const auto* rows = pack ? pack->get("addons") : nullptr;
    if (rows && rows->as_array()) return *rows->as_array();
    ADD_FAILURE() << "no pack rows in " << view;
    return none;
}

// The row of a view's pack with this key; none, and a failure, when there is none.
inline const json::Value* row_of(const json::Value& view, std::string_view key) {
    for (const auto& row : pack_rows(view))
        if (field(row, "key") == key) return &row;
    ADD_FAILURE() << "no row " << key << " in " << view;
    return nullptr;
}

// The status of each row of a view's pack, by key; a key without a row is "<no row>".
struct Statuses {
    std::map<std::string, std::string> rows;
    std::string at(const std::string& key) const {
        const auto it = rows.find(key);
        return it == rows.end() ? "<no row>" : it->second;
    }
};

inline Statuses statuses(const json::Value& view) {
    Statuses out;
    for (const auto& row : pack_rows(view)) out.rows[field(row, "key")] = field(row, "status");
    return out;
}

inline Statuses statuses(const std::string& text) {
    const auto v = json::parse(text);
    if (!v) return {};
    return statuses(*v);
}

// The record of add-on folders already in the AddOns folder.
inline addons::Owned recorded(const fs::path& game_folder, std::uint64_t project, std::uint64_t file,
                       std::vector<std::string> folders, std::string version) {
    const fs::path dir = game_folder / "Interface" / "AddOns";
    auto walked = addons::walk(dir, folders);
    EXPECT_TRUE(walked);
    auto entries = addons::manifest(*walked);
    EXPECT_TRUE(entries);
    return addons::Owned{project, file, std::string(64, 'a'), 1, folders, *entries, version};
}

// The folders of a demo release file copied into the AddOns folder, and their record.
inline addons::Owned installed(const fs::path& game_folder, const fs::path& files, std::uint64_t project, std::uint64_t file,
                        std::vector<std::string> folders, std::string version) {
    for (const auto& f : folders)
        fs::copy(files / f, game_folder / "Interface" / "AddOns" / f, fs::copy_options::recursive);
    return recorded(game_folder, project, file, std::move(folders), std::move(version));
}

inline fs::path InstallEndToEnd::with_tidemark_230() {
    const fs::path folder = game("_retail_", "wow");
    std::vector<addons::Owned> record;
    record.push_back(installed(folder, temp / "demo" / "files" / "tidemark-2.3.0", 910001, 5100011,
                               {"Tidemark", "Tidemark_Options"}, "2.3.0"));
    fs::create_directories(folder / ".veskarn-ui");
    veskarn_platform::macos::path_policy::MacPathPolicy policy;
    EXPECT_TRUE(addons::write_record(folder, record, policy));
    EXPECT_EQ(harness->ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");
    EXPECT_EQ(statuses(harness->ok("install_state", R"({"rescan":false})")).at("tidemark"), "update_available");
    return folder;
}

}  // namespace install_e2e
