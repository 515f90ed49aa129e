#!/usr/bin/env bash
# The shipped unit under a real systemd: systemd-nspawn boots this machine's own
# system (an overlay of / on a fresh sparse ext4 image) as a container, the agent is
# installed in it as the README's "Installing on Linux (systemd)" says, and what an
# operator relies on is checked: `enable --now` brings the socket up, `status` answers
# root and an ordinary user, `systemctl stop` ends the agent within 5 s with "agent
# stopped" as its last log line, and an armed outage on the mock source powers the
# container off, boot after boot, never logged as refused, its outcome kept as ok.
#
#   systemd_container.sh AGENT_BINARY PACKAGING_DIR [host|unified]
#
# "host" boots the container with the host's cgroup layout, "unified" with a pure
# cgroup v2 tree. Exits 77 (skipped) where no container can boot: not root, no
# systemd-nspawn, no loop devices, no overlayfs, or a machine that cannot boot one.
# Everything is mounted in a private mount namespace, so a test killed half-way
# leaves no mount and no loop device behind; the container is killed on every exit.
set -euo pipefail

agent_bin=$1
packaging=$2
layout=${3:-host}
boots=3 # armed outages in a row

here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ -z "${AMBRIX_CONTAINER_NS:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root to boot a container"
  if ! command -v systemd-nspawn >/dev/null; then
    "$here/../../scripts/install-deps" >&2 || true
  fi
  command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (systemd-container)"
  [ -x /lib/systemd/systemd ] || skip "systemd is not installed"
  [ -e /dev/loop-control ] || skip "no loop devices here"
  grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || true
  grep -qw overlay /proc/filesystems || skip "no overlayfs here"
  unshare -m --propagation private true 2>/dev/null || skip "no private mount namespace here"
  [ -x "$agent_bin" ] || fail "no agent binary at $agent_bin"
  AMBRIX_CONTAINER_NS=1 exec unshare -m --propagation private bash "$0" "$@"
fi

work=$(mktemp -d /var/tmp/ambrix-container.XXXXXX)
root=$work/root
layer=$work/layer
share=$work/share
name=ambrix-${layout}-$$
nspawn_pid=
pid1=
cgroups=()

# Ends a container that is still up: its init (nspawn's child in a PID namespace of its
# own) takes every process of the container with it; nspawn then ends by itself.
kill_container() {
  [ -n "$nspawn_pid" ] || return 0
  local child
  for child in $(pgrep -P "$nspawn_pid" || true); do
    [ "$(readlink "/proc/$child/ns/pid")" != "$(readlink /proc/self/ns/pid)" ] &&
      kill -KILL "$child" 2>/dev/null || true
  done
  for _ in $(seq 50); do
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$nspawn_pid" 2>/dev/null || true
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=
  pid1=
}

cleanup() {
  local rc=$?
  trap - INT TERM
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ] && [ -n "$pid1" ]; then
    echo "--- the unit's journal" >&2
    (in_container journalctl -b -u ambrix-agent --no-pager 2>&1 | tail -n 40 >&2) || true
  fi
  kill_container
  for cgroup in "${cgroups[@]}"; do
    [ -d "$cgroup" ] && find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then
    echo "--- console of the last boot" >&2
    tail -n 40 "$work/console.log" >&2 2>/dev/null || true
    echo "--- agent log" >&2
    cat "$root"/var/log/ambrix/ambrix-agent.log.* >&2 2>/dev/null || true
  fi
  umount "$root" 2>/dev/null || umount -l "$root" 2>/dev/null || true
  # Mounted with -o loop: the loop device goes with its last mount.
  umount "$layer" 2>/dev/null || umount -l "$layer" 2>/dev/null || true
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# ---------------------------------------------------------------- the container's root

mkdir -p "$root" "$layer" "$share" /run/systemd/nspawn
# nspawn's own state on the host (locks, mount propagation) stays in this namespace too.
mount -t tmpfs tmpfs /run/systemd/nspawn
truncate -s 4G "$work/layer.img"
mkfs.ext4 -q -F "$work/layer.img"
mount -o loop "$work/layer.img" "$layer" 2>/dev/null || skip "no free loop device"
mkdir "$layer/upper" "$layer/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$root" ||
  skip "overlayfs refuses / as its lower layer here"

