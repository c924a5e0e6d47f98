#!/usr/bin/env bash
# A lossy network between two network namespaces, for tests and benchmarks:
# the gateway side RIG-gw (address 10.77.0.1) and the client side RIG-cl
# (10.77.0.2), joined by a veth pair, with nftables dropping a chosen share
# of the packets sent each way at random (as they arrive), or all of them
# (a pulled cable). Needs root, iproute2 and nftables (scripts/setup.sh
# installs them).
#
#   netns_rig.sh check                  exit 0 if a rig can be made here; else
#                                       the reason on stderr and exit 77
#   netns_rig.sh up RIG                 make the rig (RIG: letters and digits,
#                                       at most 10 characters)
#   netns_rig.sh loss RIG PCT [DIR]     drop PCT % (0..100, decimals allowed) of
#                                       the packets; DIR both (default),
#                                       to-gw or from-gw
#   netns_rig.sh cable RIG out|in       drop everything / restore the loss set
#   netns_rig.sh down RIG               remove the rig and everything in it
#   netns_rig.sh sweep                  remove rigs whose owner process is gone
#   netns_rig.sh run -- CMD [ARG...]    make a rig of its own, run CMD in the
#                                       client namespace, remove the rig when
#                                       CMD ends (also on failure or signal);
#                                       exits with CMD's status, or 77 when no
#                                       rig can be made here
#
# CMD sees VEXO_RIG (the rig's name), VEXO_RIG_GW_ADDR, VEXO_RIG_CLIENT_ADDR
# and VEXO_RIG_SCRIPT (this script), and starts the gateway side's programs
# with `ip netns exec $VEXO_RIG-gw ...`.
set -euo pipefail

readonly GW_ADDR=10.77.0.1
readonly CL_ADDR=10.77.0.2
readonly IFACE=vxrig0
readonly TABLE=vexo_rig
readonly SCRIPT="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
readonly STATE_DIR=/run/vexo-rig

die() { echo "netns_rig: $*" >&2; exit 1; }

skip() { echo "netns_rig: cannot make a rig here: $*" >&2; exit 77; }

check() {
  [ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces and nftables)"
  command -v ip >/dev/null || skip "iproute2's ip is not installed (scripts/setup.sh installs it)"
  command -v nft >/dev/null || skip "nftables is not installed (scripts/setup.sh installs it)"
  local probe="vxprobe$$" err
  if ! err=$(ip netns add "$probe" 2>&1); then
    skip "network namespaces are not available: $err"
  fi
  if ! err=$(ip netns exec "$probe" nft add table inet "$TABLE" 2>&1); then
    ip netns del "$probe" 2>/dev/null || true
    skip "nftables does not work in a network namespace: $err"
  fi
  ip netns del "$probe"
}

valid_name() {
  [[ "$1" =~ ^[A-Za-z0-9]{1,10}$ ]] || die "rig name '$1': letters and digits, at most 10"
}

ns_exec() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# The rule set of one side's input: the share of the packets that the
# other side sent which are lost, in units of 0.01 %; cable "out" drops
# everything. Dropped on arrival, not on departure: a packet that the
# sender's own output hook drops is reported to its TCP at once, which
# sends it again without waiting, so nothing would be lost the way a
# network loses it. Replaced whole, so that changing the loss never leaves
# a moment with no rule or two.
apply_side() {
  local rig=$1 side=$2 share=$3 cable=$4 rule
  # 100 % is every packet: numgen's values stop at 9999.
  if [ "$cable" = out ] || [ "$share" -ge 10000 ]; then
    rule="iifname \"$IFACE\" drop"
  elif [ "$share" -gt 0 ]; then
    rule="iifname \"$IFACE\" numgen random mod 10000 < $share drop"
  else
    rule=""
  fi
  ns_exec "$rig-$side" nft -f - <<EOF
table inet $TABLE
delete table inet $TABLE
table inet $TABLE {
  chain in {
    type filter hook input priority 0; policy accept;
    $rule
  }
}
EOF
}

state_get() { cat "$STATE_DIR/$1.$2" 2>/dev/null || echo "$3"; }
state_set() { mkdir -p "$STATE_DIR"; echo "$3" >"$STATE_DIR/$1.$2"; }

apply() {
  local rig=$1 cable
  cable=$(state_get "$rig" cable in)
  apply_side "$rig" gw "$(state_get "$rig" loss-to-gw 0)" "$cable"
  apply_side "$rig" cl "$(state_get "$rig" loss-from-gw 0)" "$cable"
}

