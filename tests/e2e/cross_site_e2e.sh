#!/usr/bin/env bash
# Requests a browser sends for a page of another site, through a web server
# (SERVER: lighttpd, apache or nginx; MODE: cgi or fastcgi) under an access
# policy (AUTH=policy): alice may use alice/** and shared/**, bob bob/** and
# shared/**, and anyone may pull public/**.
#
#   - the cross-site mount: POST /v2/shared/drop/blobs/uploads/?mount=<D>&from=alice/app
#     with alice's credentials and what a browser adds to a form another
#     site's page submits (an Origin of another site, or "null", or another
#     port; Sec-Fetch-Site cross-site or same-site; a form's or plain text's
#     content type) is refused with 403 DENIED, as is every other write
#     (PATCH, PUT, DELETE) with those signs; the store is as it was, and bob
#     cannot read alice's blob through shared/drop;
#   - the same mount from the registry's own origin, and without any of
#     those headers (as registry clients send it), goes through;
#   - headless chromium with alice's credentials opens pages served on
#     another port (by localhost, another site, and by 127.0.0.1, another
#     port of the same host) whose forms submit themselves to the registry
#     (url-encoded, text/plain, multipart): each POST is refused and the
#     store does not change;
#   - Cache-Control per repository: blobs and manifests by digest of
#     public/app may be kept by shared caches (public), those of alice/app
#     only by the browser (private), with and without the file hand-off
#     (HANDOFF=1); manifests by tag are no-cache; the pages are private,
#     their style sheet public.
#
#   tests/e2e/cross_site_e2e.sh     (BUILD_DIR selects the build; default ./build)
set -uo pipefail

# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"

require_tools curl jq htpasswd chromium
# Debian's python3 with its websocket module (ui_browser.py drives chromium).
python=/usr/bin/python3
if ! "$python" -c 'import websocket' 2>/dev/null; then
  echo "FAIL setup: $python cannot import websocket (scripts/setup installs python3-websocket)"
  finish
fi

make_users alice bob
cat >"$work/access.json" <<'EOF'
{
  "realm": "registry",
  "rules": [
    {"who": ["anonymous"], "repositories": ["public/**"], "actions": ["pull"]},
    {"who": ["user:alice"], "repositories": ["alice/**", "shared/**", "public/**"], "actions": ["pull", "push", "delete"]},
    {"who": ["user:bob"], "repositories": ["bob/**", "shared/**"], "actions": ["pull", "push", "delete"]}
  ]
}
EOF
chmod 644 "$work/access.json"
export POLICY=$work/access.json AUTH=policy

check "$server (${MODE:-cgi}) with AUTH=policy starts" start_server || finish
base=http://127.0.0.1:$port
alice=(-u alice:alice-Secret1)
bob=(-u bob:bob-Secret1)

sha() { echo "sha256:$(sha256sum "$1" | cut -c1-64)"; }
code_of() { jq -r '.errors[0].code // empty' "$work/body" 2>/dev/null; }
denied() {
  expect_status 403 || return 1
  [ "$(code_of)" = DENIED ] || { detail="body is not DENIED: $(head -c 200 "$work/body")"; return 1; }
}

# ---- alice's content ---------------------------------------------------------

# push REPO FILE: a monolithic upload as alice, as a registry client sends it.
push() {
  request POST "/v2/$1/blobs/uploads/?digest=$(sha "$2")" "${alice[@]}" --data-binary @"$2" \
    -H 'Content-Type: application/octet-stream'
  expect_status 201 || { detail="blob into $1: $detail"; return 1; }
}
head -c 70000 /dev/urandom >"$work/secret"
head -c 50000 /dev/urandom >"$work/open"
printf '{"architecture":"amd64","os":"linux"}' >"$work/config"
D=$(sha "$work/secret")
OCI=application/vnd.oci.image.manifest.v1+json
manifest_of() {
  printf '{"schemaVersion":2,"mediaType":"%s","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"%s","size":%d},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"%s","size":%d}]}' \
    "$OCI" "$(sha "$work/config")" "$(wc -c <"$work/config")" "$(sha "$1")" "$(wc -c <"$1")"
}
manifest_of "$work/secret" >"$work/secret.json"
manifest_of "$work/open" >"$work/open.json"
seed() {
  push alice/app "$work/config" && push alice/app "$work/secret" && push public/app "$work/config" &&
    push public/app "$work/open" || return 1
  request PUT /v2/alice/app/manifests/v1 "${alice[@]}" -H "Content-Type: $OCI" --data-binary @"$work/secret.json"
  expect_status 201 || return 1
  request PUT /v2/public/app/manifests/v1 "${alice[@]}" -H "Content-Type: $OCI" --data-binary @"$work/open.json"
  expect_status 201
}
check "alice pushes a private image (alice/app) and a public one (public/app)" seed
request POST /v2/alice/app/blobs/uploads/ "${alice[@]}" -H 'Content-Length: 0'
upload=$(header Location)
check "alice has an upload session open" eval '[ "$status" = 202 ] && [ -n "$upload" ]'

