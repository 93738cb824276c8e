// The browsable pages: the route parser and the HTML escaper in process,
// and the ui program run as a CGI process (and as a FastCGI responder)
// over a small store made in process: what the pages show, who may see
// them, deletion with its form tokens, ETags, and the headers of every
// reply.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "edge/html.h"
#include "pages/ui.h"
#include "platform/platform.h"
#include "storage/reg_storage.h"
#include "tests/support/cgi_replies.h"
#include "tests/support/process.h"
#ifndef _WIN32
#include "tests/support/fastcgi.h"
#endif

using testing_support::reference_sha256_hex;
using testing_support::run_process;
using testing_support::ScratchDir;

namespace {

// ---- Routing ---------------------------------------------------------------

const std::string kHex(64, 'a');
// Built from 64 lowercase hex characters; the route cases that change the prefix's case or add a
// 65th character must then be rejected, so this is the one digest shape the parser accepts.
const std::string kDigest = "sha256:" + kHex;

// One parse case: the path given to ui_route_parse and the kind, name, reference and digest flag
// the route must hold afterwards. For kNone every part is expected empty and the flag false.
struct RouteCase {
    std::string path;
    UiKind kind;
    std::string name;
    std::string reference;
    bool by_digest;
};

// The cases expect "tag" or "digest" to act as a marker only as the second-to-last component, or
// third-to-last when "delete" follows. Any other use is part of the repository name. So
// "/ui/repo/a/tag/tag" gives name "a" and reference "tag", while "/ui/repo/tag/v1" is the
// repository "tag/v1".
TEST(UiRoute, MarkersAreFoundFromTheRight) {
    const RouteCase cases[] = {
        {"/", UiKind::kRoot, "", "", false},
        {"", UiKind::kRoot, "", "", false},
        {"/ui", UiKind::kRepos, "", "", false},
        {"/ui/", UiKind::kRepos, "", "", false},
        {"/ui/static/style.css", UiKind::kAsset, "", "style.css", false},
        {"/ui/static/ui.js", UiKind::kAsset, "", "ui.js", false},
        {"/ui/repo/app", UiKind::kRepo, "app", "", false},
        {"/ui/repo/library/alpine/", UiKind::kRepo, "library/alpine", "", false},
        // "tag" and "digest" are components of names like any other.
        {"/ui/repo/tag", UiKind::kRepo, "tag", "", false},
        {"/ui/repo/digest", UiKind::kRepo, "digest", "", false},
        {"/ui/repo/x/tag", UiKind::kRepo, "x/tag", "", false},
        {"/ui/repo/tag/v1", UiKind::kRepo, "tag/v1", "", false},
        {"/ui/repo/tag/tag/v1", UiKind::kImage, "tag", "v1", false},
        {"/ui/repo/digest/tag/latest", UiKind::kImage, "digest", "latest", false},
        {"/ui/repo/a/digest/tag/x", UiKind::kImage, "a/digest", "x", false},
        {"/ui/repo/a/tag/tag", UiKind::kImage, "a", "tag", false},
        {"/ui/repo/a/b/tag/v1.2-rc_3/", UiKind::kImage, "a/b", "v1.2-rc_3", false},
        {"/ui/repo/a/digest/" + kDigest, UiKind::kImage, "a", kDigest, true},
        {"/ui/repo/tag/digest/" + kDigest, UiKind::kImage, "tag", kDigest, true},
        // A tag named "delete" is an image; one more "delete" deletes it.
        {"/ui/repo/a/tag/delete", UiKind::kImage, "a", "delete", false},
        {"/ui/repo/a/tag/delete/delete", UiKind::kDelete, "a", "delete", false},
        {"/ui/repo/a/tag/v1/delete", UiKind::kDelete, "a", "v1", false},
        {"/ui/repo/tag/digest/" + kDigest + "/delete", UiKind::kDelete, "tag", kDigest, true},
        // Not a marker two places from the end: part of the name.
        {"/ui/repo/a/tag/v1/delete/x", UiKind::kRepo, "a/tag/v1/delete/x", "", false},
        // Nothing the program serves, or names and references outside
        // their rules: 404, never a crash.
        {"/ui/repo", UiKind::kNone, "", "", false},
        {"/ui/repo/", UiKind::kNone, "", "", false},
        {"/ui//", UiKind::kNone, "", "", false},
        {"/ui/other", UiKind::kNone, "", "", false},
        {"/ui/static/other.css", UiKind::kNone, "", "", false},
        {"/v2/", UiKind::kNone, "", "", false},
        {"ui/", UiKind::kNone, "", "", false},
        {"/ui/repo//app", UiKind::kNone, "", "", false},
        {"/ui/repo/app//", UiKind::kNone, "", "", false},
        {"/ui/repo/../etc", UiKind::kNone, "", "", false},
        {"/ui/repo/a/_manifests", UiKind::kNone, "", "", false},
        {"/ui/repo/-a", UiKind::kNone, "", "", false},
        {"/ui/repo/a%2Fb", UiKind::kNone, "", "", false},
        {"/ui/repo/a/tag/-v1", UiKind::kNone, "", "", false},
        {"/ui/repo/a/tag/" + std::string(129, 'v'), UiKind::kNone, "", "", false},
        {"/ui/repo/a/digest/sha256:xyz", UiKind::kNone, "", "", false},
        {"/ui/repo/a/digest/v1", UiKind::kNone, "", "", false},
        {"/ui/repo/a/digest/SHA256:" + kHex, UiKind::kNone, "", "", false},
        {"/ui/repo/a/digest/sha256:" + kHex + "/delete/", UiKind::kDelete, "a", kDigest, true},
        {"/ui/repo/a/digest/sha256:" + kHex + "0/delete", UiKind::kNone, "", "", false},
        {"/ui/repo/<script>/tag/v1", UiKind::kNone, "", "", false},
        {"/ui/repo/" + std::string(256, 'a'), UiKind::kNone, "", "", false},
    };
    // The parts are compared even for rejected paths. So the parser must leave name and reference
    // empty and by_digest false when it answers kNone, not half-filled from a failed match.
    for (const RouteCase &c : cases) {
        UiRoute route;
        EXPECT_EQ(ui_route_parse(c.path.c_str(), &route), c.kind) << c.path;
        EXPECT_EQ(route.kind, c.kind) << c.path;
        EXPECT_EQ(route.name, c.name) << c.path;
        EXPECT_EQ(route.reference, c.reference) << c.path;
        EXPECT_EQ(route.by_digest, c.by_digest) << c.path;
        // Only pages that exist have a path to rebuild, so rejected cases skip the round trip.
        if (c.kind == UiKind::kNone) continue;
        // The path built from the parts names the same page.
        UiRoute again;
        // ui_route_path must produce a path that parses back to the same kind, name and reference.
        // For example, the kDelete route of "/ui/repo/a/tag/delete/delete" must come back as a
        // deletion of tag "delete", not as the image page.
        ui_route_parse(ui_route_path(route).c_str(), &again);
        EXPECT_EQ(again.kind, route.kind) << c.path;
        EXPECT_EQ(again.name, route.name) << c.path;
        EXPECT_EQ(again.reference, route.reference) << c.path;
    }
    // A null path must be answered with kNone rather than read.
    UiRoute none;
    EXPECT_EQ(ui_route_parse(nullptr, &none), UiKind::kNone);
}

// ---- Escaping ----------------------------------------------------------------

struct EscapeCase {
    // Picks the escaping rules; out is the exact text expected, and also sets the length
    // html_escape must report.
    html_context context;
    std::string in;
    std::string out;
};

// Text and attribute contexts both turn & < > " ' into entities. Text keeps newline and tab but
// replaces other control bytes with the UTF-8 replacement character. Attribute also turns newline,
// tab and carriage return into numeric references. The URL path context keeps letters, digits, "/"
// and ":" and percent-encodes the rest byte by byte, multi-byte UTF-8 included.
TEST(Html, EscapesForEachContext) {
    const EscapeCase cases[] = {
        {HTML_TEXT, "plain text 1.0", "plain text 1.0"},
        {HTML_TEXT, "<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
        {HTML_TEXT, "</script><script>alert(1)</script>",
         "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
        {HTML_TEXT, "a & b; &amp;", "a &amp; b; &amp;amp;"},
        {HTML_TEXT, "\"double\" 'single'", "&quot;double&quot; &#39;single&#39;"},
        {HTML_TEXT, "line\nnext\ttab", "line\nnext\ttab"},
        {HTML_TEXT, "bell\a esc\x1b del\x7f", "bell\xEF\xBF\xBD esc\xEF\xBF\xBD del\xEF\xBF\xBD"},
        {HTML_TEXT, "caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
        {HTML_ATTRIBUTE, "\" onmouseover=\"alert(1)", "&quot; onmouseover=&quot;alert(1)"},
        {HTML_ATTRIBUTE, "' autofocus onfocus='x", "&#39; autofocus onfocus=&#39;x"},
        {HTML_ATTRIBUTE, "<a>&", "&lt;a&gt;&amp;"},
        {HTML_ATTRIBUTE, "line\nnext\ttab\r", "line&#10;next&#9;tab&#13;"},
        {HTML_URL_PATH, "library/alpine", "library/alpine"},
        {HTML_URL_PATH, "sha256:" + kHex, "sha256:" + kHex},
        {HTML_URL_PATH, "a b?c#d&e%f", "a%20b%3Fc%23d%26e%25f"},
        {HTML_URL_PATH, "\"><script>", "%22%3E%3Cscript%3E"},
        {HTML_URL_PATH, "javascript:alert('x')", "javascript:alert%28%27x%27%29"},
        {HTML_URL_PATH, "\xC3\xA9", "%C3%A9"},
        {HTML_TEXT, "", ""},
    };
    for (const EscapeCase &c : cases) {
        char buf[256];
        // The result is the length of the whole escaped text without the terminator. With 256
        // bytes every case fits, so it must equal the expected output's length.
        size_t need = html_escape(c.context, c.in.c_str(), buf, sizeof buf);
        EXPECT_EQ(std::string(buf), c.out) << c.in;
        EXPECT_EQ(need, c.out.size()) << c.in;
    }
    // A buffer too small keeps whole escapes only, and tells the length
    // the whole text needs.
    char small[8];
    // Worked case: "ab<cd" escapes to "ab&lt;cd", 8 characters. An 8-byte buffer holds 7 of them
    // plus the terminator, so "ab&lt;c" is written and 8 is still returned.
    EXPECT_EQ(html_escape(HTML_TEXT, "ab<cd", small, sizeof small), 8u);
    EXPECT_STREQ(small, "ab&lt;c");
    // With 7 bytes there is room for 6 characters. "abcd" takes 4, and "&lt;" would need 4 more,
    // so the escape is dropped whole instead of being cut to "&l".
    EXPECT_EQ(html_escape(HTML_TEXT, "abcd<", small, 7), 8u);
    EXPECT_STREQ(small, "abcd");
    // A null input is treated as empty: 0 is returned and the buffer still gets a terminator.
    EXPECT_EQ(html_escape(HTML_TEXT, nullptr, small, sizeof small), 0u);
    EXPECT_STREQ(small, "");
    // A null buffer of size 0 only measures: "<" needs the 4 characters of "&lt;".
    EXPECT_EQ(html_escape(HTML_TEXT, "<", nullptr, 0), 4u);
}

// ---- The program ---------------------------------------------------------------

// A reply with how the process ended.
struct Reply : testing_support::CgiReply {
    // Stays -1 until parse_reply copies the process result in. err keeps standard error, where the
    // audit lines such as "result=denied" and "action=tag.delete" are looked for.
    int exit_status = -1;
    std::string err;
};

// parse_cgi_reply sees only standard output. Its status, headers and body are assigned into the
// base part, and the exit status and standard error are added afterwards.
Reply parse_reply(const testing_support::ProcessResult &r) {
    Reply reply;
    static_cast<testing_support::CgiReply &>(reply) = testing_support::parse_cgi_reply(r.out);
    reply.exit_status = r.exit_status;
    reply.err = r.err;
    return reply;
}

// Media types the fixtures store manifests under and name in descriptors; the UI pages tell an
// image from an index by them.
const char kOciManifest[] = "application/vnd.oci.image.manifest.v1+json";
const char kOciIndex[] = "application/vnd.oci.image.index.v1+json";
const char kConfigType[] = "application/vnd.oci.image.config.v1+json";
const char kLayerType[] = "application/vnd.oci.image.layer.v1.tar+gzip";

// Digest text in the form the store uses: "sha256:" followed by the lowercase hex SHA-256 of the
// bytes.
std::string digest_of(const std::string &data) { return "sha256:" + reference_sha256_hex(data); }

// Builds a JSON descriptor for data. extra is spliced in before the closing brace, so it must
// begin with a comma, as the platform objects of the index do.
std::string descriptor(const std::string &type, const std::string &data,
                       const std::string &extra = "") {
    return "{\"mediaType\":\"" + type + "\",\"digest\":\"" + digest_of(data) +
           "\",\"size\":" + std::to_string(data.size()) + extra + "}";
}

// A label, an environment entry and a history line that try to break out
// of the page.
const char kHostileLabel[] = "</script><script>alert(1)</script>";
// Stored as an environment entry of the image config; the image page must show it escaped, never
// as an element.
const char kHostileEnv[] = "X=<img src=x onerror=alert(1)>";

// Writes the store in process through the storage API, then runs the ui program against the same
// root through REGISTRY_STORAGE_ROOT. Each test gets its own scratch directory, so stores never
// leak between tests.
class UiProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(reg_storage_init(root().c_str()), 0) << reg_storage_last_error();
    }
    // Pairs with the reg_storage_init of SetUp.
    void TearDown() override { reg_storage_cleanup(); }
    // A subdirectory of the scratch directory; the same path goes to the in-process init and to
    // every child process.
    std::string root() const { return dir_ / "root"; }
    // Only tests that write a policy file here, and then pass as(), run the program under an
    // access policy; plain call() runs without one.
    std::string policy_path() const { return dir_ / "policy.json"; }

    // Streams data into the blob cache under its own digest: begin, write, then commit. The digest
    // is returned whatever the steps did; failures only show up as test failures.
    std::string put_blob(const std::string &data) {
        reg_blob_cache cache;
        EXPECT_EQ(reg_blob_cache_begin(digest_of(data).c_str(), &cache), 0);
        EXPECT_EQ(reg_blob_cache_write(&cache, data.data(), data.size()), 0);
        EXPECT_EQ(reg_blob_cache_commit(&cache), 0) << reg_storage_last_error();
        return digest_of(data);
    }
    // Stores body under ref, which is a tag or a digest, with an explicit media type, and returns
    // the digest the store reported for it.
    std::string put_manifest(const std::string &repo, const std::string &ref,
                             const std::string &body, const std::string &type) {
        char digest[REG_DIGEST_STRING_SIZE], subject[REG_DIGEST_STRING_SIZE];
        EXPECT_EQ(reg_manifest_put_typed(repo.c_str(), ref.c_str(), body.data(), body.size(),
                                         type.c_str(), digest, subject),
                  0)
            << reg_storage_last_error();
        return digest;
    }
    // An image of one architecture with two layers; its manifest's text.
    std::string image(const std::string &repo, const std::string &arch, const std::string &tag) {
        // The config carries markup in an environment entry and a label, and quotes and "&&" in a
        // history line, so several escaping paths on the image page are exercised at once. Only
        // the architecture differs between calls.
        std::string config =
            std::string("{\"architecture\":\"") + arch +
            "\",\"os\":\"linux\",\"created\":\"2026-03-04T05:06:07Z\",\"config\":{"
            "\"Env\":[\"PATH=/usr/bin\",\"" + kHostileEnv + "\"],"
            "\"Entrypoint\":[\"/bin/server\"],\"Cmd\":[\"--port\",\"8080\"],"
            "\"ExposedPorts\":{\"8080/tcp\":{}},"
            "\"Labels\":{\"org.opencontainers.image.title\":\"demo & co\",\"evil\":\"" +
            std::string(kHostileLabel) + "\"}},"
            "\"history\":[{\"created_by\":\"ADD rootfs.tar /\"},"
            "{\"created_by\":\"RUN make \\\"all\\\" && install\"},"
            "{\"created_by\":\"CMD [\\\"--port\\\"]\",\"empty_layer\":true}]}";
        // The small layer names the architecture, so it differs per image. The big layer is filled
        // with the architecture's first letter, and both "amd64" and "arm64" start with 'a', so
        // both images share one 300000-byte blob of 'a's.
        std::string small = "small layer " + arch, big(300000, static_cast<char>(arch[0]));
        put_blob(config);
        put_blob(small);
        put_blob(big);
        std::string m = std::string("{\"schemaVersion\":2,\"mediaType\":\"") + kOciManifest +
                        "\",\"config\":" + descriptor(kConfigType, config) + ",\"layers\":[" +
                        descriptor(kLayerType, small) + "," + descriptor(kLayerType, big) + "]}";
        // With an empty tag the manifest is only built, so the caller can store it by digest or
        // name it inside an index.
        if (!tag.empty()) put_manifest(repo, tag, m, kOciManifest);
        return m;
    }
    // The store of most tests: app:v1 an image with a signature referring
    // to it, app:multi an index of two platforms, public:latest an image.
    void store_fixture() {
        // image_ is app:v1. amd_ is the same text, so the index's amd64 entry names exactly the
        // manifest v1 names.
        image_ = image("app", "amd64", "v1");
        image_digest_ = digest_of(image_);
        arm_ = image("app", "arm64", "");
        amd_ = image_;
        index_ = std::string("{\"schemaVersion\":2,\"mediaType\":\"") + kOciIndex +
                 "\",\"manifests\":[" +
                 descriptor(kOciManifest, amd_,
                            ",\"platform\":{\"os\":\"linux\",\"architecture\":\"amd64\"}") +
                 "," +
                 descriptor(kOciManifest, arm_,
                            ",\"platform\":{\"os\":\"linux\",\"architecture\":\"arm64\","
                            "\"variant\":\"v8\"}") +
                 "]}";
        // The arm64 image is stored by digest only, before the index that names it, so the index's
        // second child is present in app.
        put_manifest("app", digest_of(arm_), arm_, kOciManifest);
        put_manifest("app", "multi", index_, kOciIndex);
        // The empty JSON document is the signature's config blob; its size of 2 in the descriptor
        // below is the length of "{}".
        std::string empty = "{}";
        put_blob(empty);
        // An artifact whose subject is v1's manifest, so it is listed as a referrer of v1. Its
        // annotation holds markup that the referrers section must escape.
        std::string sig = std::string("{\"schemaVersion\":2,\"mediaType\":\"") + kOciManifest +
                          "\",\"artifactType\":\"application/vnd.dev.cosign.signature\","
                          "\"config\":{\"mediaType\":\"application/vnd.oci.empty.v1+json\","
                          "\"digest\":\"" + digest_of(empty) + "\",\"size\":2},"
                          "\"layers\":[],\"subject\":" + descriptor(kOciManifest, image_) +
                          ",\"annotations\":{\"signed.by\":\"<b>mallory</b>\"}}";
        // Stored by digest only, it adds no tag. app keeps exactly two tags, v1 and multi, which
        // is the 2 the repository list shows.
        signature_digest_ = put_manifest("app", digest_of(sig), sig, kOciManifest);
        // Under kPolicy this is the only repository an anonymous request may pull.
        image("public", "amd64", "latest");
    }

    // The configuration's digest of public:latest.
    std::string public_config_digest() {
        // Reads public:latest back from the store and takes the first "digest" value in its text.
        // image() writes the config descriptor before the layers, so that value is the config's
        // digest. 10 skips the marker's characters, and 71 is "sha256:" (7) plus 64 hex.
        char type[REG_CONTENT_TYPE_SIZE], digest[REG_DIGEST_STRING_SIZE];
        const char *m = reg_manifest_get("public", "latest", type, digest);
        EXPECT_NE(m, nullptr);
        std::string text = m != nullptr ? m : "";
        size_t at = text.find("\"digest\":\"");
        return at == std::string::npos ? "" : text.substr(at + 10, 71);
    }

    // The storage root, method and path always override what the caller passed. The host is only
    // defaulted, and CONTENT_LENGTH is only set for a non-empty body, which is handed to the
    // process as its input. Every reply, whatever its status, must come from a process that exited
    // with 0 and must carry the security headers.
    Reply call(const std::string &path, std::map<std::string, std::string> env = {},
               const std::string &method = "GET", const std::string &body = "") {
        env["REGISTRY_STORAGE_ROOT"] = root();
        env["REQUEST_METHOD"] = method;
        env["PATH_INFO"] = path;
        if (!env.count("HTTP_HOST")) env["HTTP_HOST"] = "registry.example:5000";
        if (!body.empty()) env["CONTENT_LENGTH"] = std::to_string(body.size());
        Reply r = parse_reply(run_process(std::string(ENDPOINT_DIR) + "/ui", {}, env,
                                          dir_.path(), body));
        EXPECT_EQ(r.exit_status, 0) << path;
        // Every reply carries the security headers.
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << path;
        EXPECT_EQ(r.header("referrer-policy"), "same-origin") << path;
        // The content security policy must deny everything by default, allow scripts only from the
        // site itself, never allow inline code, and forbid framing; the pages' no-inline checks
        // rely on this.
        std::string csp = r.header("content-security-policy");
        EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << path;
        EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << path;
        EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << path;
        EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << path;
        return r;
    }
    // Points the program at the policy file. An empty user leaves REMOTE_USER unset, which is how
    // anonymous requests are made.
    std::map<std::string, std::string> as(const std::string &user) const {
        std::map<std::string, std::string> env = {{"REGISTRY_ACCESS_POLICY", policy_path()}};
        if (!user.empty()) env["REMOTE_USER"] = user;
        return env;
    }
    // Asks the store in process whether the reference resolves. It works for a tag and for a
    // digest, and the deletion tests use both.
    bool tag_exists(const std::string &repo, const std::string &tag) {
        char path[REG_PATH_MAX], type[REG_CONTENT_TYPE_SIZE], digest[REG_DIGEST_STRING_SIZE];
        int64_t size = 0;
        return reg_manifest_locate(repo.c_str(), tag.c_str(), path, sizeof path, type, digest,
                                   &size) == 0;
    }

    ScratchDir dir_;
    // Texts and digests that store_fixture records so tests can build expected links and digests.
    std::string image_, image_digest_, amd_, arm_, index_, signature_digest_;
};

// The text of the element that opens with open (up to its closing tag
// close), "" when there is none.
std::string element(const std::string &html, const std::string &open, const std::string &close) {
    // Returns from the start of open up to, but not including, close, or the rest of the page when
    // close is missing. So the element of ">v1</a>" up to "</tr>" ends with the row's last cell,
    // which is what the ends_with check reads.
    size_t at = html.find(open);
    if (at == std::string::npos) return "";
    size_t end = html.find(close, at);
    return html.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST_F(UiProgram, RootRedirectsAndUnknownPathsAre404Pages) {
    // Checked before any store is filled, so these answers cannot depend on stored content.
    Reply root = call("/");
    EXPECT_EQ(root.status, 302);
    EXPECT_EQ(root.header("location"), "/ui/");
    // Every path here is rejected by the route rules or outside /ui, and each must still get an
    // HTML 404 page with the UTF-8 content type rather than a bare status.
    for (const char *path : {"/ui/other", "/ui/repo/a/digest/sha256:xyz", "/ui/repo/..",
                             "/ui/repo/a/tag/-x", "/v2/_catalog", "/ui/repo//x"}) {
        Reply r = call(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << path;
        EXPECT_NE(r.body.find("<h1>404 Not Found</h1>"), std::string::npos) << path;
    }
    // From here on the store holds app and public, so the next 404s come from lookups, not from
    // parsing.
    store_fixture();
    // Names and references that pass the rules but name nothing.
    for (const std::string &path : {std::string("/ui/repo/nothing"), std::string("/ui/repo/app/tag/v9"),
                                    "/ui/repo/app/digest/" + kDigest, std::string("/ui/repo/nothing/tag/v1"),
                                    std::string("/ui/repo/app/tag/v9/delete")})
        EXPECT_EQ(call(path).status, 404) << path;
    // Pages are read; only a deletion is posted.
    // A 405 names the methods its path does answer.
    Reply posted = call("/ui/repo/app", {}, "POST", "x=1");
    EXPECT_EQ(posted.status, 405);
    EXPECT_EQ(posted.header("allow"), "GET, HEAD");
    Reply put = call("/ui/repo/app/tag/v1/delete", {}, "PUT");
    EXPECT_EQ(put.status, 405);
    EXPECT_EQ(put.header("allow"), "GET, POST");
}

TEST_F(UiProgram, AssetsAreServedWithTheirTypes) {
    // The content length must match the body actually sent. "meter" and "clipboard" tell which of
    // the two assets was served.
    Reply css = call("/ui/static/style.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
    EXPECT_EQ(css.header("content-length"), std::to_string(css.body.size()));
    EXPECT_NE(css.body.find("meter"), std::string::npos);
    Reply js = call("/ui/static/ui.js");
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_NE(js.body.find("clipboard"), std::string::npos);
}

// Three more repositories give five in all, enough to check order, filtering and paging.
TEST_F(UiProgram, RepositoriesAreListedFilteredAndPaged) {
    store_fixture();
    for (const char *name : {"zeta/one", "zeta/two", "zeta/three"}) image(name, "amd64", "t");
    Reply all = call("/ui/");
    ASSERT_EQ(all.status, 200);
    std::string table = element(all.body, "<table id=\"repositories\">", "</table>");
    // app's row must show 2 tags: v1 and multi. The manifests stored by digest only are not
    // counted.
    EXPECT_NE(table.find("<a href=\"/ui/repo/app\">app</a></td><td>2</td>"), std::string::npos)
        << table;
    // Plain byte order of names, so "zeta/three" comes before "zeta/two".
    std::vector<std::string> order = {">app<", ">public<", ">zeta/one<", ">zeta/three<", ">zeta/two<"};
    // Each name must be found after the previous one, which checks the whole order in one pass.
    size_t at = 0;
    for (const std::string &name : order) {
        size_t found = table.find(name);
        EXPECT_NE(found, std::string::npos) << name;
        EXPECT_GT(found, at) << name << " out of order";
        at = found;
    }
    EXPECT_NE(table.find(" UTC</td>"), std::string::npos);  // the last push

    // The query decodes to "ZETA/t". It matches zeta/two and zeta/three but not zeta/one, so
    // letter case is ignored.
    Reply filtered = call("/ui/", {{"QUERY_STRING", "q=ZETA%2Ft"}});
    std::string t = element(filtered.body, "<table id=\"repositories\">", "</table>");
    EXPECT_NE(t.find(">zeta/two<"), std::string::npos);
    EXPECT_NE(t.find(">zeta/three<"), std::string::npos);
    EXPECT_EQ(t.find(">zeta/one<"), std::string::npos);
    EXPECT_EQ(t.find(">app<"), std::string::npos);
    // The filter is echoed back into its input field, decoded.
    EXPECT_NE(filtered.body.find("value=\"ZETA/t\""), std::string::npos);

    // A filter that tries to leave its attribute stays inside it.
    Reply hostile = call("/ui/", {{"QUERY_STRING", "q=%22%3E%3Cscript%3Ealert(1)%3C/script%3E"}});
    EXPECT_EQ(hostile.body.find("<script>alert"), std::string::npos);
    EXPECT_NE(hostile.body.find("value=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""),
              std::string::npos);

    // With n=2 the first page holds app and public. The next link carries the filter, the page
    // size and the last name shown, with its ampersands escaped for the attribute.
    Reply first = call("/ui/", {{"QUERY_STRING", "n=2"}});
    std::string page = element(first.body, "<table id=\"repositories\">", "</table>");
    EXPECT_NE(page.find(">public<"), std::string::npos);
    EXPECT_EQ(page.find(">zeta/one<"), std::string::npos);
    EXPECT_NE(first.body.find("href=\"/ui/?q=&amp;n=2&amp;last=public\""), std::string::npos);
    // The second page starts after "public", so it opens with zeta/one.
    Reply second = call("/ui/", {{"QUERY_STRING", "n=2&last=public"}});
    page = element(second.body, "<table id=\"repositories\">", "</table>");
    EXPECT_EQ(page.find(">public<"), std::string::npos);
    EXPECT_NE(page.find(">zeta/one<"), std::string::npos);
    // A page size that is not a number is a client error.
    EXPECT_EQ(call("/ui/", {{"QUERY_STRING", "n=ten"}}).status, 400);
}

TEST_F(UiProgram, TagsShowDigestSizeCreatedPlatformsAndReferrers) {
    store_fixture();
    Reply r = call("/ui/repo/app");
    ASSERT_EQ(r.status, 200);
    std::string table = element(r.body, "<table id=\"tags\">", "</table>");
    std::string multi = element(table, ">multi</a>", "</tr>");
    std::string v1 = element(table, ">v1</a>", "</tr>");
    ASSERT_FALSE(multi.empty()) << table;
    ASSERT_FALSE(v1.empty()) << table;
    // Tags are listed in name order, so multi comes before v1.
    EXPECT_LT(table.find(">multi<"), table.find(">v1<"));
    EXPECT_NE(table.find("<a href=\"/ui/repo/app/tag/v1\">v1</a>"), std::string::npos);
    EXPECT_NE(multi.find("linux/amd64, linux/arm64/v8"), std::string::npos) << multi;
    // The full digest sits in the title attribute. The cell shows its first 19 characters, which
    // is "sha256:" plus 12 hex.
    EXPECT_NE(v1.find("title=\"" + image_digest_ + "\""), std::string::npos) << v1;
    EXPECT_NE(v1.find(">" + image_digest_.substr(0, 19) + "<"), std::string::npos) << v1;
    EXPECT_NE(v1.find("2026-03-04T05:06:07Z"), std::string::npos);
    // The signature refers to v1's image.
    EXPECT_TRUE(v1.ends_with("<td>1</td>")) << v1;
    EXPECT_NE(multi.find("<td>0</td>"), std::string::npos) << multi;
    // Compressed size: config and both layers; the index: both images.
    std::string amd_config_and_layers = v1.substr(v1.find("<td title=\"") + 11);
    int64_t v1_total = std::stoll(amd_config_and_layers);
    EXPECT_GT(v1_total, 300000);
    // The index's size adds up both platform images, each with its own copy of the 300000-byte
    // layer counted, so it exceeds twice that.
    std::string multi_total = multi.substr(multi.find("<td title=\"") + 11);
    EXPECT_GT(std::stoll(multi_total), 2 * 300000);

    // Paged, with a link to the next page.
    Reply one = call("/ui/repo/app", {{"QUERY_STRING", "n=1"}});
    std::string t = element(one.body, "<table id=\"tags\">", "</table>");
    EXPECT_NE(t.find(">multi<"), std::string::npos);
    EXPECT_EQ(t.find(">v1<"), std::string::npos);
    EXPECT_NE(one.body.find("href=\"/ui/repo/app?n=1&amp;last=multi\""), std::string::npos);
}

TEST_F(UiProgram, ImagePageShowsConfigurationLayersReferrersAndPullCommands) {
    store_fixture();
    Reply r = call("/ui/repo/app/tag/v1");
    ASSERT_EQ(r.status, 200);
    const std::string &b = r.body;
    // Stored strings come out as text, never as markup.
    EXPECT_EQ(b.find("<script>alert"), std::string::npos);
    EXPECT_EQ(b.find("<img src=x"), std::string::npos);
    EXPECT_EQ(b.find("<b>mallory"), std::string::npos);
    std::string config = element(b, "<section id=\"config\">", "</section>");
    EXPECT_NE(config.find("2026-03-04T05:06:07Z"), std::string::npos);
    EXPECT_NE(config.find("linux/amd64"), std::string::npos);
    EXPECT_NE(config.find("/bin/server"), std::string::npos);
    EXPECT_NE(config.find("--port 8080"), std::string::npos);
    EXPECT_NE(config.find("8080/tcp"), std::string::npos);
    // The environment entry is shown escaped as text.
    EXPECT_NE(config.find("X=&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    std::string labels = element(config, "<table id=\"labels\">", "</table>");
    EXPECT_NE(labels.find("<th>org.opencontainers.image.title</th><td>demo &amp; co</td>"),
              std::string::npos)
        << labels;
    EXPECT_NE(labels.find("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    // The history line's quotes and "&&" come out as entities.
    EXPECT_NE(config.find("RUN make &quot;all&quot; &amp;&amp; install"), std::string::npos);

    std::string layers = element(b, "<section id=\"layers\">", "</section>");
    // image() built the amd64 big layer from 300000 'a' characters; its digest is expected in the
    // link to the registry API's blob URL.
    std::string big = "sha256:" + reference_sha256_hex(std::string(300000, 'a'));
    // The big layer's meter is scaled to 300000 and full. The small layer's value is its length,
    // 17 bytes for "small layer amd64".
    EXPECT_NE(layers.find("<meter min=\"0\" max=\"300000\" value=\"300000\">"), std::string::npos);
    EXPECT_NE(layers.find("value=\"" + std::to_string(std::string("small layer amd64").size()) + "\""),
              std::string::npos);
    EXPECT_NE(layers.find("href=\"/v2/app/blobs/" + big + "\""), std::string::npos);

    // The referrers section shows the signature's artifact type, its escaped annotation, and a
    // link to its page by digest.
    std::string referrers = element(b, "<section id=\"referrers\">", "</section>");
    EXPECT_NE(referrers.find("application/vnd.dev.cosign.signature"), std::string::npos);
    EXPECT_NE(referrers.find("&lt;b&gt;mallory&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(referrers.find("href=\"/ui/repo/app/digest/" + signature_digest_ + "\""),
              std::string::npos);

    // Each pull command is built from the request's Host header and the repository and tag the
    // page was reached by.
    std::string pull = element(b, "<section id=\"pull\">", "</section>");
    EXPECT_NE(pull.find("podman pull registry.example:5000/app:v1"), std::string::npos);
    EXPECT_NE(pull.find("docker pull registry.example:5000/app:v1"), std::string::npos);
    EXPECT_NE(pull.find("skopeo copy docker://registry.example:5000/app:v1"), std::string::npos);
    // A single image has no platforms section; only indexes get one.
    EXPECT_EQ(b.find("<section id=\"platforms\">"), std::string::npos);
    // No inline script anywhere: the policy would block it.
    EXPECT_EQ(b.find("<script>"), std::string::npos);
    EXPECT_EQ(b.find(" style=\""), std::string::npos);

    // By digest the pull commands name the digest; a host that is no host
    // name is not used.
    Reply d = call("/ui/repo/app/digest/" + image_digest_, {{"HTTP_HOST", "hostile\"><x"}});
    ASSERT_EQ(d.status, 200);
    EXPECT_NE(d.body.find("podman pull localhost/app@" + image_digest_), std::string::npos);
    EXPECT_EQ(d.body.find("hostile"), std::string::npos);
}

// An index page lists its children by platform (os/architecture plus variant when given), each
// linking to the child's page by digest, and has no layers section of its own.
TEST_F(UiProgram, IndexPageListsPlatformsLinkingToTheirImages) {
    store_fixture();
    Reply r = call("/ui/repo/app/tag/multi");
    ASSERT_EQ(r.status, 200);
    std::string platforms = element(r.body, "<section id=\"platforms\">", "</section>");
    EXPECT_NE(platforms.find("<a href=\"/ui/repo/app/digest/" + digest_of(amd_) + "\">linux/amd64</a>"),
              std::string::npos)
        << platforms;
    EXPECT_NE(platforms.find("<a href=\"/ui/repo/app/digest/" + digest_of(arm_) +
                             "\">linux/arm64/v8</a>"),
              std::string::npos);
    EXPECT_EQ(r.body.find("<section id=\"layers\">"), std::string::npos);
    // The linked child page resolves in the same repository and shows that child's own config.
    Reply arm = call("/ui/repo/app/digest/" + digest_of(arm_));
    EXPECT_EQ(arm.status, 200);
    EXPECT_NE(element(arm.body, "<section id=\"config\">", "</section>").find("linux/arm64"),
              std::string::npos);
}

TEST_F(UiProgram, ImagePagesAnswer304ToTheirETag) {
    store_fixture();
    Reply first = call("/ui/repo/app/tag/v1");
    std::string etag = first.header("etag");
    ASSERT_FALSE(etag.empty());
    // A list in If-None-Match matches if any entry equals the ETag. The 304 has no body and
    // repeats the ETag.
    Reply again = call("/ui/repo/app/tag/v1", {{"HTTP_IF_NONE_MATCH", "\"other\", " + etag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.header("etag"), etag);
    // A weak form of the same tag also matches.
    EXPECT_EQ(call("/ui/repo/app/tag/v1", {{"HTTP_IF_NONE_MATCH", "W/" + etag}}).status, 304);
    // HEAD: the same head, no body.
    Reply head = call("/ui/repo/app/tag/v1", {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("etag"), etag);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(call("/ui/", {}, "HEAD").body, "");
    EXPECT_EQ(call("/ui/repo/app/tag/v1", {{"HTTP_IF_NONE_MATCH", "\"other\""}}).status, 200);
    // The same manifest reached by digest gets an ETag of its own, since its page shows other pull
    // commands.
    Reply by_digest = call("/ui/repo/app/digest/" + image_digest_);
    EXPECT_FALSE(by_digest.header("etag").empty());
    EXPECT_NE(by_digest.header("etag"), etag);
    EXPECT_EQ(call("/ui/repo/app/digest/" + image_digest_,
                   {{"HTTP_IF_NONE_MATCH", by_digest.header("etag")}})
                  .status,
              304);

    // What the page shows changes, and so does its tag: another host in the
    // pull commands, another user, the tag moved, a new referrer.
    EXPECT_NE(call("/ui/repo/app/tag/v1", {{"HTTP_HOST", "other.example"}}).header("etag"), etag);
    EXPECT_NE(call("/ui/repo/app/tag/v1", {{"REMOTE_USER", "alice"}}).header("etag"), etag);
    // v1 now names the arm64 image, so the page and its ETag change.
    put_manifest("app", "v1", arm_, kOciManifest);
    std::string moved = call("/ui/repo/app/tag/v1").header("etag");
    EXPECT_NE(moved, etag);
    std::string empty = "{}";
    // An artifact referring to the arm64 image, which v1 now names. Adding it must invalidate the
    // last ETag, so the conditional request gets a full 200 page listing the new referrer.
    std::string sbom = std::string("{\"schemaVersion\":2,\"mediaType\":\"") + kOciManifest +
                       "\",\"artifactType\":\"application/spdx+json\",\"config\":{\"mediaType\":"
                       "\"application/vnd.oci.empty.v1+json\",\"digest\":\"" + digest_of(empty) +
                       "\",\"size\":2},\"layers\":[],\"subject\":" +
                       descriptor(kOciManifest, arm_) + "}";
    put_manifest("app", digest_of(sbom), sbom, kOciManifest);
    Reply with_sbom = call("/ui/repo/app/tag/v1", {{"HTTP_IF_NONE_MATCH", moved}});
    EXPECT_EQ(with_sbom.status, 200);
    EXPECT_NE(with_sbom.body.find("application/spdx+json"), std::string::npos);
}

// ---- Access --------------------------------------------------------------------

const char kPolicy[] =
    "{\"realm\": \"ui test\", \"rules\": [\n"
    " {\"who\": [\"anonymous\"], \"repositories\": [\"public\"], \"actions\": [\"pull\"]},\n"
    " {\"who\": [\"user:alice\"], \"repositories\": [\"app\"], \"actions\": [\"pull\", \"delete\"]},\n"
    " {\"who\": [\"user:bob\"], \"repositories\": [\"app\"], \"actions\": [\"pull\"]}\n"
    "]}\n";

// The rules grant anonymous pulls of public, pull and delete of app to one user, and pull only of
// app to another. Any other user has no rule.
TEST_F(UiProgram, PagesShowOnlyWhatTheUserMayPull) {
    store_fixture();
    testing_support::write_whole_file(policy_path(), kPolicy);
    struct Case {
        std::string user, path;
        int status;
    };
    // Anonymous requests for app get 401 with the policy's realm. A known user without a rule gets
    // 403. The pull-only user may see pages but not the delete form, which needs the delete right.
    const Case cases[] = {
        {"", "/ui/repo/public", 200},
        {"", "/ui/repo/app", 401},
        {"", "/ui/repo/app/tag/v1", 401},
        {"", "/ui/repo/app/digest/" + image_digest_, 401},
        {"", "/ui/repo/app/tag/v1/delete", 401},
        {"carol", "/ui/repo/app", 403},
        {"carol", "/ui/repo/app/tag/multi", 403},
        {"bob", "/ui/repo/app/tag/v1", 200},
        {"bob", "/ui/repo/app/tag/v1/delete", 403},
        {"alice", "/ui/repo/app/tag/v1/delete", 200},
        {"alice", "/ui/repo/public", 200},  // what anonymous may, every user may
    };
    for (const Case &c : cases) {
        Reply r = call(c.path, as(c.user));
        EXPECT_EQ(r.status, c.status) << c.user << " " << c.path;
        EXPECT_EQ(r.header("www-authenticate"), c.status == 401 ? "Basic realm=\"ui test\"" : "")
            << c.user << " " << c.path;
        // A refused reply must not leak the v1 link, and it must log a denied result on standard
        // error.
        if (c.status >= 400) {
            EXPECT_EQ(r.body.find("tag/v1\">"), std::string::npos) << c.path;
            EXPECT_NE(r.err.find("result=denied"), std::string::npos) << c.path;
        }
    }
    // The list holds only what each may pull.
    std::string anonymous = element(call("/ui/", as("")).body, "<table id=\"repositories\">", "</table>");
    EXPECT_NE(anonymous.find(">public<"), std::string::npos);
    EXPECT_EQ(anonymous.find(">app<"), std::string::npos);
    std::string carol = call("/ui/", as("carol")).body;
    EXPECT_EQ(carol.find(">app<"), std::string::npos);
    std::string alice = element(call("/ui/", as("alice")).body, "<table id=\"repositories\">", "</table>");
    EXPECT_NE(alice.find(">app<"), std::string::npos);
    // The delete link only for who may delete.
    EXPECT_NE(call("/ui/repo/app/tag/v1", as("alice")).body.find("class=\"delete\""), std::string::npos);
    EXPECT_EQ(call("/ui/repo/app/tag/v1", as("bob")).body.find("class=\"delete\""), std::string::npos);
    EXPECT_NE(call("/ui/repo/app/digest/" + image_digest_, as("alice"))
                  .body.find("<a class=\"delete\" href=\"/ui/repo/app/digest/" + image_digest_ +
                             "/delete\">"),
              std::string::npos);
    // Not in a read-only registry.
    auto read_only = as("alice");
    read_only["REGISTRY_READ_ONLY"] = "1";
    EXPECT_EQ(call("/ui/repo/app/tag/v1", read_only).body.find("class=\"delete\""), std::string::npos);

    // Under a policy a configuration the repository does not hold (another
    // tenant's blob named by a manifest stored before the policy) is not
    // shown through it; without a policy it is.
    std::string public_config = public_config_digest();
    ASSERT_EQ(reg_repo_blob_unlink("public", public_config.c_str()), 0) << reg_storage_last_error();
    std::string hidden = call("/ui/repo/public/tag/latest", as("")).body;
    EXPECT_NE(hidden.find("No image configuration."), std::string::npos);
    EXPECT_EQ(hidden.find("2026-03-04T05:06:07Z"), std::string::npos);
    EXPECT_NE(call("/ui/repo/public/tag/latest").body.find("2026-03-04T05:06:07Z"), std::string::npos);

    // A policy that grants a request without a user nothing asks for a
    // login before the list; a broken one refuses everything.
    testing_support::write_whole_file(
        policy_path(), "{\"rules\": [{\"who\": [\"user:alice\"], \"repositories\": [\"**\"], "
                       "\"actions\": [\"pull\"]}]}");
    Reply login = call("/ui/", as(""));
    EXPECT_EQ(login.status, 401);
    EXPECT_EQ(login.header("www-authenticate"), "Basic realm=\"registry\"");
    // A policy that does not parse refuses a user who would otherwise pass, and empties their
    // list.
    testing_support::write_whole_file(policy_path(), "{\"rules\": [");
    EXPECT_EQ(call("/ui/repo/app", as("alice")).status, 403);
    EXPECT_EQ(call("/ui/", as("alice")).body.find(">app<"), std::string::npos);
}

// ---- Deletion ------------------------------------------------------------------

// The token of the confirmation form on a delete page.
std::string form_token(const std::string &html) {
    std::string marker = "name=\"token\" value=\"";
    size_t at = html.find(marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    return html.substr(at, html.find('"', at) - at);
}

// A deletion needs both a form token bound to this user and path that has not expired, and proof
// that the post comes from the site itself.
TEST_F(UiProgram, DeletionNeedsTheFormsTokenAndTheSitesOwnOrigin) {
    store_fixture();
    testing_support::write_whole_file(policy_path(), kPolicy);
    const std::string path = "/ui/repo/app/tag/v1/delete";
    Reply confirm = call(path, as("alice"));
    ASSERT_EQ(confirm.status, 200);
    EXPECT_NE(confirm.body.find("<form method=\"post\" action=\"" + path + "\">"), std::string::npos);
    EXPECT_NE(confirm.body.find("<button type=\"submit\" id=\"confirm-delete\">"), std::string::npos);
    std::string token = form_token(confirm.body);
    ASSERT_FALSE(token.empty());
    // Looking at the form changes nothing.
    EXPECT_TRUE(tag_exists("app", "v1"));

    const std::string origin = "http://registry.example:5000";
    int64_t now = plat_time_seconds();
    std::string forged = token;
    // Flipping the last character between '0' and '1' always yields a different token of the same
    // shape.
    forged.back() = forged.back() == '0' ? '1' : '0';
    // Tokens are minted in process. The program accepts well-formed ones only because both work on
    // the same store, whose secret signs them (see the other-store check at the end of the token
    // test).
    std::string bobs = ui_form_token("bob", path, now + 600);
    std::string expired = ui_form_token("alice", path, now - 5);
    // An expiry far beyond the usual 600 seconds must be refused even though it has not passed, so
    // a token's lifetime is bounded from above too.
    std::string too_far = ui_form_token("alice", path, now + 100000);
    std::string other_path = ui_form_token("alice", "/ui/repo/app/tag/multi/delete", now + 600);
    ASSERT_FALSE(bobs.empty());
    struct Case {
        const char *what;
        std::string token;
        std::map<std::string, std::string> headers;
    };
    // Each case lacks one proof. A bad token fails whatever the origin. With HTTPS=on the expected
    // origin is https, so the http Origin fails. "null", same-site and cross-site fetch metadata
    // are all refused, and a cross-site fetch outweighs a matching Origin. With neither header
    // there is no proof at all.
    const Case refused[] = {
        {"no token", "", {{"HTTP_ORIGIN", origin}}},
        {"forged token", forged, {{"HTTP_ORIGIN", origin}}},
        {"expired token", expired, {{"HTTP_ORIGIN", origin}}},
        {"token too far ahead", too_far, {{"HTTP_ORIGIN", origin}}},
        {"another user's token", bobs, {{"HTTP_ORIGIN", origin}}},
        {"another form's token", other_path, {{"HTTP_ORIGIN", origin}}},
        {"cross-site origin", token, {{"HTTP_ORIGIN", "http://evil.example"}}},
        {"origin of another scheme", token, {{"HTTP_ORIGIN", origin}, {"HTTPS", "on"}}},
        {"null origin", token, {{"HTTP_ORIGIN", "null"}}},
        {"cross-site fetch", token, {{"HTTP_SEC_FETCH_SITE", "cross-site"}}},
        {"same-site fetch", token, {{"HTTP_SEC_FETCH_SITE", "same-site"}}},
        {"cross-site fetch, right origin", token,
         {{"HTTP_ORIGIN", origin}, {"HTTP_SEC_FETCH_SITE", "cross-site"}}},
        {"neither origin nor fetch site", token, {}},
    };
    for (const Case &c : refused) {
        std::map<std::string, std::string> env = as("alice");
        env.insert(c.headers.begin(), c.headers.end());
        Reply r = call(path, env, "POST", "token=" + c.token);
        EXPECT_EQ(r.status, 403) << c.what;
        EXPECT_TRUE(tag_exists("app", "v1")) << c.what;
    }
    // Another user who may delete cannot use alice's token either.
    std::map<std::string, std::string> bob_env = as("bob");
    bob_env["HTTP_ORIGIN"] = origin;
    EXPECT_EQ(call(path, bob_env, "POST", "token=" + token).status, 403);
    // Read-only: refused before anything.
    std::map<std::string, std::string> ro = as("alice");
    ro["HTTP_ORIGIN"] = origin;
    ro["REGISTRY_READ_ONLY"] = "yes";
    EXPECT_EQ(call(path, ro, "POST", "token=" + token).status, 405);
    EXPECT_TRUE(tag_exists("app", "v1"));

    // Both proofs: the tag goes, the manifest stays.
    std::map<std::string, std::string> env = as("alice");
    env["HTTP_SEC_FETCH_SITE"] = "same-origin";
    Reply done = call(path, env, "POST", "other=1&token=" + token);
    EXPECT_EQ(done.status, 303);
    EXPECT_EQ(done.header("location"), "/ui/repo/app");
    EXPECT_FALSE(tag_exists("app", "v1"));
    EXPECT_TRUE(tag_exists("app", image_digest_));
    EXPECT_NE(done.err.find("action=tag.delete repository=app digest=- reference=v1"),
              std::string::npos);
    // The tag no longer exists, so the same post now finds nothing and gets 404.
    EXPECT_EQ(call(path, env, "POST", "token=" + token).status, 404);

    // A manifest by digest goes with every tag that names it (multi names
    // arm_ only through the index, so the index's digest is deleted).
    std::string index_path = "/ui/repo/app/digest/" + digest_of(index_) + "/delete";
    Reply form = call(index_path, as("alice"));
    ASSERT_EQ(form.status, 200);
    std::map<std::string, std::string> by_origin = as("alice");
    by_origin["HTTP_ORIGIN"] = origin;
    Reply gone = call(index_path, by_origin, "POST", "token=" + form_token(form.body));
    EXPECT_EQ(gone.status, 303);
    EXPECT_FALSE(tag_exists("app", "multi"));
    EXPECT_FALSE(tag_exists("app", digest_of(index_)));
}

// Without a policy the delete link and form are offered as the registry API would allow deletion.
TEST_F(UiProgram, DeletionWithoutAPolicyIsOfferedAsTheApiAllowsIt) {
    store_fixture();
    Reply page = call("/ui/repo/app/tag/v1");
    EXPECT_NE(page.body.find("<a class=\"delete\" href=\"/ui/repo/app/tag/v1/delete\">"),
              std::string::npos);
    // The token is minted for a request with no user. A post that names any user fails, and one
    // with none succeeds.
    std::string token = form_token(call("/ui/repo/app/tag/v1/delete").body);
    // The token is bound to the user: none here.
    EXPECT_EQ(call("/ui/repo/app/tag/v1/delete",
                   {{"REMOTE_USER", "mallory"}, {"HTTP_SEC_FETCH_SITE", "same-origin"}}, "POST",
                   "token=" + token)
                  .status,
              403);
    EXPECT_EQ(call("/ui/repo/app/tag/v1/delete", {{"HTTP_SEC_FETCH_SITE", "same-origin"}}, "POST",
                   "token=" + token)
                  .status,
              303);
    EXPECT_FALSE(tag_exists("app", "v1"));
}

// The token is the decimal expiry, one separator, and 64 hex characters, so a 10-digit expiry
// gives 75 characters. It is checked against user, path and time, and one second past the expiry
// it fails.
TEST_F(UiProgram, FormTokensBindUserPathAndTime) {
    int64_t now = plat_time_seconds();
    std::string token = ui_form_token("alice", "/ui/repo/a/tag/v1/delete", now + 60);
    ASSERT_EQ(token.size(), std::to_string(now + 60).size() + 65);
    EXPECT_TRUE(ui_form_token_valid(token, "alice", "/ui/repo/a/tag/v1/delete", now));
    EXPECT_FALSE(ui_form_token_valid(token, "alic", "/ui/repo/a/tag/v1/delete", now));
    EXPECT_FALSE(ui_form_token_valid(token, "alice", "/ui/repo/a/tag/v2/delete", now));
    EXPECT_FALSE(ui_form_token_valid(token, "alice", "/ui/repo/a/tag/v1/delete", now + 61));
    // The expiry is signed: another expiry with the same tag fails.
    std::string moved = std::to_string(now + 120) + token.substr(token.find('.'));
    EXPECT_FALSE(ui_form_token_valid(moved, "alice", "/ui/repo/a/tag/v1/delete", now));
    // Empty text, a bare separator, extra or missing characters, or a prefix: all must be
    // rejected, never parsed leniently.
    for (const std::string &bad : {std::string(""), std::string("."), token + "0",
                                   "x" + token, token.substr(0, token.size() - 1)})
        EXPECT_FALSE(ui_form_token_valid(bad, "alice", "/ui/repo/a/tag/v1/delete", now)) << bad;
    // Another store has another secret.
    ScratchDir other;
    ASSERT_EQ(reg_storage_init((other / "root").c_str()), 0);
    EXPECT_FALSE(ui_form_token_valid(token, "alice", "/ui/repo/a/tag/v1/delete", now));
}

#ifndef _WIN32
// The same program as a FastCGI responder: requests one after another in
// one process, refusals among them, each answered on its own.
TEST_F(UiProgram, ServesAsAFastcgiResponder) {
    store_fixture();
    testing_support::write_whole_file(policy_path(), kPolicy);
    testing_support::FastcgiResponder responder(std::string(ENDPOINT_DIR) + "/ui", {});
    auto request = [&](const std::string &path, const std::string &user) {
        std::map<std::string, std::string> env = as(user);
        env["REGISTRY_STORAGE_ROOT"] = root();
        env["REQUEST_METHOD"] = "GET";
        env["PATH_INFO"] = path;
        env["HTTP_HOST"] = "fcgi.example";
        testing_support::ProcessResult r;
        testing_support::FastcgiReply reply = responder.request(env);
        // The exit status is taken only when the request ended with an application status;
        // otherwise -1 makes the reply count as failed.
        r.exit_status = reply.ended ? reply.app_status : -1;
        r.out = reply.out;
        return parse_reply(r);
    };
    EXPECT_EQ(request("/ui/repo/app", "").status, 401);
    Reply page = request("/ui/repo/app/tag/v1", "bob");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("podman pull fcgi.example/app:v1"), std::string::npos);
    EXPECT_EQ(request("/ui/nothing", "bob").status, 404);
    // The anonymous list holds only public even right after requests by other users in the same
    // process.
    std::string list = request("/ui/", "").body;
    EXPECT_NE(list.find(">public<"), std::string::npos);
    EXPECT_EQ(list.find(">app<"), std::string::npos);
    EXPECT_EQ(request("/ui/repo/app", "alice").status, 200);
    // After 401, 403 and 404 answers the responder process must still be running.
    EXPECT_TRUE(responder.alive());
}
#endif

}  // namespace
