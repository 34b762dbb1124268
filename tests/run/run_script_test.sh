#!/usr/bin/env bash
# Runs scripts/run as a user does (one agent, or --agents N), with the
# programs of the build directory, until the management-service double has
# received a heartbeat at AT_DESIRED_STATE for the sample desired state with
# every agent still running; then stops it as Ctrl-C does (SIGINT to its
# process group) and checks that nothing is left: no process of its group,
# no network namespace or bridge of its own, nothing in its temporary
# directory.
#
# Usage: run_script_test.sh SOURCE_DIR BUILD_DIR AGENTS
# More than one agent needs root; without it the test is skipped (exit 77).
set -euo pipefail
src=$1
build=$2
agents=$3
if [ "$agents" -gt 1 ] && [ "$(id -u)" -ne 0 ]; then
  echo "skipped: scripts/run --agents $agents needs root"
  exit 77
fi
# Both limits stay well below the ctest timeout, so that a failure still
# cleans up after itself.
reach_seconds=240
stop_seconds=90

tmp=$(mktemp -d "${TMPDIR:-/tmp}/merrow-run-test.XXXXXX")
mkdir "$tmp/tmp"
out=$tmp/out.log
pid=
ok=0

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

finish() {
  local status=$?
  trap - EXIT
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -INT -- "-$pid" 2>/dev/null || true
    for _ in $(seq $((stop_seconds * 5))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  if [ -n "$pid" ]; then
    # What a killed script could not remove; all of it named by its pid.
    local ns
    for ns in $(ip netns list 2>/dev/null | awk -v p="merrow-run-$pid-" 'index($1, p) == 1 {print $1}'); do
      ip netns del "$ns" 2>/dev/null || true
    done
    ip link del "mrwr$pid" 2>/dev/null || true
  fi
  if [ "$ok" -ne 1 ]; then
    echo "--- last lines of scripts/run's output" >&2
    tail -n 40 "$out" >&2 || true
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap finish EXIT

args=()
[ "$agents" -gt 1 ] && args=(--agents "$agents")
# With job control the script runs as a terminal's job does: in a process
# group of its own (its number is the script's), SIGINT not ignored. That
# group is what Ctrl-C signals.
set -m
TMPDIR=$tmp/tmp MERROW_BUILD_DIR=$build MERROW_RUN_PREBUILT=1 \
  "$src/scripts/run" "${args[@]}" >"$out" 2>&1 </dev/null &
pid=$!
set +m

# Waits for the heartbeat; prints the seconds from the start of the script
# and from the start of the agents.
times=$(python3 - "$out" "$src/scripts/run.d/desired_state.json" "$pid" "$reach_seconds" <<'PY'
import json, os, re, sys, time
out, sample, pid, limit = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
want = json.load(open(sample))["Id"]
start = time.monotonic()
agents_at = None
requests = None
def reached():
    try:
        lines = open(requests, encoding="utf-8").read().splitlines()
    except FileNotFoundError:
        return False
    for line in lines:
        try:
            r = json.loads(line)
            if r["Method"] != "POST" or r["Endpoint"] != "current_state" or r["Status"] != 200:
                continue
            body = json.loads(r["Body"])
        except ValueError:
            continue  # a line still being written
        if body.get("ReconciliationState") == "AT_DESIRED_STATE" and (body.get("DesiredState") or {}).get("Id") == want:
            return True
    return False
while time.monotonic() - start < limit:
    text = open(out, encoding="utf-8", errors="replace").read()
    if requests is None:
        m = re.search(r"requests recorded in (\S+)\)", text)
        if m:
            requests = m.group(1)
    if agents_at is None and "scripts/run: Ctrl-C stops everything" in text:
        agents_at = time.monotonic()
    if requests is not None and agents_at is not None and reached():
        now = time.monotonic()
        print("%.1f %.1f" % (now - start, now - agents_at))
        sys.exit(0)
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        sys.exit("scripts/run ended before a heartbeat at AT_DESIRED_STATE")
    time.sleep(0.5)
sys.exit("no heartbeat at AT_DESIRED_STATE for desired state %s within %.0fs" % (want, limit))
PY
) || fail "the sample desired state was not reached"
read -r from_start from_agents <<<"$times"

work=$(sed -n 's/.*their files under \([^ ]*\)$/\1/p' "$out" | head -n 1)
[ -n "$work" ] && [ -d "$work" ] || fail "no run directory named in the output"
running=$(pgrep -g "$pid" -x merrow | wc -l)
[ "$running" -eq "$agents" ] || fail "$running of $agents agents run at AT_DESIRED_STATE"
if [ "$agents" -gt 1 ]; then
  made=$(ip netns list | awk -v p="merrow-run-$pid-" 'index($1, p) == 1' | wc -l)
  [ "$made" -eq "$agents" ] || fail "$made network namespaces for $agents agents"
  ip link show "mrwr$pid" >/dev/null 2>&1 || fail "no bridge mrwr$pid"
fi

# Ctrl-C: SIGINT to the script's process group.
stop_start=$(date +%s.%N)
kill -INT -- "-$pid"
for _ in $(seq $((stop_seconds * 5))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$pid" 2>/dev/null && fail "scripts/run still runs ${stop_seconds}s after SIGINT"
status=0
wait "$pid" || status=$?
stop_took=$(python3 -c 'import sys, time; print("%.1f" % (time.time() - float(sys.argv[1])))' "$stop_start")
[ "$status" -eq 130 ] || fail "scripts/run exited with $status after SIGINT, not 130"
tail -n 1 "$out" | grep -qx "scripts/run: stopped" || fail "scripts/run did not say that it stopped"

# A process of the group that has ended but whose parent has not collected
# it yet (a zombie) runs nothing: it is not counted.
left_in_group() { ps -eo pid=,pgid=,stat=,args= | awk -v g="$pid" '$2 == g && $3 !~ /^Z/'; }
for _ in $(seq 25); do [ -z "$(left_in_group)" ] && break; sleep 0.2; done
left=$(left_in_group)
[ -z "$left" ] || fail "processes left in scripts/run's process group: $left"
left=$(pgrep -a -f -- "$work" || true)
[ -z "$left" ] || fail "processes left that use $work: $left"
left=$(ip netns list 2>/dev/null | awk -v p="merrow-run-$pid-" 'index($1, p) == 1' || true)
[ -z "$left" ] || fail "network namespaces left: $left"
left=$(ip -o link show 2>/dev/null | awk -F': ' -v p="mrwr$pid" 'index($2, p) == 1 {print $2}' || true)
[ -z "$left" ] || fail "links left: $left"
[ ! -e "$work" ] || fail "$work is left"
[ -z "$(ls -A "$tmp/tmp")" ] || fail "left in the temporary directory: $(ls -A "$tmp/tmp")"

ok=1
echo "scripts/run with $agents agent(s): a heartbeat at AT_DESIRED_STATE ${from_start}s after the start" \
  "(${from_agents}s after the agents started); stopped by SIGINT in ${stop_took}s, nothing left"