# The store's files with their contents' digests (the policy's cache aside,
# which the programs keep themselves).
store_state() { (cd "$storage" && find . -path ./cache -prune -o -type f ! -name '*.lock' -print0 | sort -z | xargs -0 -r sha256sum); }
store_state >"$work/state-before"
unchanged() {
  store_state >"$work/state-after"
  cmp -s "$work/state-before" "$work/state-after" && return 0
  detail=$(diff "$work/state-before" "$work/state-after" | head -c 600)
  return 1
}
bob_cannot_read_drop() {
  request HEAD "/v2/shared/drop/blobs/$D" "${bob[@]}"
  expect_status 404 || { detail="bob reads alice's blob through shared/drop: $detail"; return 1; }
}
check "before: bob cannot read alice's blob through shared/drop" bob_cannot_read_drop

# ---- the cross-site mount by hand --------------------------------------------

mount_url="/v2/shared/drop/blobs/uploads/?mount=$D&from=alice/app"
form=(-H 'Content-Type: application/x-www-form-urlencoded')
# case | Origin | Sec-Fetch-Site | content type ("-": none of these headers)
while IFS='|' read -r case origin site type; do
  case=$(echo $case) origin=$(echo $origin) site=$(echo $site) type=$(echo $type)
  [ -n "$case" ] || continue
  opts=("${alice[@]}")
  [ "$origin" = - ] || opts+=(-H "Origin: ${origin//OWN/$base}")
  [ "$site" = - ] || opts+=(-H "Sec-Fetch-Site: $site")
  if [ "$type" = - ]; then opts+=(-H 'Content-Length: 0'); else opts+=(-H "Content-Type: $type" --data-binary 'x=1'); fi
  request POST "$mount_url" "${opts[@]}"
  check "cross-site mount refused: $case (403 DENIED)" denied
done <<'EOF'
the form as a browser sends it   | https://evil.example        | cross-site  | application/x-www-form-urlencoded
another site's Origin only       | https://evil.example        | -           | -
an opaque Origin (null)          | null                        | -           | -
another port's Origin            | http://127.0.0.1:1          | -           | -
Sec-Fetch-Site cross-site only   | -                           | cross-site  | -
Sec-Fetch-Site same-site only    | -                           | same-site   | -
own Origin, cross-site fetch     | OWN                         | cross-site  | -
a form's content type only       | -                           | -           | application/x-www-form-urlencoded
multipart only                   | -                           | -           | multipart/form-data; boundary=x
text/plain only                  | -                           | -           | text/plain;charset=UTF-8
EOF
# Every other write with another site's signs.
check "cross-site monolithic upload refused" eval 'request POST "/v2/shared/drop/blobs/uploads/?digest=$(sha "$work/open")" \
  "${alice[@]}" -H "Origin: https://evil.example" -H "Content-Type: application/octet-stream" \
  --data-binary @"$work/open" && denied'
check "cross-site PATCH of alice's upload refused" eval 'request PATCH "$upload" "${alice[@]}" \
  -H "Sec-Fetch-Site: cross-site" -H "Content-Type: application/octet-stream" --data-binary @"$work/open" && denied'
check "cross-site PUT of a manifest refused" eval 'request PUT /v2/alice/app/manifests/evil "${alice[@]}" \
  -H "Origin: null" -H "Content-Type: $OCI" --data-binary @"$work/secret.json" && denied'
check "cross-site DELETE of a tag refused" eval 'request DELETE /v2/alice/app/manifests/v1 "${alice[@]}" \
  -H "Origin: https://evil.example" && denied'
check "cross-site DELETE of a blob refused" eval 'request DELETE "/v2/alice/app/blobs/$D" "${alice[@]}" \
  -H "Sec-Fetch-Site: same-site" && denied'
