// The policy text: reading a policy file, parsing and checking it into the
// rules decisions read, and telling where a broken one is broken.
//
// The text is parsed in place by yyjson, so every string of the policy (the
// member names too) stays where it stood in the text: its offset gives the
// line and column of a problem, and the compiled rules point into the text
// instead of copying it. The document itself is freed once the rules are
// compiled. A process that reads the policy for one request reads the file
// once, parses it once and walks it once (or reads its compiled form
// instead: access_compiled.cc).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <yyjson.h>

#include "access/access.h"
#include "access/access_internal.h"
#include "access/config_text.h"
#include "platform/platform.h"

using namespace access_internal;

const char access_internal::kDefaultRealm[] = "registry";

namespace {

// The longest realm, repository pattern and user or group name taken.
constexpr size_t kRealmMax = 128;
constexpr size_t kPatternMax = 512;
constexpr size_t kNameMax = 512;

// Notes one problem (config_text_problem: "line L, column C (path): what"
// when the value's place in the text is known, else "path: what"). A noted
// problem breaks the policy.
void problem(access_policy *p, yyjson_val *at, const std::string &path, const std::string &what) {
    p->broken = true;
    config_text_problem(p->config, at, path.c_str(), what.c_str());
}

// A string of the policy: no NUL inside, no control byte, 1 to max bytes.
bool plain_string(yyjson_val *v, size_t max) { return config_plain_string(v, max) != 0; }

// The place of a rule's member or of one of its entries in the document,
// as "rules[<rule>].<member>[<index>]"; made only when a problem is told.
std::string rule_path(size_t rule, const char *member = nullptr, long index = -1) {
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) about the
    // inlined copy of a literal + std::string temporary.
    std::string path = "rules[";
    path += std::to_string(rule);
    path += ']';
    if (member != nullptr) {
        path += '.';
        path += member;
    }
    if (index >= 0) {
        path += '[';
        path += std::to_string(index);
        path += ']';
    }
    return path;
}

bool pattern_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '/' || c == '*';
}

// The offset of a string of the text (parsed in place, so every string
// lies inside it).
uint32_t offset_of(const access_policy *p, const char *s) {
    return static_cast<uint32_t>(s - p->text);
}

// The line of offset, counted on from the last one asked (rules come in
// the order of the text, so the text is counted once).
uint32_t line_at(access_policy *p, size_t offset) {
    if (offset < p->line_offset) {
        p->line_offset = 0;
        p->line_number = 1;
    }
    for (const char *c = p->text + p->line_offset, *end = p->text + offset;
         (c = static_cast<const char *>(memchr(c, '\n', static_cast<size_t>(end - c)))) != nullptr;
         c++)
        p->line_number++;
    p->line_offset = offset;
    return p->line_number;
}

int find_group(const access_policy *p, const char *name) {
    auto it = p->group_index.find(name);
    return it == p->group_index.end() ? -1 : it->second;
}

// The realm v (its member name key, to tell where a value that is no
// string stands).
void compile_realm(access_policy *p, yyjson_val *key, yyjson_val *v) {
    bool ok = plain_string(v, kRealmMax);
    if (ok) {
        for (const char *s = yyjson_get_str(v); *s; s++) {
            if (*s == '"' || *s == '\\' || static_cast<unsigned char>(*s) > 0x7e) ok = false;
        }
    }
    if (!ok) {
        problem(p, yyjson_is_str(v) ? v : key, "realm",
                "must be a string of 1 to 128 printable ASCII characters without '\"' or '\\'");
        return;
    }
    p->realm = yyjson_get_str(v);
}

