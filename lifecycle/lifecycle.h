// lifecycle.h - the lifecycle policy of a store: tags that may never move,
// quotas per repository or per group of repositories, and the retention
// rules that decide which tags go. This module turns the policy file into
// plain rules; the storage applies them (a quota or an immutable tag is
// refused under the lock that writes, retention runs beside gc) and never
// reads a policy file itself.
//
// The file (its path in REGISTRY_LIFECYCLE_POLICY, which the edge and
// regstore read) is JSON of this form, every member optional:
//
//   {
//     "immutable": [{"repositories": ["release/**"], "tags": ["v*"]}],
//     "quotas": [
//       {"repositories": ["alice/**"], "bytes": "20GiB", "scope": "together"},
//       {"repositories": ["ci/**"], "bytes": "5GiB", "scope": "each"}
//     ],
//     "retention": [
//       {"repositories": ["ci/**"], "delete_untagged": true,
//        "keep": [{"tags": ["main", "v*"]}, {"most_recently_pushed": 20},
//                 {"pulled_within": "30d"},
//                 {"most_recently_pushed": 3, "pushed_within": "100h"}]}
//     ]
//   }
//
// (docs/operations.md says more). Repository patterns are those of the
// access policy (access_pattern_match: '*' any run of characters without
// '/', '**' any run of characters); tag patterns match whole tags the same
// way. Sizes are a whole number of bytes, or a number
// followed by B, KB, MB, GB, TB (powers of 1000) or KiB, MiB, GiB, TiB
// (powers of 1024); durations a whole number followed by s, m, h, d or w.
//
// - "immutable": a tag of a matching repository that matches one of the
//   rule's tag patterns may name only the manifest it first named.
// - "quotas": "bytes" bounds what the matching repositories hold: each one
//   on its own ("scope": "each", the default), or all of them together
//   ("together": the sum of what each holds, so a blob held by two of them
//   counts twice).
// - "retention": in a matching repository (the first rule that matches
//   decides), a tag stays when any "keep" entry keeps it, and an entry
//   keeps a tag when every condition it holds is true of the tag: "tags"
//   (it matches one of the patterns), "most_recently_pushed": N (it is one
//   of the N tags pushed last), "pushed_within" and "pulled_within" (it was
//   pushed, or its manifest pulled, within that long before the run). A
//   rule without "keep" keeps no tag. "delete_untagged" also removes the
//   manifests no tag, index or subject keeps.
//
// A file that does not parse, has a member of the wrong type or an unknown
// member, a pattern, size or duration out of form is broken: its message
// says what and where (line, column, the member's path), and then nothing
// is deleted by retention and every write a quota or immutability rule
// could concern is refused.
// 
#ifndef LIFECYCLE_LIFECYCLE_H
#define LIFECYCLE_LIFECYCLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest lifecycle file read; a larger one is broken. */
#define LIFECYCLE_FILE_MAX (4u * 1024u * 1024u)

/* A loaded policy (opaque). */
typedef struct lifecycle_policy lifecycle_policy;

typedef enum lifecycle_scope {
    LIFECYCLE_EACH = 0,    /* every matching repository on its own */
    LIFECYCLE_TOGETHER = 1 /* the matching repositories together */
} lifecycle_scope;

/* One quota as the storage applies it. */
typedef struct lifecycle_quota {
    int index;             /* its place in "quotas", from 0 */
    int line;              /* its line in the file, from 1 (0 when unknown) */
    uint64_t bytes;        /* the limit */
    lifecycle_scope scope;
    /* For "together": a name for the group's usage record, the hex SHA-256
     * of the rule's repository patterns (in order, each ended by a NUL), so
     * the same group keeps its record across edits of other rules. */
    char group[65];
} lifecycle_quota;

/* One "keep" entry: every condition it holds must be true of a tag. */
typedef struct lifecycle_keep {
    size_t tag_count;              /* patterns in tags; 0: no tag condition */
    const char *const *tags;
    int64_t most_recently_pushed;  /* N; -1: no such condition */
    int64_t pushed_within;         /* seconds; -1: no such condition */
    int64_t pulled_within;         /* seconds; -1: no such condition */
} lifecycle_keep;

/* One retention rule. */
typedef struct lifecycle_retention {
    int index;                     /* its place in "retention", from 0 */
    int line;                      /* its line in the file, from 1 (0 when unknown) */
    int delete_untagged;           /* 1: also remove manifests nothing keeps */
    size_t keep_count;
    const lifecycle_keep *keep;
} lifecycle_retention;

/* Parses length bytes of text (which need not end in a NUL). Never NULL
 * (except when memory runs out): a broken text gives a broken policy, with
 * lifecycle_policy_error telling why. Free with lifecycle_policy_free. */
lifecycle_policy *lifecycle_policy_parse(const char *text, size_t length);

/* Reads and parses the file at path. A file that cannot be read, is not a
 * regular file or is larger than LIFECYCLE_FILE_MAX gives a broken policy
 * saying so. */
