// The lifecycle policy: its file checked strictly into plain rules, and the
// questions the storage, the edge and regstore ask of them.
#include "lifecycle/lifecycle.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <yyjson.h>

#include "access/access.h"
#include "access/config_text.h"
#include "digest/sha256.h"

namespace {

// Longest repository pattern accepted, in characters; patterns() rejects longer ones with a
// problem naming this limit.
constexpr size_t kPatternMax = 512;
// Longest tag pattern accepted, in characters.
constexpr size_t kTagPatternMax = 256;

// One "immutable" rule: a tag is immutable when its repository matches any of the repository
// patterns and its name matches any of the tag patterns.
struct Immutable {
    std::vector<std::string> repositories;
    std::vector<std::string> tags;
};

// One quota rule: the patterns it covers, and the plain lifecycle_quota handed out by value to
// callers (index, line, bytes, scope and group name).
struct Quota {
    std::vector<std::string> repositories;
    lifecycle_quota rule{};
};

// One keep entry. tags owns the pattern text; tag_ptrs and rule.tags point into it, and they are
// only set by link_rules once no vector will move again.
struct Keep {
    std::vector<std::string> tags;
    std::vector<const char *> tag_ptrs;
    lifecycle_keep rule{};
};

// One retention rule. keep_rules holds a copy of each Keep's rule, and rule.keep points at that
// array; both are rebuilt by link_rules.
struct Retention {
    std::vector<std::string> repositories;
    std::vector<Keep> keeps;
    std::vector<lifecycle_keep> keep_rules;
    lifecycle_retention rule{};
};

// Characters a repository pattern may hold: letters, digits, '.', '_', '-', '/' and the '*'
// wildcard.
bool repository_pattern_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '/' || c == '*';
}

// Same set as repository patterns but without '/', so a tag pattern never spans path parts.
bool tag_pattern_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '*';
}

// "<base>[<index>]" and "<base>.<member>".
std::string at_index(const std::string &base, size_t index) {
    return base + "[" + std::to_string(index) + "]";
}
// Together these build the paths in problem messages, such as "retention[0].keep[1].tags".
std::string at_member(const std::string &base, const char *member) { return base + "." + member; }

// True as soon as one pattern matches; an empty list matches nothing.
bool any_match(const std::vector<std::string> &patterns, const char *name) {
    for (const std::string &p : patterns) {
        if (access_pattern_match(p.c_str(), name)) return true;
    }
    return false;
}

}  // namespace

// The parsed policy. When broken, the rule lists are emptied and error holds the text to show.
struct lifecycle_policy {
    bool broken = false;
    std::string error;
    std::vector<Immutable> immutables;
    std::vector<Quota> quotas;
    std::vector<Retention> retentions;
};

namespace {

// Walks the JSON of one policy file and fills p_ with rules; every problem goes to c_, and parsing
// carries on past it so later members are still checked.
class Parser {
  public:
    Parser(lifecycle_policy *p, config_text *c) : p_(p), c_(c) {}

