// The lifecycle policy: sizes and durations, the rules as the storage asks
// them (immutable tags, quotas per repository, the retention rule that
// decides), and broken files told by their place, refusing what they
// would govern.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "lifecycle/lifecycle.h"
#include "tests/support/process.h"

using testing_support::ScratchDir;
using testing_support::write_whole_file;

namespace {

// Owns one parsed policy for a test: the constructor parses the text, the destructor frees it, and
// copying is deleted so the handle is freed exactly once. Parsing can yield a broken policy, so
// tests ask lifecycle_policy_broken rather than testing p for null.
struct Policy {
    explicit Policy(const std::string &text)
        : p(lifecycle_policy_parse(text.data(), text.size())) {}
    ~Policy() { lifecycle_policy_free(p); }
    Policy(const Policy &) = delete;
    Policy &operator=(const Policy &) = delete;
    lifecycle_policy *p;
};

// The example of the manual, one rule a line.
const char kPolicy[] =
    "{\n"
    "  \"immutable\": [{\"repositories\": [\"release/**\"], \"tags\": [\"v*\"]}],\n"
    "  \"quotas\": [\n"
    "    {\"repositories\": [\"alice/**\"], \"bytes\": \"20GiB\", \"scope\": \"together\"},\n"
    "    {\"repositories\": [\"ci/**\"], \"bytes\": \"5GB\", \"scope\": \"each\"},\n"
    "    {\"repositories\": [\"**\"], \"bytes\": 1000}\n"
    "  ],\n"
    "  \"retention\": [\n"
    "    {\"repositories\": [\"ci/**\"], \"delete_untagged\": true,\n"
    "     \"keep\": [{\"tags\": [\"main\", \"v*\"]}, {\"most_recently_pushed\": 20},\n"
    "              {\"pulled_within\": \"30d\"},\n"
    "              {\"most_recently_pushed\": 3, \"pushed_within\": \"100h\"}]},\n"
    "    {\"repositories\": [\"**\"]}\n"
    "  ]\n"
    "}\n";

// Sizes take bare digits or B as bytes, decimal suffixes as powers of 1000 and binary ones as
// powers of 1024, so "5KB" gives 5000 and "1KiB" gives 1024. Spaces, lowercase units, signs,
// fractions and trailing text are refused. So are a 20-digit number above the uint64 maximum and
// "9000000TiB".
TEST(LifecycleValues, SizesAndDurations) {
    const struct {
        const char *text;
        int ok;
        uint64_t bytes;
    } sizes[] = {
        {"0", 1, 0},           {"1024", 1, 1024},
        {"5B", 1, 5},          {"5KB", 1, 5000},
        {"5MB", 1, 5000000},   {"20GB", 1, 20000000000ull},
        {"2TB", 1, 2000000000000ull},
        {"1KiB", 1, 1024},     {"3MiB", 1, 3u << 20},
        {"20GiB", 1, 20ull << 30}, {"1TiB", 1, 1ull << 40},
        {"", 0, 0},            {"GiB", 0, 0},
        {"5 GiB", 0, 0},       {"5gib", 0, 0},
        {"-5", 0, 0},          {"1.5GB", 0, 0},
        {"5GiBs", 0, 0},       {"99999999999999999999", 0, 0},
        {"9000000TiB", 0, 0},
    };
    for (const auto &c : sizes) {
        uint64_t got = 0;
        // The bytes parser's result is compared with a bool, while the duration parser's result
        // below is compared with the int itself, so the duration parser must return exactly 1 or
        // 0.
        EXPECT_EQ(lifecycle_parse_bytes(c.text, &got), c.ok != 0) << c.text;
        // On failure the output is not checked, so this test demands nothing about what a refused
        // parse leaves in it.
        if (c.ok) {
            EXPECT_EQ(got, c.bytes) << c.text;
        }
    }
    // Durations take s, m, h, d or w in seconds, for example 90m = 90 × 60 = 5400 and 2w = 14 ×
    // 86400 = 1209600. A bare number, an uppercase or unknown unit, a sign, a space, or a week
    // count whose seconds overflow int64 is refused.
    const struct {
        const char *text;
        int ok;
        int64_t seconds;
    } durations[] = {
        {"45s", 1, 45}, {"90m", 1, 5400}, {"100h", 1, 360000}, {"30d", 1, 2592000},
        {"2w", 1, 1209600}, {"0s", 1, 0},
        {"30", 0, 0}, {"d", 0, 0}, {"30 d", 0, 0}, {"30D", 0, 0}, {"1y", 0, 0}, {"-1d", 0, 0},
        {"99999999999999999w", 0, 0},
    };
    for (const auto &c : durations) {
        // Seeded with -1 so that "0s" proves the parser really wrote its zero.
        int64_t got = -1;
        EXPECT_EQ(lifecycle_parse_duration(c.text, &got), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(got, c.seconds) << c.text;
        }
    }
}

TEST(LifecycleRules, AnswerAsTheFileSays) {
    Policy policy(kPolicy);
    // ASSERT, since every later query would only report the fail-closed answers of a broken
    // policy; the error text is streamed to show why.
    ASSERT_EQ(lifecycle_policy_broken(policy.p), 0) << lifecycle_policy_error(policy.p);
    // A good policy reports an empty string, not a null pointer, which EXPECT_STREQ would treat as
    // a failure.
    EXPECT_STREQ(lifecycle_policy_error(policy.p), "");

    // Immutable: whole tags, whole repository names.
    const struct {
        const char *repo, *tag;
        int immutable;
    } tags[] = {
        {"release/app", "v1.0", 1}, {"release/a/b", "v2", 1},  {"release/app", "latest", 0},
        {"release/app", "xv1", 0},  {"release", "v1", 0},       {"ci/app", "v1", 0},
        {"release/app", "v", 1},
    };
    for (const auto &c : tags) {
        // Seeded with 7 so both outcomes are checked as writes: 0, the index of the immutable
        // rule, when the tag is held, and -1 otherwise.
        int rule = 7;
        EXPECT_EQ(lifecycle_tag_immutable(policy.p, c.repo, c.tag, &rule), c.immutable)
            << c.repo << ":" << c.tag;
        EXPECT_EQ(rule, c.immutable ? 0 : -1);
    }
    // Asks only whether any immutable rule covers the repository, without a tag.
    EXPECT_EQ(lifecycle_repository_has_immutable(policy.p, "release/app"), 1);
    EXPECT_EQ(lifecycle_repository_has_immutable(policy.p, "ci/app"), 0);

    // Quotas: every rule that matches, in file order.
    lifecycle_quota q[4];
    ASSERT_EQ(lifecycle_quotas_of(policy.p, "alice/app", q, 4), 2u);
    EXPECT_EQ(q[0].index, 0);
    EXPECT_EQ(q[0].line, 4);
    EXPECT_EQ(q[0].bytes, 20ull << 30);
    EXPECT_EQ(q[0].scope, LIFECYCLE_TOGETHER);
    // A together-scoped quota carries a group name of 64 characters.
    EXPECT_EQ(strlen(q[0].group), 64u);
    EXPECT_EQ(q[1].index, 2);
    EXPECT_EQ(q[1].bytes, 1000u);
    // Quota 2 names no scope, so it takes each.
    EXPECT_EQ(q[1].scope, LIFECYCLE_EACH);
    // The return counts every match even when the buffer is smaller; only the first, the ci rule's
    // 5GB = 5000000000 bytes, is written.
    ASSERT_EQ(lifecycle_quotas_of(policy.p, "ci/x", q, 1), 2u);  // one room, two quotas
    EXPECT_EQ(q[0].bytes, 5000000000ull);
    // Count, coverage and lookup all go by index. An index past the last quota gives nullptr
    // rather than failing.
    EXPECT_EQ(lifecycle_quota_count(policy.p), 3u);
    EXPECT_EQ(lifecycle_quota_covers(policy.p, 0, "alice/x/y"), 1);
    EXPECT_EQ(lifecycle_quota_covers(policy.p, 0, "bob/x"), 0);
    EXPECT_EQ(lifecycle_quota_at(policy.p, 3), nullptr);
    // The group's name follows its patterns, not its place.
    Policy moved(R"({"quotas":[{"repositories":["x"],"bytes":1},{"repositories":["alice/**"],"bytes":"1GB","scope":"together"}]})");
    ASSERT_EQ(lifecycle_policy_broken(moved.p), 0) << lifecycle_policy_error(moved.p);
    lifecycle_quota m;
    ASSERT_EQ(lifecycle_quotas_of(moved.p, "alice/a", &m, 1), 1u);
    EXPECT_STREQ(m.group, lifecycle_quota_at(policy.p, 0)->group);

    // Retention: the first rule that matches decides.
    const lifecycle_retention *r = lifecycle_retention_of(policy.p, "ci/app");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->index, 0);
    EXPECT_EQ(r->delete_untagged, 1);
    ASSERT_EQ(r->keep_count, 4u);
    ASSERT_EQ(r->keep[0].tag_count, 2u);
    EXPECT_STREQ(r->keep[0].tags[1], "v*");
    // Conditions an entry leaves out read as -1, and a missing tag list as tag_count 0.
    EXPECT_EQ(r->keep[0].most_recently_pushed, -1);
    EXPECT_EQ(r->keep[1].most_recently_pushed, 20);
    EXPECT_EQ(r->keep[1].tag_count, 0u);
    // Durations are held in seconds: 30d = 30 × 86400 and 100h = 100 × 3600.
    EXPECT_EQ(r->keep[2].pulled_within, 30 * 86400);
    EXPECT_EQ(r->keep[3].most_recently_pushed, 3);
    EXPECT_EQ(r->keep[3].pushed_within, 100 * 3600);
    EXPECT_EQ(r->keep[3].pulled_within, -1);
    // Any other repository falls to the catch-all "**", which keeps nothing explicitly and leaves
    // delete_untagged at 0.
    const lifecycle_retention *other = lifecycle_retention_of(policy.p, "team/app");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->index, 1);
    EXPECT_EQ(other->keep_count, 0u);
    EXPECT_EQ(other->delete_untagged, 0);

    // An empty policy governs nothing.
    Policy empty("{}");
    // "{}" is a valid policy, unlike "" below. A null rule out-pointer and a null, zero-size quota
    // buffer are accepted.
    EXPECT_EQ(lifecycle_policy_broken(empty.p), 0);
    EXPECT_EQ(lifecycle_tag_immutable(empty.p, "release/app", "v1", nullptr), 0);
    EXPECT_EQ(lifecycle_quotas_of(empty.p, "alice/app", nullptr, 0), 0u);
    EXPECT_EQ(lifecycle_retention_of(empty.p, "ci/app"), nullptr);
}

// Each broken text: what its message must say. A broken policy makes every
// tag immutable and every repository one with immutable tags, keeps no
// retention rule and no quota (callers refuse writes before they ask).
TEST(LifecyclePolicy, BrokenTextsAreToldByTheirPlaceAndRefuse) {
    // Only a substring of each message is checked. It places the problem as "line L, column C
    // (path)", "(path)" or "(top)", where the path names the member, such as quotas[0].bytes.
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"", "(top): the lifecycle policy is empty"},
        {"{", "line 1, column 2: not JSON"},
        {"[]", "(top): the lifecycle policy must be a JSON object"},
        {R"({"quota": []})", "line 1, column 2 (quota): unknown member (immutable, quotas, retention)"},
        {R"({"quotas": {}})", "(quotas): must be a list of rules"},
        {R"({"quotas": [], "quotas": []})", "member given twice"},
        {R"({"immutable": [{"repositories": ["a"]}]})", "immutable[0]: missing member tags"},
        {R"({"immutable": [{"repositories": ["a b"], "tags": ["v*"]}]})",
         "(immutable[0].repositories[0]): must be a pattern of 1 to 512 characters"},
        {R"({"immutable": [{"repositories": ["a"], "tags": ["v/1"]}]})",
         "(immutable[0].tags[0]): must be a pattern of 1 to 256 characters"},
        {R"({"immutable": [{"repositories": [], "tags": ["v"]}]})",
         "(immutable[0].repositories): must be a non-empty list of patterns"},
        {R"({"quotas": [{"repositories": ["a"]}]})", "quotas[0]: missing member bytes"},
        {R"({"quotas": [{"repositories": ["a"], "bytes": "20 GiB"}]})",
         "(quotas[0].bytes): must be a number of bytes"},
        {R"({"quotas": [{"repositories": ["a"], "bytes": -1}]})", "(quotas[0].bytes): must be a number of bytes"},
        {R"({"quotas": [{"repositories": ["a"], "bytes": 1.5}]})", "(quotas[0].bytes): must be a number of bytes"},
        {R"({"quotas": [{"repositories": ["a"], "bytes": 1, "scope": "all"}]})",
         "(quotas[0].scope): must be each or together"},
        {R"({"quotas": [{"repositories": ["a"], "bytes": 1, "limit": 2}]})",
         "(quotas[0].limit): unknown member (repositories, bytes, scope)"},
        {R"({"retention": [{"keep": []}]})", "retention[0]: missing member repositories"},
        {R"({"retention": [{"repositories": ["a"], "delete_untagged": "yes"}]})",
         "(retention[0].delete_untagged): must be true or false"},
        {R"({"retention": [{"repositories": ["a"], "keep": [{}]}]})",
         "(retention[0].keep[0]): must hold at least one condition"},
        {R"({"retention": [{"repositories": ["a"], "keep": [{"pulled_within": "30"}]}]})",
         "(retention[0].keep[0].pulled_within): must be a duration"},
        {R"({"retention": [{"repositories": ["a"], "keep": [{"most_recently_pushed": -3}]}]})",
         "(retention[0].keep[0].most_recently_pushed): must be a whole number of tags"},
        {R"({"retention": [{"repositories": ["a"], "keep": [{"newest": 3}]}]})",
         "(retention[0].keep[0].newest): unknown member"},
        {R"({"retention": [{"repositories": ["a"], "keep": ["main"]}]})",
         "(retention[0].keep[0]): must be an object of conditions"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Policy policy(c.text);
        // ASSERT, because the rest of the loop checks the fail-closed answers only a broken policy
        // gives.
        ASSERT_EQ(lifecycle_policy_broken(policy.p), 1);
        EXPECT_NE(std::string(lifecycle_policy_error(policy.p)).find(c.message), std::string::npos)
            << lifecycle_policy_error(policy.p);
        // Seeded with 5: a broken policy has no rule to name, so -1 must be written even though
        // the tag reads as immutable.
        int rule = 5;
        EXPECT_EQ(lifecycle_tag_immutable(policy.p, "any", "tag", &rule), 1);
        EXPECT_EQ(rule, -1);
        EXPECT_EQ(lifecycle_repository_has_immutable(policy.p, "any"), 1);
        EXPECT_EQ(lifecycle_retention_of(policy.p, "a"), nullptr);
        EXPECT_EQ(lifecycle_quotas_of(policy.p, "a", nullptr, 0), 0u);
        EXPECT_EQ(lifecycle_quota_count(policy.p), 0u);
    }
    // The line of a problem further down the file.
    Policy lines("{\n  \"quotas\": [\n    {\"repositories\": [\"ok\"], \"bytes\": 1},\n"
                 "    {\"repositories\": [\"bad pattern\"], \"bytes\": 1}\n  ]\n}\n");
    // Column 23 is the opening quote of "bad pattern": four spaces, "{" at 5, "repositories" in
    // quotes at 6–19, ":" at 20, a space at 21, "[" at 22.
    EXPECT_NE(std::string(lifecycle_policy_error(lines.p))
                  .find("line 4, column 23 (quotas[1].repositories[0])"),
              std::string::npos)
        << lifecycle_policy_error(lines.p);
}

// Retention's decisions over one repository's tags, rule by rule: which
// tags stay (by name, in the order given), and the entry that kept each.
TEST(LifecycleRetention, KeepsWhatAnyEntryKeepsWhenAllItsConditionsHold) {
    // A fixed now makes every push and pull time a known offset. A pull time of 0 is never matched
    // by pulled_within, and "locked" carries 2 in the last field where the others carry -1.
    const int64_t now = 1000000000;
    const int64_t hour = 3600, day = 86400;
    // Pushed an hour apart, t0 the oldest; two pulled, main and v1 tags.
    const lifecycle_tag_info tags[] = {
        {"t0", now - 9 * hour, 0, -1},           {"t1", now - 8 * hour, now - 40 * day, -1},
        {"t2", now - 7 * hour, 0, -1},           {"t3", now - 6 * hour, now - 2 * day, -1},
        {"main", now - 5 * hour, 0, -1},         {"v1.0", now - 200 * hour, 0, -1},
        {"v2.0", now - 4 * hour, 0, -1},         {"t7", now - 3 * hour, 0, -1},
        {"t8", now - 2 * hour, 0, -1},           {"t9", now - 1 * hour, 0, -1},
        {"locked", now - 300 * hour, 0, 2},
    };
    // A constant expression, so the out arrays below are plain fixed-size arrays.
    const size_t n = sizeof tags / sizeof tags[0];
    const struct {
        const char *what;
        const char *keep;     // the "keep" list of the rule
        const char *kept;     // the tags that stay, space-separated, in the order of tags
        const char *entries;  // for each of them, the entry that kept it ('i' immutable)
    } cases[] = {
        {"no keep entry: only the immutable tag stays", "[]", "locked", "i"},
        {"tag patterns", R"([{"tags":["main","v*"]}])", "main v1.0 v2.0 locked", "000i"},
        {"the three most recently pushed", R"([{"most_recently_pushed":3}])", "t7 t8 t9 locked",
         "000i"},
        {"pulled within 30 days", R"([{"pulled_within":"30d"}])", "t3 locked", "0i"},
        {"pushed within 5 hours (inclusive)", R"([{"pushed_within":"5h"}])",
         "main v2.0 t7 t8 t9 locked", "00000i"},
        {"the two newest v* tags", R"([{"tags":["v*"],"most_recently_pushed":2}])",
         "v1.0 v2.0 locked", "00i"},
        {"the three newest, none older than 100 hours: an AND inside one entry",
         R"([{"most_recently_pushed":3,"pushed_within":"100h"}])", "t7 t8 t9 locked", "000i"},
        {"the ten newest, none older than 100 hours",
         R"([{"most_recently_pushed":10,"pushed_within":"100h"}])",
         "t0 t1 t2 t3 main v2.0 t7 t8 t9 locked", "000000000i"},
        {"entries add up; a tag several keep is named by the first",
         R"([{"tags":["main","v*"]},{"most_recently_pushed":2},{"pulled_within":"30d"},{"tags":["t9"]}])",
         "t3 main v1.0 v2.0 t8 t9 locked", "2000 11i"},
        {"a count of zero keeps nothing", R"([{"most_recently_pushed":0}])", "locked", "i"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each keep list is wrapped in one catch-all rule, so the rule is always retention[0] and
        // every removal names it.
        std::string text = std::string(R"({"retention":[{"repositories":["**"],"keep":)") + c.keep + "}]}";
        Policy policy(text);
        ASSERT_EQ(lifecycle_policy_broken(policy.p), 0) << lifecycle_policy_error(policy.p);
        const lifecycle_retention *rule = lifecycle_retention_of(policy.p, "ci/app");
        ASSERT_NE(rule, nullptr);
        // One decision per tag, in the order of tags.
        lifecycle_decision out[n];
        ASSERT_EQ(lifecycle_retention_decide(rule, tags, n, now, out), 0);
        std::string kept, entries;
        for (size_t i = 0; i < n; i++) {
            // A removed tag carries entry -1 and a reason naming the rule that removed it.
            if (!out[i].keep) {
                EXPECT_EQ(out[i].entry, -1);
                EXPECT_NE(std::string(out[i].why).find("removed: retention[0]"), std::string::npos);
                continue;
            }
            kept += (kept.empty() ? "" : " ") + std::string(tags[i].name);
            // Entries are single digits here, since no case has ten entries. A negative entry on a
            // kept tag, as with "locked" in every case, shows up as 'i'.
            entries += out[i].entry >= 0 ? static_cast<char>('0' + out[i].entry) : 'i';
        }
        // The entry string has a space where the case wants to show none.
        std::string want_entries = c.entries;
        want_entries.erase(std::remove(want_entries.begin(), want_entries.end(), ' '),
                           want_entries.end());
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(entries, want_entries);
    }
    // Without a rule every tag stays.
    lifecycle_decision out[n];
    // A null rule keeps every tag and succeeds; null tags with a non-zero count is refused with
    // -1.
    ASSERT_EQ(lifecycle_retention_decide(nullptr, tags, n, now, out), 0);
    for (size_t i = 0; i < n; i++) EXPECT_EQ(out[i].keep, 1);
    EXPECT_EQ(lifecycle_retention_decide(nullptr, nullptr, 1, now, out), -1);
}

// A missing file, a directory or an empty path each load as a broken policy, and the missing-file
// message includes the path. Every load returns a handle to free, and a null handle itself counts
// as broken.
TEST(LifecyclePolicy, LoadsItsFileAndFailsClosed) {
    ScratchDir dir;
    const std::string path = dir / "lifecycle.json";
    lifecycle_policy *p = lifecycle_policy_load(path.c_str());
    EXPECT_EQ(lifecycle_policy_broken(p), 1);
    EXPECT_NE(std::string(lifecycle_policy_error(p)).find(path), std::string::npos);
    lifecycle_policy_free(p);
    write_whole_file(path, kPolicy);
    p = lifecycle_policy_load(path.c_str());
    EXPECT_EQ(lifecycle_policy_broken(p), 0) << lifecycle_policy_error(p);
    // "release/x" and "v3" fall under the immutable rule of kPolicy, so the file really was read.
    EXPECT_EQ(lifecycle_tag_immutable(p, "release/x", "v3", nullptr), 1);
    lifecycle_policy_free(p);
    p = lifecycle_policy_load(dir.path().c_str());
    EXPECT_EQ(lifecycle_policy_broken(p), 1);
    lifecycle_policy_free(p);
    p = lifecycle_policy_load("");
    EXPECT_EQ(lifecycle_policy_broken(p), 1);
    lifecycle_policy_free(p);
    EXPECT_EQ(lifecycle_policy_broken(nullptr), 1);
}

}  // namespace
