// The registry API's CGI programs run as processes, the way a web server
// runs them: base, uploads, manifests, tag list, catalog and referrers.
// Each reply is checked for its status, its header lines and its body.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/invariants.h"
#include "tests/support/cgi_replies.h"
#include "tests/support/process.h"
#include "tests/support/reference_sha512.h"
#ifndef _WIN32
#include <memory>

#include "tests/support/fastcgi.h"
#endif

using testing_support::random_bytes;
using testing_support::read_whole_file;
using testing_support::reference_sha256_hex;
using testing_support::reference_sha512_hex;
using testing_support::run_process;
using testing_support::ScratchDir;

namespace {

using Reply = testing_support::CgiReply;

// Turns a program's raw standard output into the status, header lines and body that every check
// reads; call passes each request's output through here, so the tests share one parse.
Reply parse_reply(const std::string &out) { return testing_support::parse_cgi_reply(out); }

// The algorithm the content of a test is addressed by: every flow runs with
// SHA-256 digests and again with SHA-512 ones, which the store keeps apart.
enum class Algo { kSha256, kSha512 };
// A global because digest_of is a free function that helpers and test bodies call without the
// fixture. SetUp sets it before each test body runs, so every digest computed during a test
// follows that test's parameter.
Algo g_algo = Algo::kSha256;  // set by the fixture for the test that runs

std::string digest_of(const std::string &data) {
    // The prefix and the hash are chosen together, so the name always matches the digits. Under
    // kSha512, "{}" gives "sha512:" and 128 hex digits; under kSha256 it gives "sha256:" and 64.
    // The store is addressed by this text, so its choice decides where content lands.
    return g_algo == Algo::kSha512 ? "sha512:" + reference_sha512_hex(data)
                                   : "sha256:" + reference_sha256_hex(data);
}

// These media types go out as CONTENT_TYPE on manifest puts and into the mediaType fields of the
// documents built below. Tests compare the Content-Type of a stored manifest against them.
const char kOciManifest[] = "application/vnd.oci.image.manifest.v1+json";
const char kOciIndex[] = "application/vnd.oci.image.index.v1+json";
const char kDockerManifest[] = "application/vnd.docker.distribution.manifest.v2+json";
const char kDockerList[] = "application/vnd.docker.distribution.manifest.list.v2+json";

// A descriptor names data by its digest in the current algorithm and by its length in bytes. It
// points at stored content only if that exact data was pushed, so changing one byte of data yields
// a blob the store does not know. Example: descriptor("x", "{}") gives
// {"mediaType":"x","digest":"sha256:…","size":2}.
std::string descriptor(const std::string &media_type, const std::string &data) {
    return "{\"mediaType\":\"" + media_type + "\",\"digest\":\"" + digest_of(data) +
           "\",\"size\":" + std::to_string(data.size()) + "}";
}

// extra goes in as raw text just before the closing brace, so a caller must begin it with a comma,
// as the artifactType and subject strings below do. The result is the exact byte string that gets
// pushed and hashed, so its spacing and field order matter.
std::string image_manifest(const std::string &type, const std::string &config,
                           const std::vector<std::string> &layers,
                           const std::string &extra = "") {
    // The config descriptor always carries the OCI config media type, whatever type is given, so
    // Docker-typed manifests built here carry it too.
    std::string m = "{\"schemaVersion\":2,\"mediaType\":\"" + type + "\",\"config\":" +
                    descriptor("application/vnd.oci.image.config.v1+json", config) +
                    ",\"layers\":[";
    // The (i ? "," : "") puts a comma before every layer but the first, and no layers leaves "[]".
    for (size_t i = 0; i < layers.size(); i++)
        m += (i ? "," : "") + descriptor("application/vnd.oci.image.layer.v1.tar+gzip", layers[i]);
    // With one layer the text ends in "layers":[{…}] followed by extra and "}".
    return m + "]" + extra + "}";
}

// Each entry in manifests is a full manifest text that gets hashed into a child descriptor of
// child_type. A child is found only if that text was itself stored as a manifest in the
// repository, which is how the "missing child" refusal is produced.
std::string index_of(const std::string &type, const std::vector<std::string> &manifests,
                     const std::string &child_type = kOciManifest) {
    std::string m = "{\"schemaVersion\":2,\"mediaType\":\"" + type + "\",\"manifests\":[";
    for (size_t i = 0; i < manifests.size(); i++)
        m += (i ? "," : "") + descriptor(child_type, manifests[i]);
    return m + "]}";
}

// How the programs run: a process per request (CGI), or as FastCGI
// responders that the test starts once per program and sends every request
// of the test to, so that each request follows others, failed ones among
// them, in the same process.
enum class Mode { kCgi, kFastcgi };

// The test parameter. mode decides how run starts a program, and algo becomes g_algo in SetUp.
struct Setting {
    Mode mode;
    Algo algo;
};

// Gives each instantiation a unique suffix for the test name, as gtest requires. {kFastcgi,
// kSha512} gives "FastcgiSha512", and {kCgi, kSha256} gives just "Cgi".
std::string setting_name(const ::testing::TestParamInfo<Setting> &info) {
    return std::string(info.param.mode == Mode::kCgi ? "Cgi" : "Fastcgi") +
           (info.param.algo == Algo::kSha512 ? "Sha512" : "");
}

// Each test gets a fresh scratch directory with its store under root(). Every request goes through
// call, which checks the parts of a reply that every program must get right. TearDown then checks
// the store and any FastCGI responders once the test body is done.
class RegistryApi : public ::testing::TestWithParam<Setting> {
  protected:
    // Runs before the test body, so helpers such as push_blob and descriptor compute digests in
    // the parameter's algorithm from the first request on.
    void SetUp() override { g_algo = GetParam().algo; }
    // Whatever a test sent, the store keeps its invariants, and a responder
    // holds no more open files at the end than after its first request.
    void TearDown() override {
        // The violations are joined into one string so that a failure prints all of them at once;
        // an empty string means the store kept every invariant.
        EXPECT_EQ(testing_support::join_lines(testing_support::store_invariant_violations(root())),
                  "");
#ifndef _WIN32
        // responders_ is filled only in FastCGI mode, so under CGI this loop does nothing.
        for (const auto &[program, served] : responders_) {
            EXPECT_TRUE(served.responder->alive()) << program;
            // The baseline count is taken after each responder's first request. A higher count
            // here means some later request, failed ones included, left a file open in the
            // long-running process.
            EXPECT_EQ(served.responder->open_files(), served.descriptors) << program;
        }
#endif
    }
    // Converts the filesystem path to a string. All of a test's requests and file checks use this
    // one store.
    std::string root() const { return dir_ / "root"; }

    // env is taken by value, so the caller's map stays unchanged, and the variables set below
    // override anything the caller passed. Every reply is checked for a zero exit status, for the
    // format of standard error and for the API version header, so no test has to repeat these
    // checks.
    Reply call(const std::string &program, const std::string &method, const std::string &path,
               const std::string &query = "", const std::string &body = "",
               std::map<std::string, std::string> env = {}) {
        // Points every program at this test's own store, so requests of one test see each other's
        // writes and nothing from other tests.
        env["REGISTRY_STORAGE_ROOT"] = root();
        env["REQUEST_METHOD"] = method;
        env["PATH_INFO"] = path;
        // With no query, QUERY_STRING is left unset rather than set to an empty string.
        if (!query.empty()) env["QUERY_STRING"] = query;
        // The length is derived from the body only when the caller gave none. This lets tests send
        // a length that disagrees with the body, as in the "3x" and "10" upload cases. An empty
        // body gets no CONTENT_LENGTH at all.
        if (!body.empty() && !env.count("CONTENT_LENGTH"))
            env["CONTENT_LENGTH"] = std::to_string(body.size());
        // run hides whether the request went to a fresh process or to the program's responder, so
        // the checks below hold in both modes.
        auto r = run(program, env, body);
        EXPECT_EQ(r.exit_status, 0) << program;
        // Standard error holds nothing but access lines, one per write.
        size_t at = 0;
        // at marks the start of the current line of standard error. Each line must end in a
        // newline and start with one of the two allowed prefixes.
        while (at < r.err.size()) {
            size_t end = r.err.find('\n', at);
            EXPECT_NE(end, std::string::npos) << program << ": " << r.err;
            // Without this break, at would become npos + 1, which wraps around to zero, and the
            // loop would scan the same text forever.
            if (end == std::string::npos) break;
            // ... or the message of a broken access policy.
            EXPECT_TRUE(r.err.compare(at, 21, "registry-access user=") == 0 ||
                        r.err.compare(at, 31, "registry-access-policy broken: ") == 0)
                << program << ": " << r.err.substr(at, end - at);
            // Moves past the newline to the start of the next line.
            at = end + 1;
        }
        // Kept in the form unix_line_ends gives, so that tests can compare it with exact
        // "\n"-terminated access lines.
        last_err_ = testing_support::unix_line_ends(r.err);
        Reply reply = parse_reply(r.out);
        // Required on every reply, errors included. A program that fails before writing its
        // headers is caught here.
        EXPECT_EQ(reply.header("docker-distribution-api-version"), "registry/2.0")
            << program << " " << method << " " << path;
        return reply;
    }

    // Stores data as a blob with one monolithic POST.
    std::string push_blob(const std::string &data, const std::string &repo = "app") {
        // The digest comes from the test's own reference hash, not from the reply, so a program
        // that stored the data under another digest fails the later reads.
        std::string digest = digest_of(data);
        Reply r = call("v2_uploads", "POST", "/v2/" + repo + "/blobs/uploads/", "digest=" + digest,
                       data);
        // The digest is returned even when the push fails. The failure shows here, and any later
        // check that depends on the blob fails too.
        EXPECT_EQ(r.status, 201) << r.body;
        return digest;
    }
    // An empty type leaves CONTENT_TYPE unset, which the "type from the document" and "manifest
    // with spaces" cases rely on so the program takes the type from the body.
    Reply put_manifest(const std::string &repo, const std::string &ref, const std::string &body,
                       const std::string &type) {
        std::map<std::string, std::string> env;
        if (!type.empty()) env["CONTENT_TYPE"] = type;
        return call("v2_manifests", "PUT", "/v2/" + repo + "/manifests/" + ref, "", body, env);
    }
    // Both algorithm names are six letters long, so substr(0, 6) takes the name and substr(7)
    // skips the colon. For example, "sha256:ab12…" maps to root/blobs/sha256/ab/ab12….
    std::string blob_file(const std::string &digest) const {
        std::string algo = digest.substr(0, 6), hex = digest.substr(7);
        return root() + "/blobs/" + algo + "/" + hex.substr(0, 2) + "/" + hex;
    }
    // An image with a config and two layers stored, and its manifest text.
    std::string stored_image(const std::string &repo, const std::string &type, unsigned seed) {
        std::string config = "{\"architecture\":\"amd64\",\"seed\":" + std::to_string(seed) + "}";
        std::string l1 = random_bytes(1000, seed), l2 = random_bytes(70000, seed + 1);
        push_blob(config, repo);
        push_blob(l1, repo);
        push_blob(l2, repo);
        return image_manifest(type, config, {l1, l2});
    }

    // Runs one request of program, in a process of its own or through the
    // program's responder.
    testing_support::ProcessResult run(const std::string &program,
                                       const std::map<std::string, std::string> &env,
                                       const std::string &body) {
        // ENDPOINT_DIR comes from the build and names the directory of the built programs.
        std::string path = std::string(ENDPOINT_DIR) + "/" + program;
        // In CGI mode each request is a new process with no arguments, run in the scratch
        // directory, with the body on standard input.
        if (GetParam().mode == Mode::kCgi) return run_process(path, {}, env, dir_.path(), body);
        testing_support::ProcessResult result;
#ifndef _WIN32
        auto it = responders_.find(program);
        // The first request to a program starts its responder, and later ones reuse it. State left
        // by earlier requests, failed ones included, therefore carries into later ones in the same
        // process.
        if (it == responders_.end()) {
            // The responder's own environment holds nothing of a request.
            auto responder = std::make_unique<testing_support::FastcgiResponder>(
                path, std::map<std::string, std::string>{});
            // -1 marks a responder whose baseline of open files has not been measured yet.
            it = responders_.emplace(program, Served{std::move(responder), -1}).first;
        }
        testing_support::FastcgiReply reply = it->second.responder->request(env, body);
        // The baseline is measured after the first request rather than at start, so files that a
        // responder opens once, on its first request, count as part of the baseline.
        if (it->second.descriptors < 0) it->second.descriptors = it->second.responder->open_files();
        // A request that did not end, or a responder that died, is reported as -1, so the
        // exit-status check in call fails instead of reading an application status that was never
        // sent.
        result.exit_status = reply.ended && it->second.responder->alive() ? reply.app_status : -1;
        result.out = reply.out;
        result.err = reply.err;
#endif
        // Windows instantiations use only kCgi, so they return from the CGI branch above and never
        // reach this point.
        return result;
    }