check "the store is as it was (the refused writes changed nothing)" unchanged
check "after: bob still cannot read alice's blob through shared/drop" bob_cannot_read_drop
check "the refusals are in the log as access lines with action=cross-site, result=denied" eval \
  'grep -aq "registry-access user=alice addr=127.0.0.1 action=cross-site repository=shared/drop digest=- reference=- result=denied" "$work/server.log" ||
   { detail="no such line: $(grep -a result=denied "$work/server.log" | head -n 2)"; false; }'
check "reads from another site's page still answer" eval 'request GET /v2/alice/app/manifests/v1 "${alice[@]}" \
  -H "Origin: https://evil.example" -H "Sec-Fetch-Site: cross-site" && expect_status 200'

# ---- chromium, from pages of another port ------------------------------------

# Pages that submit a form to the registry as soon as they load: the mount
# url-encoded, as text/plain and as multipart, each into a repository of its
# own under shared/.
attacker=$work/attacker
mkdir -p "$attacker"
attack_page() {
  local name=$1 enctype=$2
  cat >"$attacker/$name.html" <<EOF
<!doctype html><html><body>
<form method="post" enctype="$enctype" action="$base/v2/shared/$name/blobs/uploads/?mount=$D&amp;from=alice/app">
<input type="hidden" name="x" value="1"></form>
<script>document.forms[0].submit()</script>
</body></html>
EOF
}
attack_page form application/x-www-form-urlencoded
attack_page text text/plain
attack_page multi multipart/form-data
attacker_port=$((20000 + RANDOM % 40000))
while port_in_use "$attacker_port"; do attacker_port=$((20000 + RANDOM % 40000)); done
(cd "$attacker" && exec "$python" -m http.server "$attacker_port" --bind 127.0.0.1 >/dev/null 2>&1) &
own_pids+=($!)
for _ in $(seq 1 50); do port_in_use "$attacker_port" && break; sleep 0.1; done
pages=$work/pages
mkdir -p "$pages"
# localhost is another site than 127.0.0.1; 127.0.0.1 on another port is
# the same site but another origin.
jq -n --arg x "http://localhost:$attacker_port" --arg y "http://127.0.0.1:$attacker_port" \
  '[{auth: "alice:alice-Secret1"},
    {open: ($x + "/form.html"), until: "/blobs/uploads/", name: "form"},
    {open: ($x + "/text.html"), until: "/blobs/uploads/", name: "text"},
    {open: ($y + "/multi.html"), until: "/blobs/uploads/", name: "multi"},
    {open: ($y + "/form.html"), until: "/blobs/uploads/", name: "port"}]' >"$work/steps.json"
check "chromium as alice opens the other pages, which submit their forms" eval \
  '"$python" "$top/tests/e2e/ui_browser.py" "$work/steps.json" "$pages" 2>"$work/browser.err" ||
   { detail=$(tail -n 3 "$work/browser.err" | tr "\n" " "); false; }'
stop_own
page_refused() {
  [ -s "$pages/$1.json" ] || { detail="no page $1"; return 1; }
  jq -e 'any(.documents[]; .method == "POST" and (.url | contains("/blobs/uploads/")) and .status == 403)' \
    "$pages/$1.json" >/dev/null && return 0
  detail="documents: $(jq -c '.documents // .error' "$pages/$1.json" | head -c 600)"
  return 1
}
for name in form text multi port; do
  check "chromium's $name POST reached the registry and was refused (403)" page_refused "$name"
done
check "the store is as it was after chromium's visits" unchanged
bob_cannot_read_targets() {
  local repo
  for repo in drop form text multi; do
    request HEAD "/v2/shared/$repo/blobs/$D" "${bob[@]}"
    expect_status 404 || { detail="shared/$repo: $detail"; return 1; }
  done
}
check "bob cannot read alice's blob through what the forms aimed at" bob_cannot_read_targets

# ---- what registry clients send still works ------------------------------------

check "the mount without a browser's headers (a registry client): 201" eval \
  'request POST "/v2/shared/plain/blobs/uploads/?mount=$D&from=alice/app" "${alice[@]}" -H "Content-Length: 0" &&
   expect_status 201'
