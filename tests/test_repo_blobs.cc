// The blobs a repository holds: the links that say so, how uploads' owners
// (the endpoints), mounts and manifests make them, the check a manifest
// meets where blobs are scoped to repositories, the links made afterwards
// for an older store, and what gc and fsck do with links to blobs gone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "storage/reg_storage.h"
#include "tests/support/invariants.h"
#include "tests/support/process.h"
#include "tests/support/reference_sha512.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// The "sha256:" digest string the store verifies uploads against and that a repository's link file
// holds.
std::string digest_of(const std::string &data) { return "sha256:" + reference_sha256_hex(data); }

// A minimal OCI image manifest naming exactly two blobs, the config and one layer, each by digest
// and byte size, so a put refers to just those two.
std::string image(const std::string &config, const std::string &layer) {
    return "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\","
           "\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"" +
           digest_of(config) + "\",\"size\":" + std::to_string(config.size()) +
           "},\"layers\":[{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar\",\"digest\":\"" +
           digest_of(layer) + "\",\"size\":" + std::to_string(layer.size()) + "}]}";
}

// An image whose one layer lives elsewhere: its descriptor has "urls".
std::string image_with_foreign_layer(const std::string &config, const std::string &layer) {
    return "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\","
           "\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"" +
           digest_of(config) + "\",\"size\":" + std::to_string(config.size()) +
           "},\"layers\":[{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar\",\"digest\":\"" +
           digest_of(layer) + "\",\"size\":" + std::to_string(layer.size()) +
           ",\"urls\":[\"https://example.com/layer\"]}]}";
}

const std::string kConfig = "{\"architecture\":\"amd64\"}";
// Two pseudo-random layers of different lengths, so their digests differ from each other and from
// the config's.
const std::string kLayer = random_bytes(3000, 5);
const std::string kOther = random_bytes(2000, 6);

// Each test gets a fresh store rooted in its own scratch directory.
class RepoBlobs : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = dir_ / "root";
        ASSERT_EQ(reg_storage_init(root_.c_str()), 0) << reg_storage_last_error();
    }
    void TearDown() override {
        // Blob scoping is set by a call that takes no store, so it is switched back to shared
        // before cleanup. The store must then show no invariant violations, whatever the test did
        // to it.
        reg_storage_scope_blobs(0);
        reg_storage_cleanup();
        EXPECT_EQ(join_lines(store_invariant_violations(root_)), "");
    }

    // Uploads data in one chunk and finishes against its expected digest, so the store rejects
    // content that does not match. A failed ASSERT here returns only from this helper.
    void store(const std::string &data) {
        char id[REG_UPLOAD_ID_SIZE], digest[REG_DIGEST_STRING_SIZE];
        ASSERT_EQ(reg_blob_start_upload(id), 0) << reg_storage_last_error();
        ASSERT_EQ(reg_blob_append_chunk(id, data.data(), data.size()), 0);
        ASSERT_EQ(reg_blob_finish_upload(id, digest_of(data).c_str(), digest), 0)
            << reg_storage_last_error();
    }
    // Puts body under the tag "v1" and returns 0 or -1, leaving the reason in
    // reg_storage_last_status. The digest and subject it writes out are discarded.
    int put(const std::string &repo, const std::string &body) {
        char digest[REG_DIGEST_STRING_SIZE], subject[REG_DIGEST_STRING_SIZE];
        return reg_manifest_put_typed(repo.c_str(), "v1", body.data(), body.size(), nullptr,
                                      digest, subject);
    }
    // 1 if repo holds the blob, 0 if not, -1 if the name or digest is refused.
    int holds(const std::string &repo, const std::string &data) {
        return reg_repo_holds_blob(repo.c_str(), digest_of(data).c_str());
    }
    // The link file's place: repositories/<repo>/_manifests/blobs/sha256/<first two hex
    // digits>/<hex>. A hex of "ab12…" lands in the directory "ab".
    std::string link_path(const std::string &repo, const std::string &data) const {
        std::string hex = reference_sha256_hex(data);
        return root_ + "/repositories/" + repo + "/_manifests/blobs/sha256/" + hex.substr(0, 2) +
               "/" + hex;
    }
    // Moves the write time of every regular file under the root back by seconds, so gc and touch
    // checks see old files. Directories keep their times.
    void age_everything(int64_t seconds) {
        auto then = fs::file_time_type::clock::now() - std::chrono::seconds(seconds);
        for (const auto &e : fs::recursive_directory_iterator(root_))
            if (e.is_regular_file()) fs::last_write_time(e.path(), then);
    }

    // root_ is derived from dir_ in SetUp, so the scratch directory must exist before the store is
    // initialised.
    ScratchDir dir_;
    std::string root_;
};