    void run() {
        // A null root makes run() add nothing; from_text still takes brokenness and the error from
        // c_.
        yyjson_val *root = config_text_root(c_);
        if (root == nullptr) return;
        if (!yyjson_is_obj(root)) {
            problem(nullptr, "(top)", "the lifecycle policy must be a JSON object");
            return;
        }
        // One flag per top-level member, indexed as which below, to catch a member given twice.
        bool seen[3] = {false, false, false};
        yyjson_obj_iter it = yyjson_obj_iter_with(root);
        yyjson_val *key;
        while ((key = yyjson_obj_iter_next(&it)) != nullptr) {
            const char *k = yyjson_get_str(key);
            yyjson_val *v = yyjson_obj_iter_get_val(key);
            // Maps the key to 0 for "immutable", 1 for "quotas", 2 for "retention" and -1 for
            // anything else.
            int which = strcmp(k, "immutable") == 0 ? 0 : strcmp(k, "quotas") == 0 ? 1
                                                       : strcmp(k, "retention") == 0 ? 2
                                                                                     : -1;
            if (which < 0) {
                problem(key, k, "unknown member (immutable, quotas, retention)");
                continue;
            }
            if (seen[which]) {
                problem(key, k, "member given twice");
                continue;
            }
            seen[which] = true;
            if (!yyjson_is_arr(v)) {
                problem(key, k, "must be a list of rules");
                continue;
            }
            size_t i, n;
            yyjson_val *rule;
            yyjson_arr_foreach(v, i, n, rule) {
                // The rule's path, such as "quotas[2]", names it in problems; i is also the index
                // stored in quota and retention rules.
                std::string path = at_index(k, i);
                if (!yyjson_is_obj(rule)) {
                    problem(key, path, "must be an object");
                    continue;
                }
                if (which == 0) immutable(rule, path);
                if (which == 1) quota(rule, path, i);
                if (which == 2) retention(rule, path, i);
            }
        }
    }

  private:
    // Every problem passes through here, with the JSON node it concerns (or null) so config_text
    // can place it.
    void problem(yyjson_val *at, const std::string &path, const std::string &what) {
        config_text_problem(c_, at, path.c_str(), what.c_str());
    }

    // The members of obj, each checked against the names allowed; problems
    // for the others and for repeats. Gives the (key, value) pairs.
    std::vector<std::pair<yyjson_val *, yyjson_val *>> members(yyjson_val *obj,
                                                               const std::string &path,
                                                               const char *const *allowed,
                                                               size_t allowed_count,
                                                               const char *allowed_text) {
        std::vector<std::pair<yyjson_val *, yyjson_val *>> out;
        std::vector<std::string> seen;
        yyjson_obj_iter it = yyjson_obj_iter_with(obj);
        yyjson_val *key;
        while ((key = yyjson_obj_iter_next(&it)) != nullptr) {
            const char *k = yyjson_get_str(key);
            bool known = false;
            // Linear scans are enough: the allowed sets hold at most four names and an object few
            // members.
            for (size_t i = 0; i < allowed_count && !known; i++) known = strcmp(allowed[i], k) == 0;
            if (!known) {
                problem(key, at_member(path, k), std::string("unknown member (") + allowed_text + ")");
                continue;
            }
            bool repeated = false;
            // A repeat is reported once per extra occurrence; only the first value is used.
            for (const std::string &s : seen) repeated = repeated || s == k;
            if (repeated) {
                problem(key, at_member(path, k), "member given twice");
                continue;
            }
            seen.emplace_back(k);
            out.emplace_back(key, yyjson_obj_iter_get_val(key));
        }
        return out;
    }

    // A non-empty list of patterns, each of 1 to max characters of the
    // given set; problems name path.
    bool patterns(yyjson_val *key, yyjson_val *list, const std::string &path, size_t max,
                  bool (*allowed)(char), const char *what, std::vector<std::string> *out) {
        // A missing, non-list or empty list is one problem for the whole member, and nothing is
        // added to out.
        if (!yyjson_is_arr(list) || yyjson_arr_size(list) == 0) {
            problem(key, path, "must be a non-empty list of patterns");
            return false;
        }
        bool ok = true;
        size_t i, n;
        yyjson_val *v;
        yyjson_arr_foreach(list, i, n, v) {
            // config_plain_string checks the length against max; each character must then pass
            // allowed.
            bool good = config_plain_string(v, max) != 0;
            if (good) {
                for (const char *s = yyjson_get_str(v); *s; s++) good = good && allowed(*s);
            }
            if (!good) {
                // The problem points at the element when it is a string, otherwise at the member's
                // key.
                problem(v != nullptr && yyjson_is_str(v) ? v : key, at_index(path, i),
                        std::string("must be a pattern of 1 to ") + std::to_string(max) +
                            " characters: " + what);
                ok = false;
                continue;
            }
            // Only good patterns are kept; the result is false if any element was bad, though the
            // callers here ignore it.
            out->emplace_back(yyjson_get_str(v));
        }
        return ok;
    }