void compile_groups(access_policy *p, yyjson_val *v) {
    if (!yyjson_is_obj(v)) {
        problem(p, v, "groups", "must be an object of group names to lists of user names");
        return;
    }
    yyjson_obj_iter it = yyjson_obj_iter_with(v);
    yyjson_val *key;
    while ((key = yyjson_obj_iter_next(&it)) != nullptr) {
        yyjson_val *list = yyjson_obj_iter_get_val(key);
        auto path = [key] { return std::string("groups.") + yyjson_get_str(key); };
        if (!plain_string(key, kNameMax)) {
            problem(p, key, "groups", "a group name must be 1 to 512 characters without control bytes");
            continue;
        }
        if (find_group(p, yyjson_get_str(key)) >= 0) {
            problem(p, key, path(), "group defined twice");
            continue;
        }
        if (!yyjson_is_arr(list)) {
            problem(p, key, path(), "must be a list of user names");
            continue;
        }
        Group g{offset_of(p, yyjson_get_str(key)), static_cast<uint32_t>(p->members.size()), 0};
        size_t i, n;
        yyjson_val *member;
        yyjson_arr_foreach(list, i, n, member) {
            if (!plain_string(member, kNameMax)) {
                problem(p, member, path() + "[" + std::to_string(i) + "]",
                        "a user name must be a string of 1 to 512 characters without control bytes");
                continue;
            }
            p->members.push_back(offset_of(p, yyjson_get_str(member)));
        }
        g.member_end = static_cast<uint32_t>(p->members.size());
        p->group_index.emplace(yyjson_get_str(key), static_cast<int>(p->groups.size()));
        p->groups.push_back(g);
    }
}

// A non-empty list of strings; problems name path.
bool string_list(access_policy *p, yyjson_val *key, yyjson_val *v, size_t rule, const char *member) {
    if (!yyjson_is_arr(v) || yyjson_arr_size(v) == 0) {
        problem(p, key, rule_path(rule, member), "must be a non-empty list of strings");
        return false;
    }
    return true;
}

void compile_who(access_policy *p, yyjson_val *key, yyjson_val *list, size_t rule) {
    if (!string_list(p, key, list, rule, "who")) return;
    size_t i, n;
    yyjson_val *v;
    yyjson_arr_foreach(list, i, n, v) {
        auto at = [rule, i] { return rule_path(rule, "who", static_cast<long>(i)); };
        if (!plain_string(v, kNameMax + 6)) {
            problem(p, v, at(), "must be a string without control bytes");
            continue;
        }
        const char *s = yyjson_get_str(v);
        if (strcmp(s, "anonymous") == 0) {
            p->whos.push_back({kAnonymous, 0, -1});
        } else if (strcmp(s, "authenticated") == 0) {
            p->whos.push_back({kAuthenticated, 0, -1});
        } else if (strncmp(s, "user:", 5) == 0 && s[5] != '\0') {
            p->whos.push_back({kUser, offset_of(p, s + 5), -1});
        } else if (strncmp(s, "group:", 6) == 0 && s[6] != '\0') {
            int g = find_group(p, s + 6);
            if (g < 0) {
                problem(p, v, at(), std::string("unknown group '") + (s + 6) + "'");
                continue;
            }
            p->whos.push_back({kGroup, 0, g});
        } else {
            problem(p, v, at(),
                    "must be anonymous, authenticated, user:<name> or group:<name>");
        }
    }
}

void compile_patterns(access_policy *p, yyjson_val *key, yyjson_val *list, size_t rule) {
    if (!string_list(p, key, list, rule, "repositories")) return;
    size_t i, n;
    yyjson_val *v;
    yyjson_arr_foreach(list, i, n, v) {
        bool ok = plain_string(v, kPatternMax);
        if (ok) {
            for (const char *s = yyjson_get_str(v); *s; s++) ok = ok && pattern_char(*s);
        }
        if (!ok) {
            problem(p, v, rule_path(rule, "repositories", static_cast<long>(i)),
                    "must be a pattern of 1 to 512 characters: letters, digits, '.', '_', '-', "
                    "'/' and '*'");
            continue;
        }
        p->patterns.push_back(offset_of(p, yyjson_get_str(v)));
    }
}

