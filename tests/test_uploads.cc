// Upload sessions: ids, the upload file's life from start to finish or
// cancel, durability of the commit into the blob store, and an upload
// served back by the blob endpoint.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_fault.h"
#include "storage/reg_storage.h"
#include "storage/layout.h"
#include "storage/uploads_internal.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using testing_support::random_bytes;
using testing_support::read_whole_file;
using testing_support::reference_sha256_hex;
using testing_support::run_process;
using testing_support::ScratchDir;
using testing_support::write_whole_file;

// ---- Sync recorder --------------------------------------------------------
//
// This executable runs on the fault-injecting platform, whose sync observer
// sees every plat_fsync and plat_sync_dir. Each call is logged with the file
// or directory it was made on and whether a watched path (the blob path of
// the upload being finished) existed at that moment; a test may make file or
// directory syncs fail. The blob endpoint runs as its own process and is not
// affected.

namespace {

struct SyncCall {
    std::string path;
    bool is_dir;
    bool watched_existed;
};

struct SyncRecorder {
    std::vector<SyncCall> calls;
    std::string watch;
    bool fail_files = false;
    bool fail_dirs = false;
};

SyncRecorder &sync_recorder() {
    static SyncRecorder recorder;
    return recorder;
}

int record_sync(FILE *f, const char *dir) {
    SyncRecorder &r = sync_recorder();
    std::error_code ec;
    bool is_dir = dir != nullptr;
    std::string path =
        is_dir ? fs::canonical(dir, ec).string() : testing_support::path_of_open_file(f);
    bool watched = !r.watch.empty() && fs::exists(r.watch, ec);
    r.calls.push_back({path, is_dir, watched});
    return (is_dir ? r.fail_dirs : r.fail_files) ? -1 : 0;
}

}  // namespace

namespace {

const char kNotReady[] = "not initialized - call reg_storage_init first";

std::string digest_of(const std::string &data) { return "sha256:" + reference_sha256_hex(data); }

// Every entry under dir with its kind and size, to show that nothing changed.
std::map<std::string, std::string> tree_of(const std::string &dir) {
    std::map<std::string, std::string> tree;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        tree[rel] = e.is_directory() ? "dir" : "file " + read_whole_file(e.path().string());
    }
    return tree;
}

// Checks the id's form independently of uuid_valid.
bool looks_like_upload_id(const std::string &id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = id[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

class UploadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The ASSERT stops the test here if the scratch root cannot be initialised as storage, so
        // no later helper runs against an unready store.
        ASSERT_EQ(reg_storage_init(root_.path().c_str()), 0) << reg_storage_last_error();
        // Taken after init because record_sync reports canonical paths; canonical() below rewrites
        // fixture paths onto this prefix so the two can be compared.
        canonical_root_ = fs::canonical(root_.path()).string();
        // Cleared before the observer is installed, so a watch path or failure flag left by an
        // earlier test never affects this one.
        sync_recorder() = SyncRecorder{};
        plat_fault_observe_sync(record_sync);
    }
    void TearDown() override {
        // Teardown reverses SetUp: the observer goes first, then the recorder state, then the
        // storage.
        plat_fault_observe_sync(nullptr);
        sync_recorder() = SyncRecorder{};
        reg_storage_cleanup();
    }

    // EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value;
    // on failure the zeroed buffer comes back as an empty id.
    std::string start() {
        char id[REG_UPLOAD_ID_SIZE] = {};
        EXPECT_EQ(reg_blob_start_upload(id), 0) << reg_storage_last_error();
        return id;
    }
    void append(const std::string &id, const std::string &data) {
        ASSERT_EQ(reg_blob_append_chunk(id.c_str(), data.data(), data.size()), 0)
            << reg_storage_last_error();
    }
    int finish(const std::string &id, const std::string &digest, std::string *out = nullptr) {
        // 72 bytes holds "sha256:" (7) plus 64 hex digits plus the terminating NUL; zeroing it
        // keeps out a valid string whatever the call left there.
        char buf[72] = {};
        int rc = reg_blob_finish_upload(id.c_str(), digest.c_str(), buf);
        if (out != nullptr) *out = buf;
        return rc;
    }
    // Uploads data in one chunk and commits it; returns its digest string.
    std::string store(const std::string &data) {
        // Convenience for tests that need a stored blob: one start, a single chunk, and a finish
        // with the reference digest, which must succeed.
        std::string id = start();
        append(id, data);
        std::string digest = digest_of(data);
        EXPECT_EQ(finish(id, digest), 0) << reg_storage_last_error();
        return digest;
    }

    std::string upload_path(const std::string &id) const {
        // An upload lives at <root>/uploads/<id>.part; tests use this to check its presence, size
        // and content directly.
        return testing_support::join_path(root_ / "uploads", id + ".part");
    }
    std::string fan_dir(const std::string &digest) const {
        // substr(7, 2) skips the seven characters of "sha256:" and takes the first two hex digits,
        // so a digest "sha256:ab12..." maps to <root>/blobs/sha256/ab.
        return testing_support::join_path(testing_support::join_path(root_ / "blobs", "sha256"), digest.substr(7, 2));
    }
    std::string blob_path(const std::string &digest) const {
        // The blob file is named by the full hex digest inside its fan-out directory, e.g.
        // <root>/blobs/sha256/ab/ab12....
        return testing_support::join_path(fan_dir(digest), digest.substr(7));
    }
    std::string canonical(const std::string &path) const {
        // Swaps the scratch root prefix for its canonical form; only meaningful for paths that
        // start with root_.path().
        return canonical_root_ + path.substr(root_.path().size());
    }
    static std::string last_error() { return reg_storage_last_error(); }

    ScratchDir root_;
    std::string canonical_root_;
};