    bool repository_patterns(yyjson_val *key, yyjson_val *list, const std::string &path,
                             std::vector<std::string> *out) {
        return patterns(key, list, path, kPatternMax, repository_pattern_char,
                        "letters, digits, '.', '_', '-', '/' and '*'", out);
    }

    bool tag_patterns(yyjson_val *key, yyjson_val *list, const std::string &path,
                      std::vector<std::string> *out) {
        return patterns(key, list, path, kTagPatternMax, tag_pattern_char,
                        "letters, digits, '.', '_', '-' and '*'", out);
    }

    // Adds a problem for an absent required member; obj_key is null at every call here.
    void missing(yyjson_val *obj_key, const std::string &path, bool present, const char *member) {
        if (!present) problem(obj_key, path, std::string("missing member ") + member);
    }

    // Needs both repositories and tags. The rule is pushed even when members were missing or bad;
    // from_text drops every rule when the text is broken.
    void immutable(yyjson_val *rule, const std::string &path) {
        static const char *const kAllowed[] = {"repositories", "tags"};
        Immutable r;
        bool has_repos = false, has_tags = false;
        for (auto [key, v] : members(rule, path, kAllowed, 2, "repositories, tags")) {
            const char *k = yyjson_get_str(key);
            if (strcmp(k, "repositories") == 0) {
                has_repos = true;
                repository_patterns(key, v, at_member(path, k), &r.repositories);
            } else {
                has_tags = true;
                tag_patterns(key, v, at_member(path, k), &r.tags);
            }
        }
        missing(nullptr, path, has_repos, "repositories");
        missing(nullptr, path, has_tags, "tags");
        p_->immutables.push_back(std::move(r));
    }

    void quota(yyjson_val *rule, const std::string &path, size_t index) {
        static const char *const kAllowed[] = {"repositories", "bytes", "scope"};
        Quota q;
        // Position in the quotas list, and "each" unless scope says otherwise.
        q.rule.index = static_cast<int>(index);
        q.rule.scope = LIFECYCLE_EACH;
        bool has_repos = false, has_bytes = false;
        for (auto [key, v] : members(rule, path, kAllowed, 3, "repositories, bytes, scope")) {
            const char *k = yyjson_get_str(key);
            // The line of the first accepted member stands for the rule's line.
            if (q.rule.line == 0) q.rule.line = config_text_line(c_, key);
            if (strcmp(k, "repositories") == 0) {
                has_repos = true;
                repository_patterns(key, v, at_member(path, k), &q.repositories);
            } else if (strcmp(k, "bytes") == 0) {
                has_bytes = true;
                bool ok = false;
                if (yyjson_is_uint(v)) {
                    // A JSON unsigned number is taken as bytes and must fit int64_t; the value is
                    // stored even when too large, but then a problem is recorded.
                    ok = yyjson_get_uint(v) <= static_cast<uint64_t>(INT64_MAX);
                    q.rule.bytes = yyjson_get_uint(v);
                } else if (config_plain_string(v, 64)) {
                    ok = lifecycle_parse_bytes(yyjson_get_str(v), &q.rule.bytes) != 0;
                }
                if (!ok)
                    problem(yyjson_is_str(v) ? v : key, at_member(path, k),
                            "must be a number of bytes, or a size such as \"500MB\" or \"20GiB\"");
            } else {
                if (yyjson_is_str(v) && strcmp(yyjson_get_str(v), "each") == 0)
                    q.rule.scope = LIFECYCLE_EACH;
                else if (yyjson_is_str(v) && strcmp(yyjson_get_str(v), "together") == 0)
                    q.rule.scope = LIFECYCLE_TOGETHER;
                else
                    problem(yyjson_is_str(v) ? v : key, at_member(path, k), "must be each or together");
            }
        }
        missing(nullptr, path, has_repos, "repositories");
        missing(nullptr, path, has_bytes, "bytes");
        // The group's name: the hash of its patterns, each ended by a NUL.
        sha256_ctx ctx;
        sha256_init(&ctx);
        // The NUL after each pattern keeps ["ab","c"] and ["a","bc"] apart; quotas with the same
        // patterns in the same order share a group name.
        for (const std::string &r : q.repositories) sha256_update(&ctx, r.c_str(), r.size() + 1);
        uint8_t raw[32];
        sha256_final(&ctx, raw);
        // Each call writes two hex digits and a NUL that the next call overwrites, so the 32 bytes
        // become 64 hex digits ended by the last NUL.
        for (int i = 0; i < 32; i++) snprintf(q.rule.group + 2 * i, 3, "%02x", raw[i]);
        p_->quotas.push_back(std::move(q));
    }

