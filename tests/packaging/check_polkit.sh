#!/usr/bin/env bash
# The polkit policy: valid against polkit's DTD, and, where a private system bus
# can be started (root, unshare), loaded by a real polkit daemon that answers
# for both actions: root authorised, an ordinary user asked to authenticate.
set -euo pipefail
policy=$1
prefix=com.ambrix.agent
dtd=/usr/share/polkit-1/policyconfig-1.dtd

fail() { echo "FAIL: $*" >&2; exit 1; }

command -v xmllint >/dev/null && [ -r "$dtd" ] ||
  { echo "xmllint or polkit's DTD not installed; skipped"; exit 77; }
xmllint --noout --dtdvalid "$dtd" "$policy" || fail "not valid against $dtd"

ids=$(xmllint --xpath '//action/@id' "$policy" | tr ' ' '\n' | sed -n 's/^id="\(.*\)"$/\1/p' | sort)
[ "$ids" = "$(printf '%s\n' "$prefix.command" "$prefix.configure")" ] ||
  fail "actions are '$ids', expected $prefix.command and $prefix.configure"

if [ "$(id -u)" -ne 0 ] || ! command -v dbus-daemon >/dev/null || ! command -v pkcheck >/dev/null ||
   ! unshare -m true 2>/dev/null; then
  echo "no private system bus here; the live check is skipped"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export policy prefix work
unshare -m bash -euo pipefail -c '
  fail() { echo "FAIL: $*" >&2; exit 1; }
  mount -t tmpfs tmpfs /run
  mkdir -p /run/dbus "$work/actions"
  cp /usr/share/polkit-1/actions/*.policy "$work/actions/" 2>/dev/null || true
  cp "$policy" "$work/actions/"
  mount --bind "$work/actions" /usr/share/polkit-1/actions
  dbus-daemon --system --fork --print-pid >"$work/dbus.pid"
  trap "kill \$(cat \"$work/dbus.pid\") 2>/dev/null || true" EXIT
  for action in configure command; do
    id=$prefix.$action
    shown=$(pkaction --action-id "$id" --verbose) || fail "polkit does not know $id"
    grep -q "implicit active: *auth_admin_keep" <<<"$shown" || fail "$id: $shown"
    pkcheck --action-id "$id" --process $$ || fail "root not authorised for $id"
    rc=0
    setpriv --reuid=nobody --regid=nogroup --clear-groups \
      sh -c "exec pkcheck --action-id $id --process \$\$" 2>/dev/null || rc=$?
    # 2: authentication needed (and not allowed without interaction).
    [ "$rc" -eq 2 ] || fail "nobody got status $rc for $id, expected 2"
  done
'
echo "polkit policy loaded and answered for both actions"
