#pragma once

// Building a pack from a capture and editing a pack. A pack is never patched: every operation
// takes its pack (or capture) by value and gives a whole new pack of the newest format whose id
// is its content id, so any change of content changes the id.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "pack.hpp"

namespace veskarn_core::pack {

// The pack that saving the capture gives. `now` is in milliseconds since 1970 UTC. The earlier
// packs (published or saved before, in the order the caller chooses) keep the revisions of
// setups and macros stable: a revision moves only when the captured content changed against
// the highest revision found.
Pack after(Capture capture, std::int64_t now, const std::vector<Pack>& earlier);

// The revision of the first setup of the pack whose id is the given one.
std::optional<std::int64_t> revision(const Pack& pack, std::string_view setup_id);

// Finishes an edited pack: ids for profiles of packs that stored none, the newest format, a
// fresh creation time and the content id.
Pack remade(Pack pack, std::int64_t now);

// The interface flag set on every add-on with the id (none matching is no error).
Pack with_interface(Pack pack, std::string_view addon_id, bool flag, std::int64_t now);

// Draws one random profile id suffix (8 lower-case hexadecimal digits); nothing on failure.
using DrawId = std::function<std::optional<std::string>()>;

// A profile pasted by the creator for the add-on, replacing the pasted profile `replaced` when
// given, else added with a fresh id. Nothing when the add-on or the pasted profile to replace is
// unknown, the source breaks the rules, or 8 draws gave no unused id.
std::optional<Pack> with_pasted(Pack pack, std::string_view addon_id, std::optional<std::string_view> replaced,
                                const Source& source, std::optional<Resolution> resolution, std::int64_t now);
// The same with the draws of the ids given (the other form uses the system's random source).
std::optional<Pack> with_pasted(Pack pack, std::string_view addon_id, std::optional<std::string_view> replaced,
                                const Source& source, std::optional<Resolution> resolution, std::int64_t now,
                                const DrawId& draw);

// The pack without the pasted profile of that id; nothing when no pasted profile has it.
std::optional<Pack> without_pasted(Pack pack, std::string_view profile_id, std::int64_t now);

// Titles from the add-ons' own files: the lookup maps a folder name to the title found there.
using TitleLookup = std::function<std::optional<std::string>(std::string_view folder)>;
Pack with_titles(Pack pack, const TitleLookup& lookup);

// Titles from CurseForge project names (project id to name); a name that is no valid name
// leaves the title as it was.
Pack with_names(Pack pack, const std::map<std::int64_t, std::string>& names);

// The add-ons that earlier packs had and this one no longer has, sorted by id.
Pack with_retired(Pack pack, const std::vector<Pack>& earlier);

// The pack of a verified release document: its "pack" member, read strictly, whose game must be
// the one the document's "flavor"."id" names.
std::expected<Pack, PackError> from_release(const json::Value& document);

// The part of a data Lua file that decides whether it is applied: without the top-level id
// line, the add-on list block and made-with and preview lines.
std::string applied_part(std::string_view text);

}  // namespace veskarn_core::pack
