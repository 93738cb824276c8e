// The lifecycle policy of a request (REGISTRY_LIFECYCLE_POLICY): read before
// a write it could govern, and handed to the storage as the guard of the
// tags it makes immutable. A policy that cannot be read or does not parse
// refuses every such write: a rule that cannot be read may be one that
// forbids it.
#include <cstdio>
#include <cstring>

#include "edge/oci_common.h"
#include "edge/tw_cgi.h"
#include "lifecycle/lifecycle.h"
#include "storage/reg_storage.h"

namespace {

lifecycle_policy *s_policy;

// Writes why (one line, control bytes replaced) to the error log.
void log_broken(const char *why) {
    char line[LIFECYCLE_WHY_MAX * 8] = "registry-lifecycle-policy broken: ";
    size_t used = strlen(line);
    for (const char *c = why; *c != '\0' && used + 3 < sizeof line; c++)
        line[used++] = *c == '\n' ? ';' : (static_cast<unsigned char>(*c) < 0x20 ? '?' : *c);
    line[used++] = '\n';
    fwrite(line, 1, used, stderr);
    fflush(stderr);
}

}  // namespace

extern "C" {

int oci_lifecycle_in_force(void) { return cgi_env("REGISTRY_LIFECYCLE_POLICY", "")[0] != '\0'; }

int oci_lifecycle_load(void) {
    // A responder's earlier request may have left its guard: every request
    // starts from the policy as it is on disk now.
    reg_tag_guard_set(nullptr, nullptr);
    lifecycle_policy_free(s_policy);
    s_policy = nullptr;
    if (!oci_lifecycle_in_force()) return 0;
    s_policy = lifecycle_policy_load(cgi_env("REGISTRY_LIFECYCLE_POLICY", ""));
    if (lifecycle_policy_broken(s_policy)) {
        log_broken(s_policy != nullptr ? lifecycle_policy_error(s_policy) : "out of memory");
        return -1;
    }
    reg_tag_guard_set(lifecycle_tag_guard, s_policy);
    return 0;
}

const lifecycle_policy *oci_lifecycle_policy(void) {
    return lifecycle_policy_broken(s_policy) ? nullptr : s_policy;
}

void oci_lifecycle_prepare_write(void) {
    if (oci_lifecycle_load() != 0)
        oci_send_error(403, "DENIED",
                       "the registry's lifecycle policy is broken: writes it governs are refused");
}

}  // extern "C"