lifecycle_policy *lifecycle_policy_load(const char *path);

/* Frees a policy; NULL is ignored. */
void lifecycle_policy_free(lifecycle_policy *policy);

/* 1 when the policy is broken (or NULL), else 0. */
int lifecycle_policy_broken(const lifecycle_policy *policy);

/* Why the policy is broken: one line per problem, "line L, column C
 * (path): what" or "path: what"; "" for a sound policy. */
const char *lifecycle_policy_error(const lifecycle_policy *policy);

/* 1 when tag in repository is immutable under policy: some "immutable"
 * rule matches the repository and one of its tag patterns the tag; *rule
 * (when not NULL) is that rule's index, else -1. A broken or NULL policy
 * makes every tag immutable (rule -1): it refuses what it might govern. */
int lifecycle_tag_immutable(const lifecycle_policy *policy, const char *repository,
                            const char *tag, int *rule);

/* lifecycle_tag_immutable with the rule in words: 1 for an immutable tag,
 * with "rule N of "immutable" in the lifecycle policy" (or "the lifecycle
 * policy is broken") in why (why_size bytes), else 0. */
int lifecycle_tag_immutable_why(const lifecycle_policy *policy, const char *repository,
                                const char *tag, char *why, size_t why_size);

/* lifecycle_tag_immutable_why in the form of the storage's tag guard
 * (reg_tag_guard_set, with the policy as its context). */
int lifecycle_tag_guard(void *policy, const char *repository, const char *tag, char *why,
                        size_t why_size);

/* 1 when some "immutable" rule matches the repository at all (so that a
 * deletion there must ask which tags it would take), else 0; 1 for a broken
 * or NULL policy. */
int lifecycle_repository_has_immutable(const lifecycle_policy *policy, const char *repository);

/* The quotas that bound repository, in file order, into out (at most max
 * of them); the count of them all (which may exceed max). 0 for a broken
 * policy: callers refuse writes under a broken policy before they ask. */
size_t lifecycle_quotas_of(const lifecycle_policy *policy, const char *repository,
                           lifecycle_quota *out, size_t max);

/* The count of quotas of a sound policy, and the quota at index (NULL past
 * the end), for tools that report on every one. */
size_t lifecycle_quota_count(const lifecycle_policy *policy);
const lifecycle_quota *lifecycle_quota_at(const lifecycle_policy *policy, size_t index);
/* 1 when the quota at index covers repository, else 0. */
int lifecycle_quota_covers(const lifecycle_policy *policy, size_t index, const char *repository);

/* The retention rule that decides for repository (the first that matches),
 * NULL when none does or the policy is broken. Lives as long as policy. */
const lifecycle_retention *lifecycle_retention_of(const lifecycle_policy *policy,
                                                  const char *repository);

/* What retention knows of one tag of a repository. */
typedef struct lifecycle_tag_info {
    const char *name;
    int64_t pushed_at;    /* when its link was last written, seconds since 1970 UTC */
    int64_t pulled_at;    /* when its manifest was last pulled, as recorded; 0 never */
    int immutable_rule;   /* the "immutable" rule that covers it, -1 none */
} lifecycle_tag_info;

#define LIFECYCLE_WHY_MAX 192

/* What retention decides for one tag, and why, in words for the log. */
typedef struct lifecycle_decision {
    int keep;                      /* 1 the tag stays, 0 it goes */
    int entry;                     /* the "keep" entry that keeps it, -1 none */
    char why[LIFECYCLE_WHY_MAX];   /* "kept: keep[1]: one of the 20 most recently pushed", ... */
} lifecycle_decision;

/* Decides for each of the count tags of one repository under rule, at the
 * time now (seconds since 1970 UTC), into out (count entries, in the order
 * of tags). A tag an "immutable" rule covers always stays. Otherwise it
 * stays when some keep entry keeps it: every condition of the entry holds,
 * "tags" (it matches one of the patterns), "most_recently_pushed": N (it is
 * among the N tags pushed last of those that match the entry's "tags", or
 * of all tags when the entry has none; ties by name), "pushed_within" and
 * "pulled_within" (pushed, or pulled, at most that long before now; a tag
 * never pulled was not). The first entry that keeps a tag is named. A NULL
 * rule keeps every tag. 0, or -1 for NULL arguments. */
int lifecycle_retention_decide(const lifecycle_retention *rule, const lifecycle_tag_info *tags,
                               size_t count, int64_t now, lifecycle_decision *out);

/* Parses a size ("20GiB", "5GB", "1024") into *out: 1, or 0 when text is
 * not one (or exceeds 2^63 - 1). */
int lifecycle_parse_bytes(const char *text, uint64_t *out);

/* Parses a duration ("30d", "100h", "90m", "45s", "2w") into seconds: 1,
 * or 0 when text is not one (or exceeds 2^62 seconds). */
int lifecycle_parse_duration(const char *text, int64_t *out);

#ifdef __cplusplus
}
#endif

#endif
