// regstore retention: the lifecycle policy decides which tags stay, the
// storage deletes the others and, where the rule asks for it, collects the
// manifests no tag reaches and the blobs no manifest names.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "lifecycle/lifecycle.h"
#include "platform/platform.h"
#include "storage/reg_storage.h"
#include "tools/regstore_cli.h"

namespace regstore {

namespace {

// The repositories whose rule removes untagged manifests.
int untagged_in(void *context, const char *repo_name) {
    // context is the set filled in cmd_retention; it lives across the reg_gc call that uses this
    // callback.
    return static_cast<const std::set<std::string> *>(context)->count(repo_name) != 0 ? 1 : 0;
}

// The destructor clears the storage's tag guard before freeing the policy, so the storage is never
// left holding a guard on a freed policy. It runs on every return, including the early failures.
struct PolicyHolder {
    lifecycle_policy *policy = nullptr;
    ~PolicyHolder() {
        reg_tag_guard_set(nullptr, nullptr);
        lifecycle_policy_free(policy);
    }
};

}  // namespace

// Decides tag by tag per repository, deletes or reports, then optionally runs garbage collection
// limited to the repositories whose rule removes untagged manifests.
int cmd_retention(const Invocation &inv) {
    const char *env = getenv("REGISTRY_LIFECYCLE_POLICY");
    std::string path = inv.value_or("policy", env != nullptr ? env : "");
    if (path.empty()) {
        fprintf(stderr, "regstore: no lifecycle policy: give --policy FILE or set "
                        "REGISTRY_LIFECYCLE_POLICY\n");
        // A missing policy is a usage error (2), not an ordinary failure.
        return kExitUsage;
    }
    PolicyHolder held;
    held.policy = lifecycle_policy_load(path.c_str());
    // A null policy from loading is reported as out of memory. Either way, this returns before
    // anything is deleted.
    if (lifecycle_policy_broken(held.policy))
        return fail("the lifecycle policy is broken, nothing was deleted:\n%s",
                    held.policy != nullptr ? lifecycle_policy_error(held.policy)
                                           : "out of memory");
    // Immutable tags stay whatever else happens: the storage refuses them.
    reg_tag_guard_set(lifecycle_tag_guard, held.policy);
    bool dry_run = inv.has("dry-run");
    int64_t grace = REG_GC_GRACE_DEFAULT;
    // The grace period applies only to the collection below; for example "2h" gives 7200 seconds.
    if (inv.has("grace")) parse_duration(inv.value_or("grace", ""), &grace);

    char **repos = nullptr;
    size_t repo_count = 0;
    if (reg_repository_names(&repos, &repo_count) != 0) return fail_storage();
    std::set<std::string> untagged;
    uint64_t kept = 0, deleted = 0, failed = 0;
    // The time is taken once, so every repository is judged against the same instant.
    int64_t now = plat_time_seconds();
    const char *verb = dry_run ? "would delete" : "deleted";
    for (size_t r = 0; r < repo_count; r++) {
        const char *repo = repos[r];
        const lifecycle_retention *rule = lifecycle_retention_of(held.policy, repo);
        // Repositories with no retention rule are left alone and not counted as kept.
        if (rule == nullptr) continue;
        if (rule->delete_untagged) untagged.insert(repo);
        reg_tag_record *records = nullptr;
        size_t count = 0;
        if (reg_tag_records(repo, &records, &count) != 0) {
            // A repository whose tags cannot all be seen loses none of them.
            fprintf(stderr, "regstore: %s: %s; its tags stay\n", repo, reg_storage_last_error());
            // Dropping the repository from the set keeps collection away from untagged manifests
            // in a repository whose tags were not all seen.
            untagged.erase(repo);
            failed++;
            continue;
        }
        std::vector<lifecycle_tag_info> infos(count);
        std::vector<lifecycle_decision> decisions(count);
        for (size_t i = 0; i < count; i++) {
            // -1 means "no immutable rule"; it is reset when the lookup reports false, so its
            // output is used only on success.
            int immutable_rule = -1;
            if (!lifecycle_tag_immutable(held.policy, repo, records[i].tag, &immutable_rule))
                immutable_rule = -1;
            infos[i] = {records[i].tag, records[i].pushed_at, records[i].pulled_at,
                        immutable_rule};
        }
        // decisions[i] answers for infos[i] and records[i]; all three share one order.
        lifecycle_retention_decide(rule, infos.data(), count, now, decisions.data());
        for (size_t i = 0; i < count; i++) {
            if (decisions[i].keep) {
                kept++;
                printf("kept %s:%s (%s)\n", repo, records[i].tag, decisions[i].why);
                continue;
            }
            // A dry run deletes nothing but still counts the tag. A tag that is already gone
            // (NOT_FOUND) counts as deleted. Any other refusal, such as the guard protecting an
            // immutable tag, counts as failed and the tag is not listed.
            if (!dry_run && reg_tag_delete(repo, records[i].tag) != 0 &&
                reg_storage_last_status() != REG_STATUS_NOT_FOUND) {
                fprintf(stderr, "regstore: cannot delete %s:%s: %s\n", repo, records[i].tag,
                        reg_storage_last_error());
                failed++;
                continue;
            }
            deleted++;
            printf("%s %s:%s %s (%s)\n", verb, repo, records[i].tag, records[i].digest,
                   decisions[i].why);
        }
        reg_tag_records_free(records);
    }
    reg_names_free(repos, repo_count);
    printf("%s %" PRIu64 " tags, kept %" PRIu64 "%s\n", verb, deleted, kept,
           dry_run ? "; nothing was deleted" : "");
    // Flushing here puts the tag lines ahead of anything collection writes.
    fflush(stdout);

    int rc = failed == 0 ? kExitOk : kExitFailed;
    // Collection runs only if some repository's rule asked for untagged removal.
    if (untagged.empty()) return rc;
    // The manifests the deleted tags reached, in the repositories whose rule
    // says so, and whatever blobs only they named.
    reg_gc_options options{};
    options.grace_seconds = grace;
    options.expiry_seconds = REG_GC_EXPIRY_DEFAULT;
    options.dry_run = dry_run ? 1 : 0;
    options.delete_untagged = 1;
    // Limits untagged removal to the repositories in the set.
    options.untagged_in = untagged_in;
    options.untagged_context = &untagged;
    reg_gc_report report{};
    // The status is checked after printing, so a partial report is still shown.
    int gc_rc = reg_gc(&options, &report);
    uint64_t manifests = 0, blobs = 0;
    const char *gc_verb = dry_run ? "would remove" : "removed";
    // Items of other kinds are neither counted nor printed.
    for (uint64_t i = 0; i < report.count; i++) {
        const reg_gc_item &item = report.items[i];
        if (item.kind == REG_GC_MANIFEST) manifests++;
        if (item.kind == REG_GC_BLOB) blobs++;
        if (item.kind == REG_GC_MANIFEST || item.kind == REG_GC_BLOB)
            printf("%s %s %s (%" PRId64 " bytes)\n", gc_verb,
                   item.kind == REG_GC_MANIFEST ? "manifest" : "blob", item.name, item.bytes);
    }
    printf("%s %" PRIu64 " untagged manifests and %" PRIu64 " blobs: %" PRId64 " bytes%s\n",
           gc_verb, manifests, blobs, report.bytes, dry_run ? "; nothing was removed" : "");
    reg_gc_report_free(&report);
    fflush(stdout);
    // A collection failure is reported through the storage's message and replaces the status from
    // the tag phase.
    if (gc_rc != 0) return fail_storage();
    return rc;
}

}  // namespace regstore