// ---- Upload ids -------------------------------------------------------------

TEST_F(UploadTest, StartedIdsAreWellFormedDistinctAndNameEmptyFiles) {
    std::set<std::string> seen;
    // Sixty-four starts in one store must each give a well-formed id that uuid_valid also accepts,
    // never repeat, and leave an empty .part file behind.
    for (int i = 0; i < 64; i++) {
        std::string id = start();
        EXPECT_TRUE(looks_like_upload_id(id)) << id;
        EXPECT_EQ(uuid_valid(id.c_str()), 1) << id;
        EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
        // The start itself creates the upload file, so the id is held on disk before any chunk
        // arrives.
        ASSERT_TRUE(fs::is_regular_file(upload_path(id))) << id;
        EXPECT_EQ(fs::file_size(upload_path(id)), 0u);
    }
}

// A predictable random source: byte i of the n-th draw (from 0) is
// n * 16 + i + 1, so test code can say which id a start will draw.
struct ScriptedRandom {
    // Counts successful draws only; ScriptedRandomScope resets it, and tests set it back to 0 to
    // replay the same sequence of ids.
    static inline int draws = 0;
    static inline bool fail = false;
    static int source(void *buf, size_t count) {
        // The fail check comes before the fill and the increment, so a failed draw writes nothing
        // and does not advance draws.
        if (fail) return -1;
        auto *out = static_cast<unsigned char *>(buf);
        for (size_t i = 0; i < count; i++)
            out[i] = static_cast<unsigned char>(draws * 16 + static_cast<int>(i) + 1);
        draws++;
        return 0;
    }
    // Repeats the source's formula for one 16-byte draw, so it predicts the id of draw n when an
    // id is built from a single draw, as UploadIdSource confirms.
    static std::string id_of_draw(int n) {
        unsigned char bytes[16];
        for (int i = 0; i < 16; i++) bytes[i] = static_cast<unsigned char>(n * 16 + i + 1);
        char id[REG_UPLOAD_ID_SIZE];
        uuid_from_bytes(bytes, id);
        return id;
    }
};

// Makes the scripted source the platform's random source for one test and
// puts the operating system's back.
class ScriptedRandomScope {
  public:
    // The static state is cleared on entry, so every scope counts draws from zero and starts with
    // the source working.
    ScriptedRandomScope() {
        ScriptedRandom::draws = 0;
        ScriptedRandom::fail = false;
        plat_fault_random_source(ScriptedRandom::source);
    }
    // Passing nullptr puts the operating system's random source back.
    ~ScriptedRandomScope() { plat_fault_random_source(nullptr); }
    // Not copyable, so a copy's destructor cannot restore the platform source while the original
    // scope still expects the scripted one.
    ScriptedRandomScope(const ScriptedRandomScope &) = delete;
    ScriptedRandomScope &operator=(const ScriptedRandomScope &) = delete;
};

TEST(UploadIdFormat, TwoDigitsPerByteLowNibbleFirstWithDashes) {
    unsigned char bytes[16];
    // Byte i is 0x10*i + 0x0f - i: byte 0 is 0x0f and prints as "f0", byte 1 is 0x1e and prints as
    // "e1", so every pair below is its byte reversed.
    for (int i = 0; i < 16; i++) bytes[i] = static_cast<unsigned char>(0x10 * (i % 16) + 0x0f - i);
    char id[REG_UPLOAD_ID_SIZE];
    uuid_from_bytes(bytes, id);
    EXPECT_STREQ(id, "f0e1d2c3-b4a5-9687-7869-5a4b3c2d1e0f");
    // Only byte 0 is set; the other fifteen are zero.
    unsigned char one[16] = {0x21};
    uuid_from_bytes(one, id);
    EXPECT_EQ(std::string(id, 2), "12") << "byte 0x21 is written low nibble first";
}

TEST(UploadIdSource, IdsComeFromTheOperatingSystemsRandomSource) {
    // An id is drawn from the platform's random source and nowhere else:
    // with the source scripted, the id is the scripted bytes.
    {
        // The braces end the scope before the second half, so the ids made there come from the
        // operating system's source.
        ScriptedRandomScope scope;
        char id[REG_UPLOAD_ID_SIZE];
        ASSERT_EQ(uuid_make(id), 0);
        // The id equals the prediction for draw 0, and the draw count shows exactly one draw was
        // taken for it.
        EXPECT_EQ(std::string(id), ScriptedRandom::id_of_draw(0));
        EXPECT_EQ(ScriptedRandom::draws, 1);
    }
    // Two processes started in the same second drew the same ids from a
    // clock seed; ids from the OS source differ between calls and runs.
    char a[37], b[37];
    ASSERT_EQ(uuid_make(a), 0);
    ASSERT_EQ(uuid_make(b), 0);
    EXPECT_NE(std::string(a), std::string(b));
    EXPECT_EQ(uuid_valid(a), 1);
}

TEST_F(UploadTest, StartFailsWhenTheRandomSourceFails) {
    ScriptedRandomScope scope;
    // Set after the scope is built, because its constructor clears the flag.
    ScriptedRandom::fail = true;
    // The preset text shows the output buffer is left untouched when no id could be drawn.
    char id[REG_UPLOAD_ID_SIZE] = "untouched";
    EXPECT_EQ(reg_blob_start_upload(id), -1);
    EXPECT_EQ(last_error(), "random source failed");
    EXPECT_STREQ(id, "untouched");
    // A failed draw also leaves no upload file behind.
    EXPECT_TRUE(fs::is_empty(root_ / "uploads"));
}