TEST_F(RepoBlobs, ALinkSaysWhichRepositoryHoldsAStoredBlob) {
    // A link cannot be made before its blob is stored; the call fails with NOT_FOUND.
    EXPECT_EQ(reg_repo_blob_link("team/app", digest_of(kLayer).c_str()), -1);
    EXPECT_EQ(reg_storage_last_status(), REG_STATUS_NOT_FOUND) << "the blob is not stored";
    store(kLayer);
    EXPECT_EQ(holds("team/app", kLayer), 0);
    ASSERT_EQ(reg_repo_blob_link("team/app", digest_of(kLayer).c_str()), 0)
        << reg_storage_last_error();
    EXPECT_EQ(read_whole_file(link_path("team/app", kLayer)), digest_of(kLayer));
    EXPECT_EQ(holds("team/app", kLayer), 1);
    // "team" is a path prefix of "team/app" but holds nothing through it, so holding is per exact
    // repository.
    EXPECT_EQ(holds("team", kLayer), 0) << "a repository above holds nothing of it";
    EXPECT_EQ(holds("other", kLayer), 0);
    // Linking again changes nothing; a blob deleted is held by no one.
    EXPECT_EQ(reg_repo_blob_link("team/app", digest_of(kLayer).c_str()), 0);
    ASSERT_EQ(reg_blob_delete(digest_of(kLayer).c_str()), 0);
    // The link file may still be there, but holding also requires the blob to be stored.
    EXPECT_EQ(holds("team/app", kLayer), 0);

    // SHA-512 content is held under its own algorithm.
    char id[REG_UPLOAD_ID_SIZE], stored[REG_DIGEST_STRING_SIZE];
    // The SHA-512 digest is passed as the expected one, so the blob is stored and linked under
    // "sha512", and holding is checked by that digest.
    const std::string sha512 = "sha512:" + reference_sha512_hex(kOther);
    ASSERT_EQ(reg_blob_start_upload(id), 0);
    ASSERT_EQ(reg_blob_append_chunk(id, kOther.data(), kOther.size()), 0);
    ASSERT_EQ(reg_blob_finish_upload(id, sha512.c_str(), stored), 0) << reg_storage_last_error();
    ASSERT_EQ(reg_repo_blob_link("team/app", sha512.c_str()), 0) << reg_storage_last_error();
    EXPECT_EQ(reg_repo_holds_blob("team/app", sha512.c_str()), 1);
    EXPECT_EQ(reg_repo_holds_blob("other", sha512.c_str()), 0);
}

// Names that climb out of the store or use the reserved "_manifests" component are refused.
// Digests with path characters, an unsupported algorithm, or a "sha512:" followed by 64 hex digits
// (a SHA-256 length) are refused too. Linking and checking fail alike, with the same status.
TEST_F(RepoBlobs, HostileNamesAndDigestsAreRefused) {
    store(kLayer);
    const std::string good = digest_of(kLayer);
    struct Case {
        const char *repo;
        std::string digest;
        reg_status status;
    } cases[] = {
        {"../escape", good, REG_STATUS_INVALID_NAME},
        {"a/_manifests", good, REG_STATUS_INVALID_NAME},
        {"app", "sha256:../../x", REG_STATUS_INVALID_DIGEST},
        {"app", "sha384:" + std::string(96, 'a'), REG_STATUS_INVALID_DIGEST},
        {"app", "sha512:" + reference_sha256_hex(kLayer), REG_STATUS_INVALID_DIGEST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.repo) + " " + c.digest);
        EXPECT_EQ(reg_repo_blob_link(c.repo, c.digest.c_str()), -1);
        EXPECT_EQ(reg_storage_last_status(), c.status);
        EXPECT_EQ(reg_repo_holds_blob(c.repo, c.digest.c_str()), -1);
        EXPECT_EQ(reg_storage_last_status(), c.status);
    }
    // The refusals left nothing on disk: no directory for "a" and nothing outside repositories.
    EXPECT_FALSE(fs::exists(root_ + "/repositories/a"));
    EXPECT_FALSE(fs::exists(root_ + "/escape"));
}

