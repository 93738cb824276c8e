// The path of every file and directory of the store, built from the root
// and checked names; the tree is drawn in layout.h.
#include <cstdio>
#include <cstring>

#include "storage/layout.h"

// Compared with a config's digest by the typed put, which then skips the blob lookup for it, so a
// config with this digest need not be in the store.
const char kEmptyJsonDigest[] =
    "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";
// Served when a manifest's .ct file is missing or empty, and stored when a put gives no content
// type.
const char kDefaultManifestType[] = "application/vnd.docker.distribution.manifest.v2+json";

namespace {

// "<dir>/<name>/<algo>/<hex>", the layout's split of content by the
// algorithm of its digest.
void algo_path(const char *dir, const char *name, const char *hex, char *out, uint64_t size) {
    // Each level gets its own buffer, because snprintf in path_join must not read from the buffer
    // it writes into.
    char under[REG_PATH_MAX], algo[REG_PATH_MAX];
    path_join(under, sizeof under, dir, name);
    // For example, dir ".../_manifests", name "revisions" and hex h give
    // ".../_manifests/revisions/<algo_of_hex(h)>/h".
    path_join(algo, sizeof algo, under, algo_of_hex(hex));
    path_join(out, size, algo, hex);
}

}  // namespace

void path_join(char *out, uint64_t size, const char *first, const char *second) {
    // A null or empty buffer is left untouched. Otherwise snprintf cuts a joined path that does
    // not fit and still ends it with a NUL, so callers get a shortened path, not an error.
    if (out == nullptr || size == 0) return;
    snprintf(out, size, "%s%c%s", first, PLAT_SEP, second);
}

void blob_algo_dir(const char *algo, char *out, uint64_t size) {
    char blobs[REG_PATH_MAX];
    // Built from s_root, the store's root, like every other store-wide directory here.
    path_join(blobs, sizeof blobs, s_root, "blobs");
    path_join(out, size, blobs, algo);
}

void blob_fan_dir(const char *digest, char *out, uint64_t size) {
    char algo[REG_PATH_MAX];
    const char *hex = digest_hex_part(digest);
    // The first two hex characters name a fan-out directory, so hex must hold at least two. For
    // example, hex "ab12…" lands in blobs/<algo>/ab/ab12….
    const char fan_name[3] = {hex[0], hex[1], '\0'};
    blob_algo_dir(algo_of_hex(hex), algo, sizeof algo);
    path_join(out, size, algo, fan_name);
}

void blob_path_for_digest(const char *digest, char *out, uint64_t size) {
    char fan[REG_PATH_MAX];
    blob_fan_dir(digest, fan, sizeof fan);
    path_join(out, size, fan, digest_hex_part(digest));
}

void uploads_dir(char *out, uint64_t size) { path_join(out, size, s_root, "uploads"); }

void upload_path_for_uuid(const char *uuid, char *out, uint64_t size) {
    char uploads[REG_PATH_MAX];
    // Leaves room for the id and its ".part" or ".owner" suffix; snprintf cuts a longer id.
    char name[REG_UPLOAD_ID_SIZE + 8];
    uploads_dir(uploads, sizeof uploads);
    // The data file and the owner file of one upload share the uuid and differ only in suffix.
    snprintf(name, sizeof name, "%s.part", uuid);
    path_join(out, size, uploads, name);
}

void upload_owner_path_for_uuid(const char *uuid, char *out, uint64_t size) {
    char uploads[REG_PATH_MAX];
    char name[REG_UPLOAD_ID_SIZE + 8];
    uploads_dir(uploads, sizeof uploads);
    snprintf(name, sizeof name, "%s.owner", uuid);
    path_join(out, size, uploads, name);
}

void repos_dir(char *out, uint64_t size) { path_join(out, size, s_root, "repositories"); }

void secrets_dir(char *out, uint64_t size) { path_join(out, size, s_root, "secrets"); }

void cache_root_dir(char *out, uint64_t size) { path_join(out, size, s_root, "cache"); }

// <root>/repositories/<repo>/_manifests holds everything of one repository: bodies, revisions,
// tags, referrers and blob links.
void manifests_dir(const char *repo_name, char *out, uint64_t size) {
    char repos[REG_PATH_MAX], repo[REG_PATH_MAX];
    repos_dir(repos, sizeof repos);
    path_join(repo, sizeof repo, repos, repo_name);
    path_join(out, size, repo, "_manifests");
}

void manifest_body_path(const char *repo_name, const char *hex, char *out, uint64_t size) {
    char dir[REG_PATH_MAX];
    manifests_dir(repo_name, dir, sizeof dir);
    path_join(out, size, dir, hex);
}

