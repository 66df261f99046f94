// CurseForge folder fingerprints: which files the game loads for an add-on folder, and the
// white-space-blind MurmurHash2 over them.

#include "curseforge.hpp"
#include "fsx.hpp"
#include "game.hpp"
#include "helpers.hpp"
#include "paths.hpp"
#include "text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

namespace veskarn_core::curseforge {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t murmur_m = 0x5bd1e995;

// The bytes the fingerprint ignores: TAB, LF, CR and space (form feed counts).
constexpr std::array<std::uint8_t, 256> kept_bytes = [] {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = 1;
    t[9] = t[10] = t[13] = t[32] = 0;
    return t;
}();

std::uint32_t load_le(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// MurmurHash2, 32-bit, as published, taken in steps: the length comes first (it seeds the
// state), then any number of four-word blocks, then the rest of the bytes at the finish.
class Murmur2 {
public:
    Murmur2(std::size_t length, std::uint32_t seed) : h_(seed ^ static_cast<std::uint32_t>(length)) {}

#if defined(__x86_64__)
    // Four words, each mixed on its own in a vector lane; only the chain through the state is
    // taken a word at a time.
    __attribute__((target("sse4.1"), always_inline)) void four_sse41(const unsigned char* data) noexcept {
        const __m128i m = _mm_set1_epi32(static_cast<int>(murmur_m));
        __m128i k = _mm_mullo_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), m);
        k = _mm_mullo_epi32(_mm_xor_si128(k, _mm_srli_epi32(k, 24)), m);
        std::uint32_t h = h_;
        h = (h * murmur_m) ^ static_cast<std::uint32_t>(_mm_cvtsi128_si32(k));
        h = (h * murmur_m) ^ static_cast<std::uint32_t>(_mm_extract_epi32(k, 1));
        h = (h * murmur_m) ^ static_cast<std::uint32_t>(_mm_extract_epi32(k, 2));
        h = (h * murmur_m) ^ static_cast<std::uint32_t>(_mm_extract_epi32(k, 3));
        h_ = h;
    }
#endif

    // The rest of the bytes: their whole words, then the last zero to three bytes; the hash.
    std::uint32_t finish(const unsigned char* data, std::size_t length) noexcept {
        std::uint32_t h = h_;
        for (; length >= 4; data += 4, length -= 4) {
            std::uint32_t k = load_le(data);
            k *= murmur_m;
            k ^= k >> 24;
            k *= murmur_m;
            h *= murmur_m;
            h ^= k;
        }
        switch (length) {
            case 3: h ^= static_cast<std::uint32_t>(data[2]) << 16; [[fallthrough]];
            case 2: h ^= static_cast<std::uint32_t>(data[1]) << 8; [[fallthrough]];
            case 1:
                h ^= data[0];
                h *= murmur_m;
                break;
            default: break;
        }
        h ^= h >> 13;
        h *= murmur_m;
        h ^= h >> 15;
        return h;
    }

private:
    std::uint32_t h_;
};

// Copies the bytes without the ignored ones; gives the new length. `to` has room for all of them,
// or is `data` itself.
std::size_t squeeze_plain(const unsigned char* data, std::size_t length, unsigned char* to) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = data[i];
        to[out] = c;
        out += kept_bytes[c];
    }
    return out;
}

#if defined(__x86_64__)
// For each mask of kept bytes among eight, the byte shuffle that moves those bytes to the front.
struct ShuffleTable {
    alignas(16) std::uint8_t rows[256][8];
};
constexpr ShuffleTable make_shuffles() {
    ShuffleTable t{};
    for (int mask = 0; mask < 256; ++mask) {
        int n = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (mask & (1 << bit)) t.rows[mask][n++] = static_cast<std::uint8_t>(bit);
        for (; n < 8; ++n) t.rows[mask][n] = 0x80;
    }
    return t;
}
constexpr ShuffleTable shuffles = make_shuffles();