// With scoping on, every blob a manifest names must be linked to its repository first. Missing
// ones give UNKNOWN_REFERENCE, and the refused put leaves no repository directory. With scoping
// off, a put that succeeds links its named blobs to the repository.
TEST_F(RepoBlobs, AManifestNamesOnlyBlobsItsRepositoryHoldsWhenScoped) {
    store(kConfig);
    store(kLayer);
    const std::string body = image(kConfig, kLayer);
    reg_storage_scope_blobs(1);
    EXPECT_EQ(put("tenant", body), -1);
    EXPECT_EQ(reg_storage_last_status(), REG_STATUS_UNKNOWN_REFERENCE);
    EXPECT_FALSE(fs::exists(root_ + "/repositories/tenant")) << "a refused put stores nothing";
    ASSERT_EQ(reg_repo_blob_link("tenant", digest_of(kConfig).c_str()), 0);
    EXPECT_EQ(put("tenant", body), -1) << "the layer is still another's";
    ASSERT_EQ(reg_repo_blob_link("tenant", digest_of(kLayer).c_str()), 0);
    EXPECT_EQ(put("tenant", body), 0) << reg_storage_last_error();

    // Shared blobs: the manifest's blobs become its repository's.
    reg_storage_scope_blobs(0);
    EXPECT_EQ(put("shared", body), 0) << reg_storage_last_error();
    EXPECT_EQ(holds("shared", kConfig), 1);
    EXPECT_EQ(holds("shared", kLayer), 1);
}

TEST_F(RepoBlobs, BackfillLinksWhatEachRepositorysManifestsName) {
    store(kConfig);
    store(kLayer);
    store(kOther);
    ASSERT_EQ(put("one", image(kConfig, kLayer)), 0);
    ASSERT_EQ(put("two/deep", image(kConfig, kOther)), 0);
    // A store whose repositories kept no links.
    fs::remove_all(root_ + "/repositories/one/_manifests/blobs");
    fs::remove_all(root_ + "/repositories/two/deep/_manifests/blobs");
    uint64_t made = 0;
    ASSERT_EQ(reg_repo_blob_links_backfill(&made), 0) << reg_storage_last_error();
    // Two repositories each name a config and a layer, so four links are made.
    EXPECT_EQ(made, 4u);
    EXPECT_EQ(holds("one", kLayer), 1);
    // kOther is named only by two/deep's manifest, so "one" does not get it.
    EXPECT_EQ(holds("one", kOther), 0);
    EXPECT_EQ(holds("two/deep", kOther), 1);
    EXPECT_EQ(holds("two/deep", kConfig), 1);
    ASSERT_EQ(reg_repo_blob_links_backfill(&made), 0);
    EXPECT_EQ(made, 0u) << "nothing is made twice";
}