    // Created fresh for each test. Its path is the working directory of CGI processes and holds
    // root and the policy file.
    ScratchDir dir_;
    std::string last_err_;  // standard error of the last call
#ifndef _WIN32
    // A responder together with its baseline count of open files, checked in TearDown.
    struct Served {
        std::unique_ptr<testing_support::FastcgiResponder> responder;
        int descriptors;  // open files after its first request
    };
    // Keyed by program name, so each program gets at most one responder per test. The responders
    // go away with the fixture after TearDown.
    std::map<std::string, Served> responders_;
#endif
};

// The flows that push content, run in each digest algorithm.
class PushFlows : public RegistryApi {};

// ---- Base --------------------------------------------------------------------

TEST_P(RegistryApi, BaseAnswersGetAndHeadAndNothingElse) {
    // The body is "{}" followed by a newline, which is why content-length is 3 and not 2.
    Reply get = call("v2_base", "GET", "/v2/");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "{}\n");
    EXPECT_EQ(get.header("content-length"), "3");
    // "/v2" without the trailing slash is accepted too, and HEAD sends the headers without the
    // body.
    Reply head = call("v2_base", "HEAD", "/v2");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(call("v2_base", "POST", "/v2/").status, 405);
    // A path past /v2/ that matches nothing is answered as an unknown name with 404.
    Reply unknown = call("v2_base", "GET", "/v2/x/unknown/thing");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.code(), "NAME_UNKNOWN");
}

// ---- Access lines --------------------------------------------------------------

// The number of lines in text.
size_t line_count(const std::string &text) {
    // Counts newline characters, so a final line without a newline is not counted. The checks
    // below pair this with exact text that ends in a newline.
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Access lines go to standard error only for writes that succeed. Reads, refused writes and
// attempts to smuggle text through the user name are checked against the exact line, or against an
// empty last_err_.
TEST_P(RegistryApi, EachWriteLeavesOneAccessLineAndReadsNone) {
    const std::string data = random_bytes(5000, 41);
    const std::string digest = digest_of(data);
    const std::map<std::string, std::string> alice = {{"REMOTE_USER", "alice"},
                                                      {"REMOTE_ADDR", "192.0.2.9"}};
    // REMOTE_USER and REMOTE_ADDR stand in for what a web server sets after a login, and both
    // appear in the access line.
    Reply put = call("v2_uploads", "POST", "/v2/team/app/blobs/uploads/", "digest=" + digest, data,
                     alice);
    ASSERT_EQ(put.status, 201);
    // Only this prefix is compared, so whatever follows "reference=" on a blob put is left
    // unchecked.
    const std::string head = "registry-access user=alice addr=192.0.2.9 action=blob.put "
                             "repository=team/app digest=" + digest + " reference=";
    // compare returns 0 only if last_err_ starts with head.
    EXPECT_EQ(last_err_.compare(0, head.size(), head), 0) << last_err_;
    EXPECT_EQ(line_count(last_err_), 1u) << last_err_;

    // GET and HEAD of the blob just stored write nothing to standard error.
    EXPECT_EQ(call("v2_blob", "GET", "/v2/team/app/blobs/" + digest, "", "", alice).status, 200);
    EXPECT_EQ(last_err_, "");
    EXPECT_EQ(call("v2_blob", "HEAD", "/v2/team/app/blobs/" + digest, "", "", alice).status, 200);
    EXPECT_EQ(last_err_, "");

    const std::string config = "{}";
    push_blob(config);
    const std::string manifest = image_manifest(
        "application/vnd.oci.image.manifest.v1+json", config, {data});
    // No REMOTE_ADDR is sent here, so the address field below reads "-".
    Reply stored = call("v2_manifests", "PUT", "/v2/app/manifests/v1", "", manifest,
                        {{"REMOTE_USER", "bob"},
                         {"CONTENT_TYPE", "application/vnd.oci.image.manifest.v1+json"}});
    ASSERT_EQ(stored.status, 201) << stored.body;
    // A manifest put logs the digest of the manifest text and the tag it was put under.
    EXPECT_EQ(last_err_, "registry-access user=bob addr=- action=manifest.put repository=app digest=" +
                             digest_of(manifest) + " reference=v1\n");

    // A refused write leaves no access line: the web server's log has it.
    EXPECT_EQ(call("v2_manifests", "DELETE", "/v2/app/manifests/nosuchtag").status, 404);
    // The unknown tag gave 404, and it left no line.
    EXPECT_EQ(last_err_, "");

    // A user name cannot add a line or a field: it stays one escaped word.
    Reply removed = call("v2_blob", "DELETE", "/v2/app/blobs/" + digest, "", "",
                         {{"REMOTE_USER", "eve\nregistry-access user=root \"x\" 100%"}});
    // The blob delete in app succeeds, and its log line keeps the hostile user name in one field.
    EXPECT_EQ(removed.status, 202);
    // Newline, space, quote and percent become %0A, %20, %22 and %25. The whole name stays one
    // word in the user field and cannot start a second access line.
    EXPECT_EQ(last_err_, "registry-access user=eve%0Aregistry-access%20user=root%20%22x%22%20100%25 "
                         "addr=- action=blob.delete repository=app digest=" + digest +
                             " reference=-\n");
}

// ---- Uploads -------------------------------------------------------------------

TEST_P(PushFlows, ThreeWaysToPushABlob) {
    // At 300000 bytes the blob is big enough to split into the 100000- and 150000-byte pieces of
    // way 3, with 50000 bytes left over for the final PUT.
    const std::string data = random_bytes(300000, 3);
    const std::string digest = digest_of(data);
    // 1: POST, one PATCH with the whole blob, empty PUT.
    // 2: POST, PUT with the body.
    // 3: POST, PATCHes with Content-Range, PUT.
    for (int way = 1; way <= 3; way++) {
        // Each way pushes into its own repository, way1 to way3, so one way's blob link does not
        // hide a failure in another.
        SCOPED_TRACE("way " + std::to_string(way));
        const std::string repo = "way" + std::to_string(way);
        // A POST without a digest opens an upload session instead of storing anything.
        Reply start = call("v2_uploads", "POST", "/v2/" + repo + "/blobs/uploads/");
        ASSERT_EQ(start.status, 202) << start.body;
        const std::string id = start.header("docker-upload-uuid");
        // The id is 36 characters long, the length of a UUID in its usual hyphenated text form,
        // and it also forms the last part of the Location.
        ASSERT_EQ(id.size(), 36u);
        const std::string location = "/v2/" + repo + "/blobs/uploads/" + id;
        EXPECT_EQ(start.header("location"), location);
        // An empty session reports "0-0".
        EXPECT_EQ(start.header("range"), "0-0");
        EXPECT_EQ(start.header("content-length"), "0");
        std::string final_body;
        // The data reaches the store by one of three routes: a whole-body PATCH (way 1), a
        // whole-body final PUT (way 2), or pieces followed by the rest in the PUT (way 3).
        if (way == 1) {
            Reply patch = call("v2_uploads", "PATCH", location, "", data);
            EXPECT_EQ(patch.status, 202);
            // Ranges give the index of the last byte, inclusive, so 300000 bytes read "0-299999".
            EXPECT_EQ(patch.header("range"), "0-299999");
            EXPECT_EQ(patch.header("location"), location);
        } else if (way == 3) {
            // at is the number of bytes sent so far and so the start of the next piece.
            size_t at = 0;
            // The first piece is sent with Content-Range "0-99999" and the second with
            // "100000-249999". After both, at is 250000 and the reported range is "0-249999".
            for (size_t piece : {100000u, 150000u}) {
                std::map<std::string, std::string> env = {
                    {"HTTP_CONTENT_RANGE",
                     std::to_string(at) + "-" + std::to_string(at + piece - 1)}};
                // Each PATCH sends exactly the bytes its Content-Range names.
                Reply patch = call("v2_uploads", "PATCH", location, "", data.substr(at, piece), env);
                EXPECT_EQ(patch.status, 202) << patch.body;
                at += piece;
                // The reported range always ends at at - 1, the last byte received.
                EXPECT_EQ(patch.header("range"), "0-" + std::to_string(at - 1));
            }
            // A piece out of order is refused and changes nothing.
            Reply wrong = call("v2_uploads", "PATCH", location, "", data.substr(0, 10),
                               {{"HTTP_CONTENT_RANGE", "0-9"}});
            // The range "0-9" does not start at the current end of the session, 250000, so the
            // piece is refused with 416.
            EXPECT_EQ(wrong.status, 416);
            // GET on a session reports its progress with 204 and no body; the range is unchanged,
            // so the refused piece added nothing.
            Reply status = call("v2_uploads", "GET", location);
            EXPECT_EQ(status.status, 204);
            EXPECT_EQ(status.header("range"), "0-249999");
            // The final PUT carries the last 50000 bytes.
            final_body = data.substr(at);
        } else {
            // Way 2 sends the whole blob in the closing PUT.
            final_body = data;
        }
        // The digest in the query must match all the bytes the session received, the PUT body
        // included.
        Reply put = call("v2_uploads", "PUT", location, "digest=" + digest, final_body);
        ASSERT_EQ(put.status, 201) << put.body;
        EXPECT_EQ(put.header("location"), "/v2/" + repo + "/blobs/" + digest);
        EXPECT_EQ(put.header("docker-content-digest"), digest);
        // EXPECT_TRUE with == is used so that a mismatch does not print 300000 bytes. The file's
        // path is built from the digest as blob_file lays it out.
        EXPECT_TRUE(read_whole_file(blob_file(digest)) == data);
        // A finished session is gone, so its Location now answers 404.
        EXPECT_EQ(call("v2_uploads", "GET", location).status, 404) << "the session is over";
    }
}

// A monolithic POST stores a blob in one request. A mount links a stored blob into another
// repository without new bytes, and the other two requests check what happens when the blob is
// absent or the digest is wrong.
TEST_P(PushFlows, MonolithicPostAndMount) {
    const std::string data = "monolithic blob";
    // push_blob stores the short string and returns its digest, so the file on disk can be
    // compared with the text.
    const std::string digest = push_blob(data);
    EXPECT_EQ(read_whole_file(blob_file(digest)), data);

    // The blob exists in app, so the mount into other completes at once with 201 and points at the
    // blob in other.
    Reply mounted = call("v2_uploads", "POST", "/v2/other/blobs/uploads/",
                         "mount=" + digest + "&from=app");
    EXPECT_EQ(mounted.status, 201);
    EXPECT_EQ(mounted.header("location"), "/v2/other/blobs/" + digest);
    EXPECT_EQ(mounted.header("docker-content-digest"), digest);

    // A mount of a digest that is not stored does not fail; it falls back to opening a session.
    Reply missing = call("v2_uploads", "POST", "/v2/other/blobs/uploads/",
                         "mount=" + digest_of("not stored") + "&from=app");
    EXPECT_EQ(missing.status, 202) << "a blob that is not there gives a new session";
    EXPECT_EQ(missing.header("docker-upload-uuid").size(), 36u);

    // The digest names other content than the body, so nothing is stored and the reply is
    // DIGEST_INVALID.
    Reply mismatch = call("v2_uploads", "POST", "/v2/app/blobs/uploads/",
                          "digest=" + digest_of("something else"), data);
    EXPECT_EQ(mismatch.status, 400);
    EXPECT_EQ(mismatch.code(), "DIGEST_INVALID");
}

// All cases run in order against the same open session. Each refusal must leave it as it was, or
// later cases would see another size. Since the session stays empty, a range must begin at 0:
// "5-7" does not, so 416; "0-9" begins right but names 10 bytes for a 3-byte body, so 400.
TEST_P(PushFlows, UploadErrors) {
    // This one session is shared by every case and by the two DELETEs at the end.
    Reply start = call("v2_uploads", "POST", "/v2/app/blobs/uploads/");
    const std::string location = start.header("location");
    // A well-formed id that was never issued, used to tell "unknown" apart from "malformed".
    const std::string unknown = "/v2/app/blobs/uploads/01234567-89ab-cdef-0123-456789abcdef";
    struct Case {
        const char *what;
        std::string method, path, query, body;
        std::map<std::string, std::string> env;
        int status;
        const char *code;
    } cases[] = {
        {"invalid name", "POST", "/v2/App/blobs/uploads/", "", "", {}, 400, "NAME_INVALID"},
        {"unknown id", "PATCH", unknown, "", "x", {}, 404, "BLOB_UPLOAD_UNKNOWN"},
        {"malformed id", "GET", "/v2/app/blobs/uploads/../../x", "", "", {}, 404, ""},
        {"unknown id put", "PUT", unknown, "digest=" + digest_of(""), "", {}, 404,
         "BLOB_UPLOAD_UNKNOWN"},
        {"put without digest", "PUT", location, "", "", {}, 400, "DIGEST_INVALID"},
        {"put with bad digest", "PUT", location, "digest=sha256:xyz", "", {}, 400,
         "DIGEST_INVALID"},
        {"range past the end", "PATCH", location, "", "abc", {{"HTTP_CONTENT_RANGE", "5-7"}}, 416,
         "BLOB_UPLOAD_INVALID"},
        {"range of another length", "PATCH", location, "", "abc", {{"HTTP_CONTENT_RANGE", "0-9"}},
         400, "BLOB_UPLOAD_INVALID"},
        {"malformed range", "PATCH", location, "", "abc", {{"HTTP_CONTENT_RANGE", "zero-two"}},
         416, "BLOB_UPLOAD_INVALID"},
        // Ranges at the edge of 63 bits: the count of 0-(2^63-1) does not
        // fit in a signed 64-bit number, and is taken without overflow.
        {"range of 2^63 bytes", "PATCH", location, "", "abc",
         {{"HTTP_CONTENT_RANGE", "0-9223372036854775807"}}, 400, "BLOB_UPLOAD_INVALID"},
        {"range at the last position", "PATCH", location, "", "abc",
         {{"HTTP_CONTENT_RANGE", "9223372036854775807-9223372036854775807"}}, 416,
         "BLOB_UPLOAD_INVALID"},
        {"range past 63 bits", "PATCH", location, "", "abc",
         {{"HTTP_CONTENT_RANGE", "0-9223372036854775808"}}, 416, "BLOB_UPLOAD_INVALID"},
        {"range past 64 bits", "PATCH", location, "", "abc",
         {{"HTTP_CONTENT_RANGE", "0-184467440737095516160"}}, 416, "BLOB_UPLOAD_INVALID"},
        {"negative range", "PATCH", location, "", "abc", {{"HTTP_CONTENT_RANGE", "0--3"}}, 416,
         "BLOB_UPLOAD_INVALID"},
        {"another repository's upload", "GET",
         "/v2/other/blobs/uploads/" + start.header("docker-upload-uuid"), "", "", {}, 404,
         "BLOB_UPLOAD_UNKNOWN"},
        {"another repository's upload, put", "PUT",
         "/v2/other/blobs/uploads/" + start.header("docker-upload-uuid"),
         "digest=" + digest_of(""), "", {}, 404, "BLOB_UPLOAD_UNKNOWN"},
        {"bad length", "PATCH", location, "", "abc", {{"CONTENT_LENGTH", "3x"}}, 400,
         "BLOB_UPLOAD_INVALID"},
        {"body ends early", "PATCH", location, "", "abc", {{"CONTENT_LENGTH", "10"}}, 400,
         "BLOB_UPLOAD_INVALID"},
        {"method", "POST", location, "", "", {}, 405, "UNSUPPORTED"},
        {"method on start", "GET", "/v2/app/blobs/uploads/", "", "", {}, 405, "UNSUPPORTED"},
    };
    // The two 63-bit cases follow the rule above. "0-9223372036854775807" begins at 0 but is
    // longer than 3 bytes, so 400. "9223372036854775807-9223372036854775807" does not begin at 0,
    // so 416. An end past 63 or 64 bits, or a negative one, cannot be taken as a range at all, so
    // 416.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = call("v2_uploads", c.method, c.path, c.query, c.body, c.env);
        EXPECT_EQ(r.status, c.status) << r.body;
        // An empty code means only the status is checked, as for the malformed id.
        if (c.code[0] != '\0') {
            EXPECT_EQ(r.code(), c.code) << r.body;
        }
    }
    // Cancelling ends the session; a second cancel finds nothing.
    EXPECT_EQ(call("v2_uploads", "DELETE", location).status, 204);
    // The first DELETE ended the session, so the second finds nothing.
    EXPECT_EQ(call("v2_uploads", "DELETE", location).status, 404);
}

