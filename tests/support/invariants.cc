/*
 * Checks, for tests, that a storage root on disk holds only the names and kinds of entries its
 * layout allows, and that stored content matches the digests it is filed under. check_store
 * normalises the root and runs one Checker, whose run sends each top-level directory to its own
 * check; those checks recurse through blobs, uploads, repositories, quarantine and secrets. Every
 * check appends to one shared StoreCheck: violations, temporaries left by interrupted writes or
 * collections, counts of what was found, and tags whose manifest is absent. Blobs and manifest
 * bodies are hashed again and compared with their names, and link files are read and must be whole
 * digest strings naming the expected digest. The code only reads, and a root that does not exist
 * yields an empty result.
 */
#include "tests/support/invariants.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/reference_sha256.h"
#include "tests/support/reference_sha512.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// Needs exactly length characters, each 0-9 or a-f; uppercase is rejected, so a fan-out directory
// named "AB" fails where "ab" passes.
bool is_lower_hex(const std::string &text, size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The store keeps content by SHA-256 (64 hex digits) or SHA-512 (128); the
// length of a hex digest tells which.
bool is_hex_digest(const std::string &text) {
    return is_lower_hex(text, 64) || is_lower_hex(text, 128);
}

// Looks only at the length: 128 gives "sha512" and any other length, even a malformed one, gives
// "sha256", so callers first check the text with is_hex_digest.
const char *algo_of_hex(const std::string &hex) { return hex.size() == 128 ? "sha512" : "sha256"; }

// A hex digest of the algorithm whose directory is algo.
bool is_hex_digest_of(const std::string &text, const std::string &algo) {
    // For example, a 128-digit name under a sha256 directory fails even though it is a well-formed
    // digest.
    return is_hex_digest(text) && algo == algo_of_hex(text);
}

bool is_algo_dir_name(const std::string &name) { return name == "sha256" || name == "sha512"; }

// Splits at the first colon, and the prefix must be the algorithm the hex length implies:
// "sha256:" plus 64 digits passes, while "sha512:" plus 64 digits fails. A trailing newline makes
// the hex part fail too, so link files must hold no line ending.
bool is_digest_string(const std::string &text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    std::string hex = text.substr(colon + 1);
    return is_hex_digest(hex) && text.compare(0, colon, algo_of_hex(hex)) == 0;
}

// "<hex>.ct": a manifest's content-type file.
bool is_content_type_name(const std::string &name) {
    // The size test keeps the suffix comparison in range; what is left after stripping ".ct" must
    // be a full digest, so "abc.ct" fails.
    return name.size() > 3 && name.compare(name.size() - 3, 3, ".ct") == 0 &&
           is_hex_digest(name.substr(0, name.size() - 3));
}

// "<hex>.pulled": a manifest's pull record, an empty file.
bool is_pull_record_name(const std::string &name) {
    return name.size() > 7 && name.compare(name.size() - 7, 7, ".pulled") == 0 &&
           is_hex_digest(name.substr(0, name.size() - 7));
}

// "<hex>.fetched": the mark of a manifest a mirror fetched.
bool is_fetched_mark_name(const std::string &name) {
    return name.size() > 8 && name.compare(name.size() - 8, 8, ".fetched") == 0 &&
           is_hex_digest(name.substr(0, name.size() - 8));
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool all_digits(const std::string &text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// "<id>.part", the id being 8-4-4-4-12 lowercase hex digits.
bool is_upload_file_name(const std::string &name) {
    // 36 characters of id plus ".part" make 41, with dashes at offsets 8, 13, 18 and 23, which
    // splits the id 8-4-4-4-12.
    if (name.size() != 41 || name.compare(36, 5, ".part") != 0) return false;
    for (size_t i = 0; i < 36; i++) {
        char c = name[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// "<id>.owner": the record of whose upload <id> is.
bool is_upload_owner_name(const std::string &name) {
    // 36 characters of id plus ".owner" make 42; the id is checked by building its ".part" name
    // and reusing the upload name check.
    return name.size() == 42 && name.compare(36, 6, ".owner") == 0 &&
           is_upload_file_name(name.substr(0, 36) + ".part");
}

// [A-Za-z0-9_][A-Za-z0-9._-]{0,127}
bool is_tag_name(const std::string &name) {
    // The first character cannot be '.' or '-', and a name of 129 characters is rejected.
    if (name.empty() || name.size() > 128 || !(is_alnum(name[0]) || name[0] == '_')) return false;
    for (char c : name)
        if (!(is_alnum(c) || c == '_' || c == '.' || c == '-')) return false;
    return true;
}

// One '/'-separated component of a repository name.
bool is_repo_component(const std::string &name) {
    // Any "..", even inside as in "a..b", is refused, and "_manifests" is reserved for marking
    // where a repository begins.
    if (name.empty() || name == "_manifests" || name.find("..") != std::string::npos) return false;
    for (char c : name)
        if (!(is_alnum(c) || c == '_' || c == '.' || c == '-')) return false;
    return true;
}

// "<target>.tmp-<pid>-<n>": the target's name when name is a temporary.
bool temporary_target(const std::string &name, std::string *target) {
    // rfind takes the last ".tmp-", and at == 0 refuses a name with an empty target. Traces:
    // "link.tmp-123-4" gives target "link"; "link.tmp-123" fails for want of a dash;
    // "link.tmp-12-3-4" fails because "3-4" is not all digits.
    size_t at = name.rfind(".tmp-");
    if (at == std::string::npos || at == 0) return false;
    std::string numbers = name.substr(at + 5);
    size_t dash = numbers.find('-');
    if (dash == std::string::npos || !all_digits(numbers.substr(0, dash)) ||
        !all_digits(numbers.substr(dash + 1)))
        return false;
    *target = name.substr(0, at);
    return true;
}

// "<original>.sweep-<pid>": a file garbage collection moved aside before
// removing it; the next collection puts it back or removes it.
bool swept_original(const std::string &name, std::string *original) {
    // "abc.sweep-42" gives "abc", while "abc.sweep-" fails because all_digits rejects an empty
    // pid.
    size_t at = name.rfind(".sweep-");
    if (at == std::string::npos || at == 0 || !all_digits(name.substr(at + 7))) return false;
    *original = name.substr(0, at);
    return true;
}

// SHA-256 of a whole file, streamed; empty text when it cannot be read.
std::string file_sha256_hex(const fs::path &path) {
    // Checking the open first means an unreadable file yields empty text rather than the digest of
    // no bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    ReferenceSha256 digest;
    std::vector<char> buffer(1 << 16);
    // The last read stops short and sets failbit but still reports its bytes through gcount, so
    // they are hashed before the loop ends.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0) digest.update(buffer.data(), static_cast<size_t>(in.gcount()));
    }
    // bad() separates a read error from the ordinary end of file that also ends the loop.
    if (in.bad()) return "";
    return digest.hex();
}

// Reads the whole file into memory and reports no error, so a file that cannot be read shows up as
// empty or short text, which callers then reject.
std::string read_small_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The digest of a whole file in the algorithm of the hex digest named;
// empty text when it cannot be read. (Files of SHA-512 content in the tests
// are small enough to be read whole.)
std::string file_hex_like(const fs::path &path, const std::string &named) {
    // Any name length other than 128 takes the streamed SHA-256 path.
    if (named.size() != 128) return file_sha256_hex(path);
    // Opened once only to detect failure, so an unreadable SHA-512 file gives empty text instead
    // of the digest of empty input.
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    return reference_sha512_hex(read_small_file(path));
}

enum class Kind { kFile, kDir, kOther };

// symlink_status does not follow links, so a symlink is kOther even when it points at a file, as
// is any entry whose status cannot be read; either way the callers report it as unexpected.
Kind kind_of(const fs::directory_entry &entry) {
    std::error_code ec;
    fs::file_status st = entry.symlink_status(ec);
    if (ec) return Kind::kOther;
    if (fs::is_regular_file(st)) return Kind::kFile;
    if (fs::is_directory(st)) return Kind::kDir;
    return Kind::kOther;
}

// Keeps references to the options and to the result, so both must outlive it; check_store builds
// one for a single run.
class Checker {
  public:
    Checker(const fs::path &root, const StoreCheckOptions &options, StoreCheck &out)
        : root_(root), options_(options), out_(out) {}

    // An absent root is not a fault, since nothing has been stored yet; a root that is not a
    // directory gives one violation and nothing below it is checked.
    void run() {
        std::error_code ec;
        fs::file_status status = fs::symlink_status(root_, ec);
        if (!fs::exists(status)) return;  // nothing stored yet
        if (!fs::is_directory(status)) {
            violation(root_, "the storage root is not a directory");
            return;
        }
        if (options_.root_alone_in_parent) check_parent();
        for (const auto &entry : entries(root_)) {
            std::string name = entry.path().filename().string();
            Kind kind = kind_of(entry);
            std::string target;
            // config.json is accepted only as a regular file; a directory with that name falls
            // through to unexpected.
            if (name == "config.json" && kind == Kind::kFile) continue;
            if (kind == Kind::kFile && temporary_target(name, &target) && target == "config.json") {
                temporary(entry.path());
            } else if (name == "blobs" && kind == Kind::kDir) {
                check_blobs(entry.path());
            } else if (name == "uploads" && kind == Kind::kDir) {
                check_uploads(entry.path());
            } else if (name == "repositories" && kind == Kind::kDir) {
                check_repository_dir(entry.path(), "");
            } else if (name == "quarantine" && kind == Kind::kDir) {
                check_quarantine(entry.path());
            } else if (name == "secrets" && kind == Kind::kDir) {
                check_secrets(entry.path());
            } else if (name == "cache" && kind == Kind::kDir) {
                // Derived, made again at will: not content of the store.
                continue;
            } else {
                unexpected(entry);
            }
        }
    }

  private:
    // Collects the listing before the caller acts on it. A listing error adds a violation and
    // returns whatever was read so far. Order follows directory iteration, so the order of reports
    // can vary from run to run.
    std::vector<fs::directory_entry> entries(const fs::path &dir) {
        std::vector<fs::directory_entry> list;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            list.push_back(*it);
        if (ec) violation(dir, "cannot be listed: " + ec.message());
        return list;
    }

    // Violations are recorded with paths relative to the root, as the text "path: what".
    void violation(const fs::path &path, const std::string &what) {
        out_.violations.push_back(relative(path) + ": " + what);
    }

    void unexpected(const fs::directory_entry &entry) {
        // Indexed by the Kind value, so this array must keep the order kFile, kDir, kOther of the
        // enum.
        static const char *const kKinds[] = {"file", "directory", "entry of another kind"};
        violation(entry.path(), std::string("unexpected ") + kKinds[static_cast<int>(kind_of(entry))]);
    }

    void temporary(const fs::path &path) { out_.temporaries.push_back(relative(path)); }

    // The root itself comes out as "." and is replaced by the root's own path, so messages about
    // the root stay readable.
    std::string relative(const fs::path &path) {
        std::string text = path.lexically_relative(root_).generic_string();
        return text.empty() || text == "." ? root_.generic_string() : text;
    }

    // Every sibling of the root in its parent directory is a violation; these are reported with
    // full paths because they lie outside the root.
    void check_parent() {
        fs::path parent = root_.parent_path();
        for (const auto &entry : entries(parent))
            if (entry.path().filename().string() != root_.filename())
                out_.violations.push_back(entry.path().generic_string() +
                                          ": outside the storage root");
    }

    // A file that must hold bytes whose digest is its name.
    void check_content_addressed(const fs::path &path, const std::string &hex, const char *what) {
        // An unreadable file compares as empty and is reported as "unreadable" instead of a
        // digest.
        std::string actual = file_hex_like(path, hex);
        if (actual != hex)
            violation(path, std::string(what) + " does not hold its digest's bytes (" +
                                algo_of_hex(hex) + " " + (actual.empty() ? "unreadable" : actual) +
                                ")");
    }

    // Walks <dir>/<algo>/<xx>/, the split of content by algorithm and
    // fan-out: every entry of a fan-out directory goes to visit with its
    // algorithm and fan-out name; anything else at those two levels is
    // unexpected.
    template <typename Visit>
    void walk_fanned(const fs::path &dir, Visit visit) {
        for (const auto &entry : entries(dir)) {
            std::string algo = entry.path().filename().string();
            if (!is_algo_dir_name(algo) || kind_of(entry) != Kind::kDir) {
                unexpected(entry);
                continue;
            }
            for (const auto &fan : entries(entry.path())) {
                std::string fan_name = fan.path().filename().string();
                if (!is_lower_hex(fan_name, 2) || kind_of(fan) != Kind::kDir) {
                    unexpected(fan);
                    continue;
                }
                // Entries at the third level are not filtered here; visit decides whether each one
                // belongs.
                for (const auto &file : entries(fan.path())) visit(algo, fan_name, file);
            }
        }
    }

    void check_blobs(const fs::path &blobs) {
        walk_fanned(blobs, [&](const std::string &algo, const std::string &fan_name,
                               const fs::directory_entry &blob) {
            std::string hex = blob.path().filename().string();
            std::string original;
            // A blob that collection moved aside keeps its digest name and fan-out under its
            // suffix; it is counted as a temporary, not as a blob, and is not hashed.
            if (kind_of(blob) == Kind::kFile && swept_original(hex, &original) &&
                is_hex_digest_of(original, algo) && original.compare(0, 2, fan_name) == 0) {
                temporary(blob.path());
                return;
            }
            // The name must be a digest of the algorithm directory, and its first two digits must
            // equal the fan-out: blobs/sha256/ab/ab12… passes, but blobs/sha256/cd/ab12… is
            // unexpected.
            if (!is_hex_digest_of(hex, algo) || hex.compare(0, 2, fan_name) != 0 ||
                kind_of(blob) != Kind::kFile) {
                unexpected(blob);
                return;
            }
            // Counted before hashing, so a blob with the wrong bytes still counts and also yields
            // a violation.
            out_.blobs++;
            check_content_addressed(blob.path(), hex, "blob");
        });
    }

    void check_uploads(const fs::path &uploads) {
        for (const auto &entry : entries(uploads)) {
            std::string name = entry.path().filename().string(), original;
            std::string target;
            // Upload files are only counted; their bytes are not checked.
            if (kind_of(entry) == Kind::kFile && is_upload_file_name(name)) {
                out_.uploads++;
            } else if (kind_of(entry) == Kind::kFile && is_upload_owner_name(name)) {
                // An upload's owner record. One without its upload is what a
                // process that ended between the two removals leaves, and
                // garbage collection removes.
                if (!fs::exists(uploads / (name.substr(0, 36) + ".part"))) temporary(entry.path());
            } else if (kind_of(entry) == Kind::kFile && temporary_target(name, &target) &&
                       is_upload_owner_name(target)) {
                // A half-written owner record is a temporary, but only when its target is a
                // well-formed owner name.
                temporary(entry.path());
            } else if (kind_of(entry) == Kind::kFile && swept_original(name, &original) &&
                       is_upload_file_name(original)) {
                // Only upload files may be swept; a swept owner record is reported as unexpected.
                temporary(entry.path());
            } else {
                unexpected(entry);
            }
        }
    }

    // What the integrity check moved aside: files and directories of any
    // name, nothing of another kind.
    // The store's secrets (reg_storage_secret): 32-byte files named
    // [a-z0-9-], the temporaries of their making, and the empty lock that
    // processes making one take turns on.
    void check_secrets(const fs::path &dir) {
        for (const auto &entry : entries(dir)) {
            std::string name = entry.path().filename().string();
            std::string target;
            // A temporary is accepted here whatever its target is named.
            if (kind_of(entry) == Kind::kFile && temporary_target(name, &target)) {
                temporary(entry.path());
                continue;
            }
            // The lock that processes making a secret take turns on: an
            // empty file.
            if (name == ".lock" && kind_of(entry) == Kind::kFile) {
                std::error_code ec;
                // file_size with an error code returns -1 on failure, which differs from 0, so a
                // lock whose size cannot be read is reported as well.
                if (fs::file_size(entry.path(), ec) != 0) violation(entry.path(), "a lock that holds bytes");
                continue;
            }
            // A dot is not an allowed character, which is why ".lock" is handled before this test.
            bool named = !name.empty() && name.find_first_not_of(
                                              "abcdefghijklmnopqrstuvwxyz0123456789-") ==
                                              std::string::npos;
            std::error_code ec;
            // As with the lock, a size that cannot be read comes back as -1 and fails the 32-byte
            // test.
            if (!named || kind_of(entry) != Kind::kFile || fs::file_size(entry.path(), ec) != 32)
                violation(entry.path(), "not a secret of 32 bytes");
        }
    }

    // Recurses to any depth, counting each file and each directory under quarantine; only entries
    // of another kind are reported.
    void check_quarantine(const fs::path &dir) {
        for (const auto &entry : entries(dir)) {
            Kind kind = kind_of(entry);
            if (kind == Kind::kDir) {
                out_.quarantined_dirs++;
                check_quarantine(entry.path());
            } else if (kind == Kind::kFile) {
                out_.quarantined++;
            } else {
                unexpected(entry);
            }
        }
    }

    // A directory under repositories: the path components of repository
    // names, and _manifests where a repository begins.
    void check_repository_dir(const fs::path &dir, const std::string &name) {
        // name gathers the components walked so far. At the top, name is empty, so "_manifests"
        // there is refused by is_repo_component. A directory may hold both _manifests and further
        // components, so one repository name can be a prefix of another.
        for (const auto &entry : entries(dir)) {
            std::string component = entry.path().filename().string();
            if (kind_of(entry) != Kind::kDir) {
                unexpected(entry);
            } else if (component == "_manifests" && !name.empty()) {
                check_manifests(entry.path());
            } else if (is_repo_component(component) &&
                       name.size() + 1 + component.size() <= 255) {
                check_repository_dir(entry.path(), name.empty() ? component : name + "/" + component);
            } else {
                unexpected(entry);
            }
        }
    }

    void check_manifests(const fs::path &manifests) {
        for (const auto &entry : entries(manifests)) {
            std::string name = entry.path().filename().string();
            Kind kind = kind_of(entry);
            std::string target;
            // A manifest body is named by its bare hex with no algorithm directory, and
            // file_hex_like picks the algorithm from the length of that name.
            if (kind == Kind::kFile && is_hex_digest(name)) {
                out_.manifests++;
                check_content_addressed(entry.path(), name, "manifest body");
            } else if (kind == Kind::kFile &&
                       (is_content_type_name(name) || is_fetched_mark_name(name))) {
                // Content-type files and fetched marks are accepted by name alone; their contents
                // are not checked.
                continue;
            } else if (kind == Kind::kFile && is_pull_record_name(name)) {
                // Pull records carry no data, so any byte in one is a violation.
                if (fs::file_size(entry.path()) != 0)
                    violation(entry.path(), "a pull record that is not empty");
            } else if (kind == Kind::kFile && temporary_target(name, &target) &&
                       (is_hex_digest(target) || is_content_type_name(target) ||
                        is_fetched_mark_name(target))) {
                temporary(entry.path());
            } else if (kind == Kind::kDir && name == "revisions") {
                check_revisions(entry.path());
            } else if (kind == Kind::kDir && name == "tags") {
                check_tags(entry.path(), manifests);
            } else if (kind == Kind::kDir && name == "referrers") {
                check_referrers(entry.path());
            } else if (kind == Kind::kDir && name == "blobs") {
                check_blob_links(entry.path());
            } else {
                unexpected(entry);
            }
        }
    }

    // A directory that may hold only a link file and its temporaries;
    // calls on_link with the path of the link when there is one.
    template <typename OnLink>
    void check_link_dir(const fs::path &dir, OnLink on_link) {
        // Anything that is not a regular file, including a directory named "link", is unexpected.
        for (const auto &entry : entries(dir)) {
            std::string name = entry.path().filename().string();
            std::string target;
            if (kind_of(entry) != Kind::kFile) {
                unexpected(entry);
            } else if (name == "link") {
                on_link(entry.path());
            } else if (temporary_target(name, &target) && target == "link") {
                temporary(entry.path());
            } else {
                unexpected(entry);
            }
        }
    }

    // The link's text when it is a whole digest string, else empty (and a
    // violation).
    std::string read_link(const fs::path &link) {
        // The whole text must be the digest string, so "sha256:<hex>\n" fails, and the size in the
        // message shows how far it was off.
        std::string text = read_small_file(link);
        if (is_digest_string(text)) return text;
        violation(link, "link is not a whole digest string (" + std::to_string(text.size()) +
                            " bytes)");
        return "";
    }

    void check_revisions(const fs::path &revisions) {
        for (const auto &entry : entries(revisions)) {
            std::string algo = entry.path().filename().string();
            if (!is_algo_dir_name(algo) || kind_of(entry) != Kind::kDir) {
                unexpected(entry);
                continue;
            }
            for (const auto &rev : entries(entry.path())) {
                std::string hex = rev.path().filename().string();
                if (!is_hex_digest_of(hex, algo) || kind_of(rev) != Kind::kDir) {
                    unexpected(rev);
                    continue;
                }
                check_link_dir(rev.path(), [&](const fs::path &link) {
                    // Counted before the link is read, so malformed revision links are still
                    // counted.
                    out_.revisions++;
                    std::string text = read_link(link);
                    // Everything after the colon must equal the directory's hex. read_link has
                    // already matched the prefix to the hex length, and the directory has already
                    // matched its algorithm, so revisions/sha256/<h>/link must hold exactly
                    // "sha256:<h>".
                    if (!text.empty() && text.substr(text.find(':') + 1) != hex)
                        violation(link, "revision link names another digest: " + text);
                });
            }
        }
    }

    // referrers/<algo>/<subject hex>/<hex>: each a link holding the digest
    // string of its own name. A link may outlive its manifest (the reader
    // passes over it); its form must hold.
    void check_referrers(const fs::path &referrers) {
        for (const auto &entry : entries(referrers)) {
            std::string algo = entry.path().filename().string();
            if (!is_algo_dir_name(algo) || kind_of(entry) != Kind::kDir) {
                unexpected(entry);
                continue;
            }
            for (const auto &subject : entries(entry.path())) {
                if (!is_hex_digest_of(subject.path().filename().string(), algo) ||
                    kind_of(subject) != Kind::kDir) {
                    unexpected(subject);
                    continue;
                }
                for (const auto &link : entries(subject.path())) {
                    std::string name = link.path().filename().string();
                    std::string target;
                    if (kind_of(link) != Kind::kFile) {
                        unexpected(link);
                    } else if (is_hex_digest(name)) {
                        // Referrer links are not counted and their manifests are not looked up;
                        // only their form is checked.
                        std::string text = read_link(link.path());
                        if (!text.empty() && text.substr(text.find(':') + 1) != name)
                            violation(link.path(), "referrer link names another digest: " + text);
                    } else if (temporary_target(name, &target) && is_hex_digest(target)) {
                        temporary(link.path());
                    } else {
                        unexpected(link);
                    }
                }
            }
        }
    }

    // blobs/<algo>/<xx>/<hex>: the blobs the repository holds, each a link
    // holding the digest string of its own name. A link may outlive its
    // blob until the next collection; its form must hold.
    void check_blob_links(const fs::path &blobs) {
        walk_fanned(blobs, [&](const std::string &algo, const std::string &fan_name,
                               const fs::directory_entry &link) {
            std::string name = link.path().filename().string(), target, original;
            // The temporary form is tried first, and the swept form only when it is not a
            // temporary. Either way, the underlying digest is then held to the same algorithm and
            // fan-out rules as a live link.
            bool is_temporary = temporary_target(name, &target);
            bool is_swept = !is_temporary && swept_original(name, &original);
            std::string hex = is_temporary ? target : is_swept ? original : name;
            if (kind_of(link) != Kind::kFile || !is_hex_digest_of(hex, algo) ||
                hex.compare(0, 2, fan_name) != 0) {
                unexpected(link);
            } else if (is_temporary || is_swept) {
                temporary(link.path());
            } else {
                std::string text = read_link(link.path());
                // A live link must hold the digest string of its own name.
                if (!text.empty() && text.substr(text.find(':') + 1) != name)
                    violation(link.path(), "blob link names another digest: " + text);
            }
        });
    }

    void check_tags(const fs::path &tags, const fs::path &manifests) {
        for (const auto &entry : entries(tags)) {
            // Each tag directory may hold only a "current" directory, and that may hold only a
            // link and its temporaries.
            if (!is_tag_name(entry.path().filename().string()) || kind_of(entry) != Kind::kDir) {
                unexpected(entry);
                continue;
            }
            for (const auto &current : entries(entry.path())) {
                if (current.path().filename().string() != "current" || kind_of(current) != Kind::kDir) {
                    unexpected(current);
                    continue;
                }
                check_link_dir(current.path(), [&](const fs::path &link) {
                    out_.tags++;
                    std::string text = read_link(link);
                    if (text.empty()) return;
                    std::error_code ec;
                    // Both "sha256:" and "sha512:" are 7 characters long, so substr(7) leaves the
                    // hex, which is the body's file name in _manifests.
                    if (fs::is_regular_file(manifests / text.substr(7), ec)) return;
                    std::string what = "tag names " + text + " whose manifest body is absent";
                    // The options decide whether a tag naming an absent manifest is a violation or
                    // is only listed in dangling_tags.
                    if (options_.dangling_tag_is_violation)
                        violation(link, what);
                    else
                        out_.dangling_tags.push_back(relative(link) + ": " + what);
                });
            }
        }
    }

    // Kept normalised by check_store, so relative paths and the parent's sibling check compare
    // against a path with a final component.
    fs::path root_;
    const StoreCheckOptions &options_;
    StoreCheck &out_;
};

}  // namespace

// A trailing separator normalises to a path with an empty filename: "store/" stays "store/", and
// parent_path turns it into "store". Without this, check_parent would list the wrong directory.
StoreCheck check_store(const std::string &root, const StoreCheckOptions &options) {
    StoreCheck result;
    fs::path path = fs::path(root).lexically_normal();
    if (!path.has_filename()) path = path.parent_path();
    Checker(path, options, result).run();
    return result;
}

// Uses check_store's default options and keeps only the violations, dropping the counts and
// temporaries.
std::vector<std::string> store_invariant_violations(const std::string &root) {
    return check_store(root).violations;
}

// Every line, the last one included, ends with a newline, and an empty list gives empty text.
std::string join_lines(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &line : lines) text += line + "\n";
    return text;
}

}  // namespace testing_support
