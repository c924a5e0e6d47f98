#!/usr/bin/env bash
# The namespace rig itself: the rules that each loss and cable setting
# leaves in the two namespaces, the settings it refuses, and that `run`
# hands over its command's status and removes its rig however the command
# ends, and `sweep` the rigs of owners that are gone. Exits 77 where no rig
# can be made.
set -uo pipefail
rig_sh="$(cd "$(dirname "$0")" && pwd)/netns_rig.sh"

"$rig_sh" check || exit $?

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

rig="vt$$"
trap '"$rig_sh" down "$rig"' EXIT
VEXO_RIG_OWNER=$$ "$rig_sh" up "$rig" || { echo "cannot make rig $rig" >&2; exit 1; }

# The drop rule of one side's input chain: none, all, or the threshold N of
# "numgen random mod 10000 < N".
rule_of() {
  local out
  out=$(ip netns exec "$rig-$1" nft list chain inet vexo_rig in) || { echo "no-chain"; return; }
  if [[ "$out" =~ numgen\ random\ mod\ 10000\ \<\ ([0-9]+)\ drop ]]; then
    echo "${BASH_REMATCH[1]}"
  elif [[ "$out" =~ iifname\ \"vxrig0\"\ drop ]]; then
    echo all
  else
    echo none
  fi
}

expect_rules() {  # what, expected gw rule, expected client rule
  local gw cl
  gw=$(rule_of gw); cl=$(rule_of cl)
  [ "$gw" = "$2" ] || fail "$1: gateway side drops '$gw', expected '$2'"
  [ "$cl" = "$3" ] || fail "$1: client side drops '$cl', expected '$3'"
}

# loss arguments | rule on the gateway side (packets to it) | on the client side
while read -r args gw cl; do
  "$rig_sh" loss "$rig" 0 >/dev/null || fail "loss 0"
  # shellcheck disable=SC2086  # args holds PCT and DIR
  "$rig_sh" loss "$rig" ${args//,/ } || fail "loss ${args//,/ } refused"
  expect_rules "loss ${args//,/ }" "$gw" "$cl"
done <<'CASES'
5               500   500
5,both          500   500
0.5,to-gw       50    none
12.34,from-gw   none  1234
0.05,both       5     5
100,both        all   all
100,to-gw       all   none
0,both          none  none
CASES

# Refused settings change nothing.
"$rig_sh" loss "$rig" 5 || fail "loss 5"
for args in 101 100.01 5.555 abc -1 "" 5,sideways; do
  # shellcheck disable=SC2086
  if "$rig_sh" loss "$rig" ${args//,/ } 2>/dev/null; then
    fail "loss '${args//,/ }' was taken"
  fi
  expect_rules "refused loss '${args//,/ }'" 500 500
done
"$rig_sh" cable "$rig" sideways 2>/dev/null && fail "cable sideways was taken"

# A pulled cable drops everything; plugged back, the loss set before applies.
"$rig_sh" cable "$rig" out || fail "cable out"
expect_rules "cable out" all all
"$rig_sh" loss "$rig" 1 || fail "loss 1 with the cable out"
expect_rules "loss changed with the cable out" all all
"$rig_sh" cable "$rig" in || fail "cable in"
expect_rules "cable in" 100 100

netns_exists() { ip netns list | grep -qw "$1"; }

# run: the command's status, its environment and namespace; the rig goes.
out=$("$rig_sh" run -- sh -c 'echo "$VEXO_RIG $VEXO_RIG_GW_ADDR $VEXO_RIG_CLIENT_ADDR";
  ip -o -4 addr show vxrig0; exit 3')
rc=$?
[ "$rc" -eq 3 ] || fail "run answered $rc for a command that exited 3"
read -r ran_rig gw_addr cl_addr _ <<<"$out"
[ "$gw_addr $cl_addr" = "10.77.0.1 10.77.0.2" ] || fail "run: addresses '$gw_addr $cl_addr'"
[[ "$out" == *"inet 10.77.0.2/24"* ]] || fail "run: the command is not in the client namespace"
for side in gw cl; do
  netns_exists "$ran_rig-$side" && fail "run left $ran_rig-$side behind"
done

# run ended by a signal (as a terminal's or a test driver's, which reaches
# the command too): the signal's status, rig removed. SIGTERM, since a
# background job of a script ignores SIGINT.
fifo=$(mktemp -u)
mkfifo "$fifo"
"$rig_sh" run -- sh -c 'echo "$VEXO_RIG $$" >"$1"; exec sleep 60' sh "$fifo" &
run_pid=$!
if read -r -t 30 ran_rig cmd_pid <"$fifo"; then
  kill -TERM "$cmd_pid" "$run_pid"
  wait "$run_pid"
  rc=$?
  [ "$rc" -eq 143 ] || fail "run answered $rc after SIGTERM"
  for side in gw cl; do
    netns_exists "$ran_rig-$side" && fail "run left $ran_rig-$side behind after SIGTERM"
  done
else
  fail "the command under run never started"
  kill -KILL "$run_pid" 2>/dev/null
fi
rm -f "$fifo"

# sweep: a rig whose owner is gone goes, one made by hand stays.
sh -c 'exit 0' &
dead=$!
wait "$dead"
VEXO_RIG_OWNER=0 "$rig_sh" up "vh$$" || fail "up vh$$"
VEXO_RIG_OWNER=$dead "$rig_sh" up "vs$$" || fail "up vs$$"
netns_exists "vs$$-gw" || fail "up vs$$ made no namespace"
"$rig_sh" sweep
netns_exists "vs$$-gw" && fail "sweep kept the rig of a dead owner"
netns_exists "vh$$-gw" || fail "sweep removed a rig made by hand"
"$rig_sh" down "vs$$"
"$rig_sh" down "vh$$"

[ "$failures" -eq 0 ] && echo "netns_rig: all checks passed"
exit $((failures > 0))
