#!/usr/bin/env bash
# Tenants that stay apart, through a web server (SERVER: lighttpd, apache or
# nginx; MODE: cgi or fastcgi) with scripts/serve AUTH=policy. alice may
# push and pull alice/** and shared/**, bob bob/** and shared/**:
#
#   - an upload id alone (it is in every Location, so in logs) gives bob
#     nothing of alice's upload: its status, an append, a finish and a
#     cancel through bob/x are 404 BLOB_UPLOAD_UNKNOWN and change nothing;
#     alice then finishes her upload; an upload is not even hers through
#     another of her repositories;
#   - a manifest of bob's naming alice's blob as a layer with "urls" is
#     taken (foreign layers keep pushing), but neither the put nor a later
#     regstore link-blobs lets bob read the blob through his repository;
#   - a Content-Range whose count of bytes does not fit in 63 bits gets a
#     clean 4xx, and the upload goes on;
#   - a manifest put refused for naming a blob the repository does not hold
#     leaves that blob's modification time (its age for gc) as it was.
#
#   tests/e2e/tenants_e2e.sh     (BUILD_DIR selects the build; default ./build)
set -uo pipefail

# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"

require_tools jq htpasswd curl sha256sum stat

make_users alice bob

cat >"$work/access.json" <<'EOF'
{
  "realm": "registry",
  "rules": [
    {"who": ["user:alice"], "repositories": ["alice/**", "shared/**"], "actions": ["pull", "push", "delete"]},
    {"who": ["user:bob"], "repositories": ["bob/**", "shared/**"], "actions": ["pull", "push", "delete"]}
  ]
}
EOF
chmod 644 "$work/access.json"
export POLICY=$work/access.json AUTH=policy

regstore=$build_dir/tools/regstore
check "$server (${MODE:-cgi}) with AUTH=policy starts" start_server || finish

as() {
  local user=$1
  shift
  request "$@" -u "$user:$user-Secret1"
}
expect_code() {
  local code
  code=$(jq -r '.errors[0].code' "$work/body" 2>/dev/null)
  [ "$code" = "$1" ] && return 0
  detail="${detail:+$detail; }error code '$code', expected $1 (body $(head -c 200 "$work/body"))"
  return 1
}
# The store's files with their contents' digests and modification times:
# what a refused request must leave as it was (but the cache of what the
# programs derive from the policy).
store_state() {
  (cd "$storage" && find . -path ./cache -prune -o -type f ! -name '*.lock' -printf '%p %T@ %s\n' |
    sort)
}
same_state() {
  store_state >"$work/state-after"
  cmp -s "$1" "$work/state-after" && return 0
  detail="the store changed: $(diff "$1" "$work/state-after" | head -c 600)"
  return 1
}
sha() { echo "sha256:$(sha256sum "$1" | cut -c1-64)"; }

# ---- an upload belongs to who began it, where it began ------------------------

head -c 3000 /dev/urandom >"$work/part1"
head -c 2000 /dev/urandom >"$work/part2"
cat "$work/part1" "$work/part2" >"$work/whole"
whole_d=$(sha "$work/whole")
part1_d=$(sha "$work/part1")

