#!/usr/bin/env bash
# One store, two hosts, on CephFS: starts a one-machine Ceph cluster from
# Debian's daemons in the scratch folder (tests/e2e/ceph_cluster.sh: one
# monitor, one manager, one BlueStore OSD on a sparse file, one MDS, a CephFS
# file system), mounts it twice with ceph-fuse, and serves the same storage
# root through lighttpd over the first mount and nginx over the second.
# Then, each checked byte for byte against the digests:
#
#   - skopeo pushes an image index through one host and pulls it through the
#     other;
#   - both hosts take pushes of the same blobs and the same manifest under
#     the same tag at the same moment (curl), and skopeo pushes one image
#     through both at once;
#   - a chunked upload is appended through one host and finished through
#     the other (and one whose chunks alternate between the hosts);
#   - `regstore gc --delete-untagged` runs in a loop on the first mount
#     while pushes (skipping a shared blob when a HEAD finds it), deletes
#     and pulls go through the hosts (the races of the operations manual):
#     no pull of a completely pushed tag may fail;
#   - a process on each mount works on one upload at once, CEPH_ROUNDS times
#     (default 40): an append through one and the finish through the other
#     must take turns (0 violations);
#   - the file system's behaviour across the two clients that the store
#     relies on: a rename into another directory through one mount seen at
#     once through the other, open-file-description locks held against the
#     other client, the user.tarnwick.retired attribute, a modification time
#     set through one read back through the other.
#
# Measured and printed: skopeo push and pull of an image with a layer of
# CEPH_BENCH_MIB MiB (default 256) through lighttpd over CephFS against the
# same through lighttpd over the local disk, and their ratio; the time of a
# gc over the store on CephFS (and of a dry run); the
# cluster's start time; the peak memory (RSS) of the Ceph daemons and the
# FUSE clients, sampled every second.
#
# The kernel's CephFS client is not used: it is reported whether this
# kernel could mount CephFS at all (here it cannot: no ceph file system and
# no module support), and the test runs on FUSE.
#
# Everything it started is stopped on every way out: the servers, then the
# two mounts, the MDS, the OSD, the manager and the monitor, in that order,
# each awaited, and the scratch folder (with the OSD's file) removed. Skips
# (exit 0, a SKIP line) only where FUSE is missing; anything else that keeps
# Ceph from working is a failure.
#
#   tests/e2e/ceph_e2e.sh     (BUILD_DIR selects the build; default ./build)
set -uo pipefail

# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/two_hosts.sh
. "$(dirname "$0")/two_hosts.sh"

rounds=${CEPH_ROUNDS:-40}
gc_seconds=${CEPH_GC_SECONDS:-20}
bench_mib=${CEPH_BENCH_MIB:-256}
check_store=$build_dir/tests/check_store
regstore=$build_dir/tools/regstore
cluster_script=$top/tests/e2e/ceph_cluster.sh
cluster=$work/cluster
mnt1=$work/mnt1
mnt2=$work/mnt2

if [ ! -c /dev/fuse ] || ! grep -qw fuse /proc/filesystems 2>/dev/null; then
  echo "SKIP CephFS: FUSE is missing here (no /dev/fuse or no fuse in /proc/filesystems), and ceph-fuse needs it"
  exit 0
fi
for tool in ceph ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse skopeo jq setfattr getfattr python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "FAIL setup: $tool is needed (scripts/setup installs ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse ceph-common attr)"
    finish
  fi
done
for program in "$regstore" "$check_store" "$build_dir/tests/fault/store_worker"; do
  [ -x "$program" ] || { echo "FAIL setup: $program is missing; build first"; finish; }
done
[ "$(id -u)" = 0 ] || { echo "FAIL setup: the Ceph daemons and FUSE mounts need root, and this is $(id -un)"; finish; }

# The kernel client: only where the kernel has CephFS (built in, or as a
# module it can load).
if grep -qw ceph /proc/filesystems 2>/dev/null; then
  echo "NOTE kernel CephFS client: this kernel has it, but this test mounts with ceph-fuse only"
