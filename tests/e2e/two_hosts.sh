# shellcheck shell=bash
# Pieces of the tests that run one store on a shared file system mounted
# twice, as two hosts would (gluster_e2e.sh, ceph_e2e.sh), sourced after
# lib.sh: a web server over each mount, blob reads checked against their
# digest, and the upload lock raced from both mounts.
#
# After sourcing: pids[] (the servers started, stopped by stop_servers),
# ports[] (their ports, in the order started).

pids=()
ports=()

# serve_over SERVER MOUNT: scripts/serve on a free port with the storage
# root registry/ of that mount; its port goes into ports[], its pid into pids[].
# Every host of one store must run the programs as one user, or one host
# cannot write into a directory another made: lighttpd runs them as root
# here, so nginx (which would drop to www-data) is told to do the same.
serve_over() {
  local name=$1 mount=$2 attempt port pid i log=$work/log/serve-$1-${#pids[@]}.log
  for attempt in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" && continue
    SERVER=$name NGINX_USER=root PORT=$port RUN_DIR=$work/run-$name-${#pids[@]} \
      REGISTRY_STORAGE_ROOT=$mount/registry \
      BUILD_DIR=$build_dir SERVE_SKIP_BUILD=1 "$top/scripts/serve" >"$log" 2>&1 </dev/null &
    pid=$!
    for i in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      if port_in_use "$port" &&
        [ "$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/v2/")" = 200 ]; then
        pids+=("$pid")
        ports+=("$port")
        return 0
      fi
      sleep 0.1
    done
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    grep -q 'Address already in use' "$log" || { detail=$(tail -n 5 "$log" | tr '\n' ' '); return 1; }
  done
  detail="no free port"
  return 1
}
stop_servers() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  pids=()
}

sha() { sha256sum "$1" | cut -c1-64; }
# verify_get PORT REPO DIGEST OUT: GET of the blob through that server
# answers 200 with exactly the bytes of DIGEST (hex); prints why not.
verify_get() {
  local code
  code=$(curl -s --max-time 60 -o "$4" -w '%{http_code}' "http://127.0.0.1:$1/v2/$2/blobs/sha256:$3")
  [ "$code" = 200 ] || { echo "GET through :$1 of $2 $3 answered $code"; return 1; }
  [ "$(sha "$4")" = "$3" ] || { echo "GET through :$1 of $2 $3 gave other bytes"; return 1; }
}

# upload_contended_across_mounts ROOT1 ROOT2 ROUNDS: one upload, two hosts:
# a process on the first mount finishes an upload of a few MiB while a
# process on the second appends to it the moment the finish starts, ROUNDS
# times. The upload's lock (an open-file-description lock, which the file
# system shares between its clients) makes them take turns: the finish
# commits and the append finds the upload gone, or the append comes first
# and the finish reports a digest mismatch; the committed blob always holds
# exactly its digest's bytes. The appender's name cache may still show a
# committed upload; the retirement mark on the file tells it.
upload_contended_across_mounts() {
  local rounds=$3 rc1 rc2 store_worker=$build_dir/tests/fault/store_worker
  rm -rf "$work/contend"
  mkdir -p "$work/contend"
  "$store_worker" "$1" contend "$work/contend" finish "$rounds" \
    >"$work/contend-finish.out" 2>"$work/contend-finish.err" &
  local finisher=$!
  "$store_worker" "$2" contend "$work/contend" append "$rounds" \
    >"$work/contend-append.out" 2>"$work/contend-append.err"
  rc2=$?
  wait "$finisher"
  rc1=$?
  echo "     (finish: $(tail -n 1 "$work/contend-finish.out"); append: $(tail -n 1 "$work/contend-append.out"))"
  [ "$rc1" = 0 ] && [ "$rc2" = 0 ] && grep -q "violations=0" "$work/contend-finish.out" ||
    { detail="$(head -n 3 "$work/contend-finish.err" "$work/contend-append.err" | tr '\n' ' ')"; return 1; }
}
