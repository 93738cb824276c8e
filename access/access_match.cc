// Matching and decisions: the one pattern matcher of the registry (access
// rules, and the other configurations that name repositories by pattern),
// who a rule covers, and the decision for one request.
#include <cstring>
#include <vector>

#include "access/access.h"
#include "access/access_internal.h"

using namespace access_internal;

namespace {

// Names up to this length are matched with a table on the stack.
constexpr size_t kStackName = 1024;

// The user's place under a "who" entry.
bool who_covers(const access_policy *p, const Who &w, const char *user) {
    switch (w.kind) {
        case kAnonymous:
            return true;
        case kAuthenticated:
            return user[0] != '\0';
        case kUser:
            return user[0] != '\0' && strcmp(p->strings + w.name, user) == 0;
        case kGroup: {
            if (user[0] == '\0') return false;
            const Group &g = p->group_at[w.group];
            for (uint32_t i = g.member_begin; i < g.member_end; i++) {
                if (strcmp(p->strings + p->member_at[i], user) == 0) return true;
            }
            return false;
        }
    }
    return false;
}

// Matches the pattern against the name after their common literal start:
// row[j] tells whether the pattern read so far matches the first j bytes
// of the name. A run of two or more '*' matches any bytes, a single '*'
// any bytes but '/', every other byte itself.
bool match_rest(const char *pattern, const char *name, size_t m, char *row) {
    row[0] = 1;
    memset(row + 1, 0, m);
    const char *q = pattern;
    while (*q != '\0') {
        bool any = false;
        if (*q == '*') {
            size_t stars = 0;
            while (q[stars] == '*') stars++;
            q += stars;
            bool slash_ok = stars >= 2;
            for (size_t j = 1; j <= m; j++) {
                if (!row[j] && row[j - 1] && (slash_ok || name[j - 1] != '/')) row[j] = 1;
            }
            for (size_t j = 0; j <= m && !any; j++) any = row[j] != 0;
        } else {
            char c = *q++;
            for (size_t j = m; j >= 1; j--) {
                row[j] = row[j - 1] && name[j - 1] == c;
                any = any || row[j];
            }
            row[0] = 0;
        }
        if (!any) return false;
    }
    return row[m] != 0;
}

}  // namespace

extern "C" {

int access_pattern_match(const char *pattern, const char *name) {
    if (pattern == nullptr || name == nullptr) return 0;
    // The literal start decides most patterns without the table.
    while (*pattern != '\0' && *pattern != '*') {
        if (*pattern != *name) return 0;
        pattern++;
        name++;
    }
    if (*pattern == '\0') return *name == '\0';
    // So does the literal end after the last star.
    const char *last_star = strrchr(pattern, '*');
    size_t tail = strlen(last_star + 1);
    size_t m = strlen(name);
    if (tail > m || memcmp(last_star + 1, name + m - tail, tail) != 0) return 0;
    if (m < kStackName) {
        char row[kStackName + 1];
        return match_rest(pattern, name, m, row) ? 1 : 0;
    }
    std::vector<char> row(m + 1);
    return match_rest(pattern, name, m, row.data()) ? 1 : 0;
}

int access_may(const access_policy *policy, const char *user, access_action action,
               const char *repository, access_grant *why) {
    if (why != nullptr) *why = {-1, 0};
    if (policy == nullptr || policy->broken || repository == nullptr) return 0;
    if (action != ACCESS_PULL && action != ACCESS_PUSH && action != ACCESS_DELETE) return 0;
    if (user == nullptr) user = "";
    for (uint32_t r = 0; r < policy->rule_count; r++) {
        const Rule &rule = policy->rule_at[r];
        if ((rule.actions & action) == 0) continue;
        bool covered = false;
        for (uint32_t w = rule.who_begin; w < rule.who_end && !covered; w++)
            covered = who_covers(policy, policy->who_at[w], user);
        if (!covered) continue;
        for (uint32_t i = rule.pattern_begin; i < rule.pattern_end; i++) {
            if (access_pattern_match(policy->strings + policy->pattern_at[i], repository)) {
                if (why != nullptr) *why = {static_cast<int>(r), static_cast<int>(rule.line)};
                return 1;
            }
        }
    }
    return 0;
}

int access_anonymous_has_grant(const access_policy *policy) {
    if (policy == nullptr || policy->broken) return 0;
    for (uint32_t r = 0; r < policy->rule_count; r++) {
        const Rule &rule = policy->rule_at[r];
        if (rule.actions == 0 || rule.pattern_begin == rule.pattern_end) continue;
        for (uint32_t w = rule.who_begin; w < rule.who_end; w++) {
            if (policy->who_at[w].kind == kAnonymous) return 1;
        }
    }
    return 0;
}

int access_action_parse(const char *text, access_action *out) {
    if (text == nullptr || out == nullptr) return 0;
    if (strcmp(text, "pull") == 0) {
        *out = ACCESS_PULL;
    } else if (strcmp(text, "push") == 0) {
        *out = ACCESS_PUSH;
    } else if (strcmp(text, "delete") == 0) {
        *out = ACCESS_DELETE;
    } else {
        return 0;
    }
    return 1;
}

const char *access_action_name(access_action action) {
    switch (action) {
        case ACCESS_PULL:
            return "pull";
        case ACCESS_PUSH:
            return "push";
        case ACCESS_DELETE:
            return "delete";
    }
    return "?";
}

}  // extern "C"
