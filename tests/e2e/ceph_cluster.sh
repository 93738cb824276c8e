#!/usr/bin/env bash
# A one-machine Ceph cluster with a CephFS file system, all of it in one
# folder: Debian's own daemons, run as root from here with no system
# service, no /etc/ceph and no /var/lib/ceph involved.
#
#   ceph_cluster.sh start DIR        makes and starts the cluster in DIR (empty
#                                    or missing); waits for HEALTH_OK and an
#                                    active MDS
#   ceph_cluster.sh mount DIR MOUNTPOINT
#                                    mounts the file system there with ceph-fuse
#   ceph_cluster.sh pids DIR         the process ids of the daemons and of the
#                                    FUSE clients, one a line
#   ceph_cluster.sh stop DIR         unmounts every client, then stops the MDS,
#                                    the OSD, the manager and the monitor in that
#                                    order, each awaited; safe to run again and
#                                    on a cluster that did not finish starting
#
# The cluster: cephx everywhere, one monitor on a free loopback port, one
# manager, one BlueStore OSD on a sparse file of CEPH_OSD_SIZE (default 8G),
# one MDS, pools of one copy (allowed explicitly), the monitor's free-space
# thresholds lowered so that a small root disk does not keep it in
# HEALTH_WARN. Each daemon has its run folder, admin socket, pid file and log
# under DIR; so has each FUSE client, per process (two clients of one name
# would otherwise fight over one pid file and one socket). Settings go in
# DIR/ceph.conf; `ceph -c DIR/ceph.conf -s` shows the cluster.
#
# Every step that fails says what it ran and what came of it, on standard
# error, and the exit status is 1.
set -uo pipefail