check "the mount from the registry's own origin: 201" eval \
  'request POST "/v2/shared/own/blobs/uploads/?mount=$D&from=alice/app" "${alice[@]}" -H "Content-Length: 0" \
   -H "Origin: $base" -H "Sec-Fetch-Site: same-origin" && expect_status 201'
check "alice's upload goes on without a browser's headers: PATCH 202, PUT 201" eval \
  'request PATCH "$upload" "${alice[@]}" -H "Content-Type: application/octet-stream" --data-binary @"$work/open" &&
   expect_status 202 && request PUT "$upload?digest=$(sha "$work/open")" "${alice[@]}" -H "Content-Length: 0" &&
   expect_status 201'
check "bob reads what alice mounted into shared/plain herself" eval \
  'request GET "/v2/shared/plain/blobs/$D" "${bob[@]}" && expect_status 200 && expect_body_file "$work/secret"'

# ---- Cache-Control per repository ----------------------------------------------

# cache_is WHO METHOD PATH VALUE
cache_is() {
  local who=$1 method=$2 path=$3 want=$4 opts=()
  [ "$who" = alice ] && opts=("${alice[@]}")
  request "$method" "$path" "${opts[@]}"
  expect_status 200 && expect_header Cache-Control "$want"
}
public_cache='public, max-age=31536000, immutable'
private_cache='private, max-age=31536000, immutable'
dm_secret=$(sha "$work/secret.json")
dm_open=$(sha "$work/open.json")
cache_checks() {
  local what=$1
  check "$what: public/app blob, anonymous GET: $public_cache" cache_is anonymous GET "/v2/public/app/blobs/$(sha "$work/open")" "$public_cache"
  check "$what: public/app blob, alice's GET (anonymous may pull it too): public" cache_is alice GET "/v2/public/app/blobs/$(sha "$work/open")" "$public_cache"
  check "$what: public/app blob, anonymous HEAD: public" cache_is anonymous HEAD "/v2/public/app/blobs/$(sha "$work/open")" "$public_cache"
  check "$what: alice/app blob, alice's GET: $private_cache" cache_is alice GET "/v2/alice/app/blobs/$D" "$private_cache"
  check "$what: alice/app blob, alice's HEAD: private" cache_is alice HEAD "/v2/alice/app/blobs/$D" "$private_cache"
  check "$what: alice/app manifest by digest: private" cache_is alice GET "/v2/alice/app/manifests/$dm_secret" "$private_cache"
  check "$what: public/app manifest by digest: public" cache_is anonymous GET "/v2/public/app/manifests/$dm_open" "$public_cache"
  check "$what: alice/app manifest by tag: private, no-cache" cache_is alice GET /v2/alice/app/manifests/v1 "private, no-cache"
  check "$what: public/app manifest by tag: no-cache" cache_is anonymous GET /v2/public/app/manifests/v1 "no-cache"
}
cache_checks "served by the program"
check "the page of alice/app: private" eval 'request GET /ui/repo/alice/app "${alice[@]}" && expect_status 200 &&
  [[ "$(header Cache-Control)" == private* ]] || { detail="${detail:-Cache-Control: $(header Cache-Control)}"; false; }'
check "the page of public/app: private too (it shows what the user may do)" eval 'request GET /ui/repo/public/app &&
  expect_status 200 && [[ "$(header Cache-Control)" == private* ]] || { detail="${detail:-Cache-Control: $(header Cache-Control)}"; false; }'
check "the pages' style sheet: public" eval 'request GET /ui/static/style.css && expect_status 200 &&
  [[ "$(header Cache-Control)" == public* ]] || { detail="${detail:-Cache-Control: $(header Cache-Control)}"; false; }'

# The same with the file hand-off on: a whole GET of a blob (these are)
# names the file for the web server to send (handoff_e2e.sh shows which
# are handed off), under the program's headers.
stop_server
check "$server (${MODE:-cgi}) with HANDOFF=1 starts" eval 'HANDOFF=1 start_server'
if [ -n "$server_pid" ]; then
  base=http://127.0.0.1:$port
  cache_checks "handed off"
  check "handed off: alice's blob comes whole" eval 'request GET "/v2/alice/app/blobs/$D" "${alice[@]}" &&
    expect_body_file "$work/secret"'
fi
stop_server

check "the store keeps its invariants" eval '"$build_dir/tests/check_store" "$storage" >"$work/check" 2>&1 ||
  { detail=$(head -c 600 "$work/check"); false; }'
finish