// Content pushed by digest is stored and answered in the algorithm of that
// digest: blobs read whole, in ranges and from the tail, manifests whose
// config, layers, index children and subject are addressed that way, the
// referrers of a subject, and deletes. A manifest pushed by tag is answered
// under its SHA-256, the registry's own digest of it.
TEST_P(PushFlows, ContentIsAnsweredInTheAlgorithmOfItsDigest) {
    // Every reference below is a digest in the parameter's algorithm. Under kSha512 the store must
    // keep, find and delete content under sha512 names too.
    const std::string image = stored_image("app", kOciManifest, 60);
    const std::string image_digest = digest_of(image);
    // A put by digest echoes that same digest in the reply and in the Location.
    Reply put = put_manifest("app", image_digest, image, kOciManifest);
    ASSERT_EQ(put.status, 201) << put.body;
    EXPECT_EQ(put.header("docker-content-digest"), image_digest);
    EXPECT_EQ(put.header("location"), "/v2/app/manifests/" + image_digest);
    // The same text put by a tag is reported under its SHA-256 whatever the parameter is. Under
    // kSha256 that equals image_digest.
    Reply tagged = put_manifest("app", "v1", image, kOciManifest);
    ASSERT_EQ(tagged.status, 201) << tagged.body;
    EXPECT_EQ(tagged.header("docker-content-digest"), "sha256:" + reference_sha256_hex(image));

    // The index names the image by digest_of, so its child is found only under the current
    // algorithm's name.
    const std::string index = index_of(kOciIndex, {image});
    ASSERT_EQ(put_manifest("app", digest_of(index), index, kOciIndex).status, 201);
    // A referrer is a manifest whose subject field names the image. Its config text is pushed at
    // the next step, because a manifest put checks its config.
    const std::string referrer = image_manifest(
        kOciManifest, "{\"kind\":\"sbom\"}", {},
        ",\"artifactType\":\"application/spdx+json\",\"subject\":" +
            descriptor(kOciManifest, image));
    push_blob("{\"kind\":\"sbom\"}");
    Reply referred = put_manifest("app", digest_of(referrer), referrer, kOciManifest);
    ASSERT_EQ(referred.status, 201) << referred.body;
    // The put reports the subject's digest in oci-subject.
    EXPECT_EQ(referred.header("oci-subject"), image_digest);

    // Each manifest read by its digest returns that digest both as docker-content-digest and, in
    // quotes, as the etag.
    for (const std::string &ref : {image_digest, digest_of(index), digest_of(referrer)}) {
        SCOPED_TRACE(ref);
        Reply get = call("v2_manifests", "GET", "/v2/app/manifests/" + ref);
        EXPECT_EQ(get.status, 200);
        EXPECT_EQ(get.header("docker-content-digest"), ref);
        EXPECT_EQ(get.header("etag"), "\"" + ref + "\"");
    }
    // The image's referrers list the referrer by its digest in the current algorithm.
    Reply referrers = call("v2_referrers", "GET", "/v2/app/referrers/" + image_digest);
    EXPECT_EQ(referrers.status, 200);
    EXPECT_NE(referrers.body.find("\"digest\":\"" + digest_of(referrer) + "\""), std::string::npos)
        << referrers.body;
    // Only v1 shows, because the other manifests were put by digest and have no tag.
    EXPECT_EQ(call("v2_tags", "GET", "/v2/app/tags/list").body,
              "{\"name\":\"app\",\"tags\":[\"v1\"]}\n");

    // A blob of this algorithm: whole, a range, the tail, and its delete.
    const std::string data = random_bytes(5000, 61);
    // The blob goes into a separate repository, other, so its delete below does not touch what app
    // holds.
    const std::string blob = push_blob(data, "other");
    Reply whole = call("v2_blob", "GET", "/v2/other/blobs/" + blob);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == data);
    EXPECT_EQ(whole.header("docker-content-digest"), blob);
    // bytes=10-19 is an inclusive range, so it returns 10 bytes with 206.
    Reply range = call("v2_blob", "GET", "/v2/other/blobs/" + blob, "", "",
                       {{"HTTP_RANGE", "bytes=10-19"}});
    EXPECT_EQ(range.status, 206);
    EXPECT_TRUE(range.body == data.substr(10, 10));
    // bytes=-100 asks for the last 100 of 5000 bytes, so 4900 through 4999.
    Reply tail = call("v2_blob", "GET", "/v2/other/blobs/" + blob, "", "",
                      {{"HTTP_RANGE", "bytes=-100"}});
    EXPECT_EQ(tail.status, 206);
    EXPECT_TRUE(tail.body == data.substr(4900));
    EXPECT_EQ(tail.header("content-range"), "bytes 4900-4999/5000");
    // The mount is made before the delete and takes the digest in the parameter's algorithm.
    Reply mounted = call("v2_uploads", "POST", "/v2/third/blobs/uploads/",
                         "mount=" + blob + "&from=other");
    EXPECT_EQ(mounted.status, 201);
    EXPECT_EQ(mounted.header("docker-content-digest"), blob);
    // After the delete, other no longer answers for the blob. third is not checked here.
    EXPECT_EQ(call("v2_blob", "DELETE", "/v2/other/blobs/" + blob).status, 202);
    EXPECT_EQ(call("v2_blob", "HEAD", "/v2/other/blobs/" + blob).status, 404);

    // Deleting the referrer removes it from the image's referrers list.
    EXPECT_EQ(call("v2_manifests", "DELETE", "/v2/app/manifests/" + digest_of(referrer)).status, 202);
    EXPECT_EQ(call("v2_manifests", "GET", "/v2/app/manifests/" + digest_of(referrer)).status, 404);
    EXPECT_EQ(call("v2_referrers", "GET", "/v2/app/referrers/" + image_digest)
                  .body.find(digest_of(referrer)),
              std::string::npos);
}

// A digest of an algorithm the store does not keep, or of the wrong length
// for its algorithm: refused as invalid where it is written, unknown where
// it is read, and nothing is stored.
TEST_P(PushFlows, DigestsOfOtherAlgorithmsOrLengthsAreRefused) {
    // The same four bad digests are tried at every entry point: monolithic push, finishing a
    // session, HEAD and GET of a blob, and a manifest put.
    const std::string data = "refused content";
    // Both hex strings are of the same data, so each bad digest below is either the right digits
    // under the wrong name or a name with the wrong number of digits.
    const std::string hex256 = reference_sha256_hex(data), hex512 = reference_sha512_hex(data);
    Reply start = call("v2_uploads", "POST", "/v2/app/blobs/uploads/");
    const std::string location = start.header("location");
    // The first two give an algorithm the wrong number of digits, and the third has the right
    // count for its algorithm but an algorithm the store does not keep. The last has the right
    // length, 127 digits plus one, but ends in a letter that is not a hex digit.
    const std::string bad[] = {
        "sha512:" + hex256,                // SHA-512 with 64 digits
        "sha256:" + hex512,                // SHA-256 with 128 digits
        "sha384:" + hex512.substr(0, 96),  // an algorithm the store does not keep
        "sha512:" + hex512.substr(0, 127) + "G",
    };
    for (const std::string &digest : bad) {
        SCOPED_TRACE(digest);
        // A refused monolithic push must store nothing.
        Reply monolithic =
            call("v2_uploads", "POST", "/v2/app/blobs/uploads/", "digest=" + digest, data);
        EXPECT_EQ(monolithic.status, 400);
        EXPECT_EQ(monolithic.code(), "DIGEST_INVALID");
        // The finishing PUT runs against the one open session; a refused digest leaves the session
        // open, as the check after the loop shows.
        Reply finish = call("v2_uploads", "PUT", location, "digest=" + digest, "");
        EXPECT_EQ(finish.status, 400);
        EXPECT_EQ(finish.code(), "DIGEST_INVALID");
        // Reads of a bad digest answer 404, as unknown, not 400.
        for (const char *method : {"HEAD", "GET"})
            EXPECT_EQ(call("v2_blob", method, "/v2/app/blobs/" + digest).status, 404) << method;
        // The body "{}" is never parsed because the digest in the path is refused first.
        Reply manifest = put_manifest("app", digest, "{}", kOciManifest);
        EXPECT_EQ(manifest.status, 400);
        EXPECT_EQ(manifest.code(), "DIGEST_INVALID");
    }
    // The session was never finished, and no blob was stored.
    EXPECT_EQ(call("v2_uploads", "GET", location).status, 204);
    // No sha512 tree was created and the sha256 tree holds nothing, so no refused digest stored
    // bytes anywhere.
    EXPECT_FALSE(std::filesystem::exists(root() + "/blobs/sha512"));
    EXPECT_TRUE(std::filesystem::is_empty(root() + "/blobs/sha256"));
}

// ---- Manifests -------------------------------------------------------------------