// A manifest that is refused touches no blob (another tenant's old blob
// keeps its age, so gc may remove it); one that is accepted touches the
// blobs its repository holds, so that a gc running meanwhile keeps them.
TEST_F(RepoBlobs, OnlyAnAcceptedManifestTouchesAndOnlyWhatItsRepositoryHolds) {
    // Per case: scoping mode, which blobs tenant holds or the store has, the expected put result,
    // and whether each blob's write time should change.
    struct Case {
        const char *name;
        bool scoped;
        bool config_held, layer_stored, layer_held;
        int rc;
        bool config_touched, layer_touched;
    } cases[] = {
        {"scoped, another's layer", true, true, true, false, -1, false, false},
        {"scoped, nothing held", true, false, true, false, -1, false, false},
        {"scoped, all held", true, true, true, true, 0, true, true},
        {"shared, a layer missing", false, true, false, false, -1, false, false},
        {"shared, all stored", false, true, true, false, 0, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The store is wiped and reinitialised, so every case starts with no repositories or
        // blobs.
        fs::remove_all(root_ + "/repositories");
        fs::remove_all(root_ + "/blobs");
        ASSERT_EQ(reg_storage_init(root_.c_str()), 0);
        store(kConfig);
        if (c.layer_stored) store(kLayer);
        if (c.config_held) {
            ASSERT_EQ(reg_repo_blob_link("tenant", digest_of(kConfig).c_str()), 0);
        }
        if (c.layer_held) {
            ASSERT_EQ(reg_repo_blob_link("tenant", digest_of(kLayer).c_str()), 0);
        }
        // A week's ageing makes any touch by the put show as a changed write time.
        age_everything(7 * 86400);
        auto blob_time = [&](const std::string &data) {
            std::string hex = reference_sha256_hex(data);
            return fs::last_write_time(root_ + "/blobs/sha256/" + hex.substr(0, 2) + "/" + hex);
        };
        auto config_then = blob_time(kConfig);
        // When the layer is not stored, its time is a placeholder and is never compared (see the
        // check below).
        auto layer_then = c.layer_stored ? blob_time(kLayer) : config_then;
        reg_storage_scope_blobs(c.scoped ? 1 : 0);
        EXPECT_EQ(put("tenant", image(kConfig, kLayer)), c.rc) << reg_storage_last_error();
        // Scoping is switched off straight after the put so the next case's setup links under
        // shared rules.
        reg_storage_scope_blobs(0);
        EXPECT_EQ(blob_time(kConfig) != config_then, c.config_touched);
        if (c.layer_stored) {
            EXPECT_EQ(blob_time(kLayer) != layer_then, c.layer_touched);
        }
    }
}

// A layer with "urls" may be named whether or not the store has it, but
// naming it never makes the repository hold it: not at the put, shared or
// scoped, and not when the links are made afterwards. Nor does a manifest
// fetched from a mirror's upstream give its repository what it names.
TEST_F(RepoBlobs, NamingIsNotHoldingForForeignLayersAndFetchedManifests) {
    store(kConfig);
    store(kLayer);  // another tenant's
    // Only "owner" holds the layer; tenant never links it.
    ASSERT_EQ(reg_repo_blob_link("owner", digest_of(kLayer).c_str()), 0);
    const std::string body = image_with_foreign_layer(kConfig, kLayer);
    age_everything(7 * 86400);
    std::string hex = reference_sha256_hex(kLayer);
    const std::string layer_path = root_ + "/blobs/sha256/" + hex.substr(0, 2) + "/" + hex;
    auto layer_then = fs::last_write_time(layer_path);

    reg_storage_scope_blobs(1);
    ASSERT_EQ(reg_repo_blob_link("tenant", digest_of(kConfig).c_str()), 0);
    // Scoped, the put is accepted although tenant does not hold the layer, because its descriptor
    // has "urls". Only the config had to be held.
    EXPECT_EQ(put("tenant", body), 0) << reg_storage_last_error();
    EXPECT_EQ(holds("tenant", kLayer), 0);
    EXPECT_EQ(fs::last_write_time(layer_path), layer_then) << "another's blob is not touched";
    reg_storage_scope_blobs(0);
    // Shared, the put links the config but not the foreign layer.
    EXPECT_EQ(put("shared", body), 0) << reg_storage_last_error();
    EXPECT_EQ(holds("shared", kConfig), 1);
    EXPECT_EQ(holds("shared", kLayer), 0);

    char digest[REG_DIGEST_STRING_SIZE];
    const std::string fetched = image(kConfig, kLayer);
    // A manifest put as fetched names a stored config and layer but links neither to mirror/app.
    // It leaves a ".fetched" mark beside it.
    ASSERT_EQ(reg_manifest_put_fetched("mirror/app", "v1", fetched.data(), fetched.size(), nullptr,
                                       digest_of(fetched).c_str(), digest),
              0)
        << reg_storage_last_error();

    // The links made afterwards attribute only what the content proves.
    for (const char *repo : {"tenant", "shared"})
        fs::remove_all(root_ + "/repositories/" + repo + "/_manifests/blobs");
    uint64_t made = 0;
    ASSERT_EQ(reg_repo_blob_links_backfill(&made), 0) << reg_storage_last_error();
    // One config link each for tenant and shared. The foreign layer and the fetched manifest's
    // blobs give none.
    EXPECT_EQ(made, 2u);
    for (const char *repo : {"tenant", "shared"}) {
        SCOPED_TRACE(repo);
        EXPECT_EQ(holds(repo, kConfig), 1);
        EXPECT_EQ(holds(repo, kLayer), 0);
    }
    EXPECT_EQ(holds("mirror/app", kConfig), 0);
    EXPECT_EQ(holds("mirror/app", kLayer), 0);

    // The mark of the fetched manifest passes the check and goes with it.
    reg_fsck_report report{};
    ASSERT_EQ(reg_fsck(0, &report), 0);
    EXPECT_EQ(report.count, 0u) << (report.count > 0 ? report.problems[0].path : "");
    reg_fsck_report_free(&report);
    const std::string mark =
        root_ + "/repositories/mirror/app/_manifests/" + reference_sha256_hex(fetched) + ".fetched";
    EXPECT_TRUE(fs::exists(mark));
    // Removing the manifest by digest removes its mark too.
    ASSERT_EQ(reg_manifest_remove("mirror/app", digest_of(fetched).c_str()), 0);
    EXPECT_FALSE(fs::exists(mark));
}

TEST_F(RepoBlobs, GcRemovesOldLinksToBlobsGoneAndFsckReportsThem) {
    store(kLayer);
    store(kOther);
    ASSERT_EQ(reg_repo_blob_link("app", digest_of(kLayer).c_str()), 0);
    ASSERT_EQ(reg_repo_blob_link("app", digest_of(kOther).c_str()), 0);
    // app's link to kLayer now points at a blob gone.
    ASSERT_EQ(reg_blob_delete(digest_of(kLayer).c_str()), 0);

    reg_fsck_report report{};
    ASSERT_EQ(reg_fsck(0, &report), 0) << reg_storage_last_error();
    // Only the kLayer link is reported, and its detail carries that digest; the kOther link is
    // sound.
    ASSERT_EQ(report.count, 1u);
    EXPECT_EQ(report.problems[0].kind, REG_FSCK_LINK_DANGLING);
    EXPECT_NE(std::string(report.problems[0].detail).find(digest_of(kLayer)), std::string::npos);
    reg_fsck_report_free(&report);

    // Young links stay (a commit and its link may be on their way); old
    // ones to blobs gone go, and a link to a blob stored stays.
    reg_gc_options options{};
    // Links younger than grace are kept. The aged case below (7200 s) is past this hour but under
    // the day's expiry.
    options.grace_seconds = 3600;
    options.expiry_seconds = 86400;
    reg_gc_report gc{};
    ASSERT_EQ(reg_gc(&options, &gc), 0) << reg_storage_last_error();
    // Nothing is old yet, so the dangling link survives the first gc.
    EXPECT_EQ(gc.count, 0u);
    reg_gc_report_free(&gc);
    EXPECT_TRUE(fs::exists(link_path("app", kLayer)));
    age_everything(7200);
    // Aged, the other blob is an orphan too; keep it by naming it.
    ASSERT_EQ(reg_blob_delete(digest_of(kOther).c_str()), 0);
    store(kOther);
    ASSERT_EQ(reg_gc(&options, &gc), 0) << reg_storage_last_error();
    // The one item is the dangling link, reported as "<repo>@<digest>"; the link to the stored
    // kOther is kept.
    ASSERT_EQ(gc.count, 1u);
    EXPECT_EQ(gc.items[0].kind, REG_GC_BLOB_LINK);
    EXPECT_EQ(std::string(gc.items[0].name), "app@" + digest_of(kLayer));
    reg_gc_report_free(&gc);
    EXPECT_FALSE(fs::exists(link_path("app", kLayer)));
    EXPECT_EQ(holds("app", kOther), 1);

    // A link that holds another digest is corrupt; repair moves it aside.
    write_whole_file(link_path("app", kOther), digest_of(kLayer));
    // With repair on, fsck reports the corrupt link and moves it off its path, so TearDown's
    // invariant check still passes.
    ASSERT_EQ(reg_fsck(1, &report), 0) << reg_storage_last_error();
    ASSERT_EQ(report.count, 1u);
    EXPECT_EQ(report.problems[0].kind, REG_FSCK_LINK_CORRUPT);
    reg_fsck_report_free(&report);
    EXPECT_FALSE(fs::exists(link_path("app", kOther)));
}

}  // namespace
