// The blob endpoint run as a CGI process: replies compared byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "endpoint/v2_blob.h"
#include "tests/support/cgi_replies.h"
#include "tests/support/process.h"

using testing_support::blob_headers;
using testing_support::error_reply;
using testing_support::kApiVersionLine;
using testing_support::path_exists;
using testing_support::reference_sha256_hex;
using testing_support::run_process;
using testing_support::ScratchDir;
using testing_support::write_whole_file;

namespace {


class BlobEndpoint : public ::testing::Test {
  protected:
    // Places data as a blob under the fixture's root; returns its digest.
    std::string place_blob(const std::string &data) {
        // The file is named by the reference hex digest of the content, and the first two hex
        // characters of that digest pick the fan-out directory. For example, a digest starting
        // "3f" is stored at blobs/sha256/3f/<hex> under root().
        std::string hex = reference_sha256_hex(data);
        std::string fan = root() + "/blobs/sha256/" + hex.substr(0, 2);
        // The directories are made from the root downwards, one level per call, so each parent
        // exists before its child.
        testing_support::make_dir(root());
        testing_support::make_dir(root() + "/blobs");
        testing_support::make_dir(root() + "/blobs/sha256");
        testing_support::make_dir(fan);
        write_whole_file(fan + "/" + hex, data);
        // Returns the digest in the form request paths use, "sha256:" followed by the hex. Tests
        // strip the prefix again with substr(7), which is the length of "sha256:".
        return "sha256:" + hex;
    }
    // Set by every request() call, so a test can check after a DELETE whether the access line was
    // written. Line ends are made Unix-style first, so the comparison holds on every platform.
    std::string last_err_;  // standard error of the last request
    // dir_ / "root" joins the scratch directory and "root"; the endpoint creates the storage there
    // on its first run.
    std::string root() const { return dir_ / "root"; }

    // Runs the endpoint binary once as a CGI child, with dir_ as its working directory, and
    // returns its standard output, which is the whole reply. The variables in vars are copied over
    // the default environment, so a test may replace REGISTRY_STORAGE_ROOT.
    std::string request(const std::map<std::string, std::string> &vars) {
        std::map<std::string, std::string> env = {{"REGISTRY_STORAGE_ROOT", root()}};
        for (const auto &[k, v] : vars) env[k] = v;
        auto r = run_process(V2_BLOB_PATH, {}, env, dir_.path());
        // The child must exit 0 even when the reply is an error. The HTTP status travels in the
        // "Status:" header line, not in the exit code.
        EXPECT_EQ(r.exit_status, 0);
        // Standard error holds nothing but the access line of a delete.
        EXPECT_TRUE(r.err.empty() || r.err.rfind("registry-access ", 0) == 0) << r.err;
        last_err_ = testing_support::unix_line_ends(r.err);
        return r.out;
    }
    // REQUEST_METHOD and PATH_INFO are always set. HTTP_RANGE is set only for a non-empty range,
    // so the "" row of the range table sends no Range header at all rather than an empty one.
    std::string request(const std::string &method, const std::string &path,
                        const std::string &range = "") {
        std::map<std::string, std::string> env = {{"REQUEST_METHOD", method},
                                                  {"PATH_INFO", path}};
        if (!range.empty()) env["HTTP_RANGE"] = range;
        return request(env);
    }