# A machine of its own: identity, host name, the multi-user target, and none of the
# host's own services and timers.
systemd-id128 new >"$root/etc/machine-id"
echo "$name" >"$root/etc/hostname"
ln -sf /lib/systemd/system/multi-user.target "$root/etc/systemd/system/default.target"
for unit in /etc/systemd/system/*.wants/*.service /etc/systemd/system/*.wants/*.timer \
            console-getty.service getty@tty1.service; do
  unit=$(basename "$unit")
  case $unit in dbus*|polkit*|systemd-journald*|'*'*) continue ;; esac
  ln -sf /dev/null "$root/etc/systemd/system/$unit"
done
# Whatever of the agent this machine has is not the container's.
rm -rf "$root/etc/ambrix" "$root/var/log/ambrix" "$root/run/ambrix" \
       "$root/etc/systemd/system/ambrix-agent.service" "$root/etc/systemd/system/multi-user.target.wants/ambrix-agent.service"

ln "$agent_bin" "$share/ambrix-agent" 2>/dev/null || cp "$agent_bin" "$share/ambrix-agent"
cp "$packaging/ambrix-agent.service" "$packaging/com.ambrix.agent.policy" \
   "$packaging/60-ambrix-agent.rules" "$share/"

# ---------------------------------------------------------------- booting and entering

nspawn_env=()
[ "$layout" = unified ] && nspawn_env=(SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1)

# Without a service manager on the host, nspawn builds the container's cgroup tree below
# its own cgroup: each container gets a cgroup of its own in the hierarchies systemd uses,
# or two containers side by side would share one tree.
for hierarchy in $(findmnt -n -l -t cgroup2 -o TARGET | head -n 1) \
                 $(findmnt -n -l -t cgroup -O name=systemd -o TARGET | head -n 1); do
  cgroups+=("$hierarchy/$name")
done

# Boots the container; sets nspawn_pid and pid1 once its manager runs. Returns 1 when
# the container does not come up within 60 s.
boot() {
  pid1=
  (
    for cgroup in "${cgroups[@]}"; do
      mkdir -p "$cgroup" && echo "$BASHPID" >"$cgroup/cgroup.procs"
    done
    exec env "${nspawn_env[@]}" setsid systemd-nspawn --directory="$root" --boot --register=no \
      --keep-unit --private-network --machine="$name" --bind="$share:/share" --console=pipe
  ) </dev/null >"$work/console.log" 2>&1 &
  nspawn_pid=$!
  local state
  for _ in $(seq 600); do
    kill -0 "$nspawn_pid" 2>/dev/null || return 1
    if [ -z "$pid1" ]; then
      pid1=$(pgrep -P "$nspawn_pid" | head -n 1 || true)
      # Entered only once it is the container's own init, in a PID namespace of its own.
      if [ -n "$pid1" ] && { [ "$(readlink "/proc/$pid1/ns/pid")" = "$(readlink /proc/self/ns/pid)" ] ||
                             [ "$(cat "/proc/$pid1/comm" 2>/dev/null)" != systemd ]; }; then
        pid1=
      fi
    fi
    if [ -n "$pid1" ]; then
      state=$(in_container systemctl is-system-running 2>/dev/null || true)
      case $state in running|degraded) return 0 ;; esac
    fi
    sleep 0.1
  done
  return 1
}

# Runs a command inside the container, never anywhere else.
in_container() {
  [ -n "$pid1" ] && [ "$pid1" -gt 1 ] || fail "no container to enter"
  [ "$(cat /proc/"$pid1"/comm 2>/dev/null)" = systemd ] &&
    [ "$(ps -o ppid= -p "$pid1" | tr -d ' ')" = "$nspawn_pid" ] &&
    [ "$(readlink "/proc/$pid1/ns/pid")" != "$(readlink /proc/self/ns/pid)" ] ||
    fail "process $pid1 is not the container's init"
  nsenter -t "$pid1" -a env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 "$@"
}

# Waits until the container has powered itself off; fails after `limit` seconds.
wait_powered_off() {
  local limit=$1 what=$2
  for _ in $(seq $((limit * 10))); do
    if ! kill -0 "$nspawn_pid" 2>/dev/null; then
      wait "$nspawn_pid" || true
      nspawn_pid=
      pid1=
      return 0
    fi
    sleep 0.1
  done
  fail "$what: the container was not powered off within $limit s"
}

agent_log() { cat "$root"/var/log/ambrix/ambrix-agent.log.* 2>/dev/null || true; }
count() { agent_log | grep -cF -- "$1" || true; }

started=$(date +%s)
boot || skip "no container boots on this machine (systemd-nspawn: $(tail -n 3 "$work/console.log" | tr '\n' ' '))"
echo "container up ($layout cgroup layout) in $(( $(date +%s) - started )) s"

# ---------------------------------------------------------------- installing as the README says

in_container install -m 0755 /share/ambrix-agent /usr/local/bin/ambrix-agent
in_container cp /share/ambrix-agent.service /etc/systemd/system/ambrix-agent.service
in_container cp /share/com.ambrix.agent.policy /usr/share/polkit-1/actions/com.ambrix.agent.policy
in_container mkdir -p /etc/udev/rules.d
in_container cp /share/60-ambrix-agent.rules /etc/udev/rules.d/60-ambrix-agent.rules
in_container groupadd --system ambrix
libraries=$(ldd "$agent_bin" 2>/dev/null || true)
if [[ $libraries == *libasan* ]]; then
  # A sanitized build: its leak check at exit needs ptrace, which the unit's system call
  # filter refuses. The test's own drop-in; the unit is installed as it ships.
  in_container mkdir -p /etc/systemd/system/ambrix-agent.service.d
  printf '[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0\n' >"$work/sanitizer.conf"
  cp "$work/sanitizer.conf" "$root/etc/systemd/system/ambrix-agent.service.d/sanitizer.conf"
fi
# No udev in a container: the rule's reload and trigger have nothing to act on here.
in_container systemctl daemon-reload
in_container systemctl enable --now ambrix-agent

for _ in $(seq 300); do
  in_container test -S /run/ambrix/agent.sock && break
  sleep 0.1
done
in_container test -S /run/ambrix/agent.sock || fail "enable --now: no socket at /run/ambrix/agent.sock"
mode=$(in_container stat -c %a /run/ambrix/agent.sock)
[ "$mode" = 666 ] || fail "the socket has mode $mode, not 666"

# The exposure of the running service, as the host's systemd rates it (25 is 2.5).
if ! out=$(in_container systemd-analyze security --threshold=25 ambrix-agent.service 2>&1); then
  fail "exposure of the running service above 2.5: $(tail -n 1 <<<"$out")"
fi
echo "running service: $(tail -n 1 <<<"$out")"
out=$(in_container ambrix-agent status 2>&1) || fail "status as root: $out"
out=$(in_container setpriv --reuid=nobody --regid=nogroup --clear-groups ambrix-agent status 2>&1) ||
  fail "status as nobody: $out"
echo "status answers root and nobody"

t0=$(date +%s%N)
in_container systemctl stop ambrix-agent
took_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
[ "$took_ms" -lt 5000 ] || fail "systemctl stop took $took_ms ms"
state=$(in_container systemctl is-active ambrix-agent || true)
[ "$state" = inactive ] || fail "after the stop the unit is $state"
last=$(agent_log | grep -v '^[[:space:]]*$' | tail -n 1)
[[ $last == *"agent stopped"* ]] || fail "the log's last line after the stop is: $last"
echo "systemctl stop took $took_ms ms, \"agent stopped\" last"

# ---------------------------------------------------------------- armed outages

# Enrolled, with a cloud that is not there: every outcome stays in the outbox.
cat >"$root/etc/ambrix/identity.json" <<'EOF'
{"agent_id":"agt-container","client_id":"cid-container","client_secret":"secret-container"}
EOF
chmod 0600 "$root/etc/ambrix/identity.json"
cat >"$root/etc/ambrix/config.json" <<'EOF'
{
  "cloud_url": "http://127.0.0.1:9",
  "source": "mock",
  "shutdown": {"enabled": true, "mains_device_id": "mock-onbattery", "max_on_battery_min": 0, "countdown_s": 5}
}
EOF
chmod 0640 "$root/etc/ambrix/config.json"

in_container systemctl start ambrix-agent
wait_powered_off 60 "armed outage 1"
for n in $(seq 2 "$boots"); do
  boot || fail "boot $n did not come up"
  # The enabled service starts with the boot and finds the UPS on battery again.
  wait_powered_off 60 "armed outage $n"
done
echo "$boots armed outages powered the container off"

requested=$(count "shutdown requested from the operating system")
refused=$(count "refused the shutdown request")
[ "$refused" -eq 0 ] || fail "$refused power-offs logged as refused: $(agent_log | grep -F refused)"
[ "$requested" -eq "$boots" ] || fail "$requested power-offs requested in $boots boots"
stopped=$(count "agent stopped")
[ "$stopped" -eq $((boots + 1)) ] || fail "\"agent stopped\" logged $stopped times in $boots power-offs and one stop"

# The recorder's outcomes: an expiry is recorded ok before the power-off, and again
# with ok false only if the operating system refused it.
outcomes=$(sqlite3 "$root/etc/ambrix/buffer.db" \
  "SELECT payload FROM outbox WHERE kind = 2 AND payload LIKE '%\"outcome\":\"expired\"%' ORDER BY seq")
ok=$(grep -c '"ok":true' <<<"$outcomes" || true)
not_ok=$(grep -c '"ok":false' <<<"$outcomes" || true)
[ "$not_ok" -eq 0 ] || fail "outcomes kept as not ok: $outcomes"
[ "$ok" -eq "$boots" ] || fail "$ok outcomes kept as ok in $boots power-offs: $outcomes"
echo "every outcome kept as ok; $(( $(date +%s) - started )) s in all"