TEST_P(RegistryApi, ManifestsOfEveryKindAreStoredAsReceived) {
    // Both images are stored under distinct seeds, so the two manifests have different digests and
    // blobs.
    const std::string oci = stored_image("app", kOciManifest, 10);
    const std::string docker = stored_image("app", kDockerManifest, 20);
    struct Case {
        const char *what;
        std::string ref, body, type, stored_type;
    } cases[] = {
        {"oci manifest by tag", "v1", oci, kOciManifest, kOciManifest},
        {"docker manifest by tag", "v2", docker, kDockerManifest, kDockerManifest},
        {"by digest, type from the document", digest_of(oci), oci, "", kOciManifest},
        {"oci index", "multi", index_of(kOciIndex, {oci, docker}), kOciIndex, kOciIndex},
        {"docker list", "list", index_of(kDockerList, {docker}, kDockerManifest), kDockerList,
         kDockerList},
        {"artifact with the empty config",
         "art",
         "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(kOciManifest) +
             "\",\"artifactType\":\"application/x-demo\",\"config\":" +
             descriptor("application/vnd.oci.empty.v1+json", "{}") + ",\"layers\":[]}",
         kOciManifest, kOciManifest},
        {"manifest with spaces", "spaced", " {\n  \"schemaVersion\" : 2 , \"config\":" +
             descriptor("application/x", "{\"architecture\":\"amd64\",\"seed\":10}") +
             ", \"layers\": [] }\n", "", kOciManifest},
    };
    // Each case checks that the stored manifest reads back byte for byte, under both its reference
    // and its digest. The empty-type cases check that the stored Content-Type comes from the
    // document's mediaType, or is the OCI manifest type when the document has none, as in the
    // spaced case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The OCI index names both images by their manifest texts, which were put as manifests by
        // the earlier cases, and the Docker list names the Docker manifest put just before it.
        Reply put = put_manifest("app", c.ref, c.body, c.type);
        ASSERT_EQ(put.status, 201) << put.body;
        // The digest is of the body exactly as sent, leading spaces and newlines included, so
        // nothing may normalize the text.
        const std::string digest = digest_of(c.body);
        EXPECT_EQ(put.header("docker-content-digest"), digest);
        EXPECT_EQ(put.header("location"), "/v2/app/manifests/" + digest);
        // None of these documents has a subject, so no oci-subject header may appear.
        EXPECT_FALSE(put.has("oci-subject"));
        // The manifest is read back under both the name it was put by and its digest.
        for (const std::string &ref : {c.ref, digest}) {
            Reply get = call("v2_manifests", "GET", "/v2/app/manifests/" + ref);
            EXPECT_EQ(get.status, 200);
            EXPECT_TRUE(get.body == c.body) << "the bytes received, exactly";
            EXPECT_EQ(get.header("content-type"), c.stored_type);
            EXPECT_EQ(get.header("docker-content-digest"), digest);
            EXPECT_EQ(get.header("content-length"), std::to_string(c.body.size()));
            Reply head = call("v2_manifests", "HEAD", "/v2/app/manifests/" + ref);
            EXPECT_EQ(head.status, 200);
            EXPECT_EQ(head.body, "");
            // HEAD must send the same header block as GET, length included, and no body.
            EXPECT_EQ(head.head, get.head);
        }
    }
}

TEST_P(RegistryApi, ManifestPutRefusals) {
    // Stores the config and layers of the seed-30 image but not its manifest, which the "missing
    // child" case relies on.
    const std::string image = stored_image("app", kOciManifest, 30);
    // The config of the seed-30 image is stored, but the 10-byte layer was never pushed, so only
    // the layer is missing.
    const std::string missing_layer =
        image_manifest(kOciManifest, "{\"architecture\":\"amd64\",\"seed\":30}",
                       {random_bytes(10, 99)});
    // No blob in the store has this config text.
    const std::string missing_config = image_manifest(kOciManifest, "{\"not\":\"stored\"}", {});
    struct Case {
        const char *what;
        std::string repo, ref, body, type;
        int status;
        const char *code;
    } cases[] = {
        {"not JSON", "app", "t", "{not json", kOciManifest, 400, "MANIFEST_INVALID"},
        {"not an object", "app", "t", "[1,2]", kOciManifest, 400, "MANIFEST_INVALID"},
        {"no config", "app", "t", "{\"schemaVersion\":2,\"layers\":[]}", kOciManifest, 400,
         "MANIFEST_INVALID"},
        {"schema 1", "app", "t",
         image.substr(0, 16) + "1" + image.substr(17), kOciManifest, 400, "MANIFEST_INVALID"},
        {"types differ", "app", "t", image, kDockerManifest, 400, "MANIFEST_INVALID"},
        {"unknown type", "app", "t", image.substr(0, 0) + "{\"schemaVersion\":2}",
         "application/x-unknown", 400, "MANIFEST_INVALID"},
        {"header injection in type", "app", "t", "{\"schemaVersion\":2}",
         "application/x\r\nX-Evil: 1", 400, "MANIFEST_INVALID"},
        {"missing layer", "app", "t", missing_layer, kOciManifest, 400, "MANIFEST_BLOB_UNKNOWN"},
        {"missing config", "app", "t", missing_config, kOciManifest, 400,
         "MANIFEST_BLOB_UNKNOWN"},
        {"missing child", "app", "t", index_of(kOciIndex, {image}), kOciIndex, 400,
         "MANIFEST_BLOB_UNKNOWN"},
        {"digest differs", "app", digest_of("other"), image, kOciManifest, 400, "DIGEST_INVALID"},
        {"malformed digest", "app", "sha256:abc", image, kOciManifest, 400, "DIGEST_INVALID"},
        {"invalid tag", "app", "-tag", image, kOciManifest, 400, "NAME_INVALID"},
        {"tag too long", "app", std::string(129, 't'), image, kOciManifest, 400, "NAME_INVALID"},
        {"upper-case name", "App", "t", image, kOciManifest, 400, "NAME_INVALID"},
        {"name with ..", "a/../b", "t", image, kOciManifest, 400, "NAME_INVALID"},
    };
    // Every case must give its exact status and error code.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = put_manifest(c.repo, c.ref, c.body, c.type);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.code(), c.code) << r.body;
    }
    // The repository holds the blobs pushed into it, and no refused put left
    // a tag or a manifest behind.
    EXPECT_EQ(call("v2_tags", "GET", "/v2/app/tags/list").body, "{\"name\":\"app\",\"tags\":[]}\n");
    // Not even a revisions directory was created, so no refused put left a partial manifest.
    EXPECT_FALSE(std::filesystem::exists(root() + "/repositories/app/_manifests/revisions"));
}

TEST_P(RegistryApi, ManifestSizeLimit) {
    // Stores the "{}" config that the padded manifests name.
    push_blob("{}");
    // A document padded with white space to exactly the limit, and one byte more.
    std::string base = image_manifest(kOciManifest, "{}", {});
    // Trailing spaces keep the document valid JSON and bring its length to exactly 4 * 1024 *
    // 1024, or 4194304 bytes.
    std::string at_limit = base + std::string(4 * 1024 * 1024 - base.size(), ' ');
    Reply ok = put_manifest("app", "big", at_limit, kOciManifest);
    // Only the first 200 characters are printed, so a failure does not dump megabytes of text.
    EXPECT_EQ(ok.status, 201) << ok.body.substr(0, 200);
    Reply get = call("v2_manifests", "GET", "/v2/app/manifests/big");
    EXPECT_EQ(get.body.size(), at_limit.size());
    // One more byte is refused with 413, and nothing is stored under the bigger tag.
    Reply over = put_manifest("app", "bigger", at_limit + " ", kOciManifest);
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(call("v2_manifests", "GET", "/v2/app/manifests/bigger").status, 404);
}

// Deleting a tag removes only that tag, while deleting a digest removes the manifest and every tag
// that names it. A second delete of either finds nothing.
TEST_P(RegistryApi, DeleteByTagAndByDigest) {
    const std::string image = stored_image("app", kOciManifest, 40);
    const std::string digest = digest_of(image);
    ASSERT_EQ(put_manifest("app", "v1", image, kOciManifest).status, 201);
    ASSERT_EQ(put_manifest("app", "v2", image, kOciManifest).status, 201);
    // Deleting v1 leaves v2 and the manifest itself in place.
    EXPECT_EQ(call("v2_manifests", "DELETE", "/v2/app/manifests/v1").status, 202);
    EXPECT_EQ(call("v2_manifests", "GET", "/v2/app/manifests/v1").code(), "MANIFEST_UNKNOWN");
    EXPECT_EQ(call("v2_manifests", "GET", "/v2/app/manifests/v2").status, 200);
    EXPECT_EQ(call("v2_manifests", "DELETE", "/v2/app/manifests/v1").status, 404);
    EXPECT_EQ(call("v2_manifests", "DELETE", "/v2/app/manifests/v2").status, 202);
    // Without tags the manifest is still there by its digest.
    EXPECT_EQ(call("v2_manifests", "GET", "/v2/app/manifests/" + digest).status, 200);
    EXPECT_EQ(call("v2_tags", "GET", "/v2/app/tags/list").body,
              "{\"name\":\"app\",\"tags\":[]}\n");
    // Deleting by digest removes the manifest itself.
    EXPECT_EQ(call("v2_manifests", "DELETE", "/v2/app/manifests/" + digest).status, 202);
    Reply gone = call("v2_manifests", "GET", "/v2/app/manifests/" + digest);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.code(), "MANIFEST_UNKNOWN");
    EXPECT_EQ(call("v2_manifests", "DELETE", "/v2/app/manifests/" + digest).status, 404);
    // A digest takes the tags that name it along.
    ASSERT_EQ(put_manifest("app", "v3", image, kOciManifest).status, 201);
    ASSERT_EQ(put_manifest("app", "v4", image, kOciManifest).status, 201);
    const std::string other = stored_image("app", kOciManifest, 41);
    ASSERT_EQ(put_manifest("app", "v5", other, kOciManifest).status, 201);
    // Deleting by digest takes v3 and v4 with it and leaves v5, which names another manifest.
    EXPECT_EQ(call("v2_manifests", "DELETE", "/v2/app/manifests/" + digest).status, 202);
    EXPECT_EQ(call("v2_manifests", "GET", "/v2/app/manifests/v3").status, 404);
    EXPECT_EQ(call("v2_tags", "GET", "/v2/app/tags/list").body,
              "{\"name\":\"app\",\"tags\":[\"v5\"]}\n");
    // The manifests program answers 405 to methods it does not handle.
    EXPECT_EQ(call("v2_manifests", "PATCH", "/v2/app/manifests/v1").status, 405);
    // A repository with no content gives 404.
    EXPECT_EQ(call("v2_manifests", "GET", "/v2/nothing/manifests/v1").status, 404);
}

// ---- Tag list and catalog ----------------------------------------------------------

TEST_P(RegistryApi, TagListPagesWithLinks) {
    const std::string image = stored_image("lib/app", kOciManifest, 50);
    // The tags are put in no particular order. The list below is sorted by byte value, so "1.0"
    // comes before "Z" and "Z" before "a".
    for (const char *tag : {"b", "a", "c", "1.0", "Z"})
        ASSERT_EQ(put_manifest("lib/app", tag, image, kOciManifest).status, 201);
    struct Case {
        std::string query, tags, link;
    } cases[] = {
        {"", "\"1.0\",\"Z\",\"a\",\"b\",\"c\"", ""},
        {"n=2", "\"1.0\",\"Z\"", "</v2/lib/app/tags/list?n=2&last=Z>; rel=\"next\""},
        {"n=2&last=Z", "\"a\",\"b\"", "</v2/lib/app/tags/list?n=2&last=b>; rel=\"next\""},
        {"n=2&last=b", "\"c\"", ""},
        {"n=5", "\"1.0\",\"Z\",\"a\",\"b\",\"c\"", ""},
        {"n=0", "", ""},
        {"last=a", "\"b\",\"c\"", ""},
        {"last=zzz", "", ""},
    };
    // Each case traces the paging. n=2 gives the first two, "1.0" and "Z", and a next link with
    // last=Z. last=Z starts after Z. n=5 takes all five, and n=0 takes none; neither leaves
    // anything to follow, so neither has a link. last=zzz sorts after every tag, so the list is
    // empty.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        Reply r = call("v2_tags", "GET", "/v2/lib/app/tags/list", c.query);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{\"name\":\"lib/app\",\"tags\":[" + c.tags + "]}\n");
        EXPECT_EQ(r.header("link"), c.link);
        EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    }
    // A count that is not a number is refused with 400.
    EXPECT_EQ(call("v2_tags", "GET", "/v2/lib/app/tags/list", "n=x").status, 400);
    // A repository with no tags is unknown: 404 NAME_UNKNOWN.
    Reply unknown = call("v2_tags", "GET", "/v2/lib/none/tags/list");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.code(), "NAME_UNKNOWN");
}

TEST_P(RegistryApi, SixHundredTagsAreAllListed) {
    // One manifest is put normally, and its tag's link file is then copied to the other tags.
    const std::string image = stored_image("many", kOciManifest, 60);
    ASSERT_EQ(put_manifest("many", "t000", image, kOciManifest).status, 201);
    // The tag links are made directly: 600 puts as processes take long.
    const std::string link = read_whole_file(root() + "/repositories/many/_manifests/tags/t000/current/link");
    for (int i = 1; i < 600; i++) {
        // "t%03d" writes four characters plus the terminator, so eight bytes are enough for every
        // tag up to t599.
        char tag[8];
        snprintf(tag, sizeof tag, "t%03d", i);
        std::string dir = root() + "/repositories/many/_manifests/tags/" + tag + "/current";
        // Each copied tag gets the same directory layout as t000, with the link under current.
        std::filesystem::create_directories(dir);
        testing_support::write_whole_file(dir + "/link", link);
    }
    // All 600 tags must come back in one list without n.
    Reply all = call("v2_tags", "GET", "/v2/many/tags/list");
    std::string expected;
    for (int i = 0; i < 600; i++) {
        char tag[8];
        snprintf(tag, sizeof tag, "t%03d", i);
        expected += std::string(i ? "," : "") + "\"" + tag + "\"";
    }
    EXPECT_EQ(all.body, "{\"name\":\"many\",\"tags\":[" + expected + "]}\n");
    // After t411, a page of 100 holds t412 through t511, so the next link carries last=t511.
    Reply page = call("v2_tags", "GET", "/v2/many/tags/list", "n=100&last=t411");
    EXPECT_EQ(page.header("link"), "</v2/many/tags/list?n=100&last=t511>; rel=\"next\"");
    // 36 characters is exactly the opening {"name":"many","tags":[ followed by "t412","t413".
    EXPECT_EQ(page.body.substr(0, 36), "{\"name\":\"many\",\"tags\":[\"t412\",\"t413\"");
    // After t511 only 88 tags remain, fewer than 100, so there is no next page.
    Reply rest = call("v2_tags", "GET", "/v2/many/tags/list", "n=100&last=t511");
    EXPECT_EQ(rest.header("link"), "") << "the last page has no next";
    // The last 9 characters are "t599" in quotes, the closing "]}" and the newline.
    EXPECT_EQ(rest.body.substr(rest.body.size() - 9), "\"t599\"]}\n");
}