uint32_t compile_actions(access_policy *p, yyjson_val *key, yyjson_val *list, size_t rule) {
    if (!string_list(p, key, list, rule, "actions")) return 0;
    uint32_t bits = 0;
    size_t i, n;
    yyjson_val *v;
    yyjson_arr_foreach(list, i, n, v) {
        access_action a;
        if (!yyjson_is_str(v) || strlen(yyjson_get_str(v)) != yyjson_get_len(v) ||
            !access_action_parse(yyjson_get_str(v), &a)) {
            problem(p, v, rule_path(rule, "actions", static_cast<long>(i)), "must be pull, push or delete");
            continue;
        }
        bits |= static_cast<uint32_t>(a);
    }
    return bits;
}

void compile_rule(access_policy *p, yyjson_val *v, size_t index) {
    if (!yyjson_is_obj(v)) {
        problem(p, v, rule_path(index), "must be an object with who, repositories and actions");
        return;
    }
    Rule r{static_cast<uint32_t>(p->whos.size()), 0, static_cast<uint32_t>(p->patterns.size()), 0,
           0, 1};
    bool seen[3] = {false, false, false};
    yyjson_obj_iter it = yyjson_obj_iter_with(v);
    yyjson_val *key;
    bool first = true;
    while ((key = yyjson_obj_iter_next(&it)) != nullptr) {
        const char *k = yyjson_get_str(key);
        if (first) {
            r.line = line_at(p, static_cast<size_t>(k - p->text));
            first = false;
        }
        yyjson_val *value = yyjson_obj_iter_get_val(key);
        int which = strcmp(k, "who") == 0 ? 0 : strcmp(k, "repositories") == 0 ? 1
                                              : strcmp(k, "actions") == 0      ? 2
                                                                               : -1;
        if (which < 0) {
            problem(p, key, rule_path(index, k), "unknown member (who, repositories, actions)");
            continue;
        }
        if (seen[which]) {
            problem(p, key, rule_path(index, k), "member given twice");
            continue;
        }
        seen[which] = true;
        if (which == 0) compile_who(p, key, value, index);
        if (which == 1) compile_patterns(p, key, value, index);
        if (which == 2) r.actions = compile_actions(p, key, value, index);
    }
    static const char *const kNames[] = {"who", "repositories", "actions"};
    for (int i = 0; i < 3; i++) {
        if (!seen[i]) problem(p, nullptr, rule_path(index), std::string("missing member ") + kNames[i]);
    }
    r.who_end = static_cast<uint32_t>(p->whos.size());
    r.pattern_end = static_cast<uint32_t>(p->patterns.size());
    p->rules.push_back(r);
}

void compile(access_policy *p, yyjson_val *root) {
    if (!yyjson_is_obj(root)) {
        problem(p, nullptr, "(top)", "the policy must be a JSON object");
        return;
    }
    // Groups come first, whatever their place in the text, so that rules
    // can name them.
    yyjson_val *realm = nullptr, *groups = nullptr, *rules = nullptr;
    yyjson_val *realm_key = nullptr, *rules_key = nullptr;
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    yyjson_val *key;
    while ((key = yyjson_obj_iter_next(&it)) != nullptr) {
        const char *k = yyjson_get_str(key);
        yyjson_val *value = yyjson_obj_iter_get_val(key);
        yyjson_val **slot = strcmp(k, "realm") == 0    ? &realm
                            : strcmp(k, "groups") == 0 ? &groups
                            : strcmp(k, "rules") == 0  ? &rules
                                                       : nullptr;
        if (slot == nullptr) {
            problem(p, key, k, "unknown member (realm, groups, rules)");
            continue;
        }
        if (*slot != nullptr) {
            problem(p, key, k, "member given twice");
            continue;
        }
        *slot = value;
        if (slot == &realm) realm_key = key;
        if (slot == &rules) rules_key = key;
    }
    if (realm != nullptr) compile_realm(p, realm_key, realm);
    if (groups != nullptr) compile_groups(p, groups);
    if (rules == nullptr) {
        problem(p, nullptr, "(top)", "missing member rules");
        return;
    }
    if (!yyjson_is_arr(rules)) {
        problem(p, rules_key, "rules", "must be a list of rules");
        return;
    }
    size_t i, n;
    yyjson_val *rule;
    // Most rules have one or two of each entry.
    size_t count = yyjson_arr_size(rules);
    p->rules.reserve(count);
    p->whos.reserve(count * 2);
    p->patterns.reserve(count * 2);
    yyjson_arr_foreach(rules, i, n, rule) compile_rule(p, rule, i);
}