const char kValidId[] = "01234567-89ab-cdef-0123-456789abcdef";

// Each string breaks one rule of the form; the table is shared by the validator test and the test
// of the upload calls.
const char *const kMalformedIds[] = {
    "01234567-89AB-cdef-0123-456789abcdef",   // uppercase digits
    "01234567-89ab-cdef-0123-456789abcde",    // 35 characters
    "01234567-89ab-cdef-0123-456789abcdef0",  // 37 characters
    "0123456-789ab-cdef-0123-456789abcdef",   // '-' at 7 instead of 8
    "01234567089ab-cdef-0123-456789abcdef",   // a digit where '-' belongs
    "01234567-89ab-cdeg-0123-456789abcdef",   // not a hex digit
    "01234567-89ab-cdef-0123-456789abc/..",   // a path piece
    "",
};

TEST(UploadIdCheck, AcceptsOnlyTheExactForm) {
    EXPECT_EQ(uuid_valid(kValidId), 1);
    // A null id is rejected by returning 0.
    EXPECT_EQ(uuid_valid(nullptr), 0);
    for (const char *id : kMalformedIds) EXPECT_EQ(uuid_valid(id), 0) << '"' << id << '"';
}

TEST_F(UploadTest, MalformedIdsAreRefusedByAppendFinishAndCancel) {
    const std::string digest = digest_of("");
    for (const char *id : kMalformedIds) {
        SCOPED_TRACE(std::string("id \"") + id + "\"");
        // Every call that takes an id rejects these with the same message.
        EXPECT_EQ(reg_blob_append_chunk(id, "x", 1), -1);
        EXPECT_EQ(last_error(), "invalid upload uuid");
        EXPECT_EQ(finish(id, digest), -1);
        EXPECT_EQ(last_error(), "invalid upload uuid");
        // A digest that is also invalid still yields the id message, showing which check comes
        // first.
        EXPECT_EQ(finish(id, "sha256:NOT-A-DIGEST"), -1);
        EXPECT_EQ(last_error(), "invalid upload uuid") << "the id is checked before the digest";
        EXPECT_EQ(reg_blob_cancel_upload(id), -1);
        EXPECT_EQ(last_error(), "invalid upload uuid");
    }
    // No rejected id led to any file being created.
    EXPECT_TRUE(fs::is_empty(root_ / "uploads"));
}

// ---- Starting -----------------------------------------------------------------

// A drawn id whose name is taken (another process's upload, or anything else
// standing there) is passed over; what stands there is left alone.
TEST_F(UploadTest, StartPassesOverATakenIdWithoutTruncatingIt) {
    // The name is taken first by a regular file holding bytes, then by a directory.
    for (bool taken_by_dir : {false, true}) {
        SCOPED_TRACE(taken_by_dir ? "directory" : "upload file");
        // A new scope each round resets draws to 0, so the first draw is always the id of draw 0,
        // which is the one made taken.
        ScriptedRandomScope scope;
        // Empties the uploads directory, including the upload started in the previous round.
        for (const auto &entry : fs::directory_iterator(root_ / "uploads")) fs::remove_all(entry);
        std::string taken = ScriptedRandom::id_of_draw(0);
        if (taken_by_dir)
            fs::create_directory(upload_path(taken));
        else
            write_whole_file(upload_path(taken), "bytes of another upload");

        std::string id = start();
        EXPECT_NE(id, taken);
        EXPECT_TRUE(looks_like_upload_id(id));
        // The new upload file is empty while the taken entry keeps its kind and content.
        EXPECT_EQ(fs::file_size(upload_path(id)), 0u);
        if (taken_by_dir)
            EXPECT_TRUE(fs::is_directory(upload_path(taken)));
        else
            EXPECT_EQ(read_whole_file(upload_path(taken)), "bytes of another upload");
    }
}

TEST_F(UploadTest, StartGivesUpAfterSixteenTakenIds) {
    const int kAttempts = 16;
    ScriptedRandomScope scope;
    std::vector<std::string> next;
    // The ids the first sixteen draws will produce, in order.
    for (int i = 0; i < kAttempts; i++) next.push_back(ScriptedRandom::id_of_draw(i));
    // Only the first fifteen (draws 0 to 14) are taken, so the sixteenth draw is free.
    for (int i = 0; i + 1 < kAttempts; i++) write_whole_file(upload_path(next[i]), "taken");

    // Fifteen taken: the sixteenth draw still succeeds.
    EXPECT_EQ(start(), next.back());

    // Sixteen taken: the start fails and names the last file it tried.
    ScriptedRandom::draws = 0;
    // Draws replay from 0, and the upload just created now holds draw 15's name, so all sixteen
    // attempts collide and the start gives up.
    char id[REG_UPLOAD_ID_SIZE];
    EXPECT_EQ(reg_blob_start_upload(id), -1);
    EXPECT_EQ(last_error(), "cannot create upload file: " + upload_path(next.back()));
    // Unlike a failed random draw, a give-up leaves the last tried id in the buffer.
    EXPECT_EQ(std::string(id), next.back());
    // None of the taken files was truncated by the attempts.
    for (int i = 0; i + 1 < kAttempts; i++)
        EXPECT_EQ(read_whole_file(upload_path(next[i])), "taken");
}