elif [ -e /proc/modules ] && modprobe -n ceph >/dev/null 2>&1; then
  echo "NOTE kernel CephFS client: loadable here as a module, but this test mounts with ceph-fuse only"
else
  echo "NOTE kernel CephFS client: cannot be used here (no ceph in /proc/filesystems" \
    "and $([ -e /proc/modules ] && echo 'no ceph module' || echo 'no module support'))": ceph-fuse only
fi

# ---- stopping all of it, whatever happens -----------------------------------

sampler_pid=
teardown_seconds=
ceph_cleanup() {
  local start=$SECONDS
  [ -n "$sampler_pid" ] && { kill "$sampler_pid" 2>/dev/null; wait "$sampler_pid" 2>/dev/null; }
  sampler_pid=
  stop_servers
  if [ -e "$cluster/ceph.conf" ]; then
    bash "$cluster_script" stop "$cluster" || echo "     (the cluster did not stop cleanly: see above)"
  fi
  teardown_seconds=$((SECONDS - start))
}
on_exit() {
  ceph_cleanup
  cleanup
}
trap on_exit EXIT

# ---- the cluster and two mounts ---------------------------------------------

start_cluster() {
  local t0=$SECONDS
  bash "$cluster_script" start "$cluster" 2>"$work/log/cluster.err" ||
    { detail=$(tail -n 3 "$work/log/cluster.err" | tr '\n' ' '); return 1; }
  started_in=$((SECONDS - t0))
  bash "$cluster_script" mount "$cluster" "$mnt1" 2>>"$work/log/cluster.err" &&
    bash "$cluster_script" mount "$cluster" "$mnt2" 2>>"$work/log/cluster.err" ||
    { detail=$(tail -n 3 "$work/log/cluster.err" | tr '\n' ' '); return 1; }
  echo ready >"$mnt1/probe" && [ "$(cat "$mnt2/probe")" = ready ] && rm "$mnt2/probe" ||
    { detail="a file written through one mount does not read back through the other"; return 1; }
}
check "a one-machine Ceph cluster (mon, mgr, BlueStore OSD on a file, MDS), CephFS mounted twice with ceph-fuse" \
  start_cluster || finish
echo "     (HEALTH_OK with an active MDS in ${started_in} s; $(ceph -c "$cluster/ceph.conf" version 2>/dev/null))"

# Memory: the resident size of every Ceph daemon and FUSE client, once a
# second, into $work/rss ("SECONDS NAME PID KIB" lines).
sample_memory() {
  local pid name rss
  while :; do
    for pid in $(bash "$cluster_script" pids "$cluster"); do
      name=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
      rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
      [ -n "$rss" ] && echo "$SECONDS $name $pid $rss"
    done >>"$work/rss"
    sleep 1
  done
}
: >"$work/rss"
sample_memory &
sampler_pid=$!

# ---- what the store relies on, across the two clients ------------------------