usage() { echo "usage: $0 start|mount|pids|stop DIR [MOUNTPOINT]" >&2; exit 2; }
[ $# -ge 2 ] || usage
action=$1
dir=$(realpath -m "$2")
conf=$dir/ceph.conf
fs_name=registryfs
say() { echo "ceph_cluster: $*" >&2; }
fail() { say "$*"; exit 1; }
cephc() { timeout 60 ceph -c "$conf" "$@"; }

# run_daemon NAME COMMAND...: starts a daemon in the foreground of its own
# process group (so no signal meant for the caller reaches it), its output
# in DIR/log/NAME.out, its process id in DIR/pids/NAME.
run_daemon() {
  local name=$1
  shift
  setsid "$@" -f </dev/null >"$dir/log/$name.out" 2>&1 &
  echo $! >"$dir/pids/$name"
}
alive() { [ -s "$dir/pids/$1" ] && kill -0 "$(cat "$dir/pids/$1")" 2>/dev/null; }
# wait_for SECONDS WHAT COMMAND...: runs the command every half second until
# it succeeds; fails saying WHAT after SECONDS.
wait_for() {
  local seconds=$1 what=$2 i
  shift 2
  for i in $(seq 1 $((seconds * 2))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  fail "$what did not happen within $seconds s"
}

port_in_use() { (: <"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start() {
  [ -e "$dir/ceph.conf" ] && fail "$dir already holds a cluster"
  local tool
  for tool in ceph ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse ceph-authtool monmaptool uuidgen; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse ceph-common)"
  done
  mkdir -p "$dir"/{run,log,pids,mon,mgr,osd,mds,mounts} || fail "cannot make the folders in $dir"
  local fsid port i
  fsid=$(uuidgen)
  for i in $(seq 1 50); do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" || break
  done
  # Only the v2 protocol, on loopback; the OSD, MDS and manager take ports of
  # their own from 6800 up, as Ceph daemons do.
  cat >"$conf" <<EOF
[global]
fsid = $fsid
mon_host = [v2:127.0.0.1:$port]
public_addr = 127.0.0.1
ms_bind_msgr1 = false
ms_bind_ipv6 = false
auth_cluster_required = cephx
auth_service_required = cephx
auth_client_required = cephx
auth_allow_insecure_global_id_reclaim = false
keyring = $dir/\$cluster.\$name.keyring
run_dir = $dir/run
pid_file = $dir/run/\$name.pid
admin_socket = $dir/run/\$cluster-\$name.asok
mon_cluster_log_file = $dir/log/cluster.log
crash_dir = $dir/crash
# One OSD on one host: one copy of everything, placed on that OSD.
mon_allow_pool_size_one = true
osd_pool_default_size = 1
osd_pool_default_min_size = 1
osd_pool_default_pg_num = 16
osd_pool_default_pgp_num = 16
osd_pool_default_pg_autoscale_mode = off
osd_crush_chooseleaf_type = 0
mon_warn_on_pool_no_redundancy = false
# A small root disk: the monitor warns below 2% free, stops below 1%.
mon_data_avail_warn = 2
mon_data_avail_crit = 1
[mon]
log_file = $dir/log/\$name.log
mon_data = $dir/mon/\$cluster-\$id
[mgr]
log_file = $dir/log/\$name.log
mgr_data = $dir/mgr/\$cluster-\$id
[osd]
log_file = $dir/log/\$name.log
osd_data = $dir/osd/\$cluster-\$id
osd_objectstore = bluestore
bluestore_block_path = $dir/osd/\$cluster-\$id/block.file
bluestore_block_create = true
bluestore_block_size = ${CEPH_OSD_SIZE:-8G}
# The smallest memory target the OSD takes (its caches shrink to fit).
osd_memory_target = 939524096
[mds]
log_file = $dir/log/\$name.log
mds_data = $dir/mds/\$cluster-\$id
mds_cache_memory_limit = 268435456
# A rename or unlink of a name that another client has just written waits
# for the MDS's next tick (5 s by default) before it completes, once or
# several times: correct, but a manifest put through one host right after
# the same one through the other took 5 to 20 s. Ticking each second makes
# that wait 1 to 5 s.
mds_tick_interval = 1
[client]
# One pid file and one admin socket per process: the two FUSE clients of
# one name would otherwise fail on the first one's locked pid file.
pid_file = $dir/run/\$name.\$pid.pid
admin_socket = $dir/run/\$cluster-\$name.\$pid.asok
[client.registry]
log_file = $dir/log/\$name.\$pid.log
EOF
  mkdir -p "$dir/crash"
  say "monitor on 127.0.0.1:$port"

  # Keys: the monitor's, the administrator's (which the ceph command uses).
  ceph-authtool --create-keyring "$dir/ceph.mon.a.keyring" --gen-key -n mon. --cap mon 'allow *' \
    >/dev/null 2>"$dir/log/authtool.err" &&
    ceph-authtool --create-keyring "$dir/ceph.client.admin.keyring" --gen-key -n client.admin \
      --cap mon 'allow *' --cap osd 'allow *' --cap mds 'allow *' --cap mgr 'allow *' \
      >/dev/null 2>>"$dir/log/authtool.err" &&
    ceph-authtool "$dir/ceph.mon.a.keyring" --import-keyring "$dir/ceph.client.admin.keyring" \
      >/dev/null 2>>"$dir/log/authtool.err" ||
    fail "ceph-authtool: $(cat "$dir/log/authtool.err")"
  monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$port]" "$dir/monmap" \
    >"$dir/log/monmap.out" 2>&1 || fail "monmaptool: $(cat "$dir/log/monmap.out")"

  # The monitor.
  ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap" --keyring "$dir/ceph.mon.a.keyring" \
    >"$dir/log/mon-mkfs.out" 2>&1 || fail "ceph-mon --mkfs: $(tail -n 5 "$dir/log/mon-mkfs.out")"
  run_daemon mon.a ceph-mon -c "$conf" -i a
  wait_for 60 "the monitor answering (log: $dir/log/mon.a.log)" cephc -s

  # The manager.
  mkdir -p "$dir/mgr/ceph-x"
  cephc auth get-or-create mgr.x mon 'allow profile mgr' osd 'allow *' mds 'allow *' \
    -o "$dir/ceph.mgr.x.keyring" >/dev/null 2>"$dir/log/auth.err" ||
    fail "ceph auth get-or-create mgr.x: $(cat "$dir/log/auth.err")"
  run_daemon mgr.x ceph-mgr -c "$conf" -i x

  # The OSD, on a sparse file that BlueStore makes at --mkfs.
  local uuid key id
  uuid=$(uuidgen)
  key=$(ceph-authtool --gen-print-key) || fail "ceph-authtool --gen-print-key failed"
  id=$(echo "{\"cephx_secret\": \"$key\"}" | cephc osd new "$uuid" -i - 2>"$dir/log/osd-new.err") ||
    fail "ceph osd new: $(cat "$dir/log/osd-new.err")"
  [ "$id" = 0 ] || fail "ceph osd new gave OSD id '$id', expected 0"
  mkdir -p "$dir/osd/ceph-0"
  ceph-authtool --create-keyring "$dir/ceph.osd.0.keyring" --name osd.0 --add-key "$key" \
    >/dev/null 2>"$dir/log/authtool.err" || fail "ceph-authtool osd.0: $(cat "$dir/log/authtool.err")"
  ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$uuid" >"$dir/log/osd-mkfs.out" 2>&1 ||
    fail "ceph-osd --mkfs: $(tail -n 5 "$dir/log/osd-mkfs.out")"
  run_daemon osd.0 ceph-osd -c "$conf" -i 0
  osd_up() { cephc osd dump 2>/dev/null | grep -q '^osd.0 up *in'; }
  wait_for 120 "osd.0 up and in (log: $dir/log/osd.0.log)" osd_up

  # The MDS and the file system.
  mkdir -p "$dir/mds/ceph-a"
  cephc auth get-or-create mds.a mon 'allow profile mds' osd 'allow rwx' mds 'allow' \
    mgr 'allow profile mds' -o "$dir/ceph.mds.a.keyring" >/dev/null 2>"$dir/log/auth.err" ||
    fail "ceph auth get-or-create mds.a: $(cat "$dir/log/auth.err")"
  run_daemon mds.a ceph-mds -c "$conf" -i a
  cephc osd pool create "${fs_name}_metadata" 16 >/dev/null 2>"$dir/log/pool.err" &&
    cephc osd pool create "${fs_name}_data" 16 >/dev/null 2>>"$dir/log/pool.err" &&
    cephc fs new "$fs_name" "${fs_name}_metadata" "${fs_name}_data" >/dev/null 2>>"$dir/log/pool.err" ||
    fail "pools and file system: $(cat "$dir/log/pool.err")"
  # The clients' key: read and write on the whole file system.
  cephc fs authorize "$fs_name" client.registry / rw >"$dir/ceph.client.registry.keyring" \
    2>"$dir/log/auth.err" || fail "ceph fs authorize: $(cat "$dir/log/auth.err")"
  mds_active() { cephc mds stat 2>/dev/null | grep -q 'up:active'; }
  wait_for 120 "an active MDS (log: $dir/log/mds.a.log)" mds_active
  healthy() { cephc health 2>/dev/null | grep -q '^HEALTH_OK'; }
  if ! wait_for 120 "HEALTH_OK" healthy 2>/dev/null; then
    fail "the cluster is not healthy: $(cephc health detail 2>&1 | head -n 8 | tr '\n' ' ')"
  fi
  local d
  for d in mon.a mgr.x osd.0 mds.a; do
    alive "$d" || fail "$d has ended: $(tail -n 3 "$dir/log/$d.out" "$dir/log/$d.log" 2>/dev/null | tr '\n' ' ')"
  done
}

# mount: ceph-fuse in the foreground of its own process group; mounted once
# the mount point is one. Its pid goes in DIR/mounts/<n>.pid, the mount
# point in DIR/mounts/<n>.path.
mount_fs() {
  local mp n pid
  mp=$(realpath -m "$1")
  mkdir -p "$mp"
  n=$(find "$dir/mounts" -name '*.path' | wc -l)
  echo "$mp" >"$dir/mounts/$n.path"
  setsid ceph-fuse -c "$conf" -n client.registry --client_fs="$fs_name" -f "$mp" \
    </dev/null >"$dir/log/fuse-$n.out" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/mounts/$n.pid"
  local i
  for i in $(seq 1 120); do
    mountpoint -q "$mp" && return 0
    kill -0 "$pid" 2>/dev/null || fail "ceph-fuse on $mp ended: $(tail -n 5 "$dir/log/fuse-$n.out" | tr '\n' ' ')"
    sleep 0.25
  done
  fail "ceph-fuse did not mount $mp within 30 s"
}

pids() {
  local f
  for f in "$dir"/pids/* "$dir"/mounts/*.pid; do
    [ -s "$f" ] && kill -0 "$(cat "$f")" 2>/dev/null && cat "$f"
  done
  return 0
}

# stop_pid FILE WHAT: SIGTERM, then up to 60 s for it to end, then SIGKILL
# (said on standard error: a clean stop never needs it).
stop_pid() {
  local pid i
  [ -s "$1" ] || return 0
  pid=$(cat "$1")
  kill -0 "$pid" 2>/dev/null || { rm -f "$1"; return 0; }
  kill -TERM "$pid" 2>/dev/null
  for i in $(seq 1 600); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$1"; return 0; }
    sleep 0.1
  done
  say "$2 (pid $pid) did not end within 60 s of SIGTERM: SIGKILL"
  kill -KILL "$pid" 2>/dev/null
  for i in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -f "$1"
  return 1
}

stop() {
  [ -d "$dir" ] || return 0
  local f mp n rc=0
  # The clients first: unmounting ends ceph-fuse, which hands its
  # capabilities back to the MDS.
  for f in "$dir"/mounts/*.path; do
    [ -e "$f" ] || continue
    n=${f%.path}
    mp=$(cat "$f")
    if mountpoint -q "$mp"; then
      fusermount -u "$mp" 2>/dev/null || umount "$mp" 2>/dev/null ||
        { say "unmounting $mp failed: detached instead"; umount -l "$mp" 2>/dev/null; rc=1; }
    fi
    stop_pid "$n.pid" "ceph-fuse on $mp" || rc=1
    rm -f "$f"
  done
  # Then the daemons one by one, each awaited: stopping them all at once can
  # leave the MDS waiting for an OSD that is gone.
  for n in mds.a osd.0 mgr.x mon.a; do
    stop_pid "$dir/pids/$n" "$n" || rc=1
  done
  return $rc
}

case $action in
  start) start ;;
  mount) [ $# = 3 ] || usage; mount_fs "$3" ;;
  pids) pids ;;
  stop) stop ;;
  *) usage ;;
esac
