#!/usr/bin/env bash
# docker (Debian's docker.io engine) against the registry behind a real web
# server (SERVER: lighttpd, apache or nginx; MODE: cgi or fastcgi) with
# scripts/serve AUTH=policy, under a policy that lets anonymous pull public/
# and gives alice alice/ and bob bob/:
#
#   - docker login with a wrong password is refused, with the right one
#     goes through;
#   - alice pushes into alice/, pulls the image back by tag and by digest
#     after removing it (the same image id: the same config, which names
#     every layer's contents), and the registry serves the digest docker
#     reported; her push into bob/ is refused and stores nothing;
#   - after docker logout, a pull of alice/ is refused; bob, who holds no
#     grant in public/, pulls it with docker, and skopeo and podman pull it
#     with empty credentials. (docker holding no credentials gives up at
#     the challenge of /v2/, which logins need: a NOTE line says what it
#     did.)
#
# The daemon is the test's own: dockerd on a socket in the test's folder,
# with its own data root, exec root, pid file and configuration, no
# iptables, no bridge, vfs storage, and a containerd of its own (also in
# the test's folder); both are stopped on every way out, and no process or
# mount of theirs may stay behind. DOCKER_CONFIG is a folder of the test, so
# ~/.docker is never touched. The images are made here from random bytes
# (docker import of a tar); nothing comes from the internet.
#
#   tests/e2e/docker_e2e.sh     (BUILD_DIR selects the build; default ./build;
#                                DOCKER_CLI the client, default Debian's
#                                /usr/bin/docker)
set -uo pipefail

# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"

require_tools jq htpasswd curl tar skopeo

make_users alice bob admin

cat >"$work/access.json" <<'EOF'
{
  "realm": "registry",
  "rules": [
    {"who": ["anonymous"], "repositories": ["public/**"], "actions": ["pull"]},
    {"who": ["user:alice"], "repositories": ["alice/**"], "actions": ["pull", "push", "delete"]},
    {"who": ["user:bob"], "repositories": ["bob/**"], "actions": ["pull", "push", "delete"]},
    {"who": ["user:admin"], "repositories": ["**"], "actions": ["pull", "push", "delete"]}
  ]
}
EOF
chmod 644 "$work/access.json"
export POLICY=$work/access.json AUTH=policy

# ---- the daemon ------------------------------------------------------------

# Its folder: short, since a unix socket's path has at most 107 bytes.
dk=$work/d
dockerd_pid=
containerd_pid=
docker_cli=${DOCKER_CLI:-}
if [ -z "$docker_cli" ]; then
  if [ -x /usr/bin/docker ]; then docker_cli=/usr/bin/docker; else docker_cli=$(command -v docker || true); fi
fi
dockerd=$(command -v dockerd || echo /usr/sbin/dockerd)
containerd=$(command -v containerd || echo /usr/bin/containerd)
docker=(env DOCKER_HOST="unix://$dk/docker.sock" DOCKER_CONFIG="$dk/config" "$docker_cli")

# stop_daemon PID: TERM, then KILL after 20 seconds; waits until it is gone.
# The wait polls in the foreground (a daemon that has ended is a zombie
# until it is waited for, which counts as gone): a watchdog in the
# background could leave its sleep behind.
stop_daemon() {
  local pid=$1 state _
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null
  for _ in $(seq 1 200); do
    state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || break
    { [ -z "$state" ] || [ "$state" = Z ]; } && break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
# The mounts under the daemon's folder, deepest first.
daemon_mounts() { awk -v d="$dk/" 'index($2, d) == 1 {print $2}' /proc/mounts | sort -r; }
# Processes still running from the daemon's folder (dockerd, containerd and
# any shim of theirs name it on their command line).
daemon_processes() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' ' ' <"$p/cmdline" | grep -qF "$dk/" && echo "${p#/proc/}: $(tr '\0' ' ' <"$p/cmdline")"; } 2>/dev/null
  done
}
stop_docker() {
  stop_daemon "$dockerd_pid"
  dockerd_pid=
  stop_daemon "$containerd_pid"
  containerd_pid=
  # dockerd unmounts what it mounted when it stops; after a KILL it could
  # not: what is left is unmounted here, before the folder is removed.
  local m
  for m in $(daemon_mounts); do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null; done
}
cleanup() { stop_docker; stop_server; rm -rf "$work"; }