begin_alice_upload() {
  as alice POST /v2/alice/app/blobs/uploads/ -H 'Content-Length: 0'
  expect_status 202 || return 1
  upload_id=$(header Docker-Upload-UUID)
  [ ${#upload_id} = 36 ] || { detail="no upload id: '$upload_id'"; return 1; }
  as alice PATCH "/v2/alice/app/blobs/uploads/$upload_id" --data-binary @"$work/part1" \
    -H 'Content-Type: application/octet-stream' -H 'Content-Range: 0-2999'
  expect_status 202 && expect_header Range 0-2999
}
check "alice begins an upload in alice/app and sends its first 3000 bytes" begin_alice_upload
store_state >"$work/state-upload"

# bob_step NAME METHOD QUERY [curl options]: bob's request on alice's upload
# through bob/x: 404 BLOB_UPLOAD_UNKNOWN, no Range told, the store as it was.
bob_step() {
  local method=$1 query=$2
  shift 2
  as bob "$method" "/v2/bob/x/blobs/uploads/$upload_id$query" "$@"
  expect_status 404 || return 1
  if [ "$method" != HEAD ]; then expect_code BLOB_UPLOAD_UNKNOWN || return 1; fi
  expect_no_header Range || return 1
  same_state "$work/state-upload"
}
check "bob cannot see the status of alice's upload through bob/x (GET)" bob_step GET ''
check "bob cannot see the status of alice's upload through bob/x (HEAD)" bob_step HEAD ''
check "bob cannot append to alice's upload through bob/x" bob_step PATCH '' \
  --data-binary @"$work/part2" -H 'Content-Type: application/octet-stream' -H 'Content-Range: 3000-4999'
check "bob cannot finish alice's upload through bob/x, with her bytes named" bob_step PUT \
  "?digest=$part1_d" -H 'Content-Length: 0'
check "bob cannot finish alice's upload through bob/x, with a last piece" bob_step PUT \
  "?digest=$whole_d" --data-binary @"$work/part2" -H 'Content-Type: application/octet-stream'
check "bob cannot cancel alice's upload through bob/x" bob_step DELETE ''
check "bob reaches nothing of alice's bytes through bob/x" eval \
  'as bob GET "/v2/bob/x/blobs/$part1_d" && expect_status 404'
check "alice's upload is not hers through another of her repositories (shared/x)" eval \
  'as alice GET "/v2/shared/x/blobs/uploads/$upload_id" && expect_status 404 &&
   expect_code BLOB_UPLOAD_UNKNOWN && same_state "$work/state-upload"'
check "alice's upload is intact: 3000 bytes" eval \
  'as alice GET "/v2/alice/app/blobs/uploads/$upload_id" && expect_status 204 &&
   expect_header Range 0-2999'
check "alice finishes her upload, and reads it back" eval \
  'as alice PUT "/v2/alice/app/blobs/uploads/$upload_id?digest=$whole_d" \
     --data-binary @"$work/part2" -H "Content-Type: application/octet-stream" &&
   expect_status 201 && as alice GET "/v2/alice/app/blobs/$whole_d" && expect_status 200 &&
   expect_body_file "$work/whole"'
check "bob still cannot read alice's blob through bob/x" eval \
  'as bob GET "/v2/bob/x/blobs/$whole_d" && expect_status 404'

# ---- a Content-Range past 63 bits --------------------------------------------

range_refused() {
  local range=$1 expected=$2
  as alice PATCH "/v2/alice/app/blobs/uploads/$range_id" --data-binary 'abc' \
    -H 'Content-Type: application/octet-stream' -H "Content-Range: $range"
  expect_status "$expected" || return 1
  expect_code BLOB_UPLOAD_INVALID || return 1
  as alice GET "/v2/alice/app/blobs/uploads/$range_id"
  expect_status 204 && expect_header Range 0-0
}
check "alice begins another upload" eval \
  'as alice POST /v2/alice/app/blobs/uploads/ -H "Content-Length: 0" && expect_status 202 &&
   range_id=$(header Docker-Upload-UUID) && [ ${#range_id} = 36 ]'
check "Content-Range 0-9223372036854775807 (2^63 bytes): 400, the upload untouched" \
  range_refused 0-9223372036854775807 400
check "Content-Range 9223372036854775807-9223372036854775807: 416, the upload untouched" \
  range_refused 9223372036854775807-9223372036854775807 416
check "Content-Range 0-18446744073709551616: 416, the upload untouched" \
  range_refused 0-18446744073709551616 416
check "the upload goes on with a range that fits" eval \
  'as alice PATCH "/v2/alice/app/blobs/uploads/$range_id" --data-binary abc \
     -H "Content-Type: application/octet-stream" -H "Content-Range: 0-2" &&
   expect_status 202 && expect_header Range 0-2'

# ---- a layer with "urls", and regstore link-blobs -----------------------------

head -c 4000 /dev/urandom >"$work/secret"
secret_d=$(sha "$work/secret")
printf '{"architecture":"amd64","os":"linux","tenant":"bob"}' >"$work/config"
config_d=$(sha "$work/config")
manifest_naming() { # LAYER_EXTRA: a manifest of bob's config and alice's secret as its layer
  printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",'
  printf '"config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"%s","size":%s},' \
    "$config_d" "$(stat -c %s "$work/config")"
  printf '"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"%s","size":%s%s}]}' \
    "$secret_d" "$(stat -c %s "$work/secret")" "$1"
}
check "alice pushes her secret blob into alice/app" eval \
  'as alice POST "/v2/alice/app/blobs/uploads/?digest=$secret_d" --data-binary @"$work/secret" \
     -H "Content-Type: application/octet-stream" && expect_status 201'
check "bob pushes his config into bob/y and bob/z" eval \
  'as bob POST "/v2/bob/y/blobs/uploads/?digest=$config_d" --data-binary @"$work/config" \
     -H "Content-Type: application/octet-stream" && expect_status 201 &&
   as bob POST "/v2/bob/z/blobs/uploads/?digest=$config_d" --data-binary @"$work/config" \
     -H "Content-Type: application/octet-stream" && expect_status 201'
manifest_naming ',"urls":["https://example.com/layer.tar.gz"]' >"$work/foreign.json"
check "bob's manifest naming alice's digest as a layer with urls is taken (201)" eval \
  'as bob PUT /v2/bob/y/manifests/v1 --data-binary @"$work/foreign.json" \
     -H "Content-Type: application/vnd.oci.image.manifest.v1+json" && expect_status 201'
check "bob cannot read alice's blob through bob/y after the put" eval \
  'as bob GET "/v2/bob/y/blobs/$secret_d" && expect_status 404'
link_blobs() {
  "$regstore" --root "$storage" link-blobs >"$work/rs.out" 2>"$work/rs.err" ||
    { detail="regstore link-blobs failed: $(cat "$work/rs.err")"; return 1; }
  # What regstore (root) made belongs to the user the programs run as.
  chown -R --reference="$storage" "$storage"
}
check "regstore link-blobs runs" link_blobs
check "bob cannot read alice's blob through bob/y after link-blobs" eval \
  'as bob GET "/v2/bob/y/blobs/$secret_d" && expect_status 404 &&
   as bob HEAD "/v2/bob/y/blobs/$secret_d" && expect_status 404'
check "bob reads his own config through bob/y, alice her blob through alice/app" eval \
  'as bob GET "/v2/bob/y/blobs/$config_d" && expect_status 200 &&
   as alice GET "/v2/alice/app/blobs/$secret_d" && expect_status 200 && expect_body_file "$work/secret"'

# ---- a refused manifest put touches nothing -----------------------------------

blob_file() { local d=${1#sha256:}; echo "$storage/blobs/sha256/${d:0:2}/$d"; }
manifest_naming '' >"$work/naming.json"
check "a manifest put refused for naming alice's blob leaves the store and the blob's age as they were" eval \
  'touch -d "2020-01-02 03:04:05" "$(blob_file "$secret_d")" "$(blob_file "$config_d")" &&
   store_state >"$work/state-put" &&
   as bob PUT /v2/bob/z/manifests/v1 --data-binary @"$work/naming.json" \
     -H "Content-Type: application/vnd.oci.image.manifest.v1+json" &&
   expect_status 400 && expect_code MANIFEST_BLOB_UNKNOWN && same_state "$work/state-put" &&
   [ "$(stat -c %Y "$(blob_file "$secret_d")")" = "$(date -d "2020-01-02 03:04:05" +%s)" ] ||
   { detail=${detail:-"the blob was touched: $(stat -c %y "$(blob_file "$secret_d")")"}; false; }'
check "an accepted put touches the blobs its repository holds" eval \
  'as alice POST "/v2/alice/app/blobs/uploads/?digest=$config_d" --data-binary @"$work/config" \
     -H "Content-Type: application/octet-stream" && expect_status 201 &&
   touch -d "2020-01-02 03:04:05" "$(blob_file "$secret_d")" &&
   as alice PUT /v2/alice/app/manifests/v1 --data-binary @"$work/naming.json" \
     -H "Content-Type: application/vnd.oci.image.manifest.v1+json" && expect_status 201 &&
   [ "$(stat -c %Y "$(blob_file "$secret_d")")" -gt "$(date -d "2020-01-02 03:04:05" +%s)" ]'
stop_server

check "the store keeps its invariants" eval '"$build_dir/tests/check_store" "$storage" >"$work/check" 2>&1 ||
  { detail=$(head -c 600 "$work/check"); false; }'
finish