// The ignored bytes of sixteen, as 0xFF in their places: a byte is ignored when it equals the
// entry that its low four bits pick from a table holding 32, 9, 10 and 13 at their own low bits
// (a byte of 0x80 or more picks zero, which it never equals).
__attribute__((target("ssse3"), always_inline)) inline __m128i white(__m128i v) {
    const __m128i table = _mm_setr_epi8(32, -1, -1, -1, -1, -1, -1, -1, -1, 9, 10, -1, -1, 13, -1, -1);
    return _mm_cmpeq_epi8(_mm_shuffle_epi8(table, v), v);
}

// The kept bytes of sixteen at `data`, stored at `to`; their count. The bytes to keep of each half
// are shuffled to its front and stored behind what was kept before. Up to sixteen bytes at `to`
// are written, so `to` is at most `data` (the squeeze works in place: it never writes past the
// bytes already read) or has sixteen bytes of room.
__attribute__((target("ssse3,popcnt"))) inline std::size_t squeeze16(const unsigned char* data, unsigned char* to) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
    const __m128i ws = white(v);
    const unsigned keep = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFFu;
    if (keep == 0xFFFFu) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
        return 16;
    }
    const unsigned lo = keep & 0xFFu, hi = keep >> 8;
    const __m128i low_half = _mm_shuffle_epi8(v, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(shuffles.rows[lo])));
    const __m128i high_half = _mm_shuffle_epi8(_mm_srli_si128(v, 8),
                                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(shuffles.rows[hi])));
    const auto low_count = static_cast<std::size_t>(__builtin_popcount(lo));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), low_half);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + low_count), high_half);
    return low_count + static_cast<std::size_t>(__builtin_popcount(hi));
}

__attribute__((target("ssse3,popcnt"))) std::size_t squeeze_ssse3(const unsigned char* data, std::size_t length,
                                                                    unsigned char* to) {
    std::size_t i = 0, out = 0;
    for (; i + 16 <= length; i += 16) out += squeeze16(data + i, to + out);
    return out + squeeze_plain(data + i, length - i, to + out);
}

const bool has_vectors = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("popcnt");
#endif

// The file hash of bytes that may be overwritten: their kept bytes are squeezed to their front,
// where they are (the stores never pass the loads), and their count seeds the hash.
std::uint32_t hash_plain(unsigned char* data, std::size_t length) {
    const std::size_t kept = squeeze_plain(data, length, data);
    return Murmur2(kept, 1).finish(data, kept);
}

#if defined(__x86_64__)
// The squeezed bytes from `w` on (a multiple of sixteen), four words at a time while they last.
__attribute__((target("sse4.1"))) std::uint32_t hash_rest(Murmur2& m, const unsigned char* data, std::size_t kept,
                                                         std::size_t w) {
    for (; w + 16 <= kept; w += 16) m.four_sse41(data + w);
    return m.finish(data + w, kept - w);
}

__attribute__((target("sse4.1,popcnt"))) std::uint32_t hash_vector(unsigned char* data, std::size_t length) {
    const std::size_t kept = squeeze_ssse3(data, length, data);
    Murmur2 m(kept, 1);
    return hash_rest(m, data, kept, 0);
}

// Two files' hashes at once: the chain of multiplications through one file's state never waits
// for the other's, so the processor works on both together.
__attribute__((target("sse4.1,popcnt"))) std::pair<std::uint32_t, std::uint32_t> hash_pair_vector(
    unsigned char* a, std::size_t a_length, unsigned char* b, std::size_t b_length) {
    const std::size_t a_kept = squeeze_ssse3(a, a_length, a), b_kept = squeeze_ssse3(b, b_length, b);
    Murmur2 ma(a_kept, 1), mb(b_kept, 1);
    const std::size_t together = std::min(a_kept, b_kept) & ~std::size_t{15};
    for (std::size_t w = 0; w < together; w += 16) {
        ma.four_sse41(a + w);
        mb.four_sse41(b + w);
    }
    return {hash_rest(ma, a, a_kept, together), hash_rest(mb, b, b_kept, together)};
}
#endif