TEST_F(UploadTest, StartFailsAtOnceWhenTheUploadFileCannotBeCreated) {
    // With the uploads directory gone, creation fails for a reason other than an existing name.
    fs::remove(root_ / "uploads");
    ScriptedRandomScope scope;
    std::string expected = ScriptedRandom::id_of_draw(0);

    char id[REG_UPLOAD_ID_SIZE];
    EXPECT_EQ(reg_blob_start_upload(id), -1);
    EXPECT_EQ(std::string(id), expected) << "a failure that is no name clash is not retried";
    // A single draw shows the start failed on the first attempt without drawing again.
    EXPECT_EQ(ScriptedRandom::draws, 1);
    EXPECT_EQ(last_error(), "cannot create upload file: " + upload_path(expected));
}

// ---- Appending ------------------------------------------------------------------

TEST_F(UploadTest, EmptyAppendLeavesTheFileAndNullDataIsRefused) {
    std::string id = start();
    append(id, "abc");
    // A zero-length append with non-null data succeeds and writes nothing.
    EXPECT_EQ(reg_blob_append_chunk(id.c_str(), "ignored", 0), 0);
    EXPECT_EQ(read_whole_file(upload_path(id)), "abc");

    // Null data is refused even when the length is zero, so the null check comes before the length
    // is looked at.
    EXPECT_EQ(reg_blob_append_chunk(id.c_str(), nullptr, 0), -1);
    EXPECT_EQ(last_error(), "upload_uuid/data is NULL");
    EXPECT_EQ(reg_blob_append_chunk(nullptr, "x", 1), -1);
    EXPECT_EQ(last_error(), "upload_uuid/data is NULL");
    EXPECT_EQ(read_whole_file(upload_path(id)), "abc");
}

// An id without an upload file: never started, finished, or cancelled.
TEST_F(UploadTest, AnIdWithoutUploadFileIsNotFoundAndNoFileAppears) {
    // One id is finished with the empty blob and another cancelled, so neither has an upload file
    // left.
    std::string finished = start();
    ASSERT_EQ(finish(finished, digest_of("")), 0) << last_error();
    std::string cancelled = start();
    ASSERT_EQ(reg_blob_cancel_upload(cancelled.c_str()), 0);

    // Three ids without an upload file: one never started, one finished and one cancelled.
    for (const std::string &id : {std::string(kValidId), finished, cancelled}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(reg_blob_append_chunk(id.c_str(), "data", 4), -1);
        EXPECT_EQ(last_error(), "upload not found: " + id);
        EXPECT_EQ(finish(id, digest_of("data")), -1);
        EXPECT_EQ(last_error(), "upload not found: " + id);
        // Neither call recreates the upload file for an unknown id.
        EXPECT_FALSE(testing_support::path_exists(upload_path(id)));
    }
    EXPECT_TRUE(fs::is_empty(root_ / "uploads"));
}

// The upload file leads to a device that takes no bytes: a chunk small enough
// to wait in the stream's buffer fails only at the close, a large one at the
// write; either way the append must report the failure.
TEST_F(UploadTest, AppendReportsBytesThatCannotBeWritten) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no device that refuses writes like /dev/full";
#endif
    ASSERT_TRUE(fs::exists("/dev/full"));
    // Two sizes: 16 bytes and 1 MiB (1 << 20).
    for (size_t size : {size_t{16}, size_t{1} << 20}) {
        SCOPED_TRACE(size);
        std::string id = start();
        // The .part file is replaced by a symlink, so the append opens the path and writes through
        // it to /dev/full.
        fs::remove(upload_path(id));
        fs::create_symlink("/dev/full", upload_path(id));
        std::string data(size, 'x');
        EXPECT_EQ(reg_blob_append_chunk(id.c_str(), data.data(), data.size()), -1);
        EXPECT_EQ(last_error(), "write error appending chunk");
    }
}

// ---- Finishing ------------------------------------------------------------------

TEST_F(UploadTest, ChunksAreStoredInCallOrder) {
    // The empty chunk and the 70000 seeded random bytes test that order holds across empty and
    // large chunks.
    const std::vector<std::string> chunks = {"first-", "", random_bytes(70000, 7), "-last"};
    std::string id = start();
    std::string whole;
    for (const std::string &c : chunks) {
        append(id, c);
        whole += c;
    }
    std::string digest = digest_of(whole), out;
    ASSERT_EQ(finish(id, digest, &out), 0) << last_error();
    // On success the output buffer echoes the digest that was declared.
    EXPECT_EQ(out, digest);
    EXPECT_EQ(read_whole_file(blob_path(digest)), whole);
    EXPECT_EQ(reg_blob_exists(digest.c_str()), 1);
    // The blob is visible through the storage API as well as on disk, with the combined size of
    // all chunks.
    EXPECT_EQ(reg_blob_get_size(digest.c_str()), static_cast<int64_t>(whole.size()));
    EXPECT_FALSE(testing_support::path_exists(upload_path(id)));
}

TEST_F(UploadTest, AnUploadWithoutChunksStoresTheEmptyBlob) {
    std::string id = start();
    std::string digest = digest_of(""), out;
    ASSERT_EQ(finish(id, digest, &out), 0) << last_error();
    EXPECT_EQ(out, digest);
    EXPECT_TRUE(fs::is_regular_file(blob_path(digest)));
    EXPECT_EQ(reg_blob_get_size(digest.c_str()), 0);
}

TEST_F(UploadTest, DigestMismatchRemovesTheUpload) {
    std::string id = start();
    append(id, "actual content");
    std::string declared = digest_of("declared content");
    std::string computed = digest_of("actual content");

    EXPECT_EQ(finish(id, declared), -1);
    // The message gives the declared digest first and the computed one second.
    EXPECT_EQ(last_error(), "digest mismatch: expected " + declared + ", got " + computed);
    EXPECT_FALSE(testing_support::path_exists(upload_path(id)));
    EXPECT_FALSE(testing_support::path_exists(blob_path(declared)));
    EXPECT_FALSE(testing_support::path_exists(blob_path(computed)));

    // The mismatch already removed the upload, so even the correct digest finds nothing.
    EXPECT_EQ(finish(id, computed), -1);
    EXPECT_EQ(last_error(), "upload not found: " + id);
}

