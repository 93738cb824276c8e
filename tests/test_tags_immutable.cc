// Tags that stay: with the registry's guard set, a tag it declares
// immutable keeps the manifest it was first written with (a retry of the
// same manifest succeeds), is never deleted, and keeps its manifest (and an
// index's children) from removal; other tags move as before.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/layout.h"
#include "storage/reg_storage.h"
#include "tests/support/process.h"
#include "tests/support/storage_fixture.h"

using testing_support::path_exists;
using testing_support::read_whole_file;
using testing_support::reference_sha256_hex;
using testing_support::write_whole_file;

namespace {

const char kIndexType[] = "application/vnd.oci.image.index.v1+json";
const char kImageType[] = "application/vnd.oci.image.manifest.v1+json";

std::string image(char fill) {
    return "{\"schemaVersion\":2,\"config\":{\"digest\":\"sha256:" + std::string(64, fill) +
           "\"}}";
}

std::string digest_of(const std::string &body) { return "sha256:" + reference_sha256_hex(body); }

std::string index_of(const std::vector<std::string> &children) {
    std::string text = "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(kIndexType) +
                       "\",\"manifests\":[";
    for (size_t i = 0; i < children.size(); i++) {
        if (i > 0) text += ",";
        text += "{\"mediaType\":\"" + std::string(kImageType) + "\",\"digest\":\"" +
                digest_of(children[i]) + "\",\"size\":" + std::to_string(children[i].size()) +
                "}";
    }
    return text + "]}";
}

// The guard of these tests: tags starting with "v" in "release/app" stay.
int test_guard(void *context, const char *repo_name, const char *tag, char *why,
               size_t why_size) {
    ++*static_cast<int *>(context);
    if (strcmp(repo_name, "release/app") != 0 || tag[0] != 'v') return 0;
    snprintf(why, why_size, "release versions");
    return 1;
}

class ImmutableTags : public testing_support::StorageRootTest {
  protected:
    void SetUp() override {
        StorageRootTest::SetUp();
        reg_tag_guard_set(test_guard, &asked_);
    }
    void TearDown() override {
        reg_tag_guard_set(nullptr, nullptr);
        StorageRootTest::TearDown();
    }
    int put(const std::string &body, const std::string &reference,
            const char *repo = "release/app") {
        char digest[REG_DIGEST_STRING_SIZE];
        return reg_manifest_put(repo, reference.c_str(), body.data(), body.size(), nullptr,
                                digest);
    }
    std::string tag_target(const std::string &tag, const char *repo = "release/app") {
        return read_whole_file(root_ + "/repositories/" + repo + "/_manifests/tags/" + tag +
                               "/current/link");
    }
    bool body_stored(const std::string &body, const char *repo = "release/app") {
        return path_exists(root_ + "/repositories/" + repo + "/_manifests/" +
                           reference_sha256_hex(body));
    }
    int asked_ = 0;
};

// A put under a tag, and what it must leave: the tag's target and whether
// the put's own manifest was stored at all.
TEST_F(ImmutableTags, PutsMoveOnlyTagsThatMayMove) {
    struct Case {
        const char *what;
        const char *repo;
        const char *tag;
        bool first_push;  // the tag names image('a') first
        char pushed;      // then this image is put under the tag
        int want_rc;
        reg_status want_status;
        char want_target;  // the tag names this image afterwards
    };
    const Case cases[] = {
        {"a first push of an immutable tag", "release/app", "v1", false, 'a', 0, REG_STATUS_OK, 'a'},
        {"the same manifest again (a retry)", "release/app", "v1", true, 'a', 0, REG_STATUS_OK, 'a'},
        {"another manifest: a move", "release/app", "v1", true, 'b', -1, REG_STATUS_DENIED, 'a'},
        {"a tag the rule does not name", "release/app", "latest", true, 'b', 0, REG_STATUS_OK, 'b'},
        {"the same tag in another repository", "release/other", "v1", true, 'b', 0, REG_STATUS_OK,
         'b'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reg_tag_guard_set(nullptr, nullptr);
        // Every case starts from its own repository state.
        std::string repo_dir = root_ + "/repositories/" + c.repo;
        std::error_code ignored;
        std::filesystem::remove_all(repo_dir, ignored);
        if (c.first_push) {
            ASSERT_EQ(put(image('a'), c.tag, c.repo), 0) << reg_storage_last_error();
        }
        reg_tag_guard_set(test_guard, &asked_);
        reg_storage_forget_error();
        EXPECT_EQ(put(image(c.pushed), c.tag, c.repo), c.want_rc) << reg_storage_last_error();
        EXPECT_EQ(reg_storage_last_status(), c.want_status);
        EXPECT_EQ(tag_target(c.tag, c.repo), digest_of(image(c.want_target)));
        if (c.want_rc != 0) {
            // Refused before anything was stored, and told why.
            EXPECT_FALSE(body_stored(image(c.pushed), c.repo));
            EXPECT_NE(strstr(reg_storage_last_error(), "release versions"), nullptr)
                << reg_storage_last_error();
        }
    }
}

TEST_F(ImmutableTags, APutByDigestIsNeverAMove) {
    ASSERT_EQ(put(image('a'), "v1"), 0);
    std::string other = image('b');
    EXPECT_EQ(put(other, digest_of(other)), 0) << reg_storage_last_error();
    EXPECT_EQ(tag_target("v1"), digest_of(image('a')));
}

// Deletions: of the tag itself, by tag through the manifest delete, of the
// manifest it names and of an index's child, each refused while an
// immutable tag keeps it; what no such tag keeps goes as before.
TEST_F(ImmutableTags, DeletionsOfWhatAnImmutableTagKeepsAreRefused) {
    std::string child_a = image('a'), child_b = image('b'), loose = image('c');
    ASSERT_EQ(put(child_a, digest_of(child_a)), 0);
    ASSERT_EQ(put(child_b, digest_of(child_b)), 0);
    ASSERT_EQ(put(loose, "latest"), 0);
    std::string index = index_of({child_a, child_b});
    char digest[REG_DIGEST_STRING_SIZE], subject[REG_DIGEST_STRING_SIZE];
    ASSERT_EQ(reg_manifest_put_typed("release/app", "v2", index.data(), index.size(), kIndexType,
                                     digest, subject),
              0)
        << reg_storage_last_error();
    ASSERT_EQ(put(child_a, "v1"), 0);

    struct Case {
        const char *what;
        int (*call)(const char *, const char *);
        std::string reference;
        int want_rc;
        reg_status want_status;
    };
    const Case cases[] = {
        {"the immutable tag", reg_tag_delete, "v1", -1, REG_STATUS_DENIED},
        {"the immutable tag through a manifest delete", reg_manifest_delete, "v1", -1,
         REG_STATUS_DENIED},
        {"the manifest an immutable tag names", reg_manifest_remove, digest_of(child_a), -1,
         REG_STATUS_DENIED},
        {"a child of an index an immutable tag names", reg_manifest_remove, digest_of(child_b),
         -1, REG_STATUS_DENIED},
        {"the index itself", reg_manifest_remove, digest_of(index), -1, REG_STATUS_DENIED},
        {"an immutable tag that is not there", reg_tag_delete, "v9", -1, REG_STATUS_NOT_FOUND},
        {"a tag that may move", reg_tag_delete, "latest", 0, REG_STATUS_OK},
        {"a manifest no immutable tag keeps", reg_manifest_remove, digest_of(loose), 0,
         REG_STATUS_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reg_storage_forget_error();
        EXPECT_EQ(c.call("release/app", c.reference.c_str()), c.want_rc)
            << reg_storage_last_error();
        EXPECT_EQ(reg_storage_last_status(), c.want_status);
    }
    // Everything the immutable tags keep is still there.
    EXPECT_EQ(tag_target("v1"), digest_of(child_a));
    EXPECT_EQ(tag_target("v2"), digest_of(index));
    EXPECT_TRUE(body_stored(child_b));
    EXPECT_FALSE(body_stored(loose));
}

TEST_F(ImmutableTags, WithoutAGuardEveryTagMoves) {
    reg_tag_guard_set(nullptr, nullptr);
    ASSERT_EQ(put(image('a'), "v1"), 0);
    EXPECT_EQ(put(image('b'), "v1"), 0) << reg_storage_last_error();
    EXPECT_EQ(tag_target("v1"), digest_of(image('b')));
    EXPECT_EQ(reg_tag_delete("release/app", "v1"), 0);
}

// The first write of an immutable tag creates its link only where none is:
// a link that appeared meanwhile (a put racing this one, on this host or
// another) is never replaced, and no temporary file is left.
TEST_F(ImmutableTags, CreatingAFileNeverReplacesOne) {
    std::string dir = root_ + "/scratch";
    std::filesystem::create_directories(dir);
    std::string path = dir + "/link";
    EXPECT_EQ(write_file_new(path.c_str(), "first", 5), WRITE_NEW_DONE);
    EXPECT_EQ(write_file_new(path.c_str(), "second", 6), WRITE_NEW_EXISTS);
    EXPECT_EQ(read_whole_file(path), "first");
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"link"});
}

}  // namespace