# Each case: a name, then what runs (with $mnt1 and $mnt2 as the two hosts).
rename_across_dirs() {
  mkdir -p "$mnt1/fs/a" "$mnt1/fs/b" && head -c 100000 /dev/urandom >"$mnt1/fs/a/f.tmp" &&
    ls "$mnt2/fs/b" >/dev/null && mv "$mnt1/fs/a/f.tmp" "$mnt1/fs/b/f" &&
    [ ! -e "$mnt2/fs/a/f.tmp" ] && cmp -s "$mnt1/fs/b/f" "$mnt2/fs/b/f" ||
    { detail="the renamed file is not seen whole under its new name only"; return 1; }
}
ofd_lock_across_clients() {
  local out
  out=$(python3 - "$mnt1/fs/lock" "$mnt2/fs/lock" <<'EOF'
import fcntl, os, struct, sys
F_OFD_SETLK = 37  # Linux
lock = struct.pack('hhqqi', fcntl.F_WRLCK, 0, 0, 0, 0)
unlock = struct.pack('hhqqi', fcntl.F_UNLCK, 0, 0, 0, 0)
a = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
b = os.open(sys.argv[2], os.O_RDWR)
fcntl.fcntl(a, F_OFD_SETLK, lock)
try:
    fcntl.fcntl(b, F_OFD_SETLK, lock)
    print("the second client got the lock the first holds")
    sys.exit(1)
except BlockingIOError:
    pass
fcntl.fcntl(a, F_OFD_SETLK, unlock)
fcntl.fcntl(b, F_OFD_SETLK, lock)
print("ok")
EOF
  ) && [ "$out" = ok ] || { detail="$out"; return 1; }
}
retired_attribute_across_clients() {
  echo x >"$mnt1/fs/upload" && ls -l "$mnt2/fs/upload" >/dev/null &&
    setfattr -n user.tarnwick.retired -v 1 "$mnt1/fs/upload" &&
    [ "$(getfattr --only-values -n user.tarnwick.retired "$mnt2/fs/upload" 2>/dev/null)" = 1 ] ||
    { detail="the mark set through one mount is not read through the other"; return 1; }
}
mtime_across_clients() {
  echo x >"$mnt1/fs/old" && touch -d '2020-01-02 03:04:05' "$mnt1/fs/old" &&
    [ "$(stat -c %Y "$mnt2/fs/old")" = "$(date -d '2020-01-02 03:04:05' +%s)" ] &&
    touch "$mnt2/fs/old" && [ $(($(date +%s) - $(stat -c %Y "$mnt1/fs/old"))) -le 2 ] ||
    { detail="a time set through one mount reads back otherwise through the other"; return 1; }
}
for case in rename_across_dirs ofd_lock_across_clients retired_attribute_across_clients mtime_across_clients; do
  check "CephFS across the two clients: ${case//_/ }" "$case"
done
rm -rf "$mnt1/fs"

# ---- two web servers, one over each mount -----------------------------------

check "lighttpd over the first mount" serve_over lighttpd "$mnt1" || finish
check "nginx over the second mount" serve_over nginx "$mnt2" || finish
light=${ports[0]} ngx=${ports[1]}
echo "     (lighttpd on $light, nginx on $ngx)"

images=$work/images
check "test images" make_images || finish

skopeo_across() {
  local d out
  d=$(digest_of index)
  run push "${sk[@]}" copy --all --retry-times 0 --preserve-digests --dest-tls-verify=false \
    "oci:$images/index:v1" "docker://127.0.0.1:$light/shared/index:v1" || return 1
  run pull "${sk[@]}" copy --all --retry-times 0 --preserve-digests --src-tls-verify=false \
    "docker://127.0.0.1:$ngx/shared/index:v1" "oci:$work/pulled:v1" || return 1
  out=$(diff -r "$images/index/blobs" "$work/pulled/blobs" 2>&1) || { detail=$(head -n 2 <<<"$out"); return 1; }
  [ "$(jq -r '.manifests[0].digest' "$work/pulled/index.json")" = "$d" ] ||
    { detail="the pulled index names another digest"; return 1; }
}
check "skopeo --all pushes an index through lighttpd and pulls it through nginx, byte-identical" skopeo_across

# ---- the same blobs and manifests through both hosts at once ----------------