# Starts containerd and dockerd in $dk; ready once docker version answers.
start_docker() {
  mkdir -p "$dk/config" "$dk/exec"
  chmod 700 "$dk"
  cat >"$dk/containerd.toml" <<EOF
version = 2
root = "$dk/containerd"
state = "$dk/exec/containerd-state"
disabled_plugins = ["io.containerd.grpc.v1.cri"]
[grpc]
  address = "$dk/containerd.sock"
[ttrpc]
  address = "$dk/containerd.sock.ttrpc"
[debug]
  address = ""
[metrics]
  address = ""
EOF
  "$containerd" --config "$dk/containerd.toml" >"$work/log/containerd.log" 2>&1 </dev/null &
  containerd_pid=$!
  for _ in $(seq 1 100); do
    [ -S "$dk/containerd.sock" ] && break
    kill -0 "$containerd_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -S "$dk/containerd.sock" ]; then
    detail="'$containerd --config $dk/containerd.toml' did not start: $(tail -n 5 "$work/log/containerd.log" | tr '\n' ' ')"
    return 1
  fi
  # No machine-wide daemon.json: an empty one of the test's own.
  printf '{}\n' >"$dk/daemon.json"
  "$dockerd" --config-file "$dk/daemon.json" -H "unix://$dk/docker.sock" --containerd "$dk/containerd.sock" \
    --data-root "$dk/data" --exec-root "$dk/exec" --pidfile "$dk/docker.pid" \
    --iptables=false --ip6tables=false --bridge=none --storage-driver=vfs \
    >"$work/log/dockerd.log" 2>&1 </dev/null &
  dockerd_pid=$!
  for _ in $(seq 1 600); do
    if ! kill -0 "$dockerd_pid" 2>/dev/null; then
      wait "$dockerd_pid" 2>/dev/null
      dockerd_pid=
      break
    fi
    "${docker[@]}" version >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  detail="'dockerd -H unix://$dk/docker.sock ...' did not start: $(tail -n 5 "$work/log/dockerd.log" | tr '\n' ' ')"
  return 1
}

check "$server (${MODE:-cgi}) with AUTH=policy starts" start_server || finish
reg=127.0.0.1:$port

docker_why=
if [ -z "$docker_cli" ] || [ ! -x "$dockerd" ] || [ ! -x "$containerd" ]; then
  echo "FAIL setup: docker, dockerd and containerd are needed (scripts/setup installs docker.io)"
  failed=$((failed + 1))
  finish
elif [ "$(id -u)" != 0 ]; then
  docker_why="dockerd runs as root in this test, and this is user $(id -un)"
fi
if [ -n "$docker_why" ]; then
  echo "SKIP docker: $docker_why"
  finish
fi
check "dockerd and containerd of the test's own start (vfs, no bridge, no iptables)" start_docker || finish

# ---- images ----------------------------------------------------------------

# make_image NAME KIB: a local image NAME:1 from a tar of KIB KiB of random
# bytes; its id (the digest of its config) in $work/id-NAME.
make_image() {
  local root=$work/rootfs-$1
  mkdir -p "$root/data"
  head -c $(($2 * 1024)) /dev/urandom >"$root/data/$1.bin"
  printf '%s\n' "$1" >"$root/data/name"
  tar --owner=0 --group=0 --numeric-owner -cf "$work/$1.tar" -C "$root" data &&
    run "import-$1" "${docker[@]}" import "$work/$1.tar" "local/$1:1" || return 1
  tr -d '\n' <"$work/log/import-$1.out" >"$work/id-$1"
  [[ $(cat "$work/id-$1") == sha256:* ]] || { detail="docker import printed $(cat "$work/id-$1")"; return 1; }
}
check "two images made here with docker import (random bytes)" eval 'make_image private 300 && make_image public 200'
id_private=$(cat "$work/id-private" 2>/dev/null)
id_public=$(cat "$work/id-public" 2>/dev/null)

# image_id REF: the id of local image REF.
image_id() { "${docker[@]}" image inspect --format '{{.Id}}' "$1" 2>/dev/null; }
# The credentials docker keeps for the registry (empty when none).
kept_auth() { jq -r --arg r "$reg" '.auths[$r].auth // empty' "$dk/config/config.json" 2>/dev/null; }