TEST_P(RegistryApi, CatalogPagesOverNestedRepositories) {
    // Stores the seed-70 blobs in a and builds the manifest that every repository below receives.
    const std::string image = stored_image("a", kOciManifest, 70);
    // Repositories are created out of order and nested, so the catalog must sort them and list b/c
    // and b/c/d as separate entries.
    for (const char *repo : {"b/c", "a", "b/c/d", "e"}) {
        // Pushes the config of the seed-70 image into each repository in turn.
        for (const std::string &blob : {std::string("{\"architecture\":\"amd64\",\"seed\":70}")})
            push_blob(blob, repo);
        ASSERT_EQ(put_manifest(repo, "v1", image, kOciManifest).status, 201);
    }
    Reply all = call("v2_catalog", "GET", "/v2/_catalog");
    // The catalog is sorted byte-wise, and b/c comes before b/c/d.
    EXPECT_EQ(all.body, "{\"repositories\":[\"a\",\"b/c\",\"b/c/d\",\"e\"]}\n");
    // After a, two entries fill the page and e still follows, so there is a next link.
    Reply page = call("v2_catalog", "GET", "/v2/_catalog", "n=2&last=a");
    EXPECT_EQ(page.body, "{\"repositories\":[\"b/c\",\"b/c/d\"]}\n");
    EXPECT_EQ(page.header("link"), "</v2/_catalog?n=2&last=b/c/d>; rel=\"next\"");
    // n=0 gives an empty list.
    EXPECT_EQ(call("v2_catalog", "GET", "/v2/_catalog", "n=0").body, "{\"repositories\":[]}\n");
    // The catalog answers 405 to methods other than reads.
    EXPECT_EQ(call("v2_catalog", "DELETE", "/v2/_catalog").status, 405);
}

// ---- Referrers ---------------------------------------------------------------------------

TEST_P(RegistryApi, ReferrersListManifestsWithASubject) {
    const std::string image = stored_image("app", kOciManifest, 80);
    ASSERT_EQ(put_manifest("app", "v1", image, kOciManifest).status, 201);
    // Stores the empty config that every artifact below names.
    push_blob("{}");
    const std::string subject = ",\"subject\":" + descriptor(kOciManifest, image);
    // Builds an artifact manifest with the given artifactType and a note annotation, and with the
    // image as its subject. Different notes give different digests for otherwise equal artifacts.
    auto artifact = [&](const std::string &type, const std::string &note) {
        return "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(kOciManifest) +
               "\",\"artifactType\":\"" + type + "\",\"config\":" +
               descriptor("application/vnd.oci.empty.v1+json", "{}") +
               ",\"layers\":[],\"annotations\":{\"note\":\"" + note + "\"}" + subject + "}";
    };
    const std::string sig = artifact("application/x-signature", "sig");
    const std::string sbom = artifact("application/x-sbom", "sbom");
    for (const std::string &m : {sig, sbom}) {
        // Each artifact is put by its own digest, and each reply names the image in oci-subject.
        Reply put = put_manifest("app", digest_of(m), m, kOciManifest);
        ASSERT_EQ(put.status, 201) << put.body;
        EXPECT_EQ(put.header("oci-subject"), digest_of(image));
    }
    // A subject that is not stored is accepted too.
    const std::string orphan_subject = ",\"subject\":" + descriptor(kOciManifest, "absent");
    const std::string orphan = image_manifest(kOciManifest, "{}", {}, orphan_subject);
    // A manifest may refer to a subject the store does not hold.
    EXPECT_EQ(put_manifest("app", digest_of(orphan), orphan, kOciManifest).status, 201);

    // Without a filter, the list is an OCI index that holds both artifacts and has no
    // oci-filters-applied header.
    Reply all = call("v2_referrers", "GET", "/v2/app/referrers/" + digest_of(image));
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(all.header("content-type"), kOciIndex);
    EXPECT_FALSE(all.has("oci-filters-applied"));
    for (const std::string &m : {sig, sbom}) {
        // Each entry carries the artifact's digest immediately followed by its size.
        EXPECT_NE(all.body.find("\"digest\":\"" + digest_of(m) + "\",\"size\":" +
                                std::to_string(m.size())),
                  std::string::npos)
            << all.body;
    }
    // An artifact's annotations are copied into its entry in the list.
    EXPECT_NE(all.body.find("\"annotations\":{\"note\":\"sig\"}"), std::string::npos);
    // The orphan names another subject, so it is not among the image's referrers.
    EXPECT_EQ(all.body.find(digest_of(orphan)), std::string::npos);

    // Filtering by artifactType leaves only the matching artifact and names the filter in
    // oci-filters-applied.
    Reply filtered = call("v2_referrers", "GET", "/v2/app/referrers/" + digest_of(image),
                          "artifactType=application/x-sbom");
    EXPECT_EQ(filtered.header("oci-filters-applied"), "artifactType");
    EXPECT_NE(filtered.body.find(digest_of(sbom)), std::string::npos);
    EXPECT_EQ(filtered.body.find(digest_of(sig)), std::string::npos);

    // A deleted referrer is no longer listed.
    EXPECT_EQ(call("v2_manifests", "DELETE", "/v2/app/manifests/" + digest_of(sig)).status, 202);
    Reply after = call("v2_referrers", "GET", "/v2/app/referrers/" + digest_of(image));
    EXPECT_EQ(after.body.find(digest_of(sig)), std::string::npos);
    EXPECT_NE(after.body.find(digest_of(sbom)), std::string::npos);

    // A subject with no referrers gives an empty index whose body, unlike other replies, has no
    // trailing newline.
    Reply none = call("v2_referrers", "GET", "/v2/app/referrers/" + digest_of("nothing"));
    EXPECT_EQ(none.body,
              "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(kOciIndex) +
                  "\",\"manifests\":[]}");
    // A malformed digest is refused as DIGEST_INVALID.
    EXPECT_EQ(call("v2_referrers", "GET", "/v2/app/referrers/sha256:bad").code(), "DIGEST_INVALID");
}

}  // namespace

// ---- Read-only mode --------------------------------------------------------------

namespace {

// Every entry below root with its kind, size, modification time and bytes,
// so that any change on disk shows; but the store's cache, which holds
// only what the programs derive from files outside it (the compiled access
// policy) and write whenever those change.
std::map<std::string, std::string> snapshot(const std::string &root) {
    namespace fs = std::filesystem;
    // Maps each relative path to "dir" for a directory, or to its write time and bytes for any
    // other entry. Two snapshots compare equal only if no file was added, removed, rewritten or
    // touched.
    std::map<std::string, std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        // Relative paths with forward slashes give the same keys on every platform.
        std::string rel = e.path().lexically_relative(root).generic_string();
        // The cache directory and everything below it are skipped, so a program rewriting the
        // cache does not count as a change.
        if (rel == "cache" || rel.rfind("cache/", 0) == 0) continue;
        if (e.is_directory()) {
            out[rel] = "dir";
            continue;
        }
        // The write time's raw tick count goes into the value, so even a rewrite with the same
        // bytes shows up.
        auto when = fs::last_write_time(e.path()).time_since_epoch().count();
        out[rel] = std::to_string(when) + " " + read_whole_file(e.path().string());
    }
    return out;
}

// One request to replay: the program to run, its method, path, query and body.
struct WriteRequest {
    const char *program;
    const char *method;
    std::string path;  // "<upload>" stands for the open upload's location
    std::string query;
    std::string body;
};

}  // namespace

TEST_P(RegistryApi, ReadOnlyRefusesEveryWriteAndChangesNothing) {
    // Stores a tagged image with seed 80, so the store has a manifest, its blobs and a tag to
    // protect.
    std::string manifest = stored_image("app", kOciManifest, 80);
    ASSERT_EQ(put_manifest("app", "v1", manifest, kOciManifest).status, 201);
    // The session is opened before the snapshot, so the PATCH, PUT and DELETE on upload below
    // target a real session.
    Reply start = call("v2_uploads", "POST", "/v2/app/blobs/uploads/");
    ASSERT_EQ(start.status, 202);
    const std::string upload = start.header("location");
    // stored_image with seed 80 made its first layer from random_bytes(1000, 80), so this is that
    // layer's digest and the blob exists.
    const std::string layer = digest_of(random_bytes(1000, 80));
    const std::string other = random_bytes(500, 81);

    // Everything on disk is captured before the writes and compared after each group of requests.
    const std::map<std::string, std::string> before = snapshot(root());
    const std::vector<WriteRequest> writes = {
        {"v2_blob", "DELETE", "/v2/app/blobs/" + layer, "", ""},
        {"v2_uploads", "POST", "/v2/app/blobs/uploads/", "", ""},
        {"v2_uploads", "POST", "/v2/app/blobs/uploads/", "digest=" + digest_of(other), other},
        {"v2_uploads", "POST", "/v2/new/blobs/uploads/", "mount=" + layer + "&from=app", ""},
        {"v2_uploads", "PATCH", upload, "", other},
        {"v2_uploads", "PUT", upload, "digest=" + digest_of(other), other},
        {"v2_uploads", "DELETE", upload, "", ""},
        {"v2_manifests", "PUT", "/v2/app/manifests/v2", "", manifest},
        {"v2_manifests", "DELETE", "/v2/app/manifests/v1", "", ""},
        {"v2_manifests", "DELETE", "/v2/app/manifests/" + digest_of(manifest), "", ""},
        {"v2_tags", "DELETE", "/v2/app/tags/list", "", ""},
        {"v2_base", "POST", "/v2/", "", ""},
    };
    // Each of these values turns read-only mode on, in any letter case shown. Every write is
    // refused with 405 and the same JSON body.
    for (const char *value : {"1", "true", "YES", "read-only"}) {
        for (const WriteRequest &w : writes) {
            SCOPED_TRACE(std::string(value) + ": " + w.method + " " + w.path);
            Reply r = call(w.program, w.method, w.path, w.query, w.body,
                           {{"REGISTRY_READ_ONLY", value}});
            EXPECT_EQ(r.status, 405);
            EXPECT_EQ(r.body,
                      "{\"errors\":[{\"code\":\"UNSUPPORTED\",\"message\":\"the registry is "
                      "read-only\"}]}\n");
        }
    }
    // Nothing on disk changed, not even the open session.
    EXPECT_EQ(snapshot(root()), before);

    // Reads answer as they do in a registry that writes.
    for (const char *value : {"1", ""}) {
        // Reads behave the same with the variable set to "1" or to empty, and both must leave the
        // disk as it was.
        SCOPED_TRACE(std::string("REGISTRY_READ_ONLY=") + value);
        std::map<std::string, std::string> env = {{"REGISTRY_READ_ONLY", value}};
        Reply get = call("v2_manifests", "GET", "/v2/app/manifests/v1", "", "", env);
        EXPECT_EQ(get.status, 200);
        EXPECT_EQ(get.body, manifest);
        EXPECT_EQ(call("v2_blob", "HEAD", "/v2/app/blobs/" + layer, "", "", env).status, 200);
        EXPECT_EQ(call("v2_uploads", "GET", upload, "", "", env).status, 204);
        EXPECT_EQ(call("v2_tags", "GET", "/v2/app/tags/list", "", "", env).body,
                  "{\"name\":\"app\",\"tags\":[\"v1\"]}\n");
        EXPECT_EQ(call("v2_catalog", "GET", "/v2/_catalog", "", "", env).status, 200);
        EXPECT_EQ(call("v2_referrers", "GET", "/v2/app/referrers/" + digest_of(manifest), "", "",
                       env)
                      .status,
                  200);
    }
    // The reads changed nothing either.
    EXPECT_EQ(snapshot(root()), before);

    // Values that leave the registry writable.
    for (const char *value : {"0", "false", "No", "OFF"}) {
        // These values leave the store writable, so the upload start succeeds.
        Reply started = call("v2_uploads", "POST", "/v2/app/blobs/uploads/", "", "",
                             {{"REGISTRY_READ_ONLY", value}});
        EXPECT_EQ(started.status, 202) << value;
    }
}