    // Serves both as the working directory of every child process and as the parent of root().
    ScratchDir dir_;
};

// The blob is 100 pseudo-random bytes made from seed 7. Each row gives the Range value and the
// expected status; for a 206 it also gives the inclusive first and last byte.
TEST_F(BlobEndpoint, RangeTableOnA100ByteBlob) {
    std::string data = testing_support::random_bytes(100, 7);
    std::string digest = place_blob(data);
    std::string path = "/v2/library/alpine/blobs/" + digest;
    struct Case {
        std::string range;
        int status;  // 200, 206 or 416
        // Read only for 200 and 206 rows. For example, "bytes=50-500" is clamped to 50-99, so the
        // reply ends at the blob's last byte.
        int first, last;
    } cases[] = {
        {"", 200, 0, 99},           {"bytes=0-9", 206, 0, 9},
        {"bytes=10-", 206, 10, 99}, {"bytes=50-500", 206, 50, 99},
        {"bytes=0-", 206, 0, 99},   {"bytes=99-99", 206, 99, 99},
        {"bytes=0-9,20-29", 206, 0, 9},
        // A suffix: the last N bytes, the whole blob for N at least its size.
        {"bytes=-30", 206, 70, 99}, {"bytes=-1", 206, 99, 99},
        {"bytes=-100", 206, 0, 99}, {"bytes=-500", 206, 0, 99},
        {"bytes=-0", 416, 0, 0},    {"bytes=-", 416, 0, 0},
        {"bytes=x-y", 206, 0, 0},   {"bytes=100-", 416, 0, 0},
        {"bytes=5-2", 416, 0, 0},   {"bytes=7", 200, 0, 99},
        {"Bytes=0-9", 200, 0, 99},  {"items=0-9", 200, 0, 99},
        {"bytes= 3-4", 206, 3, 4},  {"bytes=99999999999999999999-", 416, 0, 0},
    };
    // Each row runs a fresh process, so nothing carries over between rows. A list of ranges such
    // as "bytes=0-9,20-29" is answered with its first range alone, as one part.
    for (const auto &c : cases) {
        std::string out = request("GET", path, c.range);
        std::string expect;
        if (c.status == 416) {
            // A 416 carries only the generic error body, with no Content-Range and no blob bytes.
            expect = error_reply(416, "RANGE_NOT_SATISFIABLE", "Requested range not satisfiable");
        } else if (c.status == 206) {
            // Content-Range carries the full size, 100, while Content-Length is the slice length.
            // For example, "bytes=-30" gives 70-99, and Content-Length 99 - 70 + 1 = 30.
            expect = "Status: 206 Partial Content\r\nContent-Range: bytes " +
                     std::to_string(c.first) + "-" + std::to_string(c.last) + "/100\r\n" +
                     blob_headers(digest, c.last - c.first + 1) +
                     data.substr(c.first, c.last - c.first + 1);
        } else {
            // The whole-blob reply. Per the "bytes=7", "Bytes=0-9" and "items=0-9" rows, a Range
            // header with another unit, a different case or no dash is ignored rather than
            // refused.
            expect = "Status: 200 OK\r\n" + blob_headers(digest, data.size()) + data;
        }
        // Every row shares this one test, so the range is printed to identify a failing row.
        EXPECT_EQ(out, expect) << "range '" << c.range << "'";
    }
}

// With no bytes there is no first byte. Any range is therefore unsatisfiable, while a plain GET is
// a 200 with length 0 and no body.
TEST_F(BlobEndpoint, EmptyBlobWholeAndRanged) {
    std::string digest = place_blob("");
    std::string path = "/v2/x/blobs/" + digest;
    EXPECT_EQ(request("GET", path), "Status: 200 OK\r\n" + blob_headers(digest, 0));
    EXPECT_EQ(request("GET", path, "bytes=0-"),
              error_reply(416, "RANGE_NOT_SATISFIABLE", "Requested range not satisfiable"));
    EXPECT_EQ(request("GET", path, "bytes=-5"),
              error_reply(416, "RANGE_NOT_SATISFIABLE", "Requested range not satisfiable"));
    // A HEAD says the length 0 too; under Apache, which takes the text
    // "Content-Length: 0" off a CGI program's HEAD reply, with the trailing
    // blank that HTTP parsers drop. A GET and other servers get it plain.
    struct Case {
        const char *method, *software, *length_line;
    } cases[] = {
        {"HEAD", "Apache", "Content-Length: 0 "},
        {"HEAD", "Apache/2.4.62 (Debian)", "Content-Length: 0 "},
        {"GET", "Apache", "Content-Length: 0"},
        {"HEAD", "lighttpd/1.4.69", "Content-Length: 0"},
        {"HEAD", "nginx", "Content-Length: 0"},
        {"HEAD", "", "Content-Length: 0"},
    };
    for (const Case &c : cases) {
        std::string want = "Status: 200 OK\r\n" + blob_headers(digest, 0);
        // 17 is the length of "Content-Length: 0", the header text replaced by the row's expected
        // line. find must succeed, so blob_headers(digest, 0) must produce exactly that text.
        want.replace(want.find("Content-Length: 0"), 17, c.length_line);
        EXPECT_EQ(request({{"REQUEST_METHOD", c.method}, {"PATH_INFO", path},
                           {"SERVER_SOFTWARE", c.software}}),
                  want)
            << c.method << " " << c.software;
    }
}

TEST_F(BlobEndpoint, LargeBlobInSeveralChunksAndRangePastTheFirstChunk) {
    // 3 * 65536 + 123 = 196731 bytes, so the data runs past three multiples of 65536 and the reply
    // must join several reads.
    std::string data = testing_support::random_bytes(3 * 65536 + 123, 11);
    std::string digest = place_blob(data);
    std::string path = "/v2/x/blobs/" + digest;
    // EXPECT_TRUE with == rather than EXPECT_EQ keeps a mismatch from printing some 200 KB of
    // binary data.
    EXPECT_TRUE(request("GET", path) == "Status: 200 OK\r\n" + blob_headers(digest, data.size()) + data);
    // Inclusive bounds give 150000 - 70000 + 1 = 80001 bytes. The range starts past offset 65536
    // and ends past 131072.
    std::string out = request("GET", path, "bytes=70000-150000");
    std::string expect = "Status: 206 Partial Content\r\nContent-Range: bytes 70000-150000/" +
                         std::to_string(data.size()) + "\r\n" + blob_headers(digest, 80001) +
                         data.substr(70000, 80001);
    // Only the size of the reply is printed, for the same reason as above.
    EXPECT_TRUE(out == expect) << "reply of " << out.size() << " bytes differs";
}

TEST_F(BlobEndpoint, HeadAndDelete) {
    // "hello" is 5 bytes, which is the length every HEAD below expects.
    std::string digest = place_blob("hello");
    // One digest under any valid name addresses the same blob, with extra
    // separators around the digest.
    for (const std::string &path : {"/v2/a/b/blobs/" + digest, "/v2/x/blobs//" + digest + "/"})
        EXPECT_EQ(request("HEAD", path), "Status: 200 OK\r\n" + blob_headers(digest, 5)) << path;
    // This checks only the status line, then that a HEAD leaves standard error empty: the access
    // line belongs to a DELETE.
    EXPECT_EQ(request("HEAD", "/v2/x/blobs/" + digest).substr(0, 15), "Status: 200 OK\r");
    EXPECT_EQ(last_err_, "");
    EXPECT_EQ(request("DELETE", "/v2/x/blobs/" + digest),
              "Status: 202 Accepted\r\n" + kApiVersionLine + "\r\n");
    // The repository comes from the path. User, address and reference are "-" because the
    // environment gives none.
    EXPECT_EQ(last_err_, "registry-access user=- addr=- action=blob.delete repository=x digest=" +
                             digest + " reference=-\n");
    // The second DELETE finds nothing. As last_err_ shows, a failed delete writes no access line.
    EXPECT_EQ(request("DELETE", "/v2/x/blobs/" + digest),
              error_reply(404, "BLOB_UNKNOWN", "blob unknown to registry"));
    EXPECT_EQ(last_err_, "");
    EXPECT_EQ(request("HEAD", "/v2/x/blobs/" + digest),
              error_reply(404, "BLOB_UNKNOWN", "blob unknown to registry"));
}

// A directory standing where a blob file belongs is no blob: HEAD finds it
// unknown as GET and DELETE do, and nothing is removed.
TEST_F(BlobEndpoint, DirectoryAtTheBlobPathIsUnknownToEveryMethod) {
    // The digest is only used to compute the path; the file itself is then swapped for a
    // directory.
    const std::string digest = place_blob("soon a directory");
    const std::string hex = digest.substr(7);
    const std::string file = root() + "/blobs/sha256/" + hex.substr(0, 2) + "/" + hex;
    // The blob file is replaced by a directory of the same name that holds a file, so any check
    // that only tests whether the path exists would find it.
    ASSERT_EQ(std::remove(file.c_str()), 0);
    testing_support::make_dir(file);
    write_whole_file(file + "/inside", "x");
    for (const char *method : {"HEAD", "GET", "DELETE"}) {
        EXPECT_EQ(request(method, "/v2/lib/x/blobs/" + digest),
                  error_reply(404, "BLOB_UNKNOWN", "blob unknown to registry"))
            << method;
    }
    // The directory and its content must survive the DELETE row.
    EXPECT_TRUE(path_exists(file + "/inside"));
}

// Per the rows, a path that is not a blob route, or a bad repository name, gets NAME_UNKNOWN even
// for PUT. A malformed digest gets the format error even for PUT. A short or unknown hex gets
// BLOB_UNKNOWN. Only a present blob with an unsupported or wrongly cased method gets 405.
TEST_F(BlobEndpoint, ErrorRepliesInRequestOrder) {
    std::string digest = place_blob("x");
    const std::string absent = "sha256:" + std::string(64, '0');
    const std::string name_unknown = error_reply(404, "NAME_UNKNOWN", "repository name not known");
    const std::string bad_format = error_reply(404, "BLOB_UNKNOWN", "invalid blob digest format");
    const std::string unknown = error_reply(404, "BLOB_UNKNOWN", "blob unknown to registry");
    const std::string not_allowed =
        error_reply(405, "UNSUPPORTED", "Method not allowed for blob endpoint");
    struct Case {
        std::string method, path, reply;
    } cases[] = {
        {"GET", "/v2/x/manifests/latest", name_unknown},
        {"PUT", "/v2/-x/blobs/" + digest, name_unknown},
        {"GET", "/", name_unknown},
        {"GET", "/v2/x/blobs/", bad_format},
        {"PUT", "/v2/x/blobs/md5:abc", bad_format},
        {"GET", "/v2/x/blobs/SHA256:" + digest.substr(7), bad_format},
        {"GET", "/v2/x/blobs/" + absent, unknown},
        {"HEAD", "/v2/x/blobs/sha256:" + std::string(64, 'A'), unknown},
        {"GET", "/v2/x/blobs/" + digest + "0", unknown},
        {"DELETE", "/v2/x/blobs/sha256:abc", unknown},
        {"get", "/v2/x/blobs/" + digest, not_allowed},
        {"Head", "/v2/x/blobs/" + digest, not_allowed},
        {"POST", "/v2/x/blobs/" + digest, not_allowed},
    };
    // Each row is a separate process, so the method and path are printed to identify a failing
    // one.
    for (const auto &c : cases)
        EXPECT_EQ(request(c.method, c.path), c.reply) << c.method << " " << c.path;
    // Without REQUEST_METHOD and PATH_INFO: a GET of "/".
    EXPECT_EQ(request(std::map<std::string, std::string>{}), name_unknown);
    // PATH_INFO alone is treated as a GET and answered with the one-byte blob "x".
    EXPECT_EQ(request({{"PATH_INFO", "/v2/x/blobs/" + digest}}),
              "Status: 200 OK\r\n" + blob_headers(digest, 1) + "x");
}

// With REGISTRY_FILE_HANDOFF a whole GET keeps its status and headers and
// names the blob file for the web server instead of carrying the bytes;
// every other request answers byte for byte as without the setting.
TEST_F(BlobEndpoint, FileHandoffNamesTheFileOfAWholeGetOnly) {
    std::string data = testing_support::random_bytes(100, 5);
    std::string digest = place_blob(data);
    // A second, empty blob is stored so its digest can be used in the rows that must not be handed
    // off.
    std::string empty = place_blob("");
    std::string hex = digest.substr(7);
    std::string file = root() + "/blobs/sha256/" + hex.substr(0, 2) + "/" + hex;
    std::string url = "/v2/library/alpine/blobs/" + digest;
    using Env = std::map<std::string, std::string>;
    // env is taken by value, and emplace leaves keys already present untouched. A row may
    // therefore override PATH_INFO or REQUEST_METHOD while the defaults fill in the rest.
    auto get = [&](Env env) {
        env.emplace("REQUEST_METHOD", "GET");
        env.emplace("PATH_INFO", url);
        return request(env);
    };

    // A whole GET: the line names the file, the body is left out.
    struct Whole {
        Env setting;
        std::string line;  // "" for a reply with the body
    } whole[] = {
        {{}, ""},
        {{{"REGISTRY_FILE_HANDOFF", ""}}, ""},
        {{{"REGISTRY_FILE_HANDOFF", "off"}}, ""},
        {{{"REGISTRY_FILE_HANDOFF", "lighttpd2"}}, ""},
        {{{"REGISTRY_FILE_HANDOFF", "lighttpd"}}, "X-Sendfile: " + file},
        {{{"REGISTRY_FILE_HANDOFF", "apache"}}, "X-Sendfile: " + file},
        {{{"REGISTRY_FILE_HANDOFF", "nginx"}}, "X-Accel-Redirect: /.registry-blobs" + file},
        {{{"REGISTRY_FILE_HANDOFF", "nginx"}, {"REGISTRY_FILE_HANDOFF_PREFIX", "/internal/"}},
         "X-Accel-Redirect: /internal" + file},
    };
    // Only "lighttpd", "apache" and "nginx" enable handoff; "", "off" and "lighttpd2" get the
    // plain reply. For nginx the line is the prefix, "/.registry-blobs" by default, joined to the
    // absolute file path. A trailing '/' on the prefix is dropped, so "/internal/" gives
    // "/internal".
    for (const auto &c : whole) {
#ifdef _WIN32
        // The Windows build's paths, joined with '\\', are never handed off.
        std::string line;
#else
        std::string line = c.line;
#endif
        // The third argument of blob_headers adds the handoff line to the headers. Status and
        // Content-Length stay those of the full blob.
        std::string expect = "Status: 200 OK\r\n" + blob_headers(digest, data.size(), line);
        // The bytes follow only when no file is named.
        if (line.empty()) expect += data;
        EXPECT_EQ(get(c.setting), expect) << c.line;
    }

    // Everything else the web server would answer differently, or that has
    // no body, answers as without the setting: a range, a conditional
    // header, the empty blob, HEAD, a hostile or unknown digest, DELETE.
    const std::string absent = "sha256:" + std::string(64, '0');
    // Each entry varies the default GET: HTTP_* entries add headers, while PATH_INFO and
    // REQUEST_METHOD entries replace the defaults.
    Env others[] = {
        {{"HTTP_RANGE", "bytes=0-9"}},
        {{"HTTP_RANGE", "bytes=0-"}},
        {{"HTTP_RANGE", "bytes=100-"}},
        {{"HTTP_IF_NONE_MATCH", "\"" + digest + "\""}},
        {{"HTTP_IF_MODIFIED_SINCE", "Thu, 01 Jan 2099 00:00:00 GMT"}},
        {{"HTTP_IF_MATCH", "\"x\""}},
        {{"HTTP_IF_UNMODIFIED_SINCE", "Thu, 01 Jan 1970 00:00:00 GMT"}},
        {{"HTTP_IF_RANGE", "\"x\""}, {"HTTP_RANGE", "bytes=0-9"}},
        {{"PATH_INFO", "/v2/x/blobs/" + empty}},
        {{"REQUEST_METHOD", "HEAD"}},
        {{"PATH_INFO", "/v2/x/blobs/sha256:../../../../etc/passwd"}},
        {{"PATH_INFO", "/v2/x/blobs/sha256:%2e%2e%2f%2e%2e%2fetc%2fpasswd"}},
        {{"PATH_INFO", "/v2/x/blobs/sha256:" + std::string(300, 'a')}},
        {{"PATH_INFO", "/v2/x/blobs/" + digest + "/../../" + digest}},
        {{"PATH_INFO", "/v2/x/blobs/" + absent}},
    };
    for (const char *server : {"lighttpd", "nginx", "apache"}) {
        for (const Env &env : others) {
            // The reply without the setting is the reference, so each expected reply need not be
            // written out.
            std::string plain = get(env);
            Env with = env;
            with["REGISTRY_FILE_HANDOFF"] = server;
            // The value of the row's first variable identifies the row in a failure.
            EXPECT_EQ(get(with), plain) << server << " " << env.begin()->second;
        }
    }
    // A storage root given as a relative path names no absolute file.
    auto r = run_process(V2_BLOB_PATH, {},
                         {{"REGISTRY_STORAGE_ROOT", "root"}, {"REGISTRY_FILE_HANDOFF", "lighttpd"},
                          {"REQUEST_METHOD", "GET"}, {"PATH_INFO", url}},
                         dir_.path());
    EXPECT_EQ(r.out, "Status: 200 OK\r\n" + blob_headers(digest, data.size()) + data);
    // The delete removes the file; a GET then finds nothing to hand off.
    Env del = {{"REQUEST_METHOD", "DELETE"}, {"REGISTRY_FILE_HANDOFF", "lighttpd"}};
    // REQUEST_METHOD from del wins over the lambda's GET, because emplace does not overwrite.
    EXPECT_EQ(get(del), "Status: 202 Accepted\r\n" + kApiVersionLine + "\r\n");
    EXPECT_EQ(get({{"REGISTRY_FILE_HANDOFF", "lighttpd"}}),
              error_reply(404, "BLOB_UNKNOWN", "blob unknown to registry"));
}

TEST_F(BlobEndpoint, FirstRequestBootstrapsTheStorageEvenWhenAnswered404) {
    // The request is refused by name before any lookup, yet the storage layout is created all the
    // same.
    EXPECT_EQ(request("GET", "/nothing"),
              error_reply(404, "NAME_UNKNOWN", "repository name not known"));
    for (const char *p : {"/blobs/sha256", "/repositories", "/uploads", "/config.json"})
        EXPECT_TRUE(path_exists(root() + p)) << p;
}

TEST_F(BlobEndpoint, StorageThatCannotBeMadeAnswers500) {
    // A regular file stands where a parent directory of the root would have to be, so the root
    // cannot be created.
    write_whole_file(dir_ / "file", "");
    auto r = run_process(V2_BLOB_PATH, {},
                         {{"REGISTRY_STORAGE_ROOT", dir_ / "file/root"}, {"PATH_INFO", "/v2/x"}},
                         dir_.path());
    // The storage failure is answered with 500 before the path, which would otherwise be a name
    // error, is looked at.
    EXPECT_EQ(r.out, error_reply(500, "STORAGE_ERROR", "Failed to initialize registry storage"));
}

TEST_F(BlobEndpoint, RootFromConfigJsonInTheWorkingDirectory) {
    // With no REGISTRY_STORAGE_ROOT, the config.json in the working directory names the root as an
    // absolute path.
    write_whole_file(dir_ / "config.json", "{\"storage_root\": \"" + (dir_ / "cfgroot") + "\"}");
    auto r = run_process(V2_BLOB_PATH, {}, {{"PATH_INFO", "/v2/x"}}, dir_.path());
    EXPECT_TRUE(path_exists(dir_ / "cfgroot/config.json"));
    // When config.json names a root, the default ./registry_storage is not created.
    EXPECT_FALSE(path_exists(dir_ / "registry_storage"));
    // A second run from cfgroot as the working directory reads the config.json the first run wrote
    // there. That file names no root for this lookup, so the default ./registry_storage under
    // cfgroot is made.
    r = run_process(V2_BLOB_PATH, {}, {{"PATH_INFO", "/v2/x"}}, dir_.path() + "/cfgroot");
    EXPECT_TRUE(path_exists(dir_ / "cfgroot/registry_storage/config.json"));
}

// blob_range_parse is called directly: rc 0 means serve, -1 means unsatisfiable. For example,
// "bytes=-0" on size 100 writes 0, 99 and partial 1, yet returns -1.
TEST(BlobRange, ParseFunctionMatchesTheReplyRules) {
    struct Case {
        const char *range;
        int64_t size;
        int rc;
        int64_t first, last;
        int partial;
    } cases[] = {
        {"", 100, 0, 0, 99, 0},
        {nullptr, 100, 0, 0, 99, 0},
        {"bytes=-30", 100, 0, 70, 99, 1},
        {"bytes=-0", 100, -1, 0, 99, 1},
        {"bytes=-5", 0, -1, 0, 0, 1},
        {"bytes=0-", 0, -1, 0, -1, 1},
        {"", 0, 0, 0, 0, 0},
        {"bytes=5-", -1, -1, 5, -2, 1},
        {"bytes=-9223372036854775809-", 10, 0, 0, 9, 1},
    };
    for (const auto &c : cases) {
        // The outputs are preset to -7, so each row also shows that the function writes all three
        // outputs, even when it returns -1.
        int64_t first = -7, last = -7;
        int partial = -7;
        EXPECT_EQ(blob_range_parse(c.range, c.size, &first, &last, &partial), c.rc);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(partial, c.partial);
    }
}

// Runs in a child process so that setting environment variables and the handler's reply stay out
// of the test runner.
TEST(BlobHandlerInputs, GivenNameAndDigestTakeThePlaceOfThePath) {
    ScratchDir dir;
    auto r = testing_support::run_in_child([&] {
        testing_support::set_env("REGISTRY_STORAGE_ROOT", (dir / "root").c_str());
        testing_support::set_env("REQUEST_METHOD", "HEAD");
        testing_support::set_env("PATH_INFO", "/nothing");
        const std::string digest = "sha256:" + std::string(64, 'a');
        // The given name and digest take the place of what PATH_INFO "/nothing" would yield, so
        // the request reaches a digest lookup.
        handle_v2_blob("-not/valid-", digest.c_str());
    });
    // The name rule is not applied to a given name; the digest is looked up.
    EXPECT_EQ(r.out, error_reply(404, "BLOB_UNKNOWN", "blob unknown to registry"));
}

}  // namespace