// The file hash of bytes that may be overwritten (they are squeezed where they are).
std::uint32_t hash_in_place(std::span<unsigned char> bytes) {
#if defined(__x86_64__)
    if (has_vectors) return hash_vector(bytes.data(), bytes.size());
#endif
    return hash_plain(bytes.data(), bytes.size());
}

// Two files' hashes, as `hash_in_place` gives each.
std::pair<std::uint32_t, std::uint32_t> hash_pair_in_place(std::span<unsigned char> a, std::span<unsigned char> b) {
#if defined(__x86_64__)
    if (has_vectors) return hash_pair_vector(a.data(), a.size(), b.data(), b.size());
#endif
    return {hash_plain(a.data(), a.size()), hash_plain(b.data(), b.size())};
}

// One file's bytes, in a buffer that the whole pass reuses (no clearing of memory that is about
// to be overwritten). Opened once, never through a link, never blocking on a special file.
class Reader {
public:
    // `total` is the pass's running byte count: a plain integer, or an atomic one shared by the
    // threads of a pass.
    template <class Total>
    std::optional<std::span<unsigned char>> read(const fs::path& path, Total& total) {
        paths::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return std::nullopt;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const std::uint64_t so_far = (total += size);
        if (size > fingerprint_max_file_bytes || so_far > fingerprint_max_pass_bytes) return std::nullopt;
        // Room for one byte more than announced, so a file that grew meanwhile is noticed.
        std::size_t room = static_cast<std::size_t>(size) + 1;
        std::size_t got = 0;
        for (;;) {
            reserve(room);
            const ssize_t n = ::read(fd.get(), buffer_.get() + got, room - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
            if (got > fingerprint_max_file_bytes) return std::nullopt;
            if (got == room) room = std::min<std::size_t>(room * 2, fingerprint_max_file_bytes + 1);
        }
        return std::span<unsigned char>(buffer_.get(), got);
    }

    // A buffer grown for one very large file is not kept for the thread's life.
    void trim() noexcept {
        if (capacity_ > kKeptCapacity) {
            buffer_.reset();
            capacity_ = 0;
        }
    }

private:
    static constexpr std::size_t kKeptCapacity = 4 << 20;
    // The buffer starts on a page: the kernel copies a file's cached pages into it, and some
    // processors (AMD's Zen among them) copy at a third of the speed when the destination sits a
    // few bytes past a page boundary, where the allocator's own header puts a plain allocation.
    static constexpr std::align_val_t kPage{4096};
    struct Free {
        void operator()(unsigned char* p) const noexcept { ::operator delete[](p, kPage); }
    };
    void reserve(std::size_t room) {
        if (room <= capacity_) return;
        const std::size_t wanted = std::max(room, capacity_ * 2);
        buffer_.reset(static_cast<unsigned char*>(::operator new[](wanted, kPage)));
        capacity_ = wanted;
    }
    std::unique_ptr<unsigned char[], Free> buffer_;
    std::size_t capacity_ = 0;
};

// Full Unicode lower case; ASCII names (nearly all of them) take the short road.
std::string lower(std::string_view s) {
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && addons::detail::ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

bool xml_space(char c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

std::string strip_comments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = text.find("<!--", pos);
        if (open == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, open - pos));
        const std::size_t close = text.find("-->", open + 4);
        if (close == std::string_view::npos) return out;
        pos = close + 3;
    }
}

// The include resolved against the folder of the file that named it, lower-cased; none when a
// segment climbs out with "..".
std::optional<std::string> resolve(std::string_view directory, std::string_view include) {
    std::string joined;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= include.size(); ++i) {
        if (i < include.size() && include[i] != '/' && include[i] != '\\') continue;
        const std::string_view segment = include.substr(start, i - start);
        start = i + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") return std::nullopt;
        if (!joined.empty()) joined += '/';
        joined.append(segment);
    }
    return lower(std::string(directory) + "/" + joined);
}

}  // namespace