// A write that a browser sent from another site's page is refused with 403
// DENIED before anything is touched, by every program that writes; the
// same requests without a browser's signs (as registry clients send them),
// or from the registry's own origin, go through.
TEST_P(RegistryApi, CrossSiteWritesAreRefusedAndChangeNothing) {
    std::string manifest = stored_image("app", kOciManifest, 82);
    ASSERT_EQ(put_manifest("app", "v1", manifest, kOciManifest).status, 201);
    Reply start = call("v2_uploads", "POST", "/v2/app/blobs/uploads/");
    ASSERT_EQ(start.status, 202);
    const std::string upload = start.header("location");
    // As in the read-only test, this is the digest of the seed-82 image's first layer.
    const std::string layer = digest_of(random_bytes(1000, 82));
    const std::string other = random_bytes(500, 83);
    // The scheme, host and port that the HTTP_HOST below makes the registry's own origin.
    const std::string own = "http://registry.example:5000";

    // Captured after setup, so any accepted cross-site write would show in the final comparison.
    const std::map<std::string, std::string> before = snapshot(root());
    const std::vector<WriteRequest> writes = {
        {"v2_blob", "DELETE", "/v2/app/blobs/" + layer, "", ""},
        {"v2_uploads", "POST", "/v2/app/blobs/uploads/", "", ""},
        {"v2_uploads", "POST", "/v2/app/blobs/uploads/", "digest=" + digest_of(other), other},
        {"v2_uploads", "POST", "/v2/new/blobs/uploads/", "mount=" + layer + "&from=app", ""},
        {"v2_uploads", "PATCH", upload, "", other},
        {"v2_uploads", "PUT", upload, "digest=" + digest_of(other), other},
        {"v2_uploads", "DELETE", upload, "", ""},
        {"v2_manifests", "PUT", "/v2/app/manifests/v2", "", manifest},
        {"v2_manifests", "DELETE", "/v2/app/manifests/v1", "", ""},
        {"v2_manifests", "DELETE", "/v2/app/manifests/" + digest_of(manifest), "", ""},
    };
    // What a browser adds to a request another site's page made it send.
    const std::vector<std::map<std::string, std::string>> signs = {
        {{"HTTP_ORIGIN", "https://evil.example"}},
        {{"HTTP_ORIGIN", "null"}},
        {{"HTTP_ORIGIN", "http://registry.example:5001"}},
        {{"HTTP_ORIGIN", "https://registry.example:5000"}},
        {{"HTTP_SEC_FETCH_SITE", "cross-site"}},
        {{"HTTP_SEC_FETCH_SITE", "same-site"}},
        {{"HTTP_ORIGIN", own}, {"HTTP_SEC_FETCH_SITE", "cross-site"}},
    };
    // Each sign is paired with each write. The Origin values differ from the registry's own origin
    // in host, scheme or port, or are "null". A Sec-Fetch-Site of cross-site refuses a request
    // even when the Origin is the registry's own.
    for (const auto &sign : signs) {
        for (const WriteRequest &w : writes) {
            std::map<std::string, std::string> env = sign;
            // The host makes the registry's own origin comparable with HTTP_ORIGIN.
            env["HTTP_HOST"] = "registry.example:5000";
            // A binary content type, so the refusal can only come from the browser signs.
            env["CONTENT_TYPE"] = "application/octet-stream";
            // The trace shows the first variable of the sign in map order.
            SCOPED_TRACE(sign.begin()->second + ": " + w.method + " " + w.path + "?" + w.query);
            Reply r = call(w.program, w.method, w.path, w.query, w.body, env);
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.code(), "DENIED");
            // A refused cross-site write leaves an access line with the action cross-site.
            EXPECT_NE(last_err_.find("action=cross-site"), std::string::npos) << last_err_;
        }
    }
    // A form's content type on an upload start or a mount, whatever else
    // the request says.
    for (const char *type : {"application/x-www-form-urlencoded", "multipart/form-data; boundary=b",
                             "text/plain;charset=UTF-8"}) {
        // writes[1] to writes[3] are the two upload starts and the mount, the writes that a plain
        // form could send.
        for (size_t i = 1; i <= 3; i++) {
            const WriteRequest &w = writes[i];
            SCOPED_TRACE(std::string(type) + ": " + w.path + "?" + w.query);
            // Even with the registry's own origin, a form's content type on these requests is
            // refused.
            Reply r = call(w.program, w.method, w.path, w.query, w.body,
                           {{"CONTENT_TYPE", type}, {"HTTP_HOST", "registry.example:5000"},
                            {"HTTP_ORIGIN", own}});
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.code(), "DENIED");
        }
    }
    // None of the refused requests changed anything on disk.
    EXPECT_EQ(snapshot(root()), before);

    // Reads from anywhere answer as before.
    std::map<std::string, std::string> from_elsewhere = {{"HTTP_ORIGIN", "https://evil.example"},
                                                         {"HTTP_SEC_FETCH_SITE", "cross-site"}};
    // Reads carry no such check and answer 200 even with hostile signs.
    EXPECT_EQ(call("v2_manifests", "GET", "/v2/app/manifests/v1", "", "", from_elsewhere).status, 200);
    EXPECT_EQ(call("v2_blob", "HEAD", "/v2/app/blobs/" + layer, "", "", from_elsewhere).status, 200);

    // The page's own origin, and a request without any sign, write.
    std::map<std::string, std::string> same = {{"HTTP_HOST", "registry.example:5000"},
                                               {"HTTP_ORIGIN", own},
                                               {"HTTP_SEC_FETCH_SITE", "same-origin"},
                                               {"CONTENT_TYPE", "application/octet-stream"}};
    // The mount comes first, and then the session opened before the snapshot takes the PATCH and
    // the final PUT.
    EXPECT_EQ(call("v2_uploads", "POST", "/v2/new/blobs/uploads/", "mount=" + layer + "&from=app", "",
                   same)
                  .status,
              201);
    // PATCH sends other into the session, so the PUT below can close it with an empty body.
    EXPECT_EQ(call("v2_uploads", "PATCH", upload, "", other, same).status, 202);
    // The digest is that of other, all the bytes the session received.
    EXPECT_EQ(call("v2_uploads", "PUT", upload, "digest=" + digest_of(other), "", same).status, 201);
    // A request with no browser signs at all is treated as a registry client's and goes through.
    EXPECT_EQ(call("v2_manifests", "DELETE", "/v2/app/manifests/v1", "", "", {}).status, 202);
}

// Without a policy, the program knows that anyone may pull only when the
// request itself came without a login; one the web server checked may have
// been needed (a server that asks every reader to log in).
TEST_P(RegistryApi, CacheHeadersWithoutPolicyFollowTheLogin) {
    // Stores the seed-84 image under tag v1, so it can be read by tag and by digest.
    const std::string manifest = stored_image("app", kOciManifest, 84);
    ASSERT_EQ(put_manifest("app", "v1", manifest, kOciManifest).status, 201);
    // The seed-84 image's first layer, read by digest.
    const std::string blob = "/v2/app/blobs/" + digest_of(random_bytes(1000, 84));
    const std::string by_digest = "/v2/app/manifests/" + digest_of(manifest);
    struct Case {
        const char *program;
        std::string path;
        const char *anonymous, *logged_in;
    } cases[] = {
        {"v2_blob", blob, "public, max-age=31536000, immutable", "private, max-age=31536000, immutable"},
        {"v2_manifests", by_digest, "public, max-age=31536000, immutable",
         "private, max-age=31536000, immutable"},
        {"v2_manifests", "/v2/app/manifests/v1", "no-cache", "private, no-cache"},
    };
    // Each read is made with GET and with HEAD, once without a user and once with one. A login
    // turns public into private, and a manifest read by tag is always marked no-cache because a
    // tag can move.
    for (const Case &c : cases) {
        for (const char *method : {"GET", "HEAD"}) {
            SCOPED_TRACE(std::string(method) + " " + c.path);
            Reply anonymous = call(c.program, method, c.path);
            EXPECT_EQ(anonymous.status, 200);
            EXPECT_EQ(anonymous.header("cache-control"), c.anonymous);
            Reply logged_in = call(c.program, method, c.path, "", "", {{"REMOTE_USER", "alice"}});
            EXPECT_EQ(logged_in.status, 200);
            EXPECT_EQ(logged_in.header("cache-control"), c.logged_in);
        }
    }
}

// ---- Access policy -------------------------------------------------------------

const char kAccessPolicy[] =
    "{\"realm\": \"tarnwick test\",\n"
    " \"groups\": {\"devs\": [\"alice\", \"bob\"]},\n"
    " \"rules\": [\n"
    "  {\"who\": [\"anonymous\"], \"repositories\": [\"public/**\"], \"actions\": [\"pull\"]},\n"
    "  {\"who\": [\"user:alice\"], \"repositories\": [\"alice/**\"], \"actions\": [\"pull\", \"push\", \"delete\"]},\n"
    "  {\"who\": [\"group:devs\"], \"repositories\": [\"team/**\"], \"actions\": [\"pull\", \"push\"]},\n"
    "  {\"who\": [\"authenticated\"], \"repositories\": [\"shared/*\"], \"actions\": [\"pull\"]},\n"
    "  {\"who\": [\"user:admin\"], \"repositories\": [\"**\"], \"actions\": [\"pull\", \"push\", \"delete\"]}\n"
    " ]}\n";

// Each test starts with kAccessPolicy written to the scratch directory. A request follows the
// policy only if its variables come from as(), so a plain call still runs without a policy, which
// store_images uses to set things up.
class RegistryAccess : public RegistryApi {
  protected:
    void SetUp() override {
        RegistryApi::SetUp();
        // The base SetUp runs first, so g_algo is set before any digest is computed.
        write_policy(kAccessPolicy);
    }
    void write_policy(const std::string &text) {
        // Overwrites the policy in place. The tests rely on the next request following the new
        // text, in FastCGI mode as well.
        testing_support::write_whole_file(policy_path(), text);
    }
    std::string policy_path() const { return dir_ / "policy.json"; }
    // A request's variables for user ("" for none) under the policy.
    std::map<std::string, std::string> as(const std::string &user) const {
        // The fixed address lets tests compare access lines character for character.
        std::map<std::string, std::string> env = {{"REGISTRY_ACCESS_POLICY", policy_path()},
                                                  {"REMOTE_ADDR", "192.0.2.7"}};
        // An empty user leaves REMOTE_USER unset, which is how an anonymous request looks.
        if (!user.empty()) env["REMOTE_USER"] = user;
        return env;
    }
    // The status a refusal has for user: 401 without one, else 403.
    static int refused(const std::string &user) { return user.empty() ? 401 : 403; }
    // The realm of the challenge: the policy's, or "registry" where it
    // names none or is broken.
    std::string realm_ = "tarnwick test";
    // Anonymous requests must get 401 UNAUTHORIZED with a Basic challenge in the current realm_.
    // Requests with a user get 403 DENIED and no challenge.
    void expect_refusal(const Reply &r, const std::string &user) {
        EXPECT_EQ(r.status, refused(user)) << r.body;
        EXPECT_EQ(r.code(), user.empty() ? "UNAUTHORIZED" : "DENIED");
        EXPECT_EQ(r.header("www-authenticate"),
                  user.empty() ? "Basic realm=\"" + realm_ + "\"" : "");
    }
    // An image in each of the four repositories, stored without a policy.
    void store_images() {
        // Called before any as() request, so these puts run without a policy. All four
        // repositories get the same seed-90 image, and so the same blob and manifest digests.
        for (const char *repo : {"public/app", "alice/app", "team/app", "shared/app"}) {
            std::string m = stored_image(repo, kOciManifest, 90);
            ASSERT_EQ(put_manifest(repo, "v1", m, kOciManifest).status, 201);
        }
    }
};

// A reply that shared caches may keep (Cache-Control: public) only for
// content a request without a user may pull too; a manifest by tag is asked
// again each time.
TEST_P(RegistryAccess, CacheHeadersFollowWhoMayPull) {
    // Only public/app may be pulled without a user, so only its replies may be public; the other
    // repositories' replies are private even for users who may pull them.
    store_images();
    struct Case {
        const char *repo, *user;
        bool shared;  // the policy lets a request without a user pull repo
    } cases[] = {
        {"public/app", "", true},     {"public/app", "alice", true}, {"alice/app", "alice", false},
        {"team/app", "bob", false},   {"shared/app", "carol", false}, {"alice/app", "admin", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.repo) + " as '" + c.user + "'");
        // The first two cases pull the same public repository, without a user and with one. Both
        // replies are shared because the content is open to anyone.
        Reply tag = call("v2_manifests", "GET", std::string("/v2/") + c.repo + "/manifests/v1", "", "",
                         as(c.user));
        ASSERT_EQ(tag.status, 200);
        EXPECT_EQ(tag.header("cache-control"), c.shared ? "no-cache" : "private, no-cache");
        const std::string immutable = c.shared ? "public, max-age=31536000, immutable"
                                               : "private, max-age=31536000, immutable";
        // The digest comes from the reply, so the immutable reads below name exactly what the tag
        // points at.
        const std::string digest = tag.header("docker-content-digest");
        for (const char *method : {"GET", "HEAD"}) {
            Reply by_digest = call("v2_manifests", method,
                                   std::string("/v2/") + c.repo + "/manifests/" + digest, "", "",
                                   as(c.user));
            EXPECT_EQ(by_digest.status, 200);
            EXPECT_EQ(by_digest.header("cache-control"), immutable) << method;
        }
        // The manifest's config blob.
        size_t at = tag.body.find("\"digest\":\"") + 10;
        // The first "digest":" in a manifest is the config's, since image_manifest writes config
        // before layers. The 10 skipped characters are "digest":" itself, and the copy ends at the
        // next quote.
        std::string config = tag.body.substr(at, tag.body.find('"', at) - at);
        for (const char *method : {"GET", "HEAD"}) {
            Reply blob = call("v2_blob", method, std::string("/v2/") + c.repo + "/blobs/" + config,
                              "", "", as(c.user));
            EXPECT_EQ(blob.status, 200);
            EXPECT_EQ(blob.header("cache-control"), immutable) << method;
        }
    }
}

