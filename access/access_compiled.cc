// The compiled form of a policy, and the policy in force.
//
// A process that starts for one request would otherwise read, parse and
// check the whole text (120 µs of CPU and some 90 fresh pages for 1,000
// rules). The compiled form is the arrays decisions read and the strings
// they name, in one file that is read into one buffer and decided on where
// it lies. It is kept in a cache folder (the store's cache/access, named by
// the edge), one file per policy path, written by the programs themselves
// atomically (a temporary renamed into place), so no operator has to make
// it.
//
// A compiled form is used only for the policy file's current bytes. Its
// header carries the SHA-256 of the text it came from, and the file's
// identity (device, file number, size, modification and change times) as
// it was queried just before that text was read. A load queries the file:
//
// - When the identity is the recorded one and the file had settled when it
//   was read (its change time at least kSettleSeconds before the read), the
//   bytes are the ones hashed: any write since would have set the change
//   time to the file system's clock at the write, later than the read and
//   so later than the recorded change time, and the change time cannot be
//   set back by any program (cp -p and rsync -t set the modification time,
//   and the change time with it to now). One attribute query decides.
// - Otherwise (edited, replaced, copied with its old times, or changed
//   too recently to trust its times) the text is read and hashed: the same
//   hash uses the compiled form, another hash is parsed, and the compiled
//   form of a sound text is written again with the identity seen now.
//
// So an edit of the same length within one timestamp tick, or a file put
// back with its old time, is seen at the next request, and for the first
// seconds after an edit every load hashes the text (some 50 µs for 100 KiB)
// until the file has settled. The same rule keeps a long-lived responder's
// policy (access_policy_current). Every count and offset of a compiled file
// is checked before use; one that fails a check is not used.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "access/access.h"
#include "access/access_internal.h"
#include "digest/sha256.h"
#include "platform/platform.h"

using namespace access_internal;

namespace {

// A file whose change time is at least this much older than the moment its
// text was read has settled: its times tell whether it changed since.
// Longer than any timestamp step of a file system (FAT's 2 s) and the lag
// of a kernel's coarse clock.
constexpr int64_t kSettleSeconds = 3;

const char kCompiledMagic[8] = {'T', 'W', 'A', 'P', 'O', 'L', '0', '2'};

// The policy file as it was queried before its text was read.
struct Identity {
    uint64_t device = 0;
    uint64_t file_id = 0;
    int64_t size = -1;
    int64_t mtime_ns = 0;
    int64_t change_ns = 0;
    uint32_t known = 0;  // 1 when the query told device, file number and change time
};

struct CompiledHeader {
    char magic[8];
    uint8_t text_sha256[32];
    int64_t text_size;
    uint64_t device;
    uint64_t file_id;
    int64_t mtime_ns;
    int64_t change_ns;
    int64_t read_at;  // seconds since 1970-01-01 UTC, taken before the text was read
    uint32_t identity_known;
    uint32_t group_count, member_count, who_count, pattern_count, rule_count;
    uint32_t strings_size;
    uint32_t realm;  // an offset into the strings; "" for the default realm
    uint32_t reserved[2];
};
static_assert(sizeof(CompiledHeader) == 128, "the header is 128 bytes");

// The folder of the compiled forms ("" for none), and whether this process
// may write there.
std::string s_cache_dir;
bool s_cache_writable;

Identity identity_of(const plat_attr &a) {
    Identity id;
    id.size = a.size;
    id.mtime_ns = a.mtime_ns;
    if (a.identity_known) {
        id.known = 1;
        id.device = a.device;
        id.file_id = a.file_id;
        id.change_ns = a.change_ns;
    }
    return id;
}

bool same_identity(const Identity &a, const Identity &b) {
    return a.known && b.known && a.device == b.device && a.file_id == b.file_id &&
           a.size == b.size && a.mtime_ns == b.mtime_ns && a.change_ns == b.change_ns;
}

// Whether a file of identity id, whose text was read at read_at (seconds),
// had settled then (see the top of this file).
bool settled(const Identity &id, int64_t read_at) {
    if (!id.known) return false;
    // Floor division: a change time before 1970 is not special.
    int64_t change_s = id.change_ns / 1000000000 - (id.change_ns % 1000000000 < 0 ? 1 : 0);
    return change_s <= read_at - kSettleSeconds;
}

// The SHA-256 of bytes: 32 raw bytes.
std::string sha256_of(const void *data, size_t length) {
    uint8_t raw[32];
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data, length);
    sha256_final(&ctx, raw);
    return std::string(reinterpret_cast<const char *>(raw), sizeof raw);
}

