// What retention needs of the store: the pull records of manifests, every
// tag of a repository with its times, and every repository name. The
// decisions are the lifecycle policy's; the deletions go through the
// manifest topic and garbage collection.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "storage/layout.h"
#include "storage/reg_storage.h"

namespace {

// Seconds for which a pull record stays as it is. A manifest pulled many times an hour has its
// record touched at most about once an hour, so a pull time is only as exact as 3600 seconds.
constexpr int64_t kPullRecordResolution = 3600;

}  // namespace

extern "C" {

// Records a pull as the modification time of a record file beside the manifest's body. Returns 0
// when the pull is recorded or a recent record stands, and -1 with the message set.
int reg_manifest_record_pull(const char *repo_name, const char *digest) {
    if (repo_name == nullptr || digest == nullptr) {
        set_status_error(REG_STATUS_INVALID_ARGUMENT, "NULL argument");
        return -1;
    }
    if (require_ready_repo(repo_name) != 0) return -1;
    if (!digest_valid(digest)) {
        set_status_error(REG_STATUS_INVALID_DIGEST, "invalid digest reference");
        return -1;
    }
    char path[REG_PATH_MAX];
    manifest_pulled_path(repo_name, digest_hex_part(digest), path, sizeof path);
    plat_attr attr;
    int rc = plat_stat(path, &attr);
    // A record touched less than an hour ago is left alone. For example, touched at 10:00, a pull
    // at 10:40 writes nothing and one at 11:05 touches it.
    if (rc == 0 && plat_time_seconds() - attr.mtime < kPullRecordResolution) return 0;
    if (rc == 0) {
        if (plat_touch(path) == 0) return 0;
        set_error("cannot touch the pull record of %s@%s", repo_name, digest);
        return -1;
    }
    // Only beside a body that is there: a record never outlives or comes
    // before its manifest (a removal takes the record with the body).
    char body[REG_PATH_MAX];
    manifest_body_path(repo_name, digest_hex_part(digest), body, sizeof body);
    // Only a record that is plainly absent, beside a body that stats, is created. Any other stat
    // failure is an error, not a new record.
    if (rc != PLAT_STAT_ABSENT || plat_stat(body, &attr) != 0) {
        set_error("cannot record the pull of %s@%s", repo_name, digest);
        return -1;
    }
    // Creating only when absent keeps racing pulls from truncating or replacing each other's
    // record.
    FILE *f = plat_fcreate_new(path);
    // Another pull may have made it a moment ago: that records this one too.
    if (f == nullptr) return plat_stat(path, &attr) == 0 ? 0 : -1;
    return plat_fclose(f) == 0 ? 0 : -1;
}

// Lists each tag of repo_name with the digest it names, its pushed_at and pulled_at, sorted by
// name. The array is the caller's to free with reg_tag_records_free. With no tags, *out stays NULL
// and the count is 0.
int reg_tag_records(const char *repo_name, reg_tag_record **out, size_t *out_count) {
    if (repo_name == nullptr || out == nullptr || out_count == nullptr) {
        set_status_error(REG_STATUS_INVALID_ARGUMENT, "NULL argument");
        return -1;
    }
    *out = nullptr;
    *out_count = 0;
    if (require_ready_repo(repo_name) != 0) return -1;
    return unless_out_of_memory(-1, [&] {
        std::vector<tag_link> tags;
        if (read_tags(repo_name, &tags) != 0) {
            set_error("cannot list the tags of %s", repo_name);
            return -1;
        }
        std::vector<reg_tag_record> records;
        for (const tag_link &tag : tags) {
            // A tag that is absent is skipped. One that is damaged or longer than REG_TAG_MAX
            // fails the whole call, so a partial list is never returned.
            if (tag.state == LINK_ABSENT) continue;
            if (tag.state != LINK_OK || tag.name.size() > REG_TAG_MAX) {
                set_error("cannot read tag %s:%s (regstore fsck finds such damage)", repo_name,
                          tag.name.c_str());
                return -1;
            }
            reg_tag_record r{};
            snprintf(r.tag, sizeof r.tag, "%s", tag.name.c_str());
            digest_string_of_hex(tag.hex.c_str(), r.digest);
            char path[REG_PATH_MAX];
            plat_attr attr;
            manifest_tag_path(repo_name, r.tag, path, sizeof path);
            int rc = plat_stat(path, &attr);
            if (rc == PLAT_STAT_ABSENT) continue;  // deleted since the listing
            if (rc != 0) {
                set_error("cannot query tag %s:%s", repo_name, r.tag);
                return -1;
            }
            // pushed_at is the time the tag link was last written.
            r.pushed_at = attr.mtime;
            manifest_pulled_path(repo_name, tag.hex.c_str(), path, sizeof path);
            // A manifest with no pull record gives pulled_at 0.
            r.pulled_at = plat_stat(path, &attr) == 0 ? attr.mtime : 0;
            records.push_back(r);
        }
        std::sort(records.begin(), records.end(), [](const reg_tag_record &a,
                                                     const reg_tag_record &b) {
            // strcmp orders the names by their bytes, so "Z" comes before "a".
            return strcmp(a.tag, b.tag) < 0;
        });
        // The records are copied into malloc'd memory that a C caller can release. A failed
        // allocation throws std::bad_alloc for unless_out_of_memory to turn into the -1 it was
        // given.
        if (!records.empty()) {
            *out = static_cast<reg_tag_record *>(malloc(records.size() * sizeof(reg_tag_record)));
            if (*out == nullptr) throw std::bad_alloc();
            memcpy(*out, records.data(), records.size() * sizeof(reg_tag_record));
        }
        *out_count = records.size();
        return 0;
    });
}

void reg_tag_records_free(reg_tag_record *records) { free(records); }

int reg_repository_names(char ***out, size_t *out_count) {
    if (out == nullptr || out_count == nullptr) {
        set_status_error(REG_STATUS_INVALID_ARGUMENT, "NULL argument");
        return -1;
    }
    *out = nullptr;
    *out_count = 0;
    if (require_ready() != 0) return -1;
    return unless_out_of_memory(-1, [&] {
        std::vector<std::string> names;
        if (list_repositories(&names) != 0) {
            set_error("cannot list the repositories");
            return -1;
        }
        // The array has one NULL slot more than the names, so it also ends in NULL.
        char **array = static_cast<char **>(calloc(names.size() + 1, sizeof(char *)));
        if (array == nullptr) throw std::bad_alloc();
        for (size_t i = 0; i < names.size(); i++) {
            array[i] = xstrdup(names[i].c_str());
            if (array[i] == nullptr) {
                // If a copy fails, the names copied so far and the array are freed before the
                // throw, so *out stays NULL.
                reg_names_free(array, i);
                throw std::bad_alloc();
            }
        }
        *out = array;
        *out_count = names.size();
        return 0;
    });
}

// Takes the count the array came with. A NULL array is ignored.
void reg_names_free(char **names, size_t count) {
    if (names == nullptr) return;
    for (size_t i = 0; i < count; i++) free(names[i]);
    free(names);
}

}  // extern "C"
