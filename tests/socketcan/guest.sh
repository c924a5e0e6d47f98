#!/bin/bash
# Runs inside the test virtual machine (scripts/vcan-vm.sh), where vcan0 is
# up: the SocketCAN tests of the bridge and of the simulator on an
# interface, with can-utils on one side and the gateway simulator on the
# other, and python-can's socketcan bus. guest.sh BUILD_DIR SOURCE_DIR.
# Prints "PASS name" or "FAIL name: why" per check; exit status 0 when all
# passed. Every wait is bounded and waits for what it names.
set -u
B=$1
S=$2
V=$B/bin/vexocan
T=$(mktemp -d /tmp/socketcan.XXXXXX)
cd "$T" || exit 1
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
failed=0
pass() { echo "PASS $1"; }
fail() { echo "FAIL $1: $2"; failed=1; }
PIDS=()
stop_all() { local p; for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; PIDS=(); wait 2>/dev/null; }
trap stop_all EXIT

# wait_for FILE REGEX [SECONDS]: until a line of FILE matches.
wait_for() {
  local i
  for ((i = 0; i < ${3:-30} * 10; i++)); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# wait_readers N: until vcan0 has N receivers (candump has bound its socket).
readers() { grep -c ' vcan0 ' /proc/net/can/rcvlist_all 2>/dev/null || echo 0; }
wait_readers() {
  local i
  for ((i = 0; i < 300; i++)); do
    [ "$(readers)" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
# wait_pid PID SECONDS: its exit status, or 124 after killing it.
wait_pid() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    kill -0 "$1" 2>/dev/null || { wait "$1"; return $?; }
    sleep 0.1
  done
  kill "$1" 2>/dev/null; wait "$1"; return 124
}
conf() {  # conf PORT: net 1 on 127.0.0.1:PORT
  printf '[gateway 0]\nnet = 1\nhost = 127.0.0.1\nport = %s\nconnect_timeout_ms = 3000\ncmd_timeout_ms = 2000\nkeepalive_ms = 60000\n' "$1" > "$T/vexocan.conf"
}
start_gwsim() {  # start_gwsim OUT ARGS...: a simulator, and the configuration for it
  local out=$1; shift
  "$V" gwsim --port 0 "$@" > "$out" 2> "$out.err" & PIDS+=($!)
  wait_for "$out" '^listening on' || { fail gwsim "did not start: $(cat "$out.err")"; return 1; }
  conf "$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$out")"
}
export VEXOCAN_CONFIG=$T/vexocan.conf
count() { grep -c "$1" "$2" 2>/dev/null || echo 0; }

echo "== GoogleTest suites"
for t in socketcan_bridge_test socketcan_gwsim_can_test; do
  if timeout 300 "$B/bin/$t" --gtest_brief=1 > "$T/$t.log" 2>&1; then pass "$t"
  else fail "$t" "see below"; cat "$T/$t.log"; fi
done

echo "== vexocan gwsim --can vcan0: the plug-in on vcan0, cangen feeding it"
if start_gwsim gw1.out --can vcan0 --bitrate 500000 --stats; then
  "$V" dump net1 -n 400 -L > dump1.log 2> dump1.err & D=$!
  wait_for dump1.err 'Ctrl-C stops' || fail gwsim-can-dump "dump did not start: $(cat dump1.err)"
  cangen vcan0 -n 200 -I 123 -L 8 -D i -g 1
  cangen vcan0 -n 200 -e -I 1ABCDEF0 -L 4 -D i -g 1
  wait_pid $D 60 || fail gwsim-can-dump "dump: $(cat dump1.err)"
  n11=$(count ' 123#' dump1.log); n29=$(count ' 1ABCDEF0#' dump1.log)
  [ "$n11" = 200 ] && [ "$n29" = 200 ] && grep -q ' 123#C700000000000000$' dump1.log &&
    grep -q ' 1ABCDEF0#C7000000$' dump1.log && pass gwsim-can-from-cangen ||
    fail gwsim-can-from-cangen "11-bit $n11, 29-bit $n29 of 200 each"
  "$V" baud net1 > baud.out 2>&1
  grep -q '500000' baud.out && pass gwsim-can-baud || fail gwsim-can-baud "$(cat baud.out)"
  r0=$(readers); candump -L -n 300 vcan0 > cd1.log & C=$!
  wait_readers $((r0 + 1))
  "$V" gen net1 -n 300 -g 0 -I 2AA -L 8 -D i > gen1.out 2>&1
  wait_pid $C 60
  n=$(count ' 2AA#' cd1.log)
  [ "$n" = 300 ] && grep -q '300 confirmed' gen1.out && pass gwsim-can-to-candump ||
    fail gwsim-can-to-candump "candump saw $n of 300; $(cat gen1.out)"
  stop_all
  grep -q 'frames from the interface 400' gw1.out.err && pass gwsim-can-stats || fail gwsim-can-stats "$(cat gw1.out.err)"
fi

echo "== vexocan bridge net1 vcan0: can-utils on vcan0, the simulator on the other side"
if start_gwsim gw2.out; then
  "$V" bridge net1 vcan0 --stats > br.out 2> br.err & BR=$!; PIDS+=($BR)
  if wait_for br.out 'Ctrl-C stops'; then
    r0=$(readers); candump -L -n 400 vcan0 > cd2.log & C=$!
    wait_readers $((r0 + 1))
    "$V" gen net1 -n 200 -g 0 -I 456 -L 8 -D i > gen2.out 2>&1
    "$V" gen net1 -n 200 -g 0 -e -I 10000456 -L 3 -D i >> gen2.out 2>&1
    wait_pid $C 60
    n11=$(count ' 456#' cd2.log); n29=$(count ' 10000456#' cd2.log)
    [ "$n11" = 200 ] && [ "$n29" = 200 ] && grep -q ' 456#C700000000000000$' cd2.log &&
      grep -q ' 10000456#C70000$' cd2.log && pass bridge-to-candump ||
      fail bridge-to-candump "11-bit $n11, 29-bit $n29 of 200 each"
    "$V" dump net1 -n 400 -L > dump2.log 2> dump2.err & D=$!
    wait_for dump2.err 'Ctrl-C stops' || fail bridge-from-cangen "dump did not start"
    cangen vcan0 -n 200 -I 321 -L 8 -D i -g 1
    cangen vcan0 -n 200 -e -I 00000321 -L 8 -D r -g 1
    wait_pid $D 60
    n11=$(count ' 321#' dump2.log); n29=$(count ' 00000321#' dump2.log)
    [ "$n11" = 200 ] && [ "$n29" = 200 ] && pass bridge-from-cangen ||
      fail bridge-from-cangen "11-bit $n11, 29-bit $n29 of 200 each; $(cat dump2.err)"
    kill -TERM $BR; wait_pid $BR 20
    grep -q '400 frames read, 400 sent' br.err && pass bridge-stats || fail bridge-stats "$(cat br.err)"
  else
    fail bridge "did not start: $(cat br.err)"
  fi
  stop_all
fi

echo "== python-can's socketcan bus on vcan0 through the bridge"
if timeout 120 /usr/bin/python3 "$S/tests/socketcan/python_socketcan.py" "$V" > py.log 2>&1; then
  pass python-can-socketcan
else
  fail python-can-socketcan "see below"; cat py.log
fi

[ $failed = 0 ] && echo "guest: all passed" || echo "guest: some failed"
exit $failed
