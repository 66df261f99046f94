// veskarn-catalog-demo <demo folder> <data folder>
//
// Turns the demo catalog's text sources into the data folder the server reads: every
// {"$zip": folder} object becomes a real zip archive of that folder under files/ and is
// replaced by the archive's size and SHA-256; every {"$text": file} the same for a plain file;
// "modules": "$fingerprints" beside a "$zip" lists the archive's top-level folders with their
// CurseForge fingerprints; a release's "pack" gets its content id and must read back as the
// program reads packs. Archives are made with fixed times, so the same sources give the same
// bytes.

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "curseforge.hpp"
#include "hash.hpp"
#include "json.hpp"
#include "pack.hpp"
#include "paths.hpp"

namespace fs = std::filesystem;
namespace json = veskarn_core::json;

namespace {

constexpr time_t kArchiveTime = 1'767'225'600;  // 2026-01-01T00:00:00Z

// Thrown by the helpers and caught in main. It does not derive from std::exception, so main needs
// a separate handler for it.
struct Failure {
    std::string message;
};

// Reads a source file, or the finished scratch archive, whole. The same 16 MiB bound is passed for
// both, and a missing result ends the run through Failure.
std::string read_all(const fs::path& path) {
    auto bytes = veskarn_core::paths::read_bounded(path, 16 * 1024 * 1024);
    if (!bytes) throw Failure{path.string() + ": cannot be read"};
    return std::move(*bytes);
}

void write_all(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // One test covers both steps: writing to a stream that did not open leaves it in a failed
    // state too.
    if (!out) throw Failure{path.string() + ": cannot be written"};
}

// Every regular file and folder below `root`, as relative paths in byte order.
std::vector<fs::path> entries(const fs::path& root) {
    std::vector<fs::path> list;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file() && !e.is_directory()) throw Failure{e.path().string() + ": not a file or folder"};
        list.push_back(fs::relative(e.path(), root));
    }
    // Directory iteration has no set order, so without the sort the archive's bytes could differ
    // between machines. A folder's path is a prefix of its contents' paths and therefore comes
    // before them.
    std::sort(list.begin(), list.end(), [](const fs::path& a, const fs::path& b) {
        return a.generic_string() < b.generic_string();
    });
    return list;
}

// Packs a folder into an archive at the scratch path, reads the bytes back and deletes the scratch
// file, so the same path can serve the next archive.
std::string zip_folder(const fs::path& root, const fs::path& scratch) {
    if (!fs::is_directory(root)) throw Failure{root.string() + ": no such folder"};
    int error = 0;
    zip_t* archive = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw Failure{scratch.string() + ": cannot make an archive"};
    std::vector<std::string> contents;  // kept alive until the archive is closed
    contents.reserve(4096);
    for (const auto& rel : entries(root)) {
        const std::string name = rel.generic_string();
        zip_int64_t index;
        if (fs::is_directory(root / rel)) {
            // Folders get entries of their own, which keeps empty ones in the archive.
            index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            contents.push_back(read_all(root / rel));
            // The final 0 leaves the buffer in our hands. libzip reads it when the archive is
            // closed, not here, so the string must stay in place until then.
            zip_source_t* source = zip_source_buffer(archive, contents.back().data(), contents.back().size(), 0);
            index = source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
            // A successful zip_file_add takes over the source; after a failed one it is still ours
            // to free.
            if (index < 0 && source) zip_source_free(source);
        }
        // Checks both branches above at once. A negative index stops the test before it can be
        // cast to unsigned.
        if (index < 0 || zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), kArchiveTime, 0) < 0) {
            zip_discard(archive);
            throw Failure{name + ": cannot be archived"};
        }
    }
    // The archive is really written here. When closing fails the handle remains open, so it has to
    // be discarded.
    if (zip_close(archive) < 0) {
        zip_discard(archive);
        throw Failure{scratch.string() + ": cannot write the archive"};
    }
    std::string bytes = read_all(scratch);
    fs::remove(scratch);
    return bytes;
}

// Walks the catalog and gathers in files one member per stored content, named by its SHA-256. Main
// adds that list to the catalog at the end.
struct Generator {
    fs::path sources;  // the demo folder's files/
    fs::path out;      // the data folder
    json::Object files;

    std::string store(const std::string& bytes, const std::string& content_type) {
        const std::string sha = veskarn_core::hash::sha256_hex(bytes);
        write_all(out / "files" / sha, bytes);
        // Identical bytes share one file and one member. The first content type stored for them
        // stays, even if a later object asks for another.
        if (std::none_of(files.begin(), files.end(), [&](const json::Member& m) { return m.name == sha; })) {
            files.push_back(json::Member{sha, json::Object{{"contentType", content_type}, {"size", bytes.size()}}});
        }
        return sha;
    }