std::uint32_t file_hash(std::string_view bytes) {
    std::vector<unsigned char> copy(bytes.begin(), bytes.end());
    return hash_in_place(copy);
}

std::uint32_t detail::file_hash_portable(std::string_view bytes) {
    std::vector<unsigned char> copy(bytes.begin(), bytes.end());
    return hash_plain(copy.data(), copy.size());
}

std::uint32_t combine(std::span<const std::uint32_t> hashes) {
    std::vector<std::uint32_t> sorted(hashes.begin(), hashes.end());
    std::sort(sorted.begin(), sorted.end());
    std::string text;
    for (std::uint32_t h : sorted) text += std::to_string(h);
    return file_hash(text);
}

std::vector<std::string> toc_includes(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = text::trim(line);
        if (line.size() > 4 && (ends_with_ci(line, ".lua") || ends_with_ci(line, ".xml")) &&
            line.find("..") == std::string_view::npos)
            out.emplace_back(line);
        if (end == text.size()) break;
    }
    return out;
}

std::vector<std::string> xml_includes(std::string_view raw) {
    std::vector<std::string> out;
    const std::string text = strip_comments(raw);
    const std::string low = addons::detail::ascii_lower(text);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t lt = text.find('<', pos);
        if (lt == std::string::npos) break;
        pos = lt + 1;
        std::size_t i = lt + 1;
        if (low.compare(i, 7, "include") == 0) {
            i += 7;
        } else if (low.compare(i, 6, "script") == 0) {
            i += 6;
        } else {
            continue;
        }
        if (i >= text.size() || !xml_space(text[i])) continue;
        while (i < text.size() && xml_space(text[i])) ++i;
        if (low.compare(i, 5, "file=") != 0) continue;
        i += 5;
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) continue;
        const std::size_t value = i + 1;
        std::size_t line_end = text.find('\n', value);
        if (line_end == std::string::npos) line_end = text.size();
        // The closing quote is the last one on the line that ends the element; an earlier one
        // may belong to the value.
        for (std::size_t c = line_end; c-- > value + 1;) {
            if (text[c] != '"' && text[c] != '\'') continue;
            const std::string_view v(text.data() + value, c - value);
            const std::size_t dots = v.find("..");
            bool climbs = false;
            for (std::size_t d = dots; d != std::string_view::npos; d = v.find("..", d + 1))
                if (d + 2 < v.size()) climbs = true;
            if (climbs) continue;
            std::size_t after = c + 1;
            while (after < text.size() && xml_space(text[after])) ++after;
            if (text.compare(after, 2, "/>") != 0) continue;
            out.emplace_back(v);
            pos = after + 2;
            break;
        }
    }
    return out;
}

