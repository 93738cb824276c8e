// Tags that stay: the guard the registry installs, and the checks the puts
// and deletions ask before they change a tag or take a manifest away.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "storage/layout.h"
#include "storage/reg_storage.h"
#include "storage/tags_immutable_internal.h"

namespace {

reg_tag_guard_fn s_guard;
void *s_guard_context;

constexpr size_t kWhyMax = 512;

// 1 when tag of repo_name stays, with the rule in why (kWhyMax bytes).
bool guarded(const char *repo_name, const char *tag, char *why) {
    why[0] = '\0';
    if (s_guard == nullptr) return false;
    int stays = s_guard(s_guard_context, repo_name, tag, why, kWhyMax);
    why[kWhyMax - 1] = '\0';
    return stays != 0;
}

void refuse_move(const char *repo_name, const char *tag, const char *why) {
    set_status_error(REG_STATUS_DENIED,
                     "tag %s:%s is immutable (%s): it keeps the manifest it names", repo_name,
                     tag, why);
}

}  // namespace

extern "C" void reg_tag_guard_set(reg_tag_guard_fn guard, void *context) {
    s_guard = guard;
    s_guard_context = context;
}

int tag_move_refused(const char *repo_name, const char *tag, const char *hex) {
    char why[kWhyMax];
    if (!guarded(repo_name, tag, why)) return 0;
    char path[REG_PATH_MAX], current[REG_HEX_SIZE];
    manifest_tag_path(repo_name, tag, path, sizeof path);
    switch (read_link(path, current)) {
        case LINK_ABSENT:
            return 0;
        case LINK_OK:
            if (strcmp(current, hex) == 0) return 0;
            refuse_move(repo_name, tag, why);
            return -1;
        default:
            // A tag whose link cannot be read may name anything: it is not
            // replaced by a write that cannot tell what it moves.
            set_error("cannot read the immutable tag %s:%s", repo_name, tag);
            return -1;
    }
}

int tag_write_guarded(const char *repo_name, const char *tag, const char *hex, int *handled) {
    char why[kWhyMax];
    *handled = 0;
    if (!guarded(repo_name, tag, why)) return 0;
    *handled = 1;
    char dir[REG_PATH_MAX], path[REG_PATH_MAX], current[REG_HEX_SIZE];
    manifest_tag_dir(repo_name, tag, dir, sizeof dir);
    manifest_tag_path(repo_name, tag, path, sizeof path);
    if (mkdirs(dir) != 0) {
        set_error("mkdirs tag dir failed");
        return -1;
    }
    int written = write_link_new(path, hex);
    if (written == WRITE_NEW_DONE) return 0;
    if (written != WRITE_NEW_EXISTS) {
        set_error("write tag link failed");
        return -1;
    }
    // Written already, by an earlier push or by one racing this one: the
    // same manifest again is a retry, another one a move.
    link_state state = read_link(path, current);
    if (state == LINK_OK && strcmp(current, hex) == 0) return 0;
    if (state != LINK_OK) {
        set_error("cannot read the immutable tag %s:%s", repo_name, tag);
        return -1;
    }
    refuse_move(repo_name, tag, why);
    return -1;
}

int tag_delete_refused(const char *repo_name, const char *tag) {
    char why[kWhyMax];
    if (!guarded(repo_name, tag, why)) return 0;
    set_status_error(REG_STATUS_DENIED, "tag %s:%s is immutable (%s): it is never deleted",
                     repo_name, tag, why);
    return -1;
}

int manifest_removal_refused(const char *repo_name, const char *hex) {
    if (s_guard == nullptr) return 0;
    return unless_out_of_memory(-1, [&] {
        std::vector<tag_link> tags;
        if (read_tags(repo_name, &tags) != 0) {
            set_error("cannot read the tags of %s", repo_name);
            return -1;
        }
        char why[kWhyMax];
        for (const tag_link &tag : tags) {
            if (!guarded(repo_name, tag.name.c_str(), why)) continue;
            if (tag.state != LINK_OK) {
                set_error("cannot read the immutable tag %s:%s", repo_name, tag.name.c_str());
                return -1;
            }
            bool keeps = tag.hex == hex;
            if (!keeps) {
                // An index the tag names keeps the manifests it lists.
                std::string body;
                manifest_refs refs;
                if (read_manifest_body(repo_name, tag.hex.c_str(), &body) == 0 &&
                    manifest_references(body.data(), body.size(), &refs) == 0) {
                    digest_key key = key_of_hex(hex);
                    for (const digest_key &listed : refs.manifests)
                        if (listed == key) keeps = true;
                }
            }
            if (keeps) {
                set_status_error(REG_STATUS_DENIED,
                                 "manifest %s:%s is kept by the immutable tag %s:%s (%s)",
                                 algo_of_hex(hex), hex, repo_name, tag.name.c_str(), why);
                return -1;
            }
        }
        return 0;
    });
}