    // Takes the immediate subfolders of root and ignores loose files beside them. Sorting makes
    // the list independent of directory order.
    json::Array modules(const fs::path& root) {
        json::Array list;
        std::vector<std::string> folders;
        for (const auto& e : fs::directory_iterator(root)) {
            if (e.is_directory()) folders.push_back(e.path().filename().string());
        }
        std::sort(folders.begin(), folders.end());
        for (const auto& folder : folders) {
            auto fingerprint = veskarn_core::curseforge::folder_fingerprint(root, folder);
            if (!fingerprint) throw Failure{(root / folder).string() + ": cannot be fingerprinted"};
            list.push_back(json::Object{{"name", folder}, {"fingerprint", *fingerprint}});
        }
        return list;
    }

    void walk(json::Value& value) {
        if (json::Array* array = value.as_array()) {
            for (auto& element : *array) walk(element);
            return;
        }
        json::Object* object = value.as_object();
        if (object == nullptr) return;
        // Children come first, so nested objects are already replaced when this one is rewritten,
        // and the loop ends before members are erased or appended below.
        for (auto& member : *object) walk(member.value);

        const json::Value* zip = value.get("$zip");
        const json::Value* text = value.get("$text");
        if (zip == nullptr && text == nullptr) return;
        const json::Value* given_type = value.get("contentType");
        std::string bytes;
        std::string type;
        // When an object has both keys, the archive wins and the text file is not read.
        if (zip != nullptr) {
            const fs::path root = sources / std::string(zip->as_str().value_or(""));
            bytes = zip_folder(root, out / "scratch.zip");
            type = "application/zip";
            // Replaces the placeholder in place. The fingerprints are taken from the source
            // folder, not from the archive made of it.
            if (json::Value* m = value.get("modules"); m != nullptr && m->as_str() == "$fingerprints") {
                *m = modules(root);
            }
        } else {
            bytes = read_all(sources / std::string(text->as_str().value_or("")));
            type = "text/plain";
        }
        // A content type written in the source overrides the default and also stays in the object.
        // It must be read before the erase below, which can move or destroy the members these
        // pointers refer to.
        if (given_type != nullptr && given_type->is_string()) type = std::string(*given_type->as_str());
        const std::string sha = store(bytes, type);
        std::erase_if(*object, [](const json::Member& m) { return m.name == "$zip" || m.name == "$text"; });
        object->push_back(json::Member{"sha256", sha});
        object->push_back(json::Member{"size", bytes.size()});
    }

    // A release's pack gets its content id and must read back whole.
    void pack(json::Value& document, const std::string& where) {
        json::Value* pack = document.get("pack");
        if (pack == nullptr) return;
        // An id already present is dropped first, so it cannot influence the hash and a second run
        // yields the same id.
        std::erase_if(*pack->as_object(), [](const json::Member& m) { return m.name == "id"; });
        // The first 16 hex digits, 64 bits of the hash, serve as the id.
        const std::string id = veskarn_core::hash::sha256_hex(json::canonical(*pack)).substr(0, 16);
        pack->as_object()->push_back(json::Member{"id", id});
        auto read = veskarn_core::pack::Pack::from_json(json::canonical(*pack));
        if (!read) throw Failure{where + ": the pack does not read back: " + read.error().item};
        // Guards against the reader arriving at an id other than the one just written.
        if (read->id != id) throw Failure{where + ": the pack reads with another id"};
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: veskarn-catalog-demo <demo folder> <data folder>\n", stderr);
        return 2;
    }
    try {
        const fs::path demo = argv[1];
        // The initializers follow the field order: sources, out, files.
        Generator g{demo / "files", argv[2], {}};
        // Starting from an empty folder drops contents that the catalog no longer refers to.
        fs::remove_all(g.out / "files");
        fs::create_directories(g.out / "files");
        auto catalog = json::parse(read_all(demo / "catalog.json"));
        if (!catalog || !catalog->is_object()) throw Failure{"catalog.json: not a JSON object"};
        // Flavors and releases are optional here: whatever is absent or of another type is passed
        // over. The flavor's key goes along to name the place in error messages.
        if (json::Value* flavors = catalog->get("flavors"); flavors && flavors->is_object()) {
            for (auto& [key, flavor] : *flavors->as_object()) {
                json::Value* releases = flavor.get("releases");
                if (releases == nullptr || !releases->is_array()) continue;
                for (auto& release : *releases->as_array()) {
                    if (json::Value* document = release.get("document")) g.pack(*document, key);
                }
            }
        }
        g.walk(*catalog);
        // Has to follow the walk, which fills g.files through store; the list is moved out, so
        // g.files is not used afterwards.
        catalog->as_object()->push_back(json::Member{"files", json::Value(std::move(g.files))});
        write_all(g.out / "catalog.json", json::canonical(*catalog) + "\n");
    } catch (const Failure& failure) {
        std::fprintf(stderr, "veskarn-catalog-demo: %s\n", failure.message.c_str());
        return 1;
    } catch (const std::exception& e) {
        // Catches what the standard library throws, such as errors from the filesystem calls.
        std::fprintf(stderr, "veskarn-catalog-demo: %s\n", e.what());
        return 1;
    }
    return 0;
}