// Hex of the SHA-256 of bytes.
std::string sha256_hex(const void *data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string raw = sha256_of(data, length), hex;
    for (unsigned char b : raw) {
        hex += digits[b >> 4];
        hex += digits[b & 0x0f];
    }
    return hex;
}

// The compiled form's file for the policy path: named by the SHA-256 of
// the path as the deployment gives it, so no text of it reaches a name.
std::string entry_path(const char *path) {
    return s_cache_dir + PLAT_SEP_STR + sha256_hex(path, strlen(path));
}

size_t compiled_size(const CompiledHeader &h) {
    return sizeof h + sizeof(Group) * h.group_count + sizeof(uint32_t) * h.member_count +
           sizeof(Who) * h.who_count + sizeof(uint32_t) * h.pattern_count +
           sizeof(Rule) * h.rule_count + h.strings_size;
}

// Points p's arrays into its compiled text (a whole compiled file, which
// p owns) and checks them: 0, with the header in *out; -1 when anything is
// out of place.
int use_compiled(access_policy *p, CompiledHeader *out) {
    if (p->length < sizeof(CompiledHeader)) return -1;
    CompiledHeader h;
    memcpy(&h, p->text, sizeof h);
    if (memcmp(h.magic, kCompiledMagic, sizeof h.magic) != 0) return -1;
    // Each count below the file's size keeps the sum from overflowing.
    const uint32_t counts[] = {h.group_count, h.member_count, h.who_count, h.pattern_count,
                               h.rule_count, h.strings_size};
    for (uint32_t c : counts) {
        if (c > ACCESS_POLICY_MAX) return -1;
    }
    if (compiled_size(h) != p->length || h.strings_size == 0) return -1;
    const char *at = p->text + sizeof h;
    p->group_at = reinterpret_cast<const Group *>(at);
    at += sizeof(Group) * h.group_count;
    p->member_at = reinterpret_cast<const uint32_t *>(at);
    at += sizeof(uint32_t) * h.member_count;
    p->who_at = reinterpret_cast<const Who *>(at);
    at += sizeof(Who) * h.who_count;
    p->pattern_at = reinterpret_cast<const uint32_t *>(at);
    at += sizeof(uint32_t) * h.pattern_count;
    p->rule_at = reinterpret_cast<const Rule *>(at);
    at += sizeof(Rule) * h.rule_count;
    p->strings = at;
    uint32_t n = h.strings_size;
    if (p->strings[n - 1] != '\0' || h.realm >= n) return -1;
    for (uint32_t i = 0; i < h.group_count; i++) {
        const Group &g = p->group_at[i];
        if (g.name >= n || g.member_begin > g.member_end || g.member_end > h.member_count) return -1;
    }
    for (uint32_t i = 0; i < h.member_count; i++) {
        if (p->member_at[i] >= n) return -1;
    }
    for (uint32_t i = 0; i < h.who_count; i++) {
        const Who &w = p->who_at[i];
        if (w.kind > kGroup || w.name >= n) return -1;
        if (w.kind == kGroup && (w.group < 0 || static_cast<uint32_t>(w.group) >= h.group_count))
            return -1;
    }
    for (uint32_t i = 0; i < h.pattern_count; i++) {
        if (p->pattern_at[i] >= n) return -1;
    }
    for (uint32_t i = 0; i < h.rule_count; i++) {
        const Rule &r = p->rule_at[i];
        if (r.who_begin > r.who_end || r.who_end > h.who_count || r.pattern_begin > r.pattern_end ||
            r.pattern_end > h.pattern_count || (r.actions & ~7u) != 0)
            return -1;
    }
    const char *realm = p->strings + h.realm;
    for (const char *c = realm; *c; c++) {
        if (*c < 0x20 || *c > 0x7e || *c == '"' || *c == '\\') return -1;
    }
    if (realm[0] != '\0') p->realm = realm;
    p->group_count = h.group_count;
    p->member_count = h.member_count;
    p->who_count = h.who_count;
    p->pattern_count = h.pattern_count;
    p->rule_count = h.rule_count;
    *out = h;
    return 0;
}