    // A duration member of a keep entry: seconds into *out.
    void duration(yyjson_val *key, yyjson_val *v, const std::string &path, int64_t *out) {
        // On a bad value *out keeps its earlier value (-1 from keep()), and a problem is recorded.
        if (!config_plain_string(v, 32) || !lifecycle_parse_duration(yyjson_get_str(v), out))
            problem(yyjson_is_str(v) ? v : key, path,
                    "must be a duration such as \"45s\", \"90m\", \"100h\", \"30d\" or \"2w\"");
    }

    // Conditions within one entry must all hold for a tag to be kept; entries are alternatives,
    // tried in order by lifecycle_retention_decide.
    void keep(yyjson_val *entry_key, yyjson_val *entry, const std::string &path, Retention *r) {
        static const char *const kAllowed[] = {"tags", "most_recently_pushed", "pushed_within",
                                               "pulled_within"};
        if (!yyjson_is_obj(entry)) {
            problem(entry_key, path, "must be an object of conditions");
            return;
        }
        Keep k;
        // -1 marks a condition as absent; 0 is a real value (most_recently_pushed 0 keeps no tag).
        k.rule.most_recently_pushed = -1;
        k.rule.pushed_within = -1;
        k.rule.pulled_within = -1;
        auto list = members(entry, path, kAllowed, 4,
                            "tags, most_recently_pushed, pushed_within, pulled_within");
        // An empty object is reported, but the entry is still pushed, so its index in keeps
        // matches its index in the file.
        if (yyjson_obj_size(entry) == 0) problem(entry_key, path, "must hold at least one condition");
        for (auto [key, v] : list) {
            const char *m = yyjson_get_str(key);
            std::string where = at_member(path, m);
            if (strcmp(m, "tags") == 0) {
                tag_patterns(key, v, where, &k.tags);
            } else if (strcmp(m, "most_recently_pushed") == 0) {
                // A count must be a JSON unsigned number up to 1000000000.
                if (yyjson_is_uint(v) && yyjson_get_uint(v) <= 1000000000u)
                    k.rule.most_recently_pushed = static_cast<int64_t>(yyjson_get_uint(v));
                else
                    problem(key, where, "must be a whole number of tags (0 to 1000000000)");
            } else if (strcmp(m, "pushed_within") == 0) {
                duration(key, v, where, &k.rule.pushed_within);
            } else {
                duration(key, v, where, &k.rule.pulled_within);
            }
        }
        r->keeps.push_back(std::move(k));
    }