// Points the arrays decisions read at the policy's own.
void use_own_arrays(access_policy *p) {
    p->strings = p->text;
    p->group_at = p->groups.data();
    p->member_at = p->members.data();
    p->who_at = p->whos.data();
    p->pattern_at = p->patterns.data();
    p->rule_at = p->rules.data();
    p->group_count = static_cast<uint32_t>(p->groups.size());
    p->member_count = static_cast<uint32_t>(p->members.size());
    p->who_count = static_cast<uint32_t>(p->whos.size());
    p->pattern_count = static_cast<uint32_t>(p->patterns.size());
    p->rule_count = static_cast<uint32_t>(p->rules.size());
}

// Compiles the parsed (or broken) configuration text c into p, which takes
// it over: p keeps the text, into which the rules point, and its problems.
void compile_text(access_policy *p, config_text *c) {
    p->config = c;
    p->text = nullptr;
    p->length = 0;
    if (c == nullptr) {
        p->broken = true;
        p->error = "out of memory";
    } else {
        p->broken = config_text_broken(c) != 0;
        yyjson_val *root = config_text_root(c);
        if (root != nullptr) {
            // The text, for the offsets the rules keep (it stays with c
            // until released below).
            p->text = const_cast<char *>(config_text_text(c, &p->length));
            compile(p, root);
        }
        p->broken = p->broken || config_text_broken(c) != 0;
        p->error = config_text_error(c);
        p->text = config_text_release(c, &p->length);
    }
    p->config = nullptr;
    p->group_index = {};
    if (p->broken) {
        p->realm = kDefaultRealm;
        p->groups.clear();
        p->members.clear();
        p->whos.clear();
        p->patterns.clear();
        p->rules.clear();
    }
    use_own_arrays(p);
}

}  // namespace

namespace access_internal {

access_policy *broken_policy(const std::string &message) {
    auto *p = new (std::nothrow) access_policy;
    if (p == nullptr) return nullptr;
    p->broken = true;
    p->error = message;
    return p;
}

int read_policy_file(const char *path, char **text, size_t *length, plat_attr *attr,
                     std::string *why) {
    char message[1536];
    if (config_file_read(path, ACCESS_POLICY_MAX, "policy", text, length, attr, message,
                         sizeof message) == 0)
        return 0;
    *why = message;
    return -1;
}

void parse_file_text(access_policy *p, char *text, size_t length) {
    compile_text(p, config_text_take(text, length, "policy"));
}

}  // namespace access_internal

extern "C" {

access_policy *access_policy_parse(const char *text, size_t length) {
    auto *p = new (std::nothrow) access_policy;
    if (p == nullptr) return nullptr;
    compile_text(p, config_text_parse(text, length, ACCESS_POLICY_MAX, "policy"));
    return p;
}

void access_policy_free(access_policy *policy) {
    if (policy == nullptr) return;
    free(policy->text);
    delete policy;
}

int access_policy_broken(const access_policy *policy) {
    return policy == nullptr || policy->broken ? 1 : 0;
}

const char *access_policy_error(const access_policy *policy) {
    if (policy == nullptr) return "no policy";
    return policy->error.c_str();
}

const char *access_policy_realm(const access_policy *policy) {
    return policy == nullptr || policy->broken ? kDefaultRealm : policy->realm;
}

int access_policy_rule_count(const access_policy *policy) {
    return policy == nullptr || policy->broken ? 0 : static_cast<int>(policy->rule_count);
}

}  // extern "C"