// The compiled form kept for path, checked (NULL when there is none that
// passes the checks), with its header in *h.
access_policy *read_entry(const char *path, CompiledHeader *h) {
    if (s_cache_dir.empty()) return nullptr;
    std::string entry = entry_path(path);
    char *text = nullptr;
    size_t length = 0;
    plat_attr attr;
    std::string why;
    if (read_policy_file(entry.c_str(), &text, &length, &attr, &why) != 0) return nullptr;
    auto *p = new (std::nothrow) access_policy;
    if (p == nullptr) {
        free(text);
        return nullptr;
    }
    p->text = text;
    p->length = length;
    if (use_compiled(p, h) != 0) {
        access_policy_free(p);
        return nullptr;
    }
    return p;
}

// Appends s (with its NUL) to strings; gives its offset.
uint32_t add_string(std::string *strings, const char *s) {
    uint32_t at = static_cast<uint32_t>(strings->size());
    strings->append(s);
    strings->push_back('\0');
    return at;
}

// The compiled form of the sound policy p (parsed from its text, not read
// from a compiled file), with hash and size of the text it came from, and
// the identity of the file and the moment before its text was read.
std::string serialise(const access_policy &p, const std::string &hash, int64_t text_size,
                      const Identity &id, int64_t read_at) {
    // The strings the arrays name, copied into one block; the arrays are
    // those of the parsed policy with their offsets moved to the block.
    std::string strings;
    CompiledHeader h{};
    memcpy(h.magic, kCompiledMagic, sizeof h.magic);
    memcpy(h.text_sha256, hash.data(), sizeof h.text_sha256);
    h.text_size = text_size;
    h.device = id.device;
    h.file_id = id.file_id;
    h.mtime_ns = id.mtime_ns;
    h.change_ns = id.change_ns;
    h.identity_known = id.known;
    h.read_at = read_at;
    h.realm = add_string(&strings, p.realm == kDefaultRealm ? "" : p.realm);
    std::vector<Group> groups = p.groups;
    for (Group &g : groups) g.name = add_string(&strings, p.text + g.name);
    std::vector<uint32_t> members = p.members;
    for (uint32_t &m : members) m = add_string(&strings, p.text + m);
    std::vector<Who> whos = p.whos;
    for (Who &w : whos) w.name = w.kind == kUser ? add_string(&strings, p.text + w.name) : 0;
    std::vector<uint32_t> patterns = p.patterns;
    for (uint32_t &q : patterns) q = add_string(&strings, p.text + q);
    h.group_count = static_cast<uint32_t>(groups.size());
    h.member_count = static_cast<uint32_t>(members.size());
    h.who_count = static_cast<uint32_t>(whos.size());
    h.pattern_count = static_cast<uint32_t>(patterns.size());
    h.rule_count = static_cast<uint32_t>(p.rules.size());
    h.strings_size = static_cast<uint32_t>(strings.size());
    std::string out(reinterpret_cast<const char *>(&h), sizeof h);
    out.append(reinterpret_cast<const char *>(groups.data()), sizeof(Group) * groups.size());
    out.append(reinterpret_cast<const char *>(members.data()), sizeof(uint32_t) * members.size());
    out.append(reinterpret_cast<const char *>(whos.data()), sizeof(Who) * whos.size());
    out.append(reinterpret_cast<const char *>(patterns.data()), sizeof(uint32_t) * patterns.size());
    out.append(reinterpret_cast<const char *>(p.rules.data()), sizeof(Rule) * p.rules.size());
    out.append(strings);
    return out;
}

// The same compiled bytes with another identity and read time in the
// header (a compiled form confirmed by hashing the text again).
std::string restamped(const access_policy &compiled, const Identity &id, int64_t read_at) {
    std::string out(compiled.text, compiled.length);
    CompiledHeader h;
    memcpy(&h, out.data(), sizeof h);
    h.device = id.device;
    h.file_id = id.file_id;
    h.mtime_ns = id.mtime_ns;
    h.change_ns = id.change_ns;
    h.identity_known = id.known;
    h.read_at = read_at;
    memcpy(&out[0], &h, sizeof h);
    return out;
}