    // Requires only repositories; delete_untagged defaults to 0 from the zeroed rule and keep may
    // be absent, leaving no keep entries.
    void retention(yyjson_val *rule, const std::string &path, size_t index) {
        static const char *const kAllowed[] = {"repositories", "delete_untagged", "keep"};
        Retention r;
        r.rule.index = static_cast<int>(index);
        bool has_repos = false;
        for (auto [key, v] : members(rule, path, kAllowed, 3, "repositories, delete_untagged, keep")) {
            const char *k = yyjson_get_str(key);
            // As in quota(), the first accepted member gives the line.
            if (r.rule.line == 0) r.rule.line = config_text_line(c_, key);
            if (strcmp(k, "repositories") == 0) {
                has_repos = true;
                repository_patterns(key, v, at_member(path, k), &r.repositories);
            } else if (strcmp(k, "delete_untagged") == 0) {
                if (yyjson_is_bool(v))
                    r.rule.delete_untagged = yyjson_get_bool(v) ? 1 : 0;
                else
                    problem(key, at_member(path, k), "must be true or false");
            } else if (!yyjson_is_arr(v)) {
                problem(key, at_member(path, k), "must be a list of keep entries");
            } else {
                size_t i, n;
                yyjson_val *entry;
                // Each element goes to keep(), which checks that it is an object.
                yyjson_arr_foreach(v, i, n, entry) keep(key, entry, at_index(at_member(path, k), i), &r);
            }
        }
        missing(nullptr, path, has_repos, "repositories");
        // keep_rules is still empty here; link_rules fills it once all retentions are in place.
        p_->retentions.push_back(std::move(r));
    }

    lifecycle_policy *p_;
    config_text *c_;
};

// Points the plain rules at the strings and arrays the policy keeps (after
// every vector has its final size).
void link_rules(lifecycle_policy *p) {
    // Run after all push_backs, because a growing vector moves its Keeps and strings, which would
    // leave earlier c_str() and data() pointers stale.
    for (Retention &r : p->retentions) {
        r.keep_rules.clear();
        for (Keep &k : r.keeps) {
            // Clearing first makes this repeatable without stale or doubled entries.
            k.tag_ptrs.clear();
            for (const std::string &t : k.tags) k.tag_ptrs.push_back(t.c_str());
            k.rule.tag_count = k.tag_ptrs.size();
            k.rule.tags = k.tag_ptrs.data();
            // The rule is copied only after its tags pointer is set, so the copy carries it.
            r.keep_rules.push_back(k.rule);
        }
        r.rule.keep_count = r.keep_rules.size();
        // keep_rules has its final size here, so data() stays valid while the policy lives.
        r.rule.keep = r.keep_rules.data();
    }
}

lifecycle_policy *from_text(config_text *c) {
    // On allocation failure the config_text is freed here, and callers get null, which every query
    // treats as a broken policy ("no lifecycle policy").
    auto *p = new (std::nothrow) lifecycle_policy;
    if (p == nullptr) {
        config_text_free(c);
        return nullptr;
    }
    // A null config_text gives a broken policy whose error is "out of memory".
    if (c == nullptr) {
        p->broken = true;
        p->error = "out of memory";
        return p;
    }
    Parser(p, c).run();
    // Brokenness and the error text are taken before c is freed.
    p->broken = config_text_broken(c) != 0;
    p->error = config_text_error(c);
    config_text_free(c);
    // A broken policy keeps no rules; the queries test broken first and give their strict answers
    // for it.
    if (p->broken) {
        p->immutables.clear();
        p->quotas.clear();
        p->retentions.clear();
    }
    // Runs on the broken case too, where the empty lists leave nothing to link.
    link_rules(p);
    return p;
}

// A whole number of at most 19 digits at *s (moved past it) into *out.
bool leading_number(const char **s, uint64_t *out) {
    const char *c = *s;
    uint64_t n = 0;
    size_t digits = 0;
    while (*c >= '0' && *c <= '9') {
        // At most 19 digits keeps n below 10^19, under the 2^64 limit, so the loop cannot
        // overflow; a 20th digit fails.
        if (++digits > 19) return false;
        n = n * 10 + static_cast<uint64_t>(*c - '0');
        c++;
    }
    // No digits leaves *s and *out untouched and fails.
    if (digits == 0) return false;
    *s = c;
    *out = n;
    return true;
}

}  // namespace

