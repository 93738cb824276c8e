// Registry glue: repository names, path split, error replies, root choice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "edge/oci_common.h"
#include "storage/reg_storage.h"
#include "tests/support/process.h"

using testing_support::run_in_child;
using testing_support::ScratchDir;
using testing_support::write_whole_file;

namespace {

TEST(RepoNameRule, Table) {
    struct Case {
        std::string name;
        int valid;
    } cases[] = {
        {"a", 1},
        {"library/alpine", 1},
        {"A-b_c.d/E9", 1},
        // The store's one rule: no "." or ".." component, no ".." at all.
        {"a..b", 0},
        {"a/./b", 0},
        {"a/../b", 0},
        {"a/_manifests", 0},
        {"a-/b", 1},
        {std::string(255, 'a'), 1},
        {std::string(256, 'a'), 0},
        {"", 0},
        {"-a", 0},
        {"a-", 0},
        {"/a", 0},
        {"a/", 0},
        {".a", 0},
        {"_a", 0},
        {"a//b", 0},
        {"a b", 0},
        {"a\\b", 0},
        {"a:b", 0},
        {"caf\xc3\xa9", 0},
    };
    // Each name is checked on its own, and the name is streamed on failure so a wrong row can be
    // found; the expected value is 1 or 0, so any other truthy return would fail the comparison.
    for (const auto &c : cases) EXPECT_EQ(oci_valid_repo_name(c.name.c_str()), c.valid) << c.name;
    // A null name is expected to be rejected as invalid rather than dereferenced.
    EXPECT_EQ(oci_valid_repo_name(nullptr), 0);
}

// Each path is split around the first "/blobs/" marker. Per the rows, leading slashes and an
// optional "v2" segment are dropped, and one slash after the marker is skipped. A single trailing
// slash is cut from the remainder, so "sha256:ab//" leaves "sha256:ab/". Only an exact "v2"
// segment is stripped, so "/v2x/y" keeps "v2x/y" as the name.
TEST(PathSplit, BlobMarkerTable) {
    struct Case {
        std::string path;
        // The expected return is 1 when a valid name precedes the marker and 0 otherwise.
        int result;
        // On failure the expected name is still whatever got written. For example, "-x" and "x//y"
        // are copied before being refused, while the 256-character name leaves the buffer empty.
        std::string name, rest;
    } cases[] = {
        {"/v2/library/alpine/blobs/sha256:ab", 1, "library/alpine", "sha256:ab"},
        {"//v2/x/blobs//sha256:ab/", 1, "x", "sha256:ab"},
        {"/v2/x/blobs/sha256:ab//", 1, "x", "sha256:ab/"},
        {"/x/blobs/d", 1, "x", "d"},
        {"/v2x/y/blobs/d", 1, "v2x/y", "d"},
        {"/v2/x/blobs/a/blobs/b", 1, "x", "a/blobs/b"},
        {"/v2/x/blobs/", 1, "x", ""},
        {"/v2", 0, "", ""},
        {"/v2/blobs/d", 0, "", ""},
        {"/v2//blobs/d", 0, "", ""},
        {"/v2/-x/blobs/d", 0, "-x", ""},
        {"/v2/x//y/blobs/d", 0, "x//y", ""},
        {"/v2/" + std::string(255, 'n') + "/blobs/d", 1, std::string(255, 'n'), "d"},
        {"/v2/" + std::string(256, 'n') + "/blobs/d", 0, "", ""},
    };
    for (const auto &c : cases) {
        // Both buffers start as "junk" so the test can see whether the function overwrote them.
        // The name buffer holds 256 bytes, enough for the 255-character limit plus its NUL.
        char name[256] = "junk", rest[128] = "junk";
        EXPECT_EQ(oci_parse_repo_marker(c.path.c_str(), "/blobs/", name, 256, rest, 128),
                  c.result)
            << c.path;
        EXPECT_EQ(std::string(name), c.name) << c.path;
        // The remainder is compared only on success, since its contents after a failed split are
        // not pinned down by these rows.
        if (c.result == 1) {
            EXPECT_EQ(std::string(rest), c.rest) << c.path;
        }
    }
}

// Null path, null marker or zero-size name buffer all return 0 without touching the name buffer,
// which still reads "keep" afterwards. A null remainder buffer with size 0 is allowed and just
// skips copying the remainder.
TEST(PathSplit, MissingArgumentsAndNoRemainderBuffer) {
    char name[16] = "keep";
    EXPECT_EQ(oci_parse_repo_marker(nullptr, "/blobs/", name, 16, nullptr, 0), 0);
    EXPECT_EQ(oci_parse_repo_marker("/v2/x/blobs/d", nullptr, name, 16, nullptr, 0), 0);
    EXPECT_EQ(oci_parse_repo_marker("/v2/x/blobs/d", "/blobs/", name, 0, nullptr, 0), 0);
    EXPECT_STREQ(name, "keep");
    EXPECT_EQ(oci_parse_repo_marker("/v2/x/blobs/d", "/blobs/", name, 16, nullptr, 0), 1);
    EXPECT_STREQ(name, "x");
    char rest[4];
    // Worked truncation: the remainder "abcdef" into a 4-byte buffer keeps 3 characters plus the
    // NUL, giving "abc", and the call still reports success.
    EXPECT_EQ(oci_parse_repo_marker("/v2/x/blobs/abcdef", "/blobs/", name, 16, rest, 4), 1);
    EXPECT_STREQ(rest, "abc");
}

// Each case runs in a child process because the reply ends the process with status 0. The "not
// reached" write after it must never appear in the captured output.
TEST(ErrorReply, ExactBytesAndExitStatus) {
    struct Case {
        // Null code and message are expected to become "UNKNOWN" and "Unknown error". Empty
        // strings are kept as empty JSON strings.
        const char *code, *message, *body;
    } cases[] = {
        {"NAME_UNKNOWN", "repository name not known",
         "{\"errors\":[{\"code\":\"NAME_UNKNOWN\",\"message\":\"repository name not known\"}]}\n"},
        {nullptr, nullptr, "{\"errors\":[{\"code\":\"UNKNOWN\",\"message\":\"Unknown error\"}]}\n"},
        {"", "", "{\"errors\":[{\"code\":\"\",\"message\":\"\"}]}\n"},
        {"X", "q\"b\\t\tc\x01" "d\xc8",
         "{\"errors\":[{\"code\":\"X\",\"message\":\"q\\\"b\\\\t\\tc\\u0001d\xc8\"}]}\n"},
    };
    for (const auto &c : cases) {
        auto r = run_in_child([&] {
            oci_send_error(404, c.code, c.message);
            fputs("not reached", stdout);
        });
        EXPECT_EQ(r.exit_status, 0);
        // The status travels as a CGI "Status:" header, not an HTTP status line. The header block
        // ends with an empty CRLF line, and the JSON body ends with one newline.
        EXPECT_EQ(r.out, std::string("Status: 404\r\n"
                                     "Docker-Distribution-API-Version: registry/2.0\r\n"
                                     "Content-Type: application/json; charset=utf-8\r\n\r\n") +
                             c.body);
    }
}

// Root choice reads config.json from the working directory, so each case
// runs in a child that changes into its own folder.
TEST(StorageRootChoice, EnvironmentThenConfigThenDefault) {
    struct Case {
        // An empty string counts as unset, so the config file is consulted next, as the second row
        // shows.
        const char *env;   // REGISTRY_STORAGE_ROOT, nullptr: unset
        std::string config;  // config.json text, empty: no file
        // Rows show "storage_root" winning over "registry_storage_root" when both are present. A
        // space before the colon, an unterminated string or a missing file all fall back to
        // "./registry_storage".
        std::string root;
    } cases[] = {
        {"/env/root", "{\"storage_root\": \"/cfg\"}", "/env/root"},
        {"", "{\"storage_root\": \"/cfg\"}", "/cfg"},
        {nullptr, "", "./registry_storage"},
        {nullptr, "{\"registry_storage_root\":\"/b\",\"storage_root\":\"/a\"}", "/a"},
        {nullptr, "{\"registry_storage_root\": \"/b\"}", "/b"},
        {nullptr, "{\"storage_root\" : \"/a\"}", "./registry_storage"},
        {nullptr, "{\"storage_root\": 5, \"x\": \"/next\"}", "x"},
        {nullptr, "{\"storage_root\": \"C:\\\\data\"}", "C:\\\\data"},
        {nullptr, "{\"storage_root\": \"/unterminated", "./registry_storage"},
        {nullptr, "{\"storage_root\": \"/" + std::string(1022, 'v') + "\"}",
         "/" + std::string(1022, 'v')},
        {nullptr, "{\"storage_root\": \"/" + std::string(1023, 'v') + "\"}",
         "./registry_storage"},
        {nullptr, std::string(2047, ' ') + "{\"storage_root\": \"/late\"}", "./registry_storage"},
        {nullptr, std::string(2020, ' ') + "\"storage_root\": \"/ok\"}", "/ok"},
    };
    for (const auto &c : cases) {
        ScratchDir dir;
        // An empty config string means no file is written at all, which is different from an empty
        // file.
        if (!c.config.empty()) write_whole_file(dir / "config.json", c.config);
        auto r = run_in_child([&] {
            // Exit status 3 marks a failed directory change, so the captured output stays empty
            // instead of showing another case's root.
            if (testing_support::change_dir(dir.path()) != 0) _exit(3);
            // The variable is cleared explicitly for null rows so an inherited value cannot leak
            // into the case.
            if (c.env) testing_support::set_env("REGISTRY_STORAGE_ROOT", c.env);
            else testing_support::set_env("REGISTRY_STORAGE_ROOT", nullptr);
            char root[1024];
            reg_choose_storage_root(root, sizeof root);
            fputs(root, stdout);
        });
        EXPECT_EQ(r.out, c.root) << c.config.substr(0, 80);
    }
}

// The storage is initialised once for a root: again after a failure, and
// again when a request names another root (a FastCGI responder serves
// requests that may carry their own), never again for the same one.
TEST(StorageBootstrap, OnceForARootAgainAfterFailureOrForAnotherRoot) {
    // A single child runs all five calls in order, because whether storage is initialised is
    // process state carried from one call to the next.
    ScratchDir dir;
    auto r = run_in_child([&] {
        std::string blocker = dir / "file";
        // A regular file used as a parent directory makes the first root impossible to create.
        // That call returns -1, and the next root can still be initialised.
        write_whole_file(blocker, "");
        testing_support::set_env("REGISTRY_STORAGE_ROOT", (blocker + "/root").c_str());
        printf("%d ", oci_init_storage());
        testing_support::set_env("REGISTRY_STORAGE_ROOT", (dir / "root").c_str());
        printf("%d ", oci_init_storage());
        // Initialising again would write config.json again.
        remove((dir / "root/config.json").c_str());
        printf("%d ", oci_init_storage());
        // The config file stays absent after the third call, which shows the same root was not
        // initialised a second time.
        printf("%d ", testing_support::path_exists(dir / "root/config.json") ? 1 : 0);
        testing_support::set_env("REGISTRY_STORAGE_ROOT", (dir / "other").c_str());
        printf("%d", oci_init_storage());
    });
    // The expected sequence is -1 for the blocked root, then 0 for the new root, 0 for the repeat
    // and 0 for the missing file. The final 0 is for the other root, which was initialised and
    // wrote its own config.json.
    EXPECT_EQ(r.out, "-1 0 0 0 0");
    EXPECT_TRUE(testing_support::path_exists(dir / "other/config.json"));
}

}  // namespace

