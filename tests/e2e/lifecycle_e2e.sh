#!/usr/bin/env bash
# Immutable tags through a real web server (scripts/serve LIFECYCLE=...):
# a released tag keeps the manifest it was first pushed with (a retry of the
# same push is accepted, a move is refused with 403 DENIED naming the rule),
# is never deleted, and keeps its manifest from deletion; other tags move as
# before; a pull is recorded for retention. A lifecycle policy that is broken
# refuses every manifest write and deletion, and changes nothing.
#
#   tests/e2e/lifecycle_e2e.sh   (SERVER, MODE and BUILD_DIR as for every e2e test)
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"

sha() { echo "sha256:$(sha256sum "$1" | cut -c1-64)"; }
snapshot() {
  (cd "$storage" && find . -path ./cache -prune -o -printf '%p %y %s %T@\n' | sort)
}

cat >"$work/lifecycle.json" <<'EOF'
{
  "immutable": [{"repositories": ["release/**"], "tags": ["v*"]}]
}
EOF
export LIFECYCLE=$work/lifecycle.json
check "the server starts with a lifecycle policy" start_server || finish

oci=application/vnd.oci.image.manifest.v1+json
printf '{"architecture":"amd64"}' >"$work/config"
dc=$(sha "$work/config")
check "push the config" eval 'request POST "/v2/release/app/blobs/uploads/?digest=$dc" -H "Content-Type: application/octet-stream" --data-binary @"$work/config" && expect_status 201'
# Two images that differ only in an annotation: the same blobs, two digests.
for n in 1 2; do
  printf '{"schemaVersion":2,"mediaType":"%s","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"%s","size":%d},"layers":[],"annotations":{"n":"%s"}}' \
    "$oci" "$dc" "$(wc -c <"$work/config")" "$n" >"$work/manifest$n"
done
d1=$(sha "$work/manifest1") d2=$(sha "$work/manifest2")
put() { request PUT "/v2/release/app/manifests/$1" -H "Content-Type: $oci" --data-binary @"$work/$2"; }
denied() {
  expect_status 403 && grep -q '"code":"DENIED"' "$work/body" && grep -q "$1" "$work/body" ||
    { detail="$detail; body: $(head -c 300 "$work/body")"; return 1; }
}

check "the first push of release/app:v1: 201" eval 'put v1 manifest1 && expect_status 201'
check "the same push again (a retry): 201" eval 'put v1 manifest1 && expect_status 201'
check "a push of other bytes under v1: 403 DENIED naming the rule" eval 'put v1 manifest2 && denied "rule 1 of"'
check "v1 still names the first manifest" eval 'request HEAD /v2/release/app/manifests/v1 && expect_header Docker-Content-Digest "$d1"'
check "the refused manifest was not stored" eval 'request HEAD "/v2/release/app/manifests/$d2" && expect_status 404'
check "a tag no rule names moves: latest to 1, then to 2" eval 'put latest manifest1 && expect_status 201 && put latest manifest2 && expect_status 201'
check "a push by digest is never a move: 201" eval 'put "$d2" manifest2 && expect_status 201'
check "DELETE of the tag v1: 403 DENIED" eval 'request DELETE /v2/release/app/manifests/v1 && denied immutable'
check "DELETE of the manifest v1 names: 403 DENIED" eval 'request DELETE "/v2/release/app/manifests/$d1" && denied immutable'
check "DELETE of the tag latest: 202" eval 'request DELETE /v2/release/app/manifests/latest && expect_status 202'
check "v1 is still there" eval 'request GET /v2/release/app/manifests/v1 && expect_status 200 && expect_body_file "$work/manifest1"'
check "the pull of v1 was recorded for retention" eval 'test -f "$storage/repositories/release/app/_manifests/${d1#sha256:}.pulled" || { detail="no pull record"; false; }'
check "a HEAD is no pull" eval 'request HEAD "/v2/release/app/manifests/$d2" && expect_status 200 && test ! -e "$storage/repositories/release/app/_manifests/${d2#sha256:}.pulled" || { detail="$detail; a pull record after a HEAD"; false; }'

# A broken policy: every manifest write and deletion refused, nothing changed.
printf '{"immutable": [{"repositories": ["release/**"], "tags": "v*"}]}\n' >"$work/lifecycle.json"
snapshot >"$work/before"
check "broken policy: a push of a new tag is refused (403 DENIED)" eval 'put v9 manifest2 && denied "lifecycle policy is broken"'
check "broken policy: DELETE of a manifest is refused (403 DENIED)" eval 'request DELETE "/v2/release/app/manifests/$d2" && denied "lifecycle policy is broken"'
check "broken policy: reads still answer" eval 'request GET /v2/release/app/manifests/v1 && expect_status 200'
check "broken policy: nothing in the store changed" eval 'snapshot >"$work/after" && cmp -s "$work/before" "$work/after" || { detail=$(diff "$work/before" "$work/after" | head -5); false; }'

finish