// A tenant who knows the digest of another tenant's private blob reaches it
// through no repository of their own: not by HEAD or GET, not by a mount,
// not by a manifest that names it. Whoever has the bytes may push them, and
// a delete takes only the deleting repository's hold of a blob.
TEST_P(RegistryAccess, TenantsCannotReachEachOthersBlobs) {
    // The secret bytes are pushed first into the first tenant's own repository, by the one user
    // the policy lets push there.
    const std::string secret = random_bytes(4000, 77);
    const std::string digest = digest_of(secret);
    Reply pushed = call("v2_uploads", "POST", "/v2/alice/app/blobs/uploads/", "digest=" + digest,
                        secret, as("alice"));
    ASSERT_EQ(pushed.status, 201) << pushed.body;
    EXPECT_EQ(call("v2_blob", "GET", "/v2/alice/app/blobs/" + digest, "", "", as("alice")).status,
              200);
    // Both users may pull in the repository they ask through, yet the blob is not in it, so the
    // reply is 404 and not a refusal.
    for (const char *method : {"HEAD", "GET"}) {
        EXPECT_EQ(call("v2_blob", method, "/v2/team/app/blobs/" + digest, "", "", as("bob")).status,
                  404)
            << method;
        EXPECT_EQ(call("v2_blob", method, "/v2/public/app/blobs/" + digest, "", "", as("")).status,
                  404)
            << method;
    }
    // Mounting from the other tenant's repository, which this user may not pull, from the user's
    // own repository, which lacks the blob, or with no source, all fall back to a new session with
    // 202. The blob never appears.
    for (const char *from : {"alice/app", "team/app", ""}) {
        SCOPED_TRACE(std::string("mount from '") + from + "'");
        Reply mount = call("v2_uploads", "POST", "/v2/team/app/blobs/uploads/",
                           "mount=" + digest + "&from=" + from, "", as("bob"));
        EXPECT_EQ(mount.status, 202) << "a mount that cannot be made is a new upload";
        EXPECT_EQ(call("v2_blob", "HEAD", "/v2/team/app/blobs/" + digest, "", "", as("bob")).status,
                  404);
    }
    // The config is pushed into team/app, so the only thing the manifest below names that is
    // missing there is the secret layer.
    const std::string config = "{\"tenant\":\"bob\"}";
    ASSERT_EQ(call("v2_uploads", "POST", "/v2/team/app/blobs/uploads/",
                   "digest=" + digest_of(config), config, as("bob"))
                  .status,
              201);
    const std::string naming = image_manifest(kOciManifest, config, {secret});
    // The lambda adds the manifest type to the user's variables in one expression.
    Reply refused = call("v2_manifests", "PUT", "/v2/team/app/manifests/v1", "", naming,
                         [&] {
                             auto env = as("bob");
                             env["CONTENT_TYPE"] = kOciManifest;
                             return env;
                         }());
    // Naming the digest in a manifest does not reach the blob either.
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.code(), "MANIFEST_BLOB_UNKNOWN");

    // Bob pushes the same bytes himself: now his repository holds them too,
    // and Alice's delete takes only her repository's hold.
    ASSERT_EQ(call("v2_uploads", "POST", "/v2/team/app/blobs/uploads/", "digest=" + digest, secret,
                   as("bob"))
                  .status,
              201);
    EXPECT_EQ(call("v2_blob", "HEAD", "/v2/team/app/blobs/" + digest, "", "", as("bob")).status,
              200);
    // The blob's first owner deletes it; this takes only their repository's link.
    EXPECT_EQ(call("v2_blob", "DELETE", "/v2/alice/app/blobs/" + digest, "", "", as("alice")).status,
              202);
    EXPECT_EQ(call("v2_blob", "HEAD", "/v2/alice/app/blobs/" + digest, "", "", as("alice")).status,
              404);
    // The bytes stay readable through team/app, which holds its own link to them.
    EXPECT_EQ(call("v2_blob", "GET", "/v2/team/app/blobs/" + digest, "", "", as("bob")).body, secret);
}

// An upload id travels in every Location, and so in logs: it lets nobody
// but the user who began the upload, through the repository it began in,
// see, extend, finish or cancel it. Every other request on it, by a user
// the policy lets push where they ask, is answered as an unknown upload and
// changes nothing; the owner then finishes the upload as if nothing had
// happened.
TEST_P(RegistryAccess, AnUploadIsOnlyItsOwnersThroughItsRepository) {
    // The upload starts with the first 3000 bytes, and completing it requires the 1000 bytes of
    // second.
    const std::string first = random_bytes(3000, 81), second = random_bytes(1000, 82);
    const std::string whole = first + second;
    // A POST with a body and no digest opens a session holding that body, so the session's range
    // is 0-2999.
    Reply start =
        call("v2_uploads", "POST", "/v2/team/app/blobs/uploads/", "", first, as("alice"));
    ASSERT_EQ(start.status, 202) << start.body;
    const std::string id = start.header("docker-upload-uuid");
    ASSERT_EQ(id.size(), 36u);
    // Each stranger may push where they ask: only the upload is not theirs.
    struct Stranger {
        // Each stranger may push in the repository named, so a 404 comes from the upload's owner
        // check and not from the policy.
        const char *user, *repo;
    } strangers[] = {
        {"bob", "team/app"},    // the same repository, another user
        {"alice", "alice/app"}, // the same user, another repository
        {"bob", "team/other"},
        {"admin", "team/app"},
    };
    // Taken after the upload started, so any change a stranger makes shows.
    const std::map<std::string, std::string> before = snapshot(root());
    for (const Stranger &who : strangers) {
        const std::string path = std::string("/v2/") + who.repo + "/blobs/uploads/" + id;
        struct Step {
            const char *method;
            std::string query, body;
            std::map<std::string, std::string> env;
        } steps[] = {
            {"GET", "", "", {}},
            {"HEAD", "", "", {}},
            {"PATCH", "", second, {}},
            {"PATCH", "", second, {{"HTTP_CONTENT_RANGE", "3000-3999"}}},
            {"PUT", "digest=" + digest_of(first), "", {}},
            {"PUT", "digest=" + digest_of(whole), second, {}},
            {"DELETE", "", "", {}},
        };
        // Every method a client can use on an upload is tried, including PATCHes with and without
        // a range and PUTs that would finish with or without the second piece.
        for (const Step &step : steps) {
            SCOPED_TRACE(std::string(who.user) + " " + step.method + " " + path);
            auto env = as(who.user);
            for (const auto &[k, v] : step.env) env[k] = v;
            Reply r = call("v2_uploads", step.method, path, step.query, step.body, env);
            EXPECT_EQ(r.status, 404) << r.body;
            // HEAD replies carry no body, so their error code is not checked.
            if (std::string(step.method) != "HEAD") {
                EXPECT_EQ(r.code(), "BLOB_UPLOAD_UNKNOWN");
            }
            // A stranger must not even learn the upload's size.
            EXPECT_EQ(r.header("range"), "") << "the upload's size is not told";
        }
    }
    EXPECT_EQ(snapshot(root()), before);
    const std::string own = "/v2/team/app/blobs/uploads/" + id;
    // The owner, through the original repository, still sees 3000 bytes.
    Reply status = call("v2_uploads", "GET", own, "", "", as("alice"));
    EXPECT_EQ(status.status, 204);
    EXPECT_EQ(status.header("range"), "0-2999");
    // The final PUT adds the second piece and completes the 4000-byte blob.
    Reply done = call("v2_uploads", "PUT", own, "digest=" + digest_of(whole), second, as("alice"));
    ASSERT_EQ(done.status, 201) << done.body;
    EXPECT_EQ(call("v2_blob", "GET", "/v2/team/app/blobs/" + digest_of(whole), "", "", as("alice"))
                  .body,
              whole);
    // Once finished, the blob belongs to the repository, so other users who may pull there see it.
    for (const char *user : {"bob", "admin"})
        EXPECT_EQ(call("v2_blob", "HEAD", "/v2/team/app/blobs/" + digest_of(whole), "", "",
                       as(user))
                      .status,
                  200)
            << "the repository holds the blob: " << user;
    // The blob is not in team/other, which no stranger request could have changed.
    EXPECT_EQ(call("v2_blob", "HEAD", "/v2/team/other/blobs/" + digest_of(whole), "", "",
                   as("bob"))
                  .status,
              404);
}

// An upload begun before uploads recorded their owner (its owner record is
// not there) goes on for the client that goes on with it: the first
// request that names it claims it, and nobody takes it over afterwards.
TEST_P(RegistryAccess, AnUploadWithoutOwnerIsTheFirstClaimantsAlone) {
    const std::string piece = random_bytes(500, 83);
    Reply start = call("v2_uploads", "POST", "/v2/team/app/blobs/uploads/", "", piece, as("alice"));
    ASSERT_EQ(start.status, 202);
    const std::string id = start.header("docker-upload-uuid");
    // Removing the .owner file leaves the session without an owner record.
    ASSERT_TRUE(std::filesystem::remove(root() + "/uploads/" + id + ".owner"));
    const std::string own = "/v2/team/app/blobs/uploads/" + id;
    // This PATCH is the first request naming the session, so it claims it for its user and
    // repository.
    EXPECT_EQ(call("v2_uploads", "PATCH", own, "", piece, as("alice")).status, 202);
    const std::map<std::string, std::string> before = snapshot(root());
    // After the claim, another user is refused as unknown.
    EXPECT_EQ(call("v2_uploads", "GET", own, "", "", as("bob")).status, 404);
    EXPECT_EQ(call("v2_uploads", "DELETE", own, "", "", as("bob")).status, 404);
    // So is the claimant through another repository.
    EXPECT_EQ(call("v2_uploads", "GET", "/v2/alice/app/blobs/uploads/" + id, "", "", as("alice"))
                  .status,
              404);
    // The refused requests changed nothing.
    EXPECT_EQ(snapshot(root()), before);
    // The digest covers both 500-byte pieces, the one from the POST and the one from the PATCH.
    EXPECT_EQ(call("v2_uploads", "PUT", own, "digest=" + digest_of(piece + piece), "", as("alice"))
                  .status,
              201);
}

TEST_P(RegistryAccess, EveryUserAndRepositoryAnswersAsThePolicySays) {
    store_images();
    // What each user may do in each repository, written out by hand from
    // the policy: p pull, u push, d delete.
    struct Row {
        const char *user;
        const char *public_app, *alice_app, *team_app, *shared_app;
    } rows[] = {
        {"", "p", "", "", ""},
        {"alice", "p", "pud", "pu", "p"},
        {"bob", "p", "", "pu", "p"},
        {"carol", "p", "", "", "p"},
        {"admin", "pud", "pud", "pud", "pud"},
    };
    // Allowed pushes are cancelled and allowed deletes hit an absent tag, so the disk must end as
    // it began.
    const std::map<std::string, std::string> before = snapshot(root());
    for (const Row &row : rows) {
        // The four repositories paired with this row's letters for each one.
        const std::pair<const char *, const char *> grants[] = {{"public/app", row.public_app},
                                                                {"alice/app", row.alice_app},
                                                                {"team/app", row.team_app},
                                                                {"shared/app", row.shared_app}};
        for (const auto &[repo, allowed] : grants) {
            SCOPED_TRACE(std::string("user '") + row.user + "' in " + repo);
            const std::string r = repo;
            auto env = as(row.user);
            // strchr finds a letter of allowed; an empty string grants nothing.
            bool may_pull = strchr(allowed, 'p') != nullptr;
            bool may_push = strchr(allowed, 'u') != nullptr;
            bool may_delete = strchr(allowed, 'd') != nullptr;
            Reply pull = call("v2_manifests", "GET", "/v2/" + r + "/manifests/v1", "", "", env);
            if (may_pull) {
                EXPECT_EQ(pull.status, 200);
            } else {
                expect_refusal(pull, row.user);
                // A refused pull logs one line with result=denied, "-" for a missing user and for
                // the digest and reference.
                EXPECT_EQ(last_err_, std::string("registry-access user=") +
                                         (row.user[0] ? row.user : "-") +
                                         " addr=192.0.2.7 action=pull repository=" + r +
                                         " digest=- reference=- result=denied\n");
            }
            // A push is checked through the start of an upload.
            Reply push = call("v2_uploads", "POST", "/v2/" + r + "/blobs/uploads/", "", "", env);
            if (may_push) {
                EXPECT_EQ(push.status, 202);
                // The session goes again, so that the store stays as it was.
                EXPECT_EQ(call("v2_uploads", "DELETE", push.header("location"), "", "", env).status,
                          204);
            } else {
                expect_refusal(push, row.user);
            }
            // A tag that is not there: allowed is 404, the store unchanged.
            Reply remove = call("v2_manifests", "DELETE", "/v2/" + r + "/manifests/none", "", "", env);
            // An allowed delete of the missing tag gives 404, which shows the permission was
            // granted without changing anything.
            if (may_delete)
                EXPECT_EQ(remove.status, 404);
            else
                expect_refusal(remove, row.user);
        }
    }
    EXPECT_EQ(snapshot(root()), before);
}

