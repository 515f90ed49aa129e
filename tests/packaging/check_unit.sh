#!/usr/bin/env bash
# The systemd unit: what the agent relies on is there, systemd-analyze finds
# nothing wrong with it, and its exposure score stays where the README says.
set -euo pipefail
unit=$1
# Exposure (0-100, systemd shows it divided by ten) the hardening must keep.
max_exposure=25

fail() { echo "FAIL: $*" >&2; exit 1; }
expect() { grep -qxF -- "$1" "$unit" || fail "$unit lacks the line '$1'"; }

expect 'ExecStart=/usr/local/bin/ambrix-agent service run'
expect 'KillSignal=SIGINT'
expect 'KillMode=mixed'
expect 'Restart=on-failure'
expect 'RuntimeDirectory=ambrix'
expect 'RuntimeDirectoryMode=0755'
expect 'ProtectSystem=strict'
expect 'ReadWritePaths=/etc/ambrix /var/log/ambrix'
expect 'DeviceAllow=char-usb_device rw'
expect 'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK'
expect 'CapabilityBoundingSet=CAP_CHOWN CAP_FOWNER CAP_DAC_OVERRIDE CAP_SYS_BOOT'

command -v systemd-analyze >/dev/null || { echo "systemd-analyze not installed; skipped"; exit 77; }

# verify insists that the executable exists: point it at a stand-in.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp /bin/true "$work/ambrix-agent"
sed "s#^ExecStart=/usr/local/bin/ambrix-agent #ExecStart=$work/ambrix-agent #" "$unit" \
  >"$work/ambrix-agent.service"
out=$(systemd-analyze verify "$work/ambrix-agent.service" 2>&1) || fail "systemd-analyze verify: $out"
# verify reports unknown or misspelt settings as warnings but still succeeds.
[ -z "$out" ] || fail "systemd-analyze verify: $out"

if ! report=$(systemd-analyze security --offline=yes --threshold=$max_exposure \
                "$work/ambrix-agent.service" 2>&1); then
  echo "$report" >&2
  fail "exposure above $max_exposure/100"
fi
echo "$report" | tail -n 1