# login LOG USER PASSWORD: docker login, the password on standard input.
login() { run "$1" "${docker[@]}" login -u "$2" --password-stdin "$reg" <<<"$3"; }
fails() {
  if run "$@"; then
    detail="'${*: -2:1} ${*: -1}' succeeded"
    return 1
  fi
  detail=
}

# ---- login -----------------------------------------------------------------

# The public repository, filled by the admin with docker (and logged out
# again), so that there is something anonymous may pull.
seed_public() {
  run tag-public "${docker[@]}" tag local/public:1 "$reg/public/app:v1" &&
    login login-admin admin admin-Secret1 &&
    run push-public "${docker[@]}" push "$reg/public/app:v1" &&
    run logout-admin "${docker[@]}" logout "$reg" &&
    [ -z "$(kept_auth)" ] || { detail=${detail:-"credentials kept after logout"}; return 1; }
}
check "the admin logs in, pushes public/app:v1 and logs out" seed_public

check "docker login with a wrong password is refused, and nothing is kept" eval \
  '! login login-wrong alice wrong-Secret1 && grep -qi "401\|unauthorized" "$work/log/login-wrong.err" &&
   [ -z "$(kept_auth)" ] ||
   { detail=${detail:-"refused for another reason, or credentials kept: $(tail -n 2 "$work/log/login-wrong.err") $(kept_auth)"}; false; }'
check "docker login of a user that does not exist is refused" eval '! login login-mallory mallory alice-Secret1'
check "docker login as alice goes through" eval \
  'login login-alice alice alice-Secret1 && grep -q "Login Succeeded" "$work/log/login-alice.out" &&
   [ -n "$(kept_auth)" ] || { detail=${detail:-"$(cat "$work/log/login-alice.out")"}; false; }'

# ---- alice's push and pulls --------------------------------------------------

docker_manifest=application/vnd.docker.distribution.manifest.v2+json
# The digest docker reports for REPO in local image REF's RepoDigests.
repo_digest() {
  "${docker[@]}" image inspect --format '{{range .RepoDigests}}{{println .}}{{end}}' "$1" 2>/dev/null |
    awk -v r="$reg/$2@" 'index($0, r) == 1 {print substr($0, length(r) + 1); exit}'
}
push_alice() {
  run tag-alice "${docker[@]}" tag local/private:1 "$reg/alice/app:v1" &&
    run push-alice "${docker[@]}" push "$reg/alice/app:v1" || return 1
  pushed_digest=$(repo_digest "$reg/alice/app:v1" alice/app)
  [[ $pushed_digest == sha256:* ]] || { detail="no digest of alice/app after the push"; return 1; }
  request HEAD /v2/alice/app/manifests/v1 -u alice:alice-Secret1 -H "Accept: $docker_manifest"
  expect_status 200 && expect_header Docker-Content-Digest "$pushed_digest" ||
    { detail="the registry's alice/app:v1: $detail"; return 1; }
}
pushed_digest=
check "alice pushes alice/app:v1; the registry serves the digest docker reports" push_alice

# Removes every tag of the private image, so that a pull fetches it again.
remove_private() {
  "${docker[@]}" image rm -f "$id_private" >/dev/null 2>&1
  [ -z "$(image_id "$id_private")" ] || { detail="the image is still there"; return 1; }
}
pull_back() {
  local ref=$1
  remove_private && run "pull-$2" "${docker[@]}" pull "$ref" || return 1
  local got
  got=$(image_id "$ref")
  [ "$got" = "$id_private" ] || { detail="pulled image id '$got', pushed $id_private"; return 1; }
}
check "alice pulls alice/app:v1 back after removing it: the same image id" pull_back "$reg/alice/app:v1" tag
check "alice pulls alice/app by digest after removing it: the same image id" eval \
  'pull_back "$reg/alice/app@$pushed_digest" digest'