oci=application/vnd.oci.image.manifest.v1+json
# push_image PORT DIR REPO TAG: the blobs of DIR (config, layer1, layer2;
# layer2 as POST, PATCH, PUT, the others in one POST), then the manifest;
# prints each status, and the manifest put's seconds after its status.
push_image() {
  local port=$1 dir=$2 repo=$3 tag=$4 f hex location
  for f in config layer1; do
    hex=$(sha "$dir/$f")
    curl -s --max-time 120 -o /dev/null -w '%{http_code}\n' -X POST --data-binary @"$dir/$f" \
      -H 'Content-Type: application/octet-stream' \
      "http://127.0.0.1:$port/v2/$repo/blobs/uploads/?digest=sha256:$hex"
  done
  hex=$(sha "$dir/layer2")
  location=$(curl -s --max-time 60 -D - -o /dev/null -X POST -H 'Content-Length: 0' \
    "http://127.0.0.1:$port/v2/$repo/blobs/uploads/" | tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
  curl -s --max-time 120 -o /dev/null -w '%{http_code}\n' -X PATCH --data-binary @"$dir/layer2" \
    "http://127.0.0.1:$port$location"
  curl -s --max-time 120 -o /dev/null -w '%{http_code}\n' -X PUT -H 'Content-Length: 0' \
    "http://127.0.0.1:$port$location?digest=sha256:$hex"
  curl -s --max-time 60 -o /dev/null -w '%{http_code} %{time_total}\n' -X PUT -H "Content-Type: $oci" \
    --data-binary @"$dir/manifest" "http://127.0.0.1:$port/v2/$repo/manifests/$tag"
}
make_image_files() {
  local dir=$1
  mkdir -p "$dir"
  head -c $((3 * 1048576 + RANDOM)) /dev/urandom >"$dir/layer1"
  head -c $((1048576 + RANDOM)) /dev/urandom >"$dir/layer2"
  printf '{"architecture":"amd64","os":"linux","n":"%s"}' "$dir" >"$dir/config"
  printf '{"schemaVersion":2,"mediaType":"%s","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:%s","size":%d},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"sha256:%s","size":%d},{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"sha256:%s","size":%d}]}' \
    "$oci" "$(sha "$dir/config")" "$(wc -c <"$dir/config")" "$(sha "$dir/layer1")" "$(wc -c <"$dir/layer1")" \
    "$(sha "$dir/layer2")" "$(wc -c <"$dir/layer2")" >"$dir/manifest"
}
same_pushes_through_both() {
  local n dir statuses port f body=$work/same.body
  for n in $(seq 1 "${CEPH_SAME_ROUNDS:-4}"); do
    dir=$work/same-$n
    make_image_files "$dir"
    push_image "$light" "$dir" same "t$((n % 3))" >"$dir/status.light" &
    push_image "$ngx" "$dir" same "t$((n % 3))" >"$dir/status.ngx"
    wait $!
    statuses=$(cat "$dir/status.light" "$dir/status.ngx" | cut -d' ' -f1 | sort | uniq -c | tr -s ' \n' ' ')
    [ "$(cat "$dir/status.light" "$dir/status.ngx" | cut -d' ' -f1 | sort -u | tr '\n' ' ')" = "201 202 " ] ||
      { detail="round $n: statuses $statuses"; return 1; }
    cat "$dir/status.light" "$dir/status.ngx" | awk 'NF == 2 {print $2}' >>"$work/same.seconds"
    for port in "$light" "$ngx"; do
      [ "$(curl -s -o "$body" -w '%{http_code}' -H "Accept: $oci" \
        "http://127.0.0.1:$port/v2/same/manifests/t$((n % 3))")" = 200 ] && cmp -s "$body" "$dir/manifest" ||
        { detail="round $n: the tag through :$port does not give the manifest pushed"; return 1; }
      for f in config layer1 layer2; do
        verify_get "$port" same "$(sha "$dir/$f")" "$body" >"$work/same.why" ||
          { detail="round $n: $(cat "$work/same.why")"; return 1; }
      done
    done
  done
  # A put that replaces the name the other host has just written waits for
  # the MDS (deployment.md, CephFS): the slowest of them shows for how long.
  echo "     (manifest puts through both hosts at once: $(sort -n "$work/same.seconds" |
    awk '{a[NR] = $1} END {printf "median %.2f s, slowest %.2f s of %d", a[int((NR + 1) / 2)], a[NR], NR}'))"
}
check "the same blobs and manifest pushed through both hosts at once: all accepted, the tag gives them whole through both" \
  same_pushes_through_both