TEST_F(UploadTest, FinishingStoredContentLeavesTheStoredBlobAlone) {
    const std::string data = random_bytes(5000, 11);
    std::string digest = store(data);
    // Backdated by a day so that a replacement of the stored file would show as a newer
    // modification time.
    fs::last_write_time(blob_path(digest),
                        fs::file_time_type::clock::now() - std::chrono::hours(24));
    // As the file system keeps it (Windows: in steps of 100 ns).
    auto old_time = fs::last_write_time(blob_path(digest));

    std::string id = start();
    append(id, data);
    std::string out;
    ASSERT_EQ(finish(id, digest, &out), 0) << last_error();
    // Finishing content that is already stored still succeeds and still removes the upload.
    EXPECT_EQ(out, digest);
    EXPECT_FALSE(testing_support::path_exists(upload_path(id)));
    EXPECT_EQ(read_whole_file(blob_path(digest)), data);
    EXPECT_EQ(fs::last_write_time(blob_path(digest)), old_time) << "the stored file was replaced";
}

TEST_F(UploadTest, DeclaredDigestFormIsCheckedBeforeTheUploadIsLookedFor) {
    // kValidId has no upload file, so a look first would say "upload not found".
    std::string upper = digest_of("x");
    // Uppercases only the hex part after "sha256:", giving a digest that differs from a valid one
    // only in case.
    for (size_t i = 7; i < upper.size(); i++) upper[i] = static_cast<char>(toupper(upper[i]));
    // Uppercase hex, a digest that is too short, and one with a trailing newline must all be
    // refused as invalid.
    for (const std::string &bad : {upper, std::string("sha256:abc"), digest_of("x") + "\n"}) {
        EXPECT_EQ(finish(kValidId, bad), -1);
        EXPECT_EQ(last_error(), "invalid expected digest") << bad;
    }
}