// Makes the folder dir, and its parent when that is missing too.
bool make_cache_dir(const std::string &dir) {
    if (plat_mkdir(dir.c_str()) != PLAT_MKDIR_FAILED) return true;
    size_t cut = dir.size();
    while (cut > 0 && !plat_is_sep(dir[cut - 1])) cut--;
    if (cut <= 1) return false;
    std::string parent = dir.substr(0, cut - 1);
    if (plat_mkdir(parent.c_str()) == PLAT_MKDIR_FAILED) return false;
    return plat_mkdir(dir.c_str()) != PLAT_MKDIR_FAILED;
}

// Writes bytes as the compiled form of path: a temporary of this process
// beside it, written, synced and renamed into place, so that no reader
// sees a part of it. The entry's path, or "" with *why.
std::string write_entry(const char *path, const std::string &bytes, std::string *why) {
    if (s_cache_dir.empty()) {
        *why = "no cache folder for compiled policies";
        return "";
    }
    if (!s_cache_writable) {
        *why = "the cache folder for compiled policies is not to be written";
        return "";
    }
    std::string target = entry_path(path);
    std::string temporary = target + ".tmp-" + std::to_string(plat_process_id());
    plat_remove(temporary.c_str());
    FILE *f = plat_fcreate_new(temporary.c_str());
    if (f == nullptr && make_cache_dir(s_cache_dir)) f = plat_fcreate_new(temporary.c_str());
    if (f == nullptr) {
        *why = "cannot create " + temporary;
        return "";
    }
    bool written = plat_fwrite(bytes.data(), bytes.size(), f) == bytes.size() && plat_fsync(f) == 0;
    written = plat_fclose(f) == 0 && written;
    if (!written || plat_rename(temporary.c_str(), target.c_str()) != 0) {
        plat_remove(temporary.c_str());
        *why = "cannot write " + target;
        return "";
    }
    return target;
}

// What a load came to.
struct Loaded {
    access_policy *policy = nullptr;  // never NULL unless memory ran out
    Identity identity;                // the file's, queried before its text was read
    int64_t read_at = 0;              // when (seconds); 0 when no text was read
    std::string text_hash;            // SHA-256 of the text (32 bytes); "" when the file was not read
    bool from_file = false;           // the file was read (the policy may still be broken)
};

// Loads the policy file at path, by its compiled form where that is the
// file's own (see the top of this file), writing a compiled form when the
// one kept is missing or not the file's; a sound policy or a broken one
// (which is never compiled). A compiled form that cannot be written is
// only a loss of speed.
Loaded load(const char *path) {
    Loaded out;
    plat_attr before;
    int queried = plat_stat_identity(path, &before);
    if (queried == 0 && before.is_file) out.identity = identity_of(before);
    int64_t now = plat_time_seconds();
    CompiledHeader h{};
    access_policy *kept = queried == 0 && before.is_file ? read_entry(path, &h) : nullptr;
    if (kept != nullptr) {
        Identity recorded;
        recorded.device = h.device;
        recorded.file_id = h.file_id;
        recorded.size = h.text_size;
        recorded.mtime_ns = h.mtime_ns;
        recorded.change_ns = h.change_ns;
        recorded.known = h.identity_known;
        if (same_identity(recorded, out.identity) && settled(recorded, h.read_at)) {
            out.policy = kept;
            out.read_at = h.read_at;
            out.from_file = true;
            out.text_hash.assign(reinterpret_cast<const char *>(h.text_sha256), sizeof h.text_sha256);
            return out;
        }
    }
    // The text decides: read, hashed, and parsed unless the kept compiled
    // form is of the same bytes.
    char *text = nullptr;
    size_t length = 0;
    plat_attr attr;
    std::string why;
    if (read_policy_file(path, &text, &length, &attr, &why) != 0) {
        access_policy_free(kept);
        out.policy = broken_policy(why);
        return out;
    }
    out.from_file = true;
    out.read_at = now;
    out.text_hash = sha256_of(text, length);
    // The file opened must be the one queried; otherwise the identity
    // recorded would not be that of these bytes.
    Identity opened = identity_of(attr);
    bool same_file = same_identity(opened, out.identity);
    if (!same_file) out.identity = Identity{};
    bool kept_matches = false;
    if (kept != nullptr && h.text_size == static_cast<int64_t>(length))
        kept_matches = memcmp(h.text_sha256, out.text_hash.data(), sizeof h.text_sha256) == 0;
    if (kept_matches) {
        free(text);
        // Confirmed by the hash: stamped with the identity seen now, so
        // that the next load decides by one query once the file settled.
        if (same_file && out.identity.known)
            write_entry(path, restamped(*kept, out.identity, now), &why);
        out.policy = kept;
        return out;
    }
    access_policy_free(kept);
    auto *p = new (std::nothrow) access_policy;
    if (p == nullptr) {
        free(text);
        return out;
    }
    parse_file_text(p, text, length);
    out.policy = p;
    if (!p->broken && !s_cache_dir.empty())
        write_entry(path, serialise(*p, out.text_hash, static_cast<int64_t>(length), out.identity, now),
                    &why);
    return out;
}

}  // namespace