std::optional<std::string> read_capped(const fs::path& path, std::uint64_t& total) {
    Reader reader;
    auto bytes = reader.read(path, total);
    if (!bytes) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::optional<FileTable> files_under(const fs::path& addons, std::string_view folder) {
    FileTable table;
    const bool listed = addons::detail::visit_tree(addons, folder, [&](std::string relative, fs::path full,
                                                                        const struct stat& st) {
        // Links and special files are neither counted nor followed.
        if (S_ISREG(st.st_mode)) table[lower(relative)] = std::move(full);
        return table.size() <= fingerprint_max_files;
    });
    if (!listed) return std::nullopt;
    return table;
}

std::optional<Counted> files_loaded_by(const fs::path& addons, std::string_view folder, const TocTest& toc_test) {
    auto table = files_under(addons, folder);
    if (!table) return std::nullopt;

    std::set<std::string> counted;
    std::vector<std::string> work;
    for (const auto& [name, path] : *table) {
        const std::size_t slash = name.find('/');
        const std::string_view rest = std::string_view(name).substr(slash + 1);
        if (rest == "bindings.xml") counted.insert(name);
        if (rest.find('/') == std::string_view::npos && toc_test(folder, rest)) work.push_back(name);
    }
    // The table is sorted, so the toc files are already in ascending order.
    std::set<std::string> visited;
    std::uint64_t total = 0;
    while (!work.empty()) {
        std::string name = std::move(work.back());
        work.pop_back();
        if (!visited.insert(name).second) continue;
        const auto found = table->find(name);
        if (found == table->end()) continue;
        counted.insert(name);
        const bool toc = name.ends_with(".toc");
        const bool xml = name.ends_with(".xml");
        if (!toc && !xml) continue;
        auto bytes = read_capped(found->second, total);
        if (!bytes) return std::nullopt;
        const std::string content = text::lossy_utf8(*bytes);
        const std::vector<std::string> includes = toc ? toc_includes(content) : xml_includes(content);
        const std::string_view directory = std::string_view(name).substr(0, name.rfind('/'));
        for (const std::string& include : includes)
            if (auto resolved = resolve(directory, include)) work.push_back(std::move(*resolved));
    }

    Counted out;
    out.reserve(counted.size());
    for (const std::string& name : counted) out.emplace_back(name, table->at(name));
    return out;
}

namespace {

// Below twice this many files a pass stays on the calling thread alone.
constexpr std::size_t files_per_thread = 4;
// The scan of many folders hands out the files of several folders at once, at least this many: a
// folder of a few small files is hashed in less time than waking a helper takes. It also bounds
// what the scan holds: the batch being hashed and the one being listed, whatever the number of
// folders.
constexpr std::size_t files_per_batch = 128;

// Each thread's read buffers, one for either file of a pair, kept from file to file and pass to
// pass.
struct Buffers {
    Reader reader[2];
};
thread_local Buffers buffers;

// The counting files of consecutive folders, listed and not yet hashed: each folder's files follow
// the ones before, and `ends` marks where each folder's end.
struct Listed {
    Counted files;
    std::vector<std::size_t> ends;
    std::vector<std::size_t> at;  // each folder's place in the caller's list

    void add(std::size_t place, Counted more) {
        if (files.empty()) {
            files = std::move(more);
        } else {
            files.insert(files.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        }
        ends.push_back(files.size());
        at.push_back(place);
    }
};

// One pass over the files of one or more folders, shared by the calling thread and the helpers it
// asked for. Each folder keeps its own running total and its own failure, as if it were hashed
// alone. Held by whoever still may look at it: a helper that starts after the files are all taken
// leaves at once, and nobody waits for it.
struct Pass {
    struct Folder {
        std::size_t end = 0;
        std::atomic<std::uint64_t> total{0};
        std::atomic<bool> failed{false};
    };

    explicit Pass(Listed listed)
        : files(std::move(listed.files)), at(std::move(listed.at)), hashes(files.size()), folders(at.size()) {
        for (std::size_t f = 0; f < folders.size(); ++f) folders[f].end = listed.ends[f];
    }
    const Counted files;
    const std::vector<std::size_t> at;
    std::vector<std::uint32_t> hashes;
    std::vector<Folder> folders;
    std::atomic<std::size_t> next{0};
    Joined joined;

    Folder& folder_of(std::size_t file) {
        return *std::partition_point(folders.begin(), folders.end(), [&](const Folder& f) { return f.end <= file; });
    }

    // One file's bytes, or none once its folder has failed (it is not read then).
    std::optional<std::span<unsigned char>> read(Reader& reader, std::size_t file) {
        Folder& folder = folder_of(file);
        if (folder.failed) return std::nullopt;
        auto bytes = reader.read(files[file].second, folder.total);
        if (!bytes) folder.failed = true;
        return bytes;
    }

    // Takes files, two at a time, until there are none left: a thread hashes two files at once
    // faster than one after the other.
    void work() noexcept {
        try {
            Buffers& own = buffers;
            for (std::size_t i = next.fetch_add(2); i < files.size(); i = next.fetch_add(2)) {
                auto first = read(own.reader[0], i);
                auto second = i + 1 < files.size() ? read(own.reader[1], i + 1) : std::nullopt;
                if (first && second) {
                    std::tie(hashes[i], hashes[i + 1]) = hash_pair_in_place(*first, *second);
                } else if (first) {
                    hashes[i] = hash_in_place(*first);
                } else if (second) {
                    hashes[i + 1] = hash_in_place(*second);
                }
            }
            for (auto& reader : own.reader) reader.trim();
        } catch (...) {  // out of memory: no folder of this pass gets a fingerprint
            for (Folder& folder : folders) folder.failed = true;
        }
    }
    void help() noexcept {
        if (!joined.join()) return;
        work();
        joined.leave();
    }
};

// A pass over the files, with a long list handed to the helper threads at once; `finish` takes
// the rest on the calling thread. The outcome is the same as one thread's, since the bounds are
// on the sums of each folder's sizes.
std::shared_ptr<Pass> start(Listed listed) {
    auto pass = std::make_shared<Pass>(std::move(listed));
    const std::size_t count = pass->files.size();
    if (count >= 2 * files_per_thread) {
        Helpers& helpers = Helpers::get();
        const std::size_t wanted = std::min(count / files_per_thread - 1, helpers.count());
        try {
            for (std::size_t h = 0; h < wanted; ++h) helpers.run([pass] { pass->help(); });
        } catch (...) {  // not handed out: the calling thread does the rest
        }
    }
    return pass;
}

// Hashes what is left on the calling thread, waits for the helpers, and gives each folder's
// fingerprint at its place in `out`: none for a folder a file of which could not be read or that
// read more than its bound.
void finish(Pass& pass, std::span<std::optional<std::uint32_t>> out) {
    pass.work();
    pass.joined.close();
    std::size_t begin = 0;
    for (std::size_t f = 0; f < pass.folders.size(); ++f) {
        const std::size_t end = pass.folders[f].end;
        if (!pass.folders[f].failed)
            out[pass.at[f]] = combine(std::span<const std::uint32_t>(pass.hashes).subspan(begin, end - begin));
        begin = end;
    }
}

}  // namespace

std::optional<std::uint32_t> folder_fingerprint(const fs::path& addons, std::string_view folder) {
    auto files = files_loaded_by(addons, folder, game::own_toc);
    if (!files) return std::nullopt;
    Listed one;
    one.add(0, std::move(*files));
    std::optional<std::uint32_t> out;
    finish(*start(std::move(one)), std::span(&out, 1));
    return out;
}

std::vector<std::optional<std::uint32_t>> folder_fingerprints(const fs::path& addons,
                                                             std::span<const std::string> folders) {
    // The calling thread lists folders (and reads their toc and XML files) into a batch; once the
    // batch is full it goes to the helpers, and the calling thread helps finish the batch before
    // it, then lists the next one while the helpers hash this one.
    std::vector<std::optional<std::uint32_t>> out(folders.size());
    Listed listing;
    std::shared_ptr<Pass> hashing;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        auto files = files_loaded_by(addons, folders[i], game::own_toc);
        if (!files) continue;
        listing.add(i, std::move(*files));
        if (listing.files.size() < files_per_batch) continue;
        auto started = start(std::exchange(listing, Listed{}));
        if (hashing) finish(*hashing, out);
        hashing = std::move(started);
    }
    if (!listing.at.empty()) {
        auto started = start(std::move(listing));
        if (hashing) finish(*hashing, out);
        hashing = std::move(started);
    }
    if (hashing) finish(*hashing, out);
    return out;
}

}  // namespace veskarn_core::curseforge