void manifest_ct_path(const char *repo_name, const char *hex, char *out, uint64_t size) {
    manifest_body_path(repo_name, hex, out, size);
    // The suffix is appended to the body path, so the .ct, .pulled and .fetched files sit beside
    // the body and remove_manifest_files takes them with it. strnlen stays within size, and the
    // len < size test skips the append when size is 0.
    size_t len = strnlen(out, size);
    if (len < size) snprintf(out + len, size - len, "%s", ".ct");
}

void manifest_pulled_path(const char *repo_name, const char *hex, char *out, uint64_t size) {
    manifest_body_path(repo_name, hex, out, size);
    size_t len = strnlen(out, size);
    if (len < size) snprintf(out + len, size - len, "%s", ".pulled");
}

void manifest_fetched_path(const char *repo_name, const char *hex, char *out, uint64_t size) {
    manifest_body_path(repo_name, hex, out, size);
    size_t len = strnlen(out, size);
    if (len < size) snprintf(out + len, size - len, "%s", ".fetched");
}

void manifest_revisions_dir(const char *repo_name, const char *algo, char *out, uint64_t size) {
    char dir[REG_PATH_MAX], revisions[REG_PATH_MAX];
    manifests_dir(repo_name, dir, sizeof dir);
    path_join(revisions, sizeof revisions, dir, "revisions");
    path_join(out, size, revisions, algo);
}

// The directory is made before the link inside it can be written (see store_manifest).
void manifest_rev_dir(const char *repo_name, const char *hex, char *out, uint64_t size) {
    char dir[REG_PATH_MAX];
    manifests_dir(repo_name, dir, sizeof dir);
    algo_path(dir, "revisions", hex, out, size);
}

void manifest_rev_path(const char *repo_name, const char *hex, char *out, uint64_t size) {
    char dir[REG_PATH_MAX];
    manifest_rev_dir(repo_name, hex, dir, sizeof dir);
    // The presence of this link alone decides whether a manifest is in the repository.
    path_join(out, size, dir, "link");
}

void manifest_tags_dir(const char *repo_name, char *out, uint64_t size) {
    char dir[REG_PATH_MAX];
    manifests_dir(repo_name, dir, sizeof dir);
    path_join(out, size, dir, "tags");
}

void manifest_tag_dir(const char *repo_name, const char *tag, char *out, uint64_t size) {
    char tags[REG_PATH_MAX], tag_dir[REG_PATH_MAX];
    manifest_tags_dir(repo_name, tags, sizeof tags);
    path_join(tag_dir, sizeof tag_dir, tags, tag);
    // The link sits in a "current" directory under the tag's own directory; reg_tag_delete removes
    // both once they are empty.
    path_join(out, size, tag_dir, "current");
}

void manifest_tag_path(const char *repo_name, const char *tag, char *out, uint64_t size) {
    char current[REG_PATH_MAX];
    manifest_tag_dir(repo_name, tag, current, sizeof current);
    path_join(out, size, current, "link");
}

void manifest_referrers_dir(const char *repo_name, const char *subject_hex, char *out,
                            uint64_t size) {
    char dir[REG_PATH_MAX];
    manifests_dir(repo_name, dir, sizeof dir);
    // One directory per subject, holding one file per referring manifest, named by that manifest's
    // hex.
    algo_path(dir, "referrers", subject_hex, out, size);
}

void manifest_referrer_path(const char *repo_name, const char *subject_hex, const char *hex,
                            char *out, uint64_t size) {
    char dir[REG_PATH_MAX];
    manifest_referrers_dir(repo_name, subject_hex, dir, sizeof dir);
    path_join(out, size, dir, hex);
}

void repo_blobs_dir(const char *repo_name, char *out, uint64_t size) {
    char dir[REG_PATH_MAX];
    manifests_dir(repo_name, dir, sizeof dir);
    path_join(out, size, dir, "blobs");
}

void repo_blob_fan_dir(const char *repo_name, const char *hex, char *out, uint64_t size) {
    char blobs[REG_PATH_MAX], algo[REG_PATH_MAX];
    // Same fan-out as the shared blob store, but here the leaf is the link file itself, named by
    // hex, not a "link" file in a directory.
    const char fan_name[3] = {hex[0], hex[1], '\0'};
    repo_blobs_dir(repo_name, blobs, sizeof blobs);
    path_join(algo, sizeof algo, blobs, algo_of_hex(hex));
    path_join(out, size, algo, fan_name);
}

void repo_blob_link_path(const char *repo_name, const char *hex, char *out, uint64_t size) {
    char fan[REG_PATH_MAX];
    repo_blob_fan_dir(repo_name, hex, fan, sizeof fan);
    path_join(out, size, fan, hex);
}