namespace {

// Requests that change state and what their browser says of where they
// come from: refused when anything says another site.
TEST(CrossSite, RefusalTable) {
    const char *own = "http://registry.example:5000";
    const char *form = "application/x-www-form-urlencoded";
    struct Case {
        const char *what;
        // Fields follow the request struct's order: method, Origin, Sec-Fetch-Site and
        // Content-Type, then the server's own origin. An empty Origin or site counts like an
        // absent one, as in the second row.
        const char *method, *origin, *site, *type, *own;
        // Non-zero marks an upload start. Form, multipart and text/plain content types are refused
        // only there, and "text/plainer" shows the type must match exactly after trimming spaces
        // and dropping parameters.
        int upload_start;
        // Per the rows, an Origin matches when scheme and host agree case-insensitively and
        // default ports 80 and 443 are treated as implied. Any Origin is refused when the own
        // origin is unknown or empty.
        bool refused;
    } cases[] = {
        // Registry clients send no Origin, no Sec-Fetch-Site.
        {"a client's upload start", "POST", nullptr, nullptr, nullptr, own, 1, false},
        {"a client's blob with its type", "POST", "", "", "application/octet-stream", own, 1, false},
        {"a client's manifest", "PUT", nullptr, nullptr, "application/vnd.oci.image.manifest.v1+json",
         own, 0, false},
        {"a client's delete", "DELETE", nullptr, nullptr, nullptr, own, 0, false},
        {"a client's patch", "PATCH", nullptr, nullptr, "text/plain", own, 0, false},
        // Reads are never refused here.
        {"a cross-site GET", "GET", "http://evil.example", "cross-site", form, own, 0, false},
        {"a cross-site HEAD", "HEAD", "null", "cross-site", nullptr, own, 0, false},
        {"a preflight", "OPTIONS", "http://evil.example", "cross-site", nullptr, own, 0, false},
        // The page's own origin.
        {"own origin", "POST", own, "same-origin", "application/octet-stream", own, 1, false},
        {"own origin, other case", "DELETE", "HTTP://Registry.Example:5000", nullptr, nullptr, own, 0,
         false},
        {"own origin, default port", "PUT", "https://r.example", nullptr, nullptr,
         "https://r.example:443", 0, false},
        {"own origin, default port named", "PUT", "http://r.example:80", nullptr, nullptr,
         "http://r.example", 0, false},
        {"typed by the user", "DELETE", nullptr, "none", nullptr, own, 0, false},
        // Another origin.
        {"another site", "POST", "https://evil.example", nullptr, nullptr, own, 1, true},
        {"another port", "DELETE", "http://registry.example:5001", nullptr, nullptr, own, 0, true},
        {"another scheme", "PUT", "https://registry.example:5000", nullptr, nullptr, own, 0, true},
        {"an opaque origin", "PATCH", "null", nullptr, nullptr, own, 0, true},
        {"an origin with a path", "PUT", "http://registry.example:5000/x", nullptr, nullptr, own, 0,
         true},
        {"an origin of another scheme kind", "PUT", "ftp://registry.example:5000", nullptr, nullptr,
         own, 0, true},
        {"an origin, own unknown", "DELETE", own, nullptr, nullptr, nullptr, 0, true},
        {"an origin, own empty", "DELETE", own, nullptr, nullptr, "", 0, true},
        {"an origin that only starts like the own", "PUT", "http://registry.example:50001", nullptr,
         nullptr, own, 0, true},
        // Sec-Fetch-Site.
        {"cross-site fetch", "POST", nullptr, "cross-site", nullptr, own, 1, true},
        {"same-site fetch (another port)", "PUT", nullptr, "same-site", nullptr, own, 0, true},
        {"cross-site fetch, own origin", "DELETE", own, "cross-site", nullptr, own, 0, true},
        {"an unknown fetch site", "DELETE", nullptr, "other", nullptr, own, 0, true},
        // A form's content types on an upload start.
        {"form on a start", "POST", nullptr, nullptr, form, own, 1, true},
        {"form with parameters", "POST", nullptr, nullptr, "Application/X-WWW-Form-Urlencoded; charset=utf-8",
         own, 1, true},
        {"multipart on a start", "POST", nullptr, nullptr, "multipart/form-data; boundary=x", own, 1,
         true},
        {"text on a start", "POST", nullptr, nullptr, " text/plain ;charset=x", own, 1, true},
        {"text of a longer name", "POST", nullptr, nullptr, "text/plainer", own, 1, false},
        {"form on a start, own origin", "POST", own, "same-origin", form, own, 1, true},
        {"form elsewhere", "POST", nullptr, nullptr, form, own, 0, false},
    };
    for (const Case &c : cases) {
        oci_cross_site_request request = {c.method, c.origin, c.site, c.type, c.own, c.upload_start};
        const char *why = oci_cross_site_refusal(&request);
        // A refusal returns a reason string, which is printed on mismatch. Null means allowed.
        EXPECT_EQ(why != nullptr, c.refused) << c.what << ": " << (why ? why : "allowed");
    }
    // An Origin too long for any host is not the own one.
    std::string long_origin = "http://" + std::string(400, 'a');
    // The same 400-character origin is used for both sides, so the refusal can only come from a
    // length limit, not from a mismatch.
    oci_cross_site_request request = {"PUT", long_origin.c_str(), nullptr, nullptr,
                                      long_origin.c_str(), 0};
    EXPECT_NE(oci_cross_site_refusal(&request), nullptr);
}

// The request's own origin, from what the web server tells of it.
TEST(CrossSite, OwnOriginTable) {
    struct Case {
        // Each field feeds one CGI environment variable. A null value is passed to set_env, which
        // is expected to unset that variable.
        const char *https, *scheme, *host, *server_name, *server_port;
        // The HTTPS values "on", "ON" and "1" select https, and so does REQUEST_SCHEME "https";
        // "off" does not. HTTP_HOST is preferred over SERVER_NAME and SERVER_PORT, the host is
        // lowercased, and a default port is dropped.
        const char *origin;  // "" when none can be told
    } cases[] = {
        {nullptr, nullptr, "registry.example:5000", "ignored", "1", "http://registry.example:5000"},
        {"on", nullptr, "Registry.Example", nullptr, nullptr, "https://registry.example"},
        {"ON", nullptr, "r.example:443", nullptr, nullptr, "https://r.example"},
        {"1", nullptr, "r.example:8443", nullptr, nullptr, "https://r.example:8443"},
        {nullptr, "https", "r.example", nullptr, nullptr, "https://r.example"},
        {"off", "http", "r.example:80", nullptr, nullptr, "http://r.example"},
        {nullptr, nullptr, "[::1]:5000", nullptr, nullptr, "http://[::1]:5000"},
        {nullptr, nullptr, nullptr, "r.example", "8080", "http://r.example:8080"},
        {nullptr, nullptr, nullptr, "r.example", "80", "http://r.example"},
        {nullptr, nullptr, nullptr, nullptr, "80", ""},
        {nullptr, nullptr, "evil\"><x", "r.example", "80", ""},
        {nullptr, nullptr, "a/b", nullptr, nullptr, ""},
    };
    for (const Case &c : cases) {
        auto r = run_in_child([&] {
            testing_support::set_env("HTTPS", c.https);
            testing_support::set_env("REQUEST_SCHEME", c.scheme);
            testing_support::set_env("HTTP_HOST", c.host);
            testing_support::set_env("SERVER_NAME", c.server_name);
            testing_support::set_env("SERVER_PORT", c.server_port);
            char out[320];
            // The 320-byte buffer leaves room for the 400-character case to fail rather than fit.
            int rc = oci_request_origin(out, sizeof out);
            printf("%d %s", rc, out);
        });
        // Success is expected to return 0 with the origin text, and failure -1 with an empty
        // buffer, so the output reads "-1 " with nothing after it.
        EXPECT_EQ(r.out, std::string(c.origin[0] != '\0' ? "0 " : "-1 ") + c.origin)
            << (c.host ? c.host : "(no host)");
    }
}

}  // namespace