extern "C" {

// Both entry points read at most LIFECYCLE_FILE_MAX of text and never return a policy without the
// checks of from_text.
lifecycle_policy *lifecycle_policy_parse(const char *text, size_t length) {
    return from_text(config_text_parse(text, length, LIFECYCLE_FILE_MAX, "lifecycle policy"));
}

lifecycle_policy *lifecycle_policy_load(const char *path) {
    return from_text(config_text_load(path, LIFECYCLE_FILE_MAX, "lifecycle policy"));
}

void lifecycle_policy_free(lifecycle_policy *policy) { delete policy; }

// A null policy counts as broken.
int lifecycle_policy_broken(const lifecycle_policy *policy) {
    return policy == nullptr || policy->broken ? 1 : 0;
}

const char *lifecycle_policy_error(const lifecycle_policy *policy) {
    return policy == nullptr ? "no lifecycle policy" : policy->error.c_str();
}

// Gives 1 with *rule set to the index of the first matching rule, or 0 with *rule at -1.
int lifecycle_tag_immutable(const lifecycle_policy *policy, const char *repository,
                            const char *tag, int *rule) {
    if (rule != nullptr) *rule = -1;
    // A broken or absent policy makes every tag immutable, with *rule left at -1.
    if (lifecycle_policy_broken(policy)) return 1;
    // Null names match no rule on a working policy.
    if (repository == nullptr || tag == nullptr) return 0;
    for (size_t i = 0; i < policy->immutables.size(); i++) {
        const Immutable &r = policy->immutables[i];
        if (any_match(r.repositories, repository) && any_match(r.tags, tag)) {
            if (rule != nullptr) *rule = static_cast<int>(i);
            return 1;
        }
    }
    return 0;
}

// Same answer as lifecycle_tag_immutable_why, for callers that hold the policy as void *.
int lifecycle_tag_guard(void *policy, const char *repository, const char *tag, char *why,
                        size_t why_size) {
    return lifecycle_tag_immutable_why(static_cast<const lifecycle_policy *>(policy), repository,
                                       tag, why, why_size);
}

int lifecycle_tag_immutable_why(const lifecycle_policy *policy, const char *repository,
                                const char *tag, char *why, size_t why_size) {
    int rule = -1;
    if (!lifecycle_tag_immutable(policy, repository, tag, &rule)) return 0;
    if (why != nullptr && why_size > 0) {
        // Rules are numbered from 1 in the message: index 0 reads "rule 1 of "immutable"".
        if (rule >= 0)
            snprintf(why, why_size, "rule %d of \"immutable\" in the lifecycle policy", rule + 1);
        else
            snprintf(why, why_size, "the lifecycle policy is broken");
    }
    return 1;
}

int lifecycle_repository_has_immutable(const lifecycle_policy *policy, const char *repository) {
    // Broken means yes, the same strict answer as for single tags.
    if (lifecycle_policy_broken(policy)) return 1;
    if (repository == nullptr) return 0;
    for (const Immutable &r : policy->immutables) {
        if (any_match(r.repositories, repository)) return 1;
    }
    return 0;
}

// Counts every matching quota but writes at most max of them, so a call with out null or max 0
// gives the number needed; with 3 matches and max 2, two are written and 3 returned.
size_t lifecycle_quotas_of(const lifecycle_policy *policy, const char *repository,
                           lifecycle_quota *out, size_t max) {
    if (lifecycle_policy_broken(policy) || repository == nullptr) return 0;
    size_t count = 0;
    for (const Quota &q : policy->quotas) {
        if (!any_match(q.repositories, repository)) continue;
        if (out != nullptr && count < max) out[count] = q.rule;
        count++;
    }
    return count;
}

size_t lifecycle_quota_count(const lifecycle_policy *policy) {
    // A broken policy has no quotas, so quota_at and quota_covers then give null and 0.
    return lifecycle_policy_broken(policy) ? 0 : policy->quotas.size();
}

const lifecycle_quota *lifecycle_quota_at(const lifecycle_policy *policy, size_t index) {
    // The pointer stays valid as long as the policy does.
    if (index >= lifecycle_quota_count(policy)) return nullptr;
    return &policy->quotas[index].rule;
}

int lifecycle_quota_covers(const lifecycle_policy *policy, size_t index, const char *repository) {
    if (index >= lifecycle_quota_count(policy) || repository == nullptr) return 0;
    return any_match(policy->quotas[index].repositories, repository) ? 1 : 0;
}

const lifecycle_retention *lifecycle_retention_of(const lifecycle_policy *policy,
                                                  const char *repository) {
    // The first retention rule in file order whose patterns match wins; later ones are never
    // consulted for that repository.
    if (lifecycle_policy_broken(policy) || repository == nullptr) return nullptr;
    for (const Retention &r : policy->retentions) {
        if (any_match(r.repositories, repository)) return &r.rule;
    }
    return nullptr;
}

int lifecycle_retention_decide(const lifecycle_retention *rule, const lifecycle_tag_info *tags,
                               size_t count, int64_t now, lifecycle_decision *out) {
    // count 0 writes nothing and succeeds, whatever the pointers.
    if ((count > 0 && (tags == nullptr || out == nullptr))) return -1;
    // The order of pushes, newest first (ties by name): rank[i] is tag i's
    // place among all tags; each entry with a count ranks among the tags
    // its patterns let in.
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; i++) order[i] = i;
    // Ties on push time go by name ascending: a(100), b(200), c(200) order as b, c, a.
    std::sort(order.begin(), order.end(), [tags](size_t a, size_t b) {
        if (tags[a].pushed_at != tags[b].pushed_at) return tags[a].pushed_at > tags[b].pushed_at;
        return strcmp(tags[a].name, tags[b].name) < 0;
    });
    // An entry without tag patterns lets in every tag.
    auto matches_tags = [](const lifecycle_keep &k, const char *name) {
        if (k.tag_count == 0) return true;
        for (size_t t = 0; t < k.tag_count; t++) {
            if (access_pattern_match(k.tags[t], name)) return true;
        }
        return false;
    };
    // For each entry with a count: the tags it ranks high enough.
    size_t entries = rule != nullptr ? rule->keep_count : 0;
    std::vector<std::vector<char>> newest(entries);
    for (size_t e = 0; e < entries; e++) {
        const lifecycle_keep &k = rule->keep[e];
        // Entries without a count keep an empty mark vector and are never indexed by tag.
        if (k.most_recently_pushed < 0) continue;
        newest[e].assign(count, 0);
        int64_t taken = 0;
        for (size_t i : order) {
            // Marks the first most_recently_pushed tags of the order that pass the entry's
            // patterns: with count 2 and no patterns, b and c above are marked and a is not.
            if (taken >= k.most_recently_pushed) break;
            if (!matches_tags(k, tags[i].name)) continue;
            newest[e][i] = 1;
            taken++;
        }
    }
    for (size_t i = 0; i < count; i++) {
        lifecycle_decision &d = out[i];
        d.keep = 0;
        d.entry = -1;
        const lifecycle_tag_info &t = tags[i];
        // No rule covering the repository keeps every tag.
        if (rule == nullptr) {
            d.keep = 1;
            snprintf(d.why, sizeof d.why, "kept: no retention rule covers the repository");
            continue;
        }
        // Immutability keeps a tag before any keep entry is tried; the index is the zero-based
        // immutable rule.
        if (t.immutable_rule >= 0) {
            d.keep = 1;
            snprintf(d.why, sizeof d.why, "kept: immutable (immutable[%d])", t.immutable_rule);
            continue;
        }
        // The first entry whose conditions all hold decides and names itself in why; the loop
        // stops once a tag is kept.
        for (size_t e = 0; e < entries && !d.keep; e++) {
            const lifecycle_keep &k = rule->keep[e];
            if (!matches_tags(k, t.name)) continue;
            if (k.most_recently_pushed >= 0 && !newest[e][i]) continue;
            // A tag pushed exactly pushed_within seconds before now is still kept.
            if (k.pushed_within >= 0 && now - t.pushed_at > k.pushed_within) continue;
            // A tag never pulled (pulled_at 0 or less) fails any pulled_within condition.
            if (k.pulled_within >= 0 && (t.pulled_at <= 0 || now - t.pulled_at > k.pulled_within))
                continue;
            d.keep = 1;
            d.entry = static_cast<int>(e);
            std::string what;
            if (k.tag_count > 0) what += "matches its tags";
            auto add = [&what](const std::string &part) {
                what += what.empty() ? part : ", " + part;
            };
            if (k.most_recently_pushed >= 0)
                add("one of the " + std::to_string(k.most_recently_pushed) + " most recently pushed");
            if (k.pushed_within >= 0)
                add("pushed within " + std::to_string(k.pushed_within) + " s");
            if (k.pulled_within >= 0)
                add("pulled within " + std::to_string(k.pulled_within) + " s");
            // The reason lists the conditions that held, such as "kept: retention[0].keep[1]: one
            // of the 5 most recently pushed, pushed within 86400 s".
            snprintf(d.why, sizeof d.why, "kept: retention[%d].keep[%zu]: %s", rule->index, e,
                     what.c_str());
        }
        // A tag that no entry keeps, including every tag when keep is empty, is marked for
        // removal.
        if (!d.keep)
            snprintf(d.why, sizeof d.why, "removed: retention[%d]: no keep entry keeps it",
                     rule->index);
    }
    return 0;
}