TEST_P(RegistryAccess, EveryProgramRefusesBeforeItChangesOrReadsAnything) {
    // All four repositories get their tagged image before the extra team/app content is added.
    store_images();
    std::string manifest = stored_image("team/app", kOciManifest, 91);
    ASSERT_EQ(put_manifest("team/app", "v2", manifest, kOciManifest).status, 201);
    // The upload is begun by a user who may push there, so later requests on it by others meet a
    // real session.
    Reply start = call("v2_uploads", "POST", "/v2/team/app/blobs/uploads/", "", "", as("bob"));
    ASSERT_EQ(start.status, 202);
    const std::string upload = start.header("location");
    // The config of the seed-91 image, pushed into team/app by stored_image, so blob reads would
    // succeed if allowed.
    const std::string config = "{\"architecture\":\"amd64\",\"seed\":91}";
    const std::string blob = digest_of(config);
    const std::string body = random_bytes(700, 92);

    const std::map<std::string, std::string> before = snapshot(root());
    const std::vector<WriteRequest> requests = {
        {"v2_blob", "HEAD", "/v2/team/app/blobs/" + blob, "", ""},
        {"v2_blob", "GET", "/v2/team/app/blobs/" + blob, "", ""},
        {"v2_blob", "DELETE", "/v2/team/app/blobs/" + blob, "", ""},
        {"v2_uploads", "POST", "/v2/team/app/blobs/uploads/", "", body},
        {"v2_uploads", "POST", "/v2/team/app/blobs/uploads/", "digest=" + digest_of(body), body},
        {"v2_uploads", "POST", "/v2/team/app/blobs/uploads/", "mount=" + blob + "&from=team/app", ""},
        {"v2_uploads", "PATCH", upload, "", body},
        {"v2_uploads", "PUT", upload, "digest=" + digest_of(body), body},
        {"v2_uploads", "GET", upload, "", ""},
        {"v2_uploads", "DELETE", upload, "", ""},
        {"v2_manifests", "HEAD", "/v2/team/app/manifests/v1", "", ""},
        {"v2_manifests", "PUT", "/v2/team/app/manifests/v3", "", manifest},
        {"v2_manifests", "DELETE", "/v2/team/app/manifests/v1", "", ""},
        {"v2_manifests", "DELETE", "/v2/team/app/manifests/" + digest_of(manifest), "", ""},
        {"v2_tags", "GET", "/v2/team/app/tags/list", "", ""},
        {"v2_referrers", "GET", "/v2/team/app/referrers/" + digest_of(manifest), "", ""},
        // A repository that does not exist is refused alike: a refusal
        // tells nothing of what is stored.
        {"v2_manifests", "GET", "/v2/team/none/manifests/v1", "", ""},
    };
    // Neither an anonymous user nor the one with only shared pull rights may do anything in
    // team/app. Every request must be refused, logged as denied and leave the disk untouched.
    for (const char *user : {"", "carol"}) {
        for (const WriteRequest &w : requests) {
            SCOPED_TRACE(std::string("user '") + user + "': " + w.method + " " + w.path + "?" + w.query);
            auto env = as(user);
            // The manifest put carries a valid type, so its refusal can only come from the policy.
            if (w.program == std::string("v2_manifests") && w.method == std::string("PUT"))
                env["CONTENT_TYPE"] = kOciManifest;
            Reply r = call(w.program, w.method, w.path, w.query, w.body, env);
            expect_refusal(r, user);
            // Reads and writes alike log a denied line when refused.
            EXPECT_NE(last_err_.find(" result=denied\n"), std::string::npos) << last_err_;
        }
    }
    // No refused request changed the store.
    EXPECT_EQ(snapshot(root()), before);
    // The same upload goes on for the user who began it.
    EXPECT_EQ(call("v2_uploads", "PATCH", upload, "", body, as("bob")).status, 202);
}

TEST_P(RegistryAccess, BaseCatalogAndMountFollowThePolicy) {
    store_images();
    // /v2/: every user; a request without one is asked to log in under
    // every policy, also one that lets anonymous pull (docker sends the
    // credentials it holds only after a 401 there), while the anonymous
    // pull itself goes on.
    for (const char *method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        // Under a policy, /v2/ asks an anonymous request to log in even though that policy lets
        // anonymous pull.
        expect_refusal(call("v2_base", method, "/v2/", "", "", as("")), "");
        Reply carol = call("v2_base", method, "/v2/", "", "", as("carol"));
        EXPECT_EQ(carol.status, 200);
        // A logged-in user gets 200 and no challenge.
        EXPECT_FALSE(carol.has("www-authenticate"));
    }
    // The anonymous pull itself still works.
    EXPECT_EQ(call("v2_manifests", "GET", "/v2/public/app/manifests/v1", "", "", as("")).status, 200);
    // Without the policy variable there is no login at all.
    Reply open = call("v2_base", "GET", "/v2/");
    EXPECT_EQ(open.status, 200) << "no policy, no login";
    EXPECT_FALSE(open.has("www-authenticate"));
    // This policy names no realm, so the challenge uses "registry".
    write_policy(R"({"rules":[{"who":["authenticated"],"repositories":["**"],"actions":["pull"]}]})");
    Reply base = call("v2_base", "GET", "/v2/", "", "", as(""));
    EXPECT_EQ(base.status, 401);
    EXPECT_EQ(base.header("www-authenticate"), "Basic realm=\"registry\"");
    EXPECT_EQ(call("v2_base", "GET", "/v2/", "", "", as("carol")).status, 200);
    // The full policy is restored for the catalog and mount checks.
    write_policy(kAccessPolicy);

    // The catalog holds only what the user may pull, page by page.
    struct CatalogCase {
        const char *user;
        const char *all;
    } catalogs[] = {
        {"", "[\"public/app\"]"},
        {"carol", "[\"public/app\",\"shared/app\"]"},
        {"bob", "[\"public/app\",\"shared/app\",\"team/app\"]"},
        {"admin", "[\"alice/app\",\"public/app\",\"shared/app\",\"team/app\"]"},
    };
    // Each catalog lists, in sorted order, exactly the repositories the user may pull.
    for (const CatalogCase &c : catalogs) {
        SCOPED_TRACE(c.user);
        Reply all = call("v2_catalog", "GET", "/v2/_catalog", "", "", as(c.user));
        EXPECT_EQ(all.body, std::string("{\"repositories\":") + c.all + "}\n");
    }
    // With n=1, the first page for this user holds public/app and links to the next.
    Reply first = call("v2_catalog", "GET", "/v2/_catalog", "n=1", "", as("carol"));
    EXPECT_EQ(first.body, "{\"repositories\":[\"public/app\"]}\n");
    EXPECT_EQ(first.header("link"), "</v2/_catalog?n=1&last=public/app>; rel=\"next\"");
    Reply second = call("v2_catalog", "GET", "/v2/_catalog", "n=1&last=public/app", "", as("carol"));
    EXPECT_EQ(second.body, "{\"repositories\":[\"shared/app\"]}\n");
    // team/app follows shared/app in the store but is left out for this user, so there is no next
    // link.
    EXPECT_EQ(second.header("link"), "") << "nothing carol may pull follows";

    // A mount from a repository the user may not pull is a new upload.
    const std::string config = digest_of("{\"architecture\":\"amd64\",\"seed\":90}");
    // The blob exists in alice/app, but this user may not pull there, so the mount becomes a new
    // session.
    Reply refused = call("v2_uploads", "POST", "/v2/team/new/blobs/uploads/",
                         "mount=" + config + "&from=alice/app", "", as("bob"));
    EXPECT_EQ(refused.status, 202);
    EXPECT_NE(refused.header("docker-upload-uuid"), "");
    Reply unnamed = call("v2_uploads", "POST", "/v2/team/new/blobs/uploads/", "mount=" + config, "",
                         as("bob"));
    EXPECT_EQ(unnamed.status, 202) << "without from, no repository vouches for the blob";
    // The same blob from shared/app, which this user may pull, is mounted with 201.
    Reply mounted = call("v2_uploads", "POST", "/v2/team/new/blobs/uploads/",
                         "mount=" + config + "&from=shared/app", "", as("bob"));
    EXPECT_EQ(mounted.status, 201);
}

TEST_P(RegistryAccess, ABrokenOrChangedPolicyIsFollowedAndFailsClosed) {
    store_images();
    // Under the intact policy the anonymous pull works.
    EXPECT_EQ(call("v2_manifests", "GET", "/v2/public/app/manifests/v1", "", "", as("")).status, 200);
    // An edit that breaks the policy refuses everything, to everyone, and
    // the error log says why.
    write_policy(std::string(kAccessPolicy).replace(std::string(kAccessPolicy).find("group:devs"), 10,
                                                   "group:ops"));
    // A broken policy's realm cannot be used, so the challenge falls back to "registry".
    realm_ = "registry";
    expect_refusal(call("v2_manifests", "GET", "/v2/public/app/manifests/v1", "", "", as("")), "");
    // "group:devs" was replaced by "group:ops", a group the policy does not define. The error
    // names the spot by line, column and JSON path: the first who entry of the third rule, on the
    // policy's sixth line.
    EXPECT_NE(last_err_.find("registry-access-policy broken: line 6, column 12 (rules[2].who[0]): "
                             "unknown group 'ops'"),
              std::string::npos)
        << last_err_;
    // Even the user with every right is refused while the policy is broken.
    Reply admin = call("v2_manifests", "GET", "/v2/public/app/manifests/v1", "", "", as("admin"));
    EXPECT_EQ(admin.status, 403);
    EXPECT_EQ(call("v2_base", "GET", "/v2/", "", "", as("")).status, 401);
    // The file gone: the same.
    std::filesystem::remove(policy_path());
    // With the file removed, the policy variable still names it, and requests are refused as with
    // a broken policy.
    EXPECT_EQ(call("v2_manifests", "GET", "/v2/public/app/manifests/v1", "", "", as("admin")).status,
              403);
    // Mended: followed at the next request, by a responder as well.
    write_policy(kAccessPolicy);
    // The mended policy applies from the next request on.
    EXPECT_EQ(call("v2_manifests", "GET", "/v2/public/app/manifests/v1", "", "", as("")).status, 200);
    // A policy granting only one user pull rights: anonymous is refused and that user may pull
    // anywhere.
    write_policy(R"({"rules":[{"who":["user:carol"],"repositories":["**"],"actions":["pull"]}]})");
    expect_refusal(call("v2_manifests", "GET", "/v2/public/app/manifests/v1", "", "", as("")), "");
    EXPECT_EQ(call("v2_manifests", "GET", "/v2/alice/app/manifests/v1", "", "", as("carol")).status,
              200);
    // Without the variable, the registry answers as it did before policies.
    EXPECT_EQ(call("v2_manifests", "GET", "/v2/alice/app/manifests/v1").status, 200);
}

#ifdef _WIN32
// On Windows, access tests run only as CGI processes.
INSTANTIATE_TEST_SUITE_P(Modes, RegistryAccess, ::testing::Values(Setting{Mode::kCgi, Algo::kSha256}),
                         setting_name);
#else
// Elsewhere, each access test runs once as CGI and once through FastCGI responders.
INSTANTIATE_TEST_SUITE_P(Modes, RegistryAccess,
                         ::testing::Values(Setting{Mode::kCgi, Algo::kSha256},
                                           Setting{Mode::kFastcgi, Algo::kSha256}),
                         setting_name);
#endif

#ifdef _WIN32
// On Windows, general tests run as CGI with SHA-256 only.
INSTANTIATE_TEST_SUITE_P(Modes, RegistryApi, ::testing::Values(Setting{Mode::kCgi, Algo::kSha256}),
                         setting_name);
// Push flows run with both digest algorithms.
INSTANTIATE_TEST_SUITE_P(Modes, PushFlows,
                         ::testing::Values(Setting{Mode::kCgi, Algo::kSha256},
                                           Setting{Mode::kCgi, Algo::kSha512}),
                         setting_name);
#else
// Elsewhere, general tests run in both modes with SHA-256.
INSTANTIATE_TEST_SUITE_P(Modes, RegistryApi,
                         ::testing::Values(Setting{Mode::kCgi, Algo::kSha256},
                                           Setting{Mode::kFastcgi, Algo::kSha256}),
                         setting_name);
// Push flows run in all four combinations of mode and algorithm.
INSTANTIATE_TEST_SUITE_P(Modes, PushFlows,
                         ::testing::Values(Setting{Mode::kCgi, Algo::kSha256},
                                           Setting{Mode::kFastcgi, Algo::kSha256},
                                           Setting{Mode::kCgi, Algo::kSha512},
                                           Setting{Mode::kFastcgi, Algo::kSha512}),
                         setting_name);
#endif
