// regstore retention run as a process over a store whose tag times and pull
// records the test sets: which tags the lifecycle policy keeps (patterns,
// the N most recently pushed, what was pulled lately, immutable tags), what
// --dry-run leaves, that untagged manifests and their blobs go only where
// the rule says so, and that a broken policy deletes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/process.h"

using testing_support::path_exists;
using testing_support::ProcessResult;
using testing_support::reference_sha256_hex;
using testing_support::run_process;
using testing_support::ScratchDir;
using testing_support::write_whole_file;

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

const char kPolicy[] = R"({
  "immutable": [{"repositories": ["ci/**"], "tags": ["frozen"]}],
  "retention": [
    {"repositories": ["ci/**"], "delete_untagged": true,
     "keep": [{"tags": ["main", "v*"]}, {"most_recently_pushed": 2}, {"pulled_within": "1d"}]},
    {"repositories": ["keep/**"],
     "keep": [{"most_recently_pushed": 1}]}
  ]
})";

class Retention : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(run({"init"}).exit_status, 0);
        write_whole_file(file("lifecycle.json"), kPolicy);
    }
    std::string root() const { return dir_ / "root"; }
    std::string file(const std::string &name) const { return dir_ / name; }
    ProcessResult run(const Args &args) {
        return run_process(REGSTORE_PATH, args, {{"REGISTRY_STORAGE_ROOT", root()}}, dir_.path(),
                           "");
    }
    std::string manifests(const std::string &repo) const {
        return root() + "/repositories/" + repo + "/_manifests";
    }
    // Pushes an image of its own (a config blob only it names) under tag,
    // its link written age_hours ago; gives the manifest's hex digest.
    std::string push(const std::string &repo, const std::string &tag, int age_hours) {
        std::string config = "{\"image\":\"" + repo + ":" + tag + "\"}";
        write_whole_file(file("config"), config);
        ProcessResult b = run({"blob", "put", "config"});
        EXPECT_EQ(b.exit_status, 0) << b.err;
        std::string body = "{\"schemaVersion\":2,\"config\":{\"digest\":\"sha256:" +
                           reference_sha256_hex(config) + "\"}}";
        write_whole_file(file("manifest"), body);
        ProcessResult m = run({"manifest", "put", repo, tag, "manifest"});
        EXPECT_EQ(m.exit_status, 0) << m.err;
        age(manifests(repo) + "/tags/" + tag + "/current/link", age_hours);
        configs_[repo + ":" + tag] = reference_sha256_hex(config);
        return reference_sha256_hex(body);
    }
    static void age(const std::string &path, int hours) {
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(hours));
    }
    std::set<std::string> tags(const std::string &repo) const {
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(manifests(repo) + "/tags"))
            if (path_exists(e.path().string() + "/current/link"))
                names.insert(e.path().filename().string());
        return names;
    }
    bool config_stored(const std::string &repo_tag) const {
        const std::string &hex = configs_.at(repo_tag);
        return path_exists(root() + "/blobs/sha256/" + hex.substr(0, 2) + "/" + hex);
    }
    // The usual store: ci/app with eight tags of different ages, one of
    // them pulled an hour ago, and keep/app, other/app beside it.
    void fill() {
        push("ci/app", "main", 500);
        push("ci/app", "v1.0", 400);
        push("ci/app", "frozen", 300);
        std::string pulled = push("ci/app", "c1", 200);
        push("ci/app", "c2", 100);
        push("ci/app", "c3", 50);
        push("ci/app", "c4", 3);
        push("ci/app", "c5", 2);
        write_whole_file(manifests("ci/app") + "/" + pulled + ".pulled", "");
        age(manifests("ci/app") + "/" + pulled + ".pulled", 1);
        push("keep/app", "old", 20);
        push("keep/app", "new", 10);
        push("other/app", "x", 900);
    }

    ScratchDir dir_;
    std::map<std::string, std::string> configs_;
};

TEST_F(Retention, DeletesWhatNoKeepEntryKeepsAndCollectsWhereTheRuleSays) {
    fill();
    ProcessResult r = run({"retention", "--policy", "lifecycle.json", "--grace", "0"});
    ASSERT_EQ(r.exit_status, 0) << r.err << r.out;
    const std::set<std::string> ci_kept = {"main", "v1.0", "frozen", "c1", "c4", "c5"};
    EXPECT_EQ(tags("ci/app"), ci_kept) << r.out;
    EXPECT_EQ(tags("keep/app"), std::set<std::string>{"new"}) << r.out;
    EXPECT_EQ(tags("other/app"), std::set<std::string>{"x"}) << r.out;
    // Each decision is told with its reason.
    for (const char *line : {"kept ci/app:main (kept: retention[0].keep[0]",
                             "kept ci/app:frozen (kept: immutable",
                             "kept ci/app:c1 (kept: retention[0].keep[2]",
                             "kept ci/app:c5 (kept: retention[0].keep[1]",
                             "deleted ci/app:c2 sha256:", "deleted keep/app:old sha256:"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // ci/app's rule removes untagged manifests, and so their blobs; keep/app's
    // does not, so its old manifest stays by digest and keeps its blob.
    EXPECT_FALSE(config_stored("ci/app:c2"));
    EXPECT_FALSE(config_stored("ci/app:c3"));
    EXPECT_TRUE(config_stored("ci/app:c1"));
    EXPECT_TRUE(config_stored("keep/app:old"));
    EXPECT_TRUE(config_stored("other/app:x"));
    // Run again: nothing more goes.
    ProcessResult again = run({"retention", "--policy", "lifecycle.json", "--grace", "0"});
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_NE(again.out.find("deleted 0 tags"), std::string::npos) << again.out;
    EXPECT_EQ(tags("ci/app"), ci_kept);
}

TEST_F(Retention, DryRunAndBrokenPoliciesDeleteNothing) {
    fill();
    const std::set<std::string> before = tags("ci/app");
    struct Case {
        const char *what;
        Args args;
        const char *policy;  // written to lifecycle.json first
        int want_exit;
        const char *want_text;  // in standard output or error
    };
    const Case cases[] = {
        {"a dry run", {"retention", "--policy", "lifecycle.json", "--dry-run", "--grace", "0"},
         kPolicy, 0, "would delete ci/app:c2"},
        {"a policy that does not parse",
         {"retention", "--policy", "lifecycle.json", "--grace", "0"},
         "{\"retention\": [", 1, "the lifecycle policy is broken, nothing was deleted"},
        {"a keep entry of an unknown kind",
         {"retention", "--policy", "lifecycle.json", "--grace", "0"},
         R"({"retention": [{"repositories": ["ci/**"], "keep": [{"newest": 2}]}]})", 1,
         "nothing was deleted"},
        {"a policy that is not there",
         {"retention", "--policy", "missing.json", "--grace", "0"}, kPolicy, 1,
         "nothing was deleted"},
        {"no policy at all", {"retention"}, kPolicy, 2, "no lifecycle policy"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_whole_file(file("lifecycle.json"), c.policy);
        ProcessResult r = run(c.args);
        EXPECT_EQ(r.exit_status, c.want_exit) << r.err;
        EXPECT_NE((r.out + r.err).find(c.want_text), std::string::npos) << r.out << r.err;
        EXPECT_EQ(tags("ci/app"), before);
        EXPECT_TRUE(config_stored("ci/app:c2"));
    }
}

}  // namespace