int lifecycle_parse_bytes(const char *text, uint64_t *out) {
    if (text == nullptr || out == nullptr) return 0;
    const char *s = text;
    uint64_t n = 0;
    // The unit must follow the digits directly and match case exactly: "500MB" and "20GiB" pass,
    // "500 MB" and "500mb" do not.
    if (!leading_number(&s, &n)) return 0;
    static const struct {
        const char *unit;
        uint64_t factor;
    } kUnits[] = {{"", 1},
                  {"B", 1},
                  {"KB", 1000ull},
                  {"MB", 1000ull * 1000},
                  {"GB", 1000ull * 1000 * 1000},
                  {"TB", 1000ull * 1000 * 1000 * 1000},
                  {"KiB", 1ull << 10},
                  {"MiB", 1ull << 20},
                  {"GiB", 1ull << 30},
                  {"TiB", 1ull << 40}};
    for (const auto &u : kUnits) {
        // An empty unit means plain bytes; the whole rest of the text must equal one unit.
        if (strcmp(s, u.unit) != 0) continue;
        // The product must fit int64_t: "20GiB" gives 21474836480, while "9300000TB" is refused
        // because 9300000 exceeds INT64_MAX / 10^12.
        if (n > static_cast<uint64_t>(INT64_MAX) / u.factor) return 0;
        *out = n * u.factor;
        return 1;
    }
    return 0;
}

int lifecycle_parse_duration(const char *text, int64_t *out) {
    if (text == nullptr || out == nullptr) return 0;
    const char *s = text;
    uint64_t n = 0;
    // Unlike sizes, a duration needs a unit: "45" alone fails.
    if (!leading_number(&s, &n)) return 0;
    static const struct {
        const char *unit;
        uint64_t seconds;
    } kUnits[] = {{"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}, {"w", 7 * 86400}};
    for (const auto &u : kUnits) {
        if (strcmp(s, u.unit) != 0) continue;
        // Caps the result at 2^62 seconds: "2w" gives 1209600 and "30d" gives 2592000.
        if (n > (1ull << 62) / u.seconds) return 0;
        *out = static_cast<int64_t>(n * u.seconds);
        return 1;
    }
    return 0;
}

}  // extern "C"