skopeo_through_both_at_once() {
  local d port
  d=$(digest_of oci)
  timeout 300 "${sk[@]}" copy --retry-times 0 --preserve-digests --dest-tls-verify=false \
    "oci:$images/oci:v1" "docker://127.0.0.1:$light/twice/oci:v1" >"$work/log/twice1.out" 2>&1 &
  local first=$!
  timeout 300 "${sk[@]}" copy --retry-times 0 --preserve-digests --dest-tls-verify=false \
    "oci:$images/oci:v1" "docker://127.0.0.1:$ngx/twice/oci:v1" >"$work/log/twice2.out" 2>&1 ||
    { detail="push through nginx: $(tail -n 2 "$work/log/twice2.out")"; wait $first; return 1; }
  wait $first || { detail="push through lighttpd: $(tail -n 2 "$work/log/twice1.out")"; return 1; }
  for port in "$light" "$ngx"; do
    rm -rf "$work/twice-pulled"
    run "twice-pull-$port" "${sk[@]}" copy --retry-times 0 --preserve-digests --src-tls-verify=false \
      "docker://127.0.0.1:$port/twice/oci:v1" "oci:$work/twice-pulled:v1" || return 1
    diff -r "$images/oci/blobs" "$work/twice-pulled/blobs" >/dev/null &&
      [ "$(jq -r '.manifests[0].digest' "$work/twice-pulled/index.json")" = "$d" ] ||
      { detail="the pull through :$port differs from the image pushed"; return 1; }
  done
}
check "skopeo pushes one image through both hosts at once; each pulls it byte-identical" skopeo_through_both_at_once

# ---- a chunked upload across the hosts --------------------------------------