up() {
  local rig=$1
  valid_name "$rig"
  sweep
  ip netns add "$rig-gw"
  ip netns add "$rig-cl"
  ip link add "$IFACE" netns "$rig-gw" type veth peer name "$IFACE" netns "$rig-cl"
  ns_exec "$rig-gw" ip addr add "$GW_ADDR/24" dev "$IFACE"
  ns_exec "$rig-cl" ip addr add "$CL_ADDR/24" dev "$IFACE"
  for side in gw cl; do
    ns_exec "$rig-$side" ip link set lo up
    ns_exec "$rig-$side" ip link set "$IFACE" up
  done
  # Neighbours are fixed: with ARP lost at random the first packets of a
  # test would wait for address resolution instead of meeting TCP's loss.
  local gw_mac cl_mac
  gw_mac=$(ns_exec "$rig-gw" cat "/sys/class/net/$IFACE/address")
  cl_mac=$(ns_exec "$rig-cl" cat "/sys/class/net/$IFACE/address")
  ns_exec "$rig-gw" ip neigh replace "$CL_ADDR" lladdr "$cl_mac" dev "$IFACE" nud permanent
  ns_exec "$rig-cl" ip neigh replace "$GW_ADDR" lladdr "$gw_mac" dev "$IFACE" nud permanent
  state_set "$rig" owner "${VEXO_RIG_OWNER:-0}"  # 0: made by hand, never swept
  state_set "$rig" loss-to-gw 0
  state_set "$rig" loss-from-gw 0
  state_set "$rig" cable in
  apply "$rig"
}

# PCT with up to two decimals -> units of 0.01 %.
share_of() {
  [[ "$1" =~ ^([0-9]{1,3})(\.([0-9]{1,2}))?$ ]] || die "loss '$1': a percentage 0..100"
  local whole=${BASH_REMATCH[1]} frac=${BASH_REMATCH[3]:-0}
  [ ${#frac} -eq 1 ] && frac="${frac}0"
  local share=$((10#$whole * 100 + 10#$frac))
  [ "$share" -le 10000 ] || die "loss '$1': a percentage 0..100"
  echo "$share"
}

loss() {
  local rig=$1 share dir=${3:-both}
  share=$(share_of "$2")
  case "$dir" in
    both) state_set "$rig" loss-to-gw "$share"; state_set "$rig" loss-from-gw "$share" ;;
    to-gw) state_set "$rig" loss-to-gw "$share" ;;
    from-gw) state_set "$rig" loss-from-gw "$share" ;;
    *) die "direction '$dir': both, to-gw or from-gw" ;;
  esac
  apply "$rig"
}

cable() {
  local rig=$1
  case "$2" in out|in) ;; *) die "cable '$2': out or in" ;; esac
  state_set "$rig" cable "$2"
  apply "$rig"
}

down() {
  local rig=$1
  # Programs still running in a namespace would keep it alive unseen.
  for side in gw cl; do
    ip netns pids "$rig-$side" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$rig-$side" 2>/dev/null || true
  done
  rm -f "$STATE_DIR/$rig".*
}

sweep() {
  [ -d "$STATE_DIR" ] || return 0
  local f rig owner
  for f in "$STATE_DIR"/*.owner; do
    [ -e "$f" ] || continue
    rig=$(basename "$f" .owner)
    owner=$(cat "$f")
    [ "$owner" != 0 ] || continue
    kill -0 "$owner" 2>/dev/null || down "$rig"
  done
}

run() {
  [ "${1:-}" = "--" ] && shift
  [ $# -gt 0 ] || die "run: no command"
  check
  local rig="vx$$"
  VEXO_RIG_OWNER=$$ up "$rig"
  trap 'down '"$rig" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  local rc=0
  VEXO_RIG="$rig" VEXO_RIG_GW_ADDR="$GW_ADDR" VEXO_RIG_CLIENT_ADDR="$CL_ADDR" \
    VEXO_RIG_SCRIPT="$SCRIPT" ip netns exec "$rig-cl" "$@" || rc=$?
  exit "$rc"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
  check) check ;;
  up) [ $# -eq 1 ] || die "usage: up RIG"; check; up "$1" ;;
  loss) [ $# -ge 2 ] || die "usage: loss RIG PCT [DIR]"; loss "$@" ;;
  cable) [ $# -eq 2 ] || die "usage: cable RIG out|in"; cable "$@" ;;
  down) [ $# -eq 1 ] || die "usage: down RIG"; down "$1" ;;
  sweep) sweep ;;
  run) run "$@" ;;
  *) sed -n '2,/^set -euo/p' "$SCRIPT" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
esac