# The store's files with their contents' digests: what a refused push must
# leave as it was (but the cache of what the programs derive from the
# policy).
store_state() { (cd "$storage" && find . -path ./cache -prune -o -type f ! -name '*.lock' -print0 | sort -z | xargs -0 -r sha256sum); }
refused_push() {
  store_state >"$work/state-before"
  run tag-bob "${docker[@]}" tag local/public:1 "$reg/bob/app:v1" &&
    fails push-bob "${docker[@]}" push "$reg/bob/app:v1" || return 1
  grep -qi 'denied\|unauthorized\|forbidden' "$work/log/push-bob.err" ||
    { detail="docker's refusal: $(tail -n 2 "$work/log/push-bob.err" | tr '\n' ' ')"; return 1; }
  request GET /v2/bob/app/tags/list -u admin:admin-Secret1
  expect_status 404 || { detail="bob/app after the refused push: $detail"; return 1; }
  store_state >"$work/state-after"
  cmp -s "$work/state-before" "$work/state-after" ||
    { detail="the store changed: $(diff "$work/state-before" "$work/state-after" | head -c 400)"; return 1; }
}
check "alice's push into bob/app is refused and changes nothing in the store" refused_push

# ---- logged out --------------------------------------------------------------

check "docker logout forgets alice's credentials" eval \
  'run logout-alice "${docker[@]}" logout "$reg" && [ -z "$(kept_auth)" ] ||
   { detail=${detail:-"credentials kept after logout"}; false; }'
check "logged out, a pull of alice/app is refused" eval 'remove_private && fails pull-anon-alice "${docker[@]}" pull "$reg/alice/app:v1"'

# docker, holding no credentials, gives up at the challenge of GET /v2/
# ("no basic auth credentials") before it asks for anything else: basic
# authentication has no anonymous form for it, and /v2/ must challenge for
# its logins to work. It pulls what anonymous may with any login; skopeo and
# podman answer the challenge with empty credentials and pull anonymously.
public_as_bob() {
  "${docker[@]}" image rm -f "$id_public" >/dev/null 2>&1
  [ -z "$(image_id "$id_public")" ] || { detail="the public image is still there"; return 1; }
  login login-bob bob bob-Secret1 && run pull-bob-public "${docker[@]}" pull "$reg/public/app:v1" || return 1
  [ "$(image_id "$reg/public/app:v1")" = "$id_public" ] || { detail="pulled another image"; return 1; }
  run logout-bob "${docker[@]}" logout "$reg"
}
check "bob, without grants of his own in public/, pulls public/app with docker: the image the admin pushed" \
  public_as_bob
if run pull-anon-public "${docker[@]}" pull "$reg/public/app:v1"; then
  echo "NOTE docker pulled public/app without a login"
else
  echo "NOTE docker without a login does not pull public/app: $(tail -n 1 "$work/log/pull-anon-public.err")"
fi
check "logged out, skopeo pulls public/app anonymously: the image docker pushed" eval \
  'run sk-anon-public "${sk[@]}" copy --retry-times 0 --src-tls-verify=false \
     "docker://$reg/public/app:v1" "dir:$work/public-back" &&
   [ "sha256:$(jq -r .config.digest "$work/public-back/manifest.json" | cut -d: -f2)" = "$id_public" ] ||
   { detail=${detail:-"another config: $(jq -r .config.digest "$work/public-back/manifest.json")"}; false; }'

printf 'unqualified-search-registries = []\n' >"$work/registries.conf"
printf '{}\n' >"$work/podman-auth.json"
podman_setup "$work/registries.conf"
if [ -n "$podman_why" ]; then
  echo "SKIP podman: $podman_why"
else
  check "logged out, podman pulls public/app anonymously: the image docker pushed" eval \
    'REGISTRY_AUTH_FILE=$work/podman-auth.json run pm-anon-public "${pm[@]}" pull -q --tls-verify=false \
       --signature-policy "$work/policy.json" "$reg/public/app:v1" &&
     [ "sha256:$(tr -d "\n" <"$work/log/pm-anon-public.out")" = "$id_public" ] ||
     { detail=${detail:-"podman pulled $(cat "$work/log/pm-anon-public.out")"}; false; }'
  "${pm[@]}" rmi -a -f >/dev/null 2>&1
fi

# ---- every daemon stopped ------------------------------------------------------

stop_docker
check "dockerd and containerd are gone, and no mount of theirs is left" eval \
  '[ -z "$(daemon_processes)" ] && [ -z "$(daemon_mounts)" ] ||
   { detail="left: $(daemon_processes) $(daemon_mounts)"; false; }'
stop_server

check "the store keeps its invariants" eval '"$build_dir/tests/check_store" "$storage" >"$work/check" 2>&1 ||
  { detail=$(head -c 600 "$work/check"); false; }'
finish