# chunked_across HOSTS: an upload of four chunks of 1 MiB and a bit, started
# through the first port of HOSTS, chunk i through port i+1 of HOSTS (as
# Content-Range PATCHes), finished through the last; HOSTS names the ports
# by l (lighttpd) and n (nginx). The blob must read back whole through both.
chunked_across() {
  local hosts=$1 port i from=0 size location code file=$work/chunked
  pick() { [ "${hosts:$1:1}" = l ] && echo "$light" || echo "$ngx"; }
  head -c $((4 * 1048576 + 4321)) /dev/urandom >"$file"
  split -b $((1048576 + 1234)) -d -a 1 "$file" "$file."
  port=$(pick 0)
  location=$(curl -s --max-time 60 -D - -o /dev/null -X POST -H 'Content-Length: 0' \
    "http://127.0.0.1:$port/v2/chunked/blobs/uploads/" | tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
  [ -n "$location" ] || { detail="POST through :$port gave no Location"; return 1; }
  for i in 0 1 2 3; do
    port=$(pick $((i + 1)))
    size=$(wc -c <"$file.$i")
    code=$(curl -s --max-time 60 -o /dev/null -D "$work/chunk.h" -w '%{http_code}' -X PATCH \
      -H "Content-Range: $from-$((from + size - 1))" -H 'Content-Type: application/octet-stream' \
      --data-binary @"$file.$i" "http://127.0.0.1:$port$location")
    [ "$code" = 202 ] || { detail="chunk $i through :$port answered $code"; return 1; }
    from=$((from + size))
    location=$(tr -d '\r' <"$work/chunk.h" | sed -n 's/^[Ll]ocation: //p')
  done
  port=$(pick 5)
  code=$(curl -s --max-time 60 -o /dev/null -w '%{http_code}' -X PUT -H 'Content-Length: 0' \
    "http://127.0.0.1:$port$location?digest=sha256:$(sha "$file")")
  [ "$code" = 201 ] || { detail="the finish through :$port answered $code"; return 1; }
  for port in "$light" "$ngx"; do
    verify_get "$port" chunked "$(sha "$file")" "$work/chunked.back" >"$work/chunked.why" ||
      { detail=$(cat "$work/chunked.why"); return 1; }
  done
}
# Hosts of: the POST, the four chunks, the finish.
for hosts in llllln nnnnnl lnlnln; do
  check "a chunked upload across the hosts (POST, 4 PATCHes, PUT through $hosts; l lighttpd, n nginx), whole through both" \
    chunked_across "$hosts"
done

# ---- gc on one host while the other pushes -----------------------------------

# Pushers push images through nginx (a base layer shared by all, skipped
# when a HEAD finds it, then a layer and a config of their own, then the
# manifest under a tag); a deleter removes the tags of every other image
# through nginx; pullers pull the kept images through lighttpd; the
# collector runs gc --delete-untagged --grace 3s on the first mount all
# along. A push may be refused (400 MANIFEST_BLOB_UNKNOWN) when the collector
# took a blob it skipped; it is then pushed again whole.
gc_while_pushing() {
  local deadline=$((SECONDS + gc_seconds))
  head -c 150000 /dev/urandom >"$work/base"
  local dbase
  dbase=sha256:$(sha "$work/base")
  : >"$work/problems"
  : >"$work/keep"
  : >"$work/deletable"
  : >"$work/removed"
  code() {
    local method=$1 port=$2 url=$3
    shift 3
    curl -s --max-time 60 -o /dev/null -w '%{http_code}' -X "$method" "$@" "http://127.0.0.1:$port$url"
  }
  push_blob() {
    [ "$(code POST "$ngx" "/v2/$1/blobs/uploads/?digest=sha256:$(sha "$2")" --data-binary @"$2" -H 'Content-Type: application/octet-stream')" = 201 ]
  }
  pusher() {
    local n=$1 i=0 kind dir tag status
    while [ "$SECONDS" -lt "$deadline" ]; do
      i=$((i + 1))
      kind=keep
      [ $((i % 2)) -eq 0 ] && kind=del
      tag=$kind-$n-$i
      dir=$work/gc-$n-$i
      mkdir -p "$dir"
      head -c $((1000 + RANDOM)) /dev/urandom >"$dir/layer"
      printf '{"architecture":"amd64","image":"%s"}' "$tag" >"$dir/config"
      printf '{"schemaVersion":2,"mediaType":"%s","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:%s","size":%d},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"%s","size":%d},{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"sha256:%s","size":%d}]}' \
        "$oci" "$(sha "$dir/config")" "$(wc -c <"$dir/config")" "$dbase" "$(wc -c <"$work/base")" \
        "$(sha "$dir/layer")" "$(wc -c <"$dir/layer")" >"$dir/manifest"
      for _ in 1 2 3 4 5; do
        if [ "$(code HEAD "$ngx" "/v2/app$n/blobs/$dbase" --head)" != 200 ]; then
          push_blob "app$n" "$work/base" || { echo "push of the base failed" >>"$work/problems"; continue; }
        fi
        push_blob "app$n" "$dir/layer" && push_blob "app$n" "$dir/config" ||
          { echo "push of a blob failed" >>"$work/problems"; continue; }
        status=$(code PUT "$ngx" "/v2/app$n/manifests/$tag" -H "Content-Type: $oci" --data-binary @"$dir/manifest")
        [ "$status" = 201 ] && break
        echo "$status" >>"$work/refused.$n"
      done
      if [ "$status" != 201 ]; then
        echo "push of $tag: status $status five times" >>"$work/problems"
        continue
      fi
      echo "app$n $tag sha256:$(sha "$dir/manifest") $dir" >>"$work/$([ $kind = keep ] && echo keep || echo deletable)"
    done
  }
  deleter() {
    local line repo tag status done_count=0
    while [ "$SECONDS" -lt "$deadline" ]; do
      line=$(sed -n "$((done_count + 1))p" "$work/deletable")
      [ -n "$line" ] || { sleep 0.2; continue; }
      read -r repo tag _ _ <<<"$line"
      status=$(code DELETE "$ngx" "/v2/$repo/manifests/$tag")
      [ "$status" = 202 ] || echo "DELETE of $repo:$tag: status $status" >>"$work/problems"
      done_count=$((done_count + 1))
    done
  }
  puller() {
    local n=$1 pulls=0 lines line repo tag digest dir body f
    body=$work/gcpull.$n
    while [ "$SECONDS" -lt "$deadline" ]; do
      lines=$(wc -l <"$work/keep")
      [ "$lines" -gt 0 ] || { sleep 0.1; continue; }
      line=$(sed -n "$((RANDOM % lines + 1))p" "$work/keep")
      read -r repo tag digest dir <<<"$line"
      if [ "$(curl -s -o "$body" -w '%{http_code}' -H "Accept: $oci" "http://127.0.0.1:$light/v2/$repo/manifests/$tag")" != 200 ] ||
        [ "sha256:$(sha "$body")" != "$digest" ]; then
        echo "pull of $repo:$tag: the manifest" >>"$work/problems"
        continue
      fi
      for f in "$work/base" "$dir/layer" "$dir/config"; do
        verify_get "$light" "$repo" "$(sha "$f")" "$body" >>"$work/problems"
      done
      pulls=$((pulls + 1))
    done
    echo "$pulls" >"$work/gcpulls.$n"
  }
  collector() {
    local runs=0
    while [ "$SECONDS" -lt "$deadline" ]; do
      "$regstore" --root "$mnt1/registry" gc --delete-untagged --grace 3s >"$work/gc.out" 2>&1 ||
        echo "gc failed: $(tail -n 1 "$work/gc.out")" >>"$work/problems"
      grep -h '^removed [a-z]* ' "$work/gc.out" >>"$work/removed"
      runs=$((runs + 1))
    done
    echo "$runs" >"$work/gc.runs"
  }
  local load=()
  pusher 1 & load+=($!)
  pusher 2 & load+=($!)
  deleter & load+=($!)
  puller 1 & load+=($!)
  puller 2 & load+=($!)
  collector & load+=($!)
  wait "${load[@]}"
  local pulls refused
  pulls=$(cat "$work"/gcpulls.* 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')
  refused=$(cat "$work"/refused.* 2>/dev/null | wc -l)
  echo "     ($(wc -l <"$work/keep") images kept and $(wc -l <"$work/deletable") untagged through nginx;" \
    "$pulls pulls through lighttpd checked; $(cat "$work/gc.runs") gc runs on the first mount removed" \
    "$(grep -c '^removed blob' "$work/removed") blobs and $(grep -c '^removed manifest' "$work/removed") manifests;" \
    "$refused pushes refused and pushed again)"
  [ ! -s "$work/problems" ] || { detail="$(sort "$work/problems" | uniq -c | head -n 5 | tr '\n' ';')"; return 1; }
  [ "$pulls" -gt 0 ] || { detail="no pull was checked"; return 1; }
  grep -q '^removed manifest' "$work/removed" && grep -q '^removed blob' "$work/removed" ||
    { detail="the collector removed no manifest or no blob meanwhile"; return 1; }
  # Afterwards every kept image is whole through both hosts.
  local repo tag digest dir f port
  while read -r repo tag digest dir; do
    for port in "$light" "$ngx"; do
      [ "$(curl -s -o "$work/gcbody" -w '%{http_code}' -H "Accept: $oci" "http://127.0.0.1:$port/v2/$repo/manifests/$tag")" = 200 ] &&
        [ "sha256:$(sha "$work/gcbody")" = "$digest" ] || { detail="$repo:$tag through :$port afterwards"; return 1; }
      for f in "$work/base" "$dir/layer" "$dir/config"; do
        verify_get "$port" "$repo" "$(sha "$f")" "$work/gcbody" >"$work/gc.why" ||
          { detail="afterwards: $(cat "$work/gc.why")"; return 1; }
      done
    done
  done <"$work/keep"
}
check "gc --delete-untagged on the first mount while nginx over the second takes pushes and deletes: no pull of a pushed tag fails, every gc run succeeds" \
  gc_while_pushing

# ---- the upload lock across the mounts ---------------------------------------

check "an append through one mount and a finish through the other take turns on one upload ($rounds rounds, 0 violations)" \
  upload_contended_across_mounts "$mnt1/registry" "$mnt2/registry" "$rounds"

# ---- measured: a large image, CephFS against the local disk -------------------

check "lighttpd over the local disk, for comparison" serve_over lighttpd "$work/local"
now() { date +%s.%N; }
bench_large_image() {
  local where port t0 t1 t2 d
  "$top/tests/e2e/make_test_images.sh" --big "$bench_mib" "$work/bigimg" >"$work/big.digest" 2>"$work/log/big.err" ||
    { detail="the image could not be made: $(tail -n 2 "$work/log/big.err")"; return 1; }
  d=$(awk '{print $2}' "$work/big.digest")
  for where in cephfs local; do
    port=$light
    [ "$where" = local ] && port=${ports[2]}
    rm -rf "$work/big-pulled"
    sync
    t0=$(now)
    run "big-push-$where" "${sk[@]}" copy --quiet --retry-times 0 --preserve-digests --dest-tls-verify=false \
      "oci:$work/bigimg/big:v1" "docker://127.0.0.1:$port/bench/big:v1" || return 1
    t1=$(now)
    run "big-pull-$where" "${sk[@]}" copy --quiet --retry-times 0 --preserve-digests --src-tls-verify=false \
      "docker://127.0.0.1:$port/bench/big@$d" "oci:$work/big-pulled:v1" || return 1
    t2=$(now)
    diff -r "$work/bigimg/big/blobs" "$work/big-pulled/blobs" >/dev/null ||
      { detail="the image pulled from $where differs"; return 1; }
    echo "$where $t0 $t1 $t2" >>"$work/big.times"
  done
  awk -v mib="$bench_mib" '
    { push[$1] = $3 - $2; pull[$1] = $4 - $3 }
    END {
      printf "     (skopeo, image with a %d MiB layer, through lighttpd: push %.2f s / pull %.2f s on CephFS, %.2f s / %.2f s on the local disk;", mib, push["cephfs"], pull["cephfs"], push["local"], pull["local"]
      printf " CephFS/local: push %.2fx, pull %.2fx, push+pull %.2fx the time)\n", push["cephfs"] / push["local"], pull["cephfs"] / pull["local"], (push["cephfs"] + pull["cephfs"]) / (push["local"] + pull["local"])
    }' "$work/big.times"
  rm -rf "$work/bigimg" "$work/big-pulled"
}
[ ${#ports[@]} = 3 ] && check "skopeo push and pull of a ${bench_mib} MiB image through CephFS and through the local disk, byte-identical" \
  bench_large_image

stop_servers

# The time of a gc over the whole store on CephFS (nothing old enough to go
# but what the tests left), and of a dry run beside it.
gc_times() {
  local what t0 t1 seconds=()
  for what in "--dry-run" ""; do
    t0=$(now)
    # shellcheck disable=SC2086
    "$regstore" --root "$mnt1/registry" gc --delete-untagged $what >"$work/gc-timed.out" 2>&1 ||
      { detail="gc $what: $(tail -n 2 "$work/gc-timed.out")"; return 1; }
    t1=$(now)
    seconds+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')")
  done
  # The size from CephFS's recursive statistics of the directory (a walk
  # with find and du over the mount takes most of a minute here).
  local files bytes
  files=$(getfattr --only-values -n ceph.dir.rfiles "$mnt1/registry" 2>/dev/null)
  bytes=$(getfattr --only-values -n ceph.dir.rbytes "$mnt1/registry" 2>/dev/null)
  echo "     (gc --delete-untagged over the store on CephFS (${files:-?} files, $((${bytes:-0} / 1048576)) MiB):" \
    "${seconds[0]} s as a dry run, ${seconds[1]} s removing $(grep -c '^removed ' "$work/gc-timed.out") files)"
}
check "gc over the store on CephFS (timed)" gc_times

check "the store on CephFS keeps its invariants; fsck finds it sound" eval '"$check_store" "$mnt1/registry" >"$work/check" 2>&1 &&
  "$regstore" --root "$mnt1/registry" fsck >"$work/fsck" 2>&1 || { detail=$(cat "$work/check" "$work/fsck" | head -c 600); false; }'

# ---- teardown, memory ----------------------------------------------------------

torn_down() {
  local left
  ceph_cleanup
  left=$(pgrep -a -f "$cluster/ceph.conf" | head -n 3)
  [ -z "$left" ] || { detail="still running: $left"; return 1; }
  ! mountpoint -q "$mnt1" && ! mountpoint -q "$mnt2" || { detail="a mount is left"; return 1; }
  echo "     (clients unmounted, then MDS, OSD, manager, monitor stopped in ${teardown_seconds} s)"
}
check "teardown: both mounts gone, then MDS, OSD, manager and monitor stopped, no Ceph process left" torn_down
awk '
  { rss[$1 " " $3] = $4; name[$3] = $2; if ($4 > peak[$3]) peak[$3] = $4; t[$1] += $4 }
  END {
    for (s in t) if (t[s] > top) top = t[s]
    line = ""
    for (p in peak) line = line sprintf(" %s %.0f MiB;", name[p], peak[p] / 1024)
    printf "     (memory, RSS sampled each second: peak of the sum %.0f MiB; peak of each:%s)\n", top / 1024, line
  }' "$work/rss"
finish