extern "C" {

void access_policy_cache_dir_set(const char *dir, int may_write) {
    s_cache_dir = dir != nullptr ? dir : "";
    s_cache_writable = may_write != 0;
}

access_policy *access_policy_load(const char *path) {
    if (path == nullptr || path[0] == '\0') return broken_policy("no policy file named");
    return load(path).policy;
}

const access_policy *access_policy_current(const char *path) {
    // The policy of the last call, the path it came from, and the file as
    // it was queried before its text was read; kept while one query shows
    // the same settled file.
    static access_policy *current;
    static std::string current_path;
    static Identity current_identity;
    static int64_t current_read_at;
    static std::string current_hash;
    if (path == nullptr) path = "";
    if (current != nullptr && !current_hash.empty() && current_path == path) {
        plat_attr now;
        if (plat_stat_identity(path, &now) == 0 && now.is_file &&
            same_identity(identity_of(now), current_identity) &&
            settled(current_identity, current_read_at))
            return current;
    }
    if (path[0] == '\0') {
        access_policy_free(current);
        current = broken_policy("no policy file named");
        current_path.clear();
        current_hash.clear();
        return current;
    }
    Loaded loaded = load(path);
    if (loaded.policy == nullptr) {
        access_policy_free(current);
        current = nullptr;
        current_hash.clear();
        return nullptr;
    }
    // The same bytes as before: the policy in hand stays (pointers into
    // it that a caller holds stay good), with the newer identity.
    bool same_text = current != nullptr && current_path == path && !current_hash.empty() &&
                     loaded.text_hash == current_hash && !loaded.policy->broken &&
                     !current->broken;
    if (same_text) {
        access_policy_free(loaded.policy);
    } else {
        access_policy_free(current);
        current = loaded.policy;
    }
    current_path = path;
    current_identity = loaded.identity;
    current_read_at = loaded.read_at;
    // Only a policy read from the file is kept past this call; a failed read
    // is tried again by the next.
    current_hash = loaded.from_file ? loaded.text_hash : "";
    return current;
}

int access_policy_compile(const char *path, char *message, size_t message_size) {
    auto say = [&](const std::string &text) {
        if (message != nullptr && message_size > 0) snprintf(message, message_size, "%s", text.c_str());
    };
    if (path == nullptr || path[0] == '\0') {
        say("no policy file named");
        return -1;
    }
    if (s_cache_dir.empty() || !s_cache_writable) {
        say("no cache folder to write compiled policies into");
        return -1;
    }
    plat_attr before;
    Identity id;
    if (plat_stat_identity(path, &before) == 0 && before.is_file) id = identity_of(before);
    int64_t now = plat_time_seconds();
    char *text = nullptr;
    size_t length = 0;
    plat_attr attr;
    std::string why;
    if (read_policy_file(path, &text, &length, &attr, &why) != 0) {
        say(why);
        return -1;
    }
    if (!same_identity(identity_of(attr), id)) id = Identity{};
    std::string hash = sha256_of(text, length);
    access_policy p;
    parse_file_text(&p, text, length);
    if (p.broken) {
        say(p.error);
        free(p.text);
        return -1;
    }
    std::string bytes = serialise(p, hash, static_cast<int64_t>(length), id, now);
    free(p.text);
    p.text = nullptr;
    std::string written = write_entry(path, bytes, &why);
    if (written.empty()) {
        say(why);
        return -1;
    }
    say(written);
    return 0;
}

}  // extern "C"