// Failures of the commit itself keep the upload as it was, and a later finish
// succeeds once the cause is gone.
TEST_F(UploadTest, FailedCommitKeepsTheUploadForAnotherFinish) {
    const std::string data = "commit me";
    const std::string digest = digest_of(data);
    // Each case puts a regular file where a directory of the commit path is needed and names the
    // error it must cause.
    struct Case {
        const char *what;
        std::string in_the_way;  // a regular file put there
        std::string message;
    } cases[] = {
        {"sha256 is a file", root_ / "blobs/sha256", "mkdirs blob dir failed"},
        {"fan-out is a file", fan_dir(digest), "rename to CAS failed: " + blob_path(digest)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string id = start();
        append(id, data);
        // The blob tree is rebuilt each round, so one case's obstruction or stored blob does not
        // carry into the next.
        fs::remove_all(root_ / "blobs/sha256");
        fs::create_directories(root_ / "blobs/sha256");
        // remove_all first, so the regular file can take the place of what was there, directory or
        // not.
        fs::remove_all(c.in_the_way);
        write_whole_file(c.in_the_way, "in the way");

        EXPECT_EQ(finish(id, digest), -1);
        EXPECT_EQ(last_error(), c.message);
        // The failed commit left the upload file and its bytes intact.
        EXPECT_EQ(read_whole_file(upload_path(id)), data);

        fs::remove(c.in_the_way);
        // Recreates the algorithm directory that the first case replaced with a file.
        fs::create_directories(root_ / "blobs/sha256");
        ASSERT_EQ(finish(id, digest), 0) << last_error();
        EXPECT_EQ(read_whole_file(blob_path(digest)), data);
        // Removes the committed blob through the API before the next case.
        ASSERT_EQ(reg_blob_delete(digest.c_str()), 0);
    }
}

// ---- Durability of the commit -------------------------------------------------

TEST_F(UploadTest, UploadBytesAreSyncedBeforeTheRenameAndDirectoriesAfter) {
    std::string id = start();
    append(id, "durable");
    std::string digest = digest_of("durable");
    // Watching the blob path lets each recorded sync tell whether the rename into the store had
    // already happened.
    sync_recorder().watch = blob_path(digest);
    // Drops syncs made during start and append, so calls[0] is the first sync of the finish.
    sync_recorder().calls.clear();

    ASSERT_EQ(finish(id, digest), 0) << last_error();
    const auto &calls = sync_recorder().calls;
    ASSERT_FALSE(calls.empty());
    // The first sync of the finish is on the upload file itself, made while the blob path did not
    // yet exist, so the bytes are durable before they are published.
    EXPECT_EQ(calls[0].path, canonical(upload_path(id)));
    EXPECT_FALSE(calls[0].is_dir);
    EXPECT_FALSE(calls[0].watched_existed) << "the blob path named the upload before its sync";

    // Directory syncs made after the blob path appeared are the ones that can make the new entry
    // durable.
    std::set<std::string> dirs_synced_after_rename;
    for (const SyncCall &c : calls)
        if (c.is_dir && c.watched_existed) dirs_synced_after_rename.insert(c.path);
    // Both the fan-out directory and the algorithm directory above it are synced after the rename.
    EXPECT_TRUE(dirs_synced_after_rename.count(canonical(fan_dir(digest))));
    std::string algo_dir = testing_support::join_path(root_ / "blobs", "sha256");
    EXPECT_TRUE(dirs_synced_after_rename.count(canonical(algo_dir)));
}

TEST_F(UploadTest, AFailedSyncOfTheUploadPublishesNothing) {
    std::string id = start();
    append(id, "not yet durable");
    std::string digest = digest_of("not yet durable");
    // Every file sync now fails, the sync of the upload file included.
    sync_recorder().fail_files = true;

    EXPECT_EQ(finish(id, digest), -1);
    EXPECT_EQ(last_error(), "sync upload failed");
    // Nothing is published at the blob path, and the upload keeps its bytes for another try.
    EXPECT_FALSE(testing_support::path_exists(blob_path(digest)));
    EXPECT_EQ(read_whole_file(upload_path(id)), "not yet durable");

    sync_recorder().fail_files = false;
    // Once syncs work again, the same upload finishes.
    ASSERT_EQ(finish(id, digest), 0) << last_error();
    EXPECT_EQ(read_whole_file(blob_path(digest)), "not yet durable");
}

TEST_F(UploadTest, AFailedSyncOfTheBlobDirectoryIsReported) {
    std::string id = start();
    append(id, "entry not durable");
    std::string digest = digest_of("entry not durable");
    // Only directory syncs fail, so the rename itself succeeds and the error comes from syncing
    // the fan-out directory.
    sync_recorder().fail_dirs = true;

    EXPECT_EQ(finish(id, digest), -1);
    EXPECT_EQ(last_error(), "sync blob dir failed: " + fan_dir(digest));
}

// ---- Cancelling -------------------------------------------------------------------

TEST_F(UploadTest, CancelRemovesTheUploadAndAcceptsAnIdWithoutOne) {
    std::string open = start();
    append(open, "to be thrown away");
    // Cancelling removes the file; a second cancel and a cancel of an id never started both return
    // 0.
    EXPECT_EQ(reg_blob_cancel_upload(open.c_str()), 0);
    EXPECT_FALSE(testing_support::path_exists(upload_path(open)));
    EXPECT_EQ(reg_blob_cancel_upload(open.c_str()), 0);
    EXPECT_EQ(reg_blob_cancel_upload(kValidId), 0);

    std::string finished = start();
    append(finished, "kept");
    std::string digest = digest_of("kept");
    ASSERT_EQ(finish(finished, digest), 0) << last_error();
    // Cancelling a finished upload succeeds and does not touch the stored blob.
    EXPECT_EQ(reg_blob_cancel_upload(finished.c_str()), 0);
    EXPECT_EQ(read_whole_file(blob_path(digest)), "kept");
}

// ---- Owners -----------------------------------------------------------------------

// An upload belongs to the repository and the user it began under: asked
// through any other repository or by any other user, it is not there, and
// the asking changes nothing in the store.
TEST_F(UploadTest, AnUploadBelongsToTheRepositoryAndUserItBeganUnder) {
    char id[REG_UPLOAD_ID_SIZE] = {};
    // An owned start writes a .owner record next to the .part file.
    ASSERT_EQ(reg_blob_start_upload_owned("alice/app", "alice", id), 0) << last_error();
    append(id, "alice's first piece");
    EXPECT_TRUE(testing_support::path_exists(
        testing_support::join_path(root_ / "uploads", std::string(id) + ".owner")));
    // Each row is a repository and user to ask with, the return code expected and the status the
    // call must leave.
    struct Ask {
        const char *repo, *user;
        int rc;
        reg_status status;
    } asks[] = {
        {"alice/app", "alice", 0, REG_STATUS_OK},
        {"bob/x", "bob", -1, REG_STATUS_NOT_FOUND},
        {"bob/x", "alice", -1, REG_STATUS_NOT_FOUND},
        {"alice/app", "bob", -1, REG_STATUS_NOT_FOUND},
        {"alice/app", "", -1, REG_STATUS_NOT_FOUND},
        {"alice/app", "Alice", -1, REG_STATUS_NOT_FOUND},
        {"alice/app", "alice ", -1, REG_STATUS_NOT_FOUND},
        {"alice/app", "alice\n", -1, REG_STATUS_NOT_FOUND},
        {"alice/app", "alice%0A", -1, REG_STATUS_NOT_FOUND},
        {"alice/app", "alice\nuser alice", -1, REG_STATUS_NOT_FOUND},
        {"alice/app/x", "alice", -1, REG_STATUS_NOT_FOUND},
        {"alice", "alice", -1, REG_STATUS_NOT_FOUND},
        {"alice/app\nuser alice", "alice", -1, REG_STATUS_INVALID_NAME},
        {"alice/../app", "alice", -1, REG_STATUS_INVALID_NAME},
    };
    // The store's tree is captured once, and every ask must leave it unchanged.
    auto before = tree_of(root_.path());
    for (const Ask &a : asks) {
        SCOPED_TRACE(std::string(a.repo) + " as '" + a.user + "'");
        // The error state is cleared before each ask so the status read afterwards belongs to that
        // call.
        reg_storage_forget_error();
        EXPECT_EQ(reg_blob_upload_owned_by(id, a.repo, a.user), a.rc) << last_error();
        EXPECT_EQ(reg_storage_last_status(), a.status);
        EXPECT_EQ(tree_of(root_.path()), before);
    }
    // Another user's name, however long, is not the owner either.
    EXPECT_EQ(reg_blob_upload_owned_by(id, "alice/app", std::string(5000, 'a').c_str()), -1);
    EXPECT_EQ(reg_storage_last_status(), REG_STATUS_NOT_FOUND);
    // Without a user (no access policy), the repository alone tells.
    char open[REG_UPLOAD_ID_SIZE] = {};
    // A null user records the repository alone, and asks with an empty user are then decided by
    // the repository.
    ASSERT_EQ(reg_blob_start_upload_owned("lib/app", nullptr, open), 0) << last_error();
    EXPECT_EQ(reg_blob_upload_owned_by(open, "lib/app", ""), 0);
    EXPECT_EQ(reg_blob_upload_owned_by(open, "lib/other", ""), -1);
    EXPECT_EQ(reg_blob_upload_owned_by(kValidId, "lib/app", ""), -1);
    EXPECT_EQ(reg_storage_last_status(), REG_STATUS_NOT_FOUND);
    // A malformed id is an invalid argument, not an upload that is not found.
    EXPECT_EQ(reg_blob_upload_owned_by("../x", "lib/app", ""), -1);
    EXPECT_EQ(reg_storage_last_status(), REG_STATUS_INVALID_ARGUMENT);
}

// An upload begun before uploads recorded their owner is claimed by the
// first request that names it, and is nobody else's afterwards.
TEST_F(UploadTest, AnUploadWithoutOwnerIsClaimedOnceByTheFirstThatNamesIt) {
    std::string id = start();
    append(id, "begun before owners were recorded");
    std::string owner = testing_support::join_path(root_ / "uploads", id + ".owner");
    // A plain start writes no owner record.
    EXPECT_FALSE(testing_support::path_exists(owner));
    // The first ask claims the upload and writes the owner record.
    EXPECT_EQ(reg_blob_upload_owned_by(id.c_str(), "alice/app", "alice"), 0) << last_error();
    EXPECT_TRUE(testing_support::path_exists(owner));
    // The snapshot is taken after the claim, so the refused asks that follow must change nothing.
    auto before = tree_of(root_.path());
    EXPECT_EQ(reg_blob_upload_owned_by(id.c_str(), "bob/x", "bob"), -1);
    EXPECT_EQ(reg_storage_last_status(), REG_STATUS_NOT_FOUND);
    EXPECT_EQ(reg_blob_upload_owned_by(id.c_str(), "alice/app", "bob"), -1);
    EXPECT_EQ(tree_of(root_.path()), before);
    EXPECT_EQ(reg_blob_upload_owned_by(id.c_str(), "alice/app", "alice"), 0);
}

// The owner record goes with its upload: finished, refused for its digest,
// cancelled; garbage collection removes it with an expired upload and when
// it was left behind; the integrity check and the statistics take it as
// part of its upload.
TEST_F(UploadTest, TheOwnerRecordGoesWithItsUpload) {
    auto owner_of = [&](const std::string &id) {
        return testing_support::join_path(root_ / "uploads", id + ".owner");
    };
    auto owned = [&] {
        char id[REG_UPLOAD_ID_SIZE] = {};
        EXPECT_EQ(reg_blob_start_upload_owned("alice/app", "alice", id), 0) << last_error();
        append(id, "piece");
        return std::string(id);
    };
    // Four owned uploads, each holding the five bytes "piece".
    std::string finished = owned(), mismatched = owned(), cancelled = owned(), kept = owned();
    EXPECT_EQ(finish(finished, digest_of("piece")), 0) << last_error();
    EXPECT_EQ(finish(mismatched, digest_of("other")), -1);
    EXPECT_EQ(reg_blob_cancel_upload(cancelled.c_str()), 0);
    for (const std::string &id : {finished, mismatched, cancelled}) {
        EXPECT_FALSE(testing_support::path_exists(upload_path(id)));
        EXPECT_FALSE(testing_support::path_exists(owner_of(id)));
    }
    EXPECT_TRUE(testing_support::path_exists(owner_of(kept)));

    const char *stats = reg_storage_get_stats_json();
    ASSERT_NE(stats, nullptr);
    // Only the kept upload is left: one active upload of 5 bytes, so the owner record adds nothing
    // to the byte count.
    EXPECT_NE(std::string(stats).find("\"active_uploads\":1,\"upload_bytes\":5}"),
              std::string::npos)
        << stats;
    reg_fsck_report fsck{};
    // The integrity check reports no problem for the kept upload's owner record.
    EXPECT_EQ(reg_fsck(0, &fsck), 0);
    EXPECT_EQ(fsck.count, 0u) << (fsck.count > 0 ? fsck.problems[0].path : "");
    reg_fsck_report_free(&fsck);

    // A record left behind by a process that ended between the removals.
    const std::string left = "0123abcd-0123-4567-89ab-0123456789ab";
    write_whole_file(owner_of(left), "repository alice/app\nuser alice\n");
    // Default grace and expiry: the orphaned record is removed while the young kept upload stays.
    reg_gc_options young{};
    young.grace_seconds = REG_GC_GRACE_DEFAULT;
    young.expiry_seconds = REG_GC_EXPIRY_DEFAULT;
    reg_gc_report report{};
    EXPECT_EQ(reg_gc(&young, &report), 0) << last_error();
    reg_gc_report_free(&report);
    EXPECT_FALSE(testing_support::path_exists(owner_of(left)));
    EXPECT_TRUE(testing_support::path_exists(owner_of(kept)));
    EXPECT_TRUE(testing_support::path_exists(upload_path(kept)));

    // With every option zero, the kept upload is removed as expired.
    reg_gc_options expired{};
    ASSERT_EQ(reg_gc(&expired, &report), 0) << last_error();
    std::set<std::string> removed;
    for (uint64_t i = 0; i < report.count; i++)
        if (report.items[i].kind == REG_GC_UPLOAD) removed.insert(report.items[i].name);
    reg_gc_report_free(&report);
    // Both files of the kept upload are reported as items of kind REG_GC_UPLOAD.
    EXPECT_EQ(removed, (std::set<std::string>{"uploads/" + kept + ".part",
                                              "uploads/" + kept + ".owner"}));
    EXPECT_FALSE(testing_support::path_exists(owner_of(kept)));
}

// ---- Arguments and readiness ------------------------------------------------------

TEST_F(UploadTest, NullArgumentsAreNamedBeforeReadinessIsChecked) {
    char buf[72];
    const std::string digest = digest_of("");
    // The second round runs after cleanup; identical messages in both rounds show null arguments
    // are named before readiness is checked.
    for (bool ready : {true, false}) {
        SCOPED_TRACE(ready ? "ready" : "not ready");
        if (!ready) reg_storage_cleanup();
        EXPECT_EQ(reg_blob_start_upload(nullptr), -1);
        EXPECT_EQ(last_error(), "out_upload_uuid is NULL");
        EXPECT_EQ(reg_blob_append_chunk(nullptr, "x", 1), -1);
        EXPECT_EQ(last_error(), "upload_uuid/data is NULL");
        EXPECT_EQ(reg_blob_append_chunk(kValidId, nullptr, 1), -1);
        EXPECT_EQ(last_error(), "upload_uuid/data is NULL");
        EXPECT_EQ(reg_blob_finish_upload(nullptr, digest.c_str(), buf), -1);
        EXPECT_EQ(last_error(), "NULL argument");
        EXPECT_EQ(reg_blob_finish_upload(kValidId, nullptr, buf), -1);
        EXPECT_EQ(last_error(), "NULL argument");
        EXPECT_EQ(reg_blob_finish_upload(kValidId, digest.c_str(), nullptr), -1);
        EXPECT_EQ(last_error(), "NULL argument");
        EXPECT_EQ(reg_blob_cancel_upload(nullptr), -1);
        EXPECT_EQ(last_error(), "upload_uuid is NULL");
    }
}

TEST_F(UploadTest, WithoutInitialisedStorageNothingIsTouched) {
    std::string id = start();
    append(id, "pending");
    const std::string digest = digest_of("pending");
    // Storage is cleaned up with an upload still pending, and the snapshot is taken after that.
    reg_storage_cleanup();
    auto before = tree_of(root_.path());

    char out_id[37];
    // Every call reports the same not-ready message, whatever its arguments.
    EXPECT_EQ(reg_blob_start_upload(out_id), -1);
    EXPECT_EQ(last_error(), kNotReady);
    EXPECT_EQ(reg_blob_append_chunk(id.c_str(), "more", 4), -1);
    EXPECT_EQ(last_error(), kNotReady);
    EXPECT_EQ(finish(id, digest), -1);
    EXPECT_EQ(last_error(), kNotReady);
    EXPECT_EQ(reg_blob_cancel_upload(id.c_str()), -1);
    EXPECT_EQ(last_error(), kNotReady);

    EXPECT_EQ(tree_of(root_.path()), before);
    // Nothing appeared at the file-system root either.
    EXPECT_FALSE(testing_support::path_exists("/uploads"));
}

// ---- Through the blob endpoint --------------------------------------------------

TEST_F(UploadTest, AnUploadInUnevenChunksIsServedByTheBlobEndpoint) {
    // 5 MiB plus 12345 bytes of seeded random data.
    const std::string data = random_bytes((5u << 20) + 12345, 2024);
    // These sizes total 3215370 bytes, so the final append carries the remaining 2039855.
    const size_t sizes[] = {1, 4095, 65537, (1u << 20) + 3, 7, (2u << 20) - 1};
    std::string id = start();
    size_t at = 0;
    for (size_t n : sizes) {
        append(id, data.substr(at, n));
        at += n;
    }
    append(id, data.substr(at));
    const std::string digest = digest_of(data);
    ASSERT_EQ(finish(id, digest), 0) << last_error();

    struct Range {
        const char *header;  // HTTP_RANGE, or nullptr for none
        size_t first, count;
        const char *status;
    } ranges[] = {
        {nullptr, 0, data.size(), "Status: 200"},
        {"bytes=0-0", 0, 1, "Status: 206"},
        {"bytes=4000-70000", 4000, 66001, "Status: 206"},
        {"bytes=5000000-", 5000000, data.size() - 5000000, "Status: 206"},
    };
    for (const Range &r : ranges) {
        SCOPED_TRACE(r.header ? r.header : "no range");
        // The request is passed through environment variables; the storage root points the
        // endpoint process at this test's store.
        std::map<std::string, std::string> env = {
            {"REQUEST_METHOD", "GET"},
            {"PATH_INFO", "/v2/test/repo/blobs/" + digest},
            {"REGISTRY_STORAGE_ROOT", root_.path()},
        };
        if (r.header != nullptr) env["HTTP_RANGE"] = r.header;
        auto result = run_process(V2_BLOB_PATH, {}, env);
        ASSERT_EQ(result.exit_status, 0) << result.err;
        // rfind with position 0 only matches at the start, so this checks that the output begins
        // with the expected status line.
        EXPECT_EQ(result.out.rfind(r.status, 0), 0u) << result.out.substr(0, 200);
        // Headers end at the first blank line; the body is everything after the four bytes
        // "\r\n\r\n".
        size_t end = result.out.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        std::string body = result.out.substr(end + 4);
        EXPECT_EQ(body.size(), r.count);
        // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print megabytes of body.
        EXPECT_TRUE(body == data.substr(r.first, r.count)) << "body bytes differ";
    }
}

}  // namespace
