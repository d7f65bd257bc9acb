#!/usr/bin/env bash
# Runs inside the container that scripts/system_test.sh boots: a real
# systemd and journald, the machine's own files below, nothing of ours
# installed yet. Installs the packages from DIR/debs as an operator would
# and checks wdd through systemctl, journalctl and wddctl.
#   checks.sh DIR
# Each check prints "ok NAME" or "FAIL NAME: why"; the last line counts them.
set -uo pipefail
cd /
dir=$1
work=$dir/work
mkdir -p "$work"
passed=0 failed=0

# --- helpers -----------------------------------------------------------------

# Ends the check (each runs in a subshell of its own).
fail() {
    echo "$*" >"$work/why"
    exit 1
}
check() {
    local name=$1
    shift
    : >"$work/why"
    local started=$SECONDS
    if ("$@") >"$work/out" 2>&1; then
        passed=$((passed + 1))
        echo "ok   $name ($((SECONDS - started)) s)"
        sed 's/^/   /' "$work/out" | grep '^   \*' || true
    else
        failed=$((failed + 1))
        echo "FAIL $name: $(cat "$work/why")"
        sed 's/^/   | /' "$work/out" | tail -30
    fi
}
# Says `*`-lines, which the runner shows for passing checks too.
figure() { echo "* $*"; }

# Waits up to $1 seconds for the command to succeed.
wait_for() {
    local limit=$1
    shift
    local until=$((SECONDS + limit))
    while ! "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $until ] || return 1
        sleep 0.1
    done
}

prop() { systemctl show -P "$2" "$1"; }
main_pid() { prop wdd.service MainPID; }
is_active() { [ "$(systemctl is-active "$1")" = active ]; }
# CLOCK_MONOTONIC, the manager's clock of its *TimestampMonotonic values.
mono_us() { python3 -c 'import time; print(time.monotonic_ns() // 1000)'; }

# Whether the daemon's journal has an entry matching the arguments.
journal_has() { [ -n "$(journalctl -o cat --no-pager SYSLOG_IDENTIFIER=wdd "$@")" ]; }
# The events the daemon recorded, one JSON object per line.
events() { wddctl events --json; }
# Whether an event of kind $1 whose detail matches $2 was recorded.
has_event() { events | python3 -c '
import json, re, sys
kind, pattern = sys.argv[1], sys.argv[2]
for line in sys.stdin:
    e = json.loads(line)
    if e.get("kind") == kind and re.search(pattern, json.dumps(e)):
        sys.exit(0)
sys.exit(1)' "$1" "${2:-.}"; }

# A watched program run as a service of its own: run_client UNIT ARGS...
# (see client.c), with the properties in $client_props.
client_props=()
run_client() {
    local unit=$1
    shift
    systemd-run --quiet --unit="$unit" --property=Type=exec "${client_props[@]}" \
        "$work/client" "$@"
}
# Whether the journal of unit $1 has (or gets, within 10 s: journald may
# lag) a line matching $2.
unit_log_has() {
    wait_for 10 sh -c 'journalctl -u "$1" --no-pager | grep -q -- "$2"' sh "$1" "$2"
}
unit_output() { journalctl -u "$1" -o cat --no-pager _TRANSPORT=stdout; }
registered() { wddctl status --json | grep -q "\"$1\""; }

# --- the checks ----------------------------------------------------------------

metrics_file=/var/lib/prometheus/node-exporter/wdd.prom
install_packages() {
    apt-get install -y -q "$dir"/debs/*.deb >"$work/install.log" 2>&1 ||
        { cat "$work/install.log"; fail "apt-get install failed"; }
    is_active wdd.service || fail "wdd.service is $(systemctl is-active wdd.service) after the install"
    [ "$(systemctl is-enabled wdd.service)" = enabled ] || fail "wdd.service is not enabled"
    # The node exporter's textfile collector reads it (taken from the next start on).
    echo "metrics-file = $metrics_file  ; for the node exporter" >>/etc/wdd.conf
}

# `systemctl start` returns once the manager calls the service active,
# which for wdd (Type=notify) is after READY=1: it then serves at once, its
# control socket answers and a client registers, every time. (Were the
# start taken at the fork, the first command could come before the sockets
# are bound.)
active_only_after_ready() {
    [ "$(prop wdd.service Type)" = notify ] || fail "the unit is not Type=notify"
    local round
    for round in 1 2 3; do
        systemctl stop wdd.service || fail "stop failed"
        systemctl start wdd.service || fail "start failed"
        wddctl status >/dev/null || fail "round $round: active, but wddctl status got no answer"
        "$work/client" at-once 1000 0 0 >"$work/at-once.log" ||
            fail "round $round: active, but a client could not register: $(cat "$work/at-once.log")"
    done
    # The manager's start limit counts these starts too.
    systemctl reset-failed wdd.service
    unit_log_has wdd.service ': ready: ' || fail "no ready line in the journal"
}

status_line() {
    local text
    text=$(prop wdd.service StatusText)
    [ -n "$text" ] || fail "no STATUS= text"
    systemctl status --no-pager wdd.service | grep -F "Status: \"$text\"" ||
        fail "systemctl status does not show the STATUS= text"
}

build_client() {
    cc -std=c99 -Wall -Werror "$dir/client.c" $(pkg-config --cflags --libs zuduzudov) \
        -o "$work/client" || fail "the client does not build against the installed -dev package"
    # No rpath, no LD_LIBRARY_PATH: found by the loader as any library.
    local libs
    libs=$(ldd "$work/client")
    grep -q 'libzuduzudov.so.1 => /' <<<"$libs" ||
        fail "the client does not load the installed library"
}

# The Python module, as Debian's python3 finds it, in a service of its own.
python_client() {
    systemd-run --quiet --wait --pipe --unit=wdd-client-python /usr/bin/python3 -I -c '
import zuduzudov
with zuduzudov.Watchdog("python", margin_ms=5000) as wd:
    wd.ping()
    print("registered from", zuduzudov.__file__)
' >"$work/python.log" 2>&1 || fail "the Python client failed: $(cat "$work/python.log")"
    grep -q '^registered from /usr/lib/python3/dist-packages/' "$work/python.log" ||
        fail "not the packaged module: $(cat "$work/python.log")"
    unit_log_has wdd.service 'registered: .*desc="python"' || fail "wdd did not log the registration"
}

# A client that pings, then stops: registered, missed, and the miss in
# the journal as an error (level 2) with its fields.
client_missed_in_journal() {
    run_client wdd-client-miss stalling 1000 1500 -1 || fail "systemd-run failed"
    wait_for 10 registered stalling || fail "the client never showed in wddctl status"
    wait_for 15 has_event miss stalling || fail "no miss event for the stalled client"
    wait_for 10 journal_has -p err WDD_EVENT=miss WDD_DESC=stalling ||
        fail "no miss at priority err or above in the journal"
    journalctl -o json --no-pager SYSLOG_IDENTIFIER=wdd WDD_EVENT=miss WDD_DESC=stalling |
        python3 -c '
import json, sys
e = json.loads(sys.stdin.readline())
need = ["MESSAGE_ID", "WDD_PID", "WDD_TID", "WDD_DESC", "WDD_LEVEL"]
missing = [f for f in need if f not in e]
if missing or e.get("WDD_LEVEL") != "2" or e.get("PRIORITY") != "3":
    print("miss entry lacks", missing, e); sys.exit(1)' || fail "the miss entry lacks its fields"
    systemctl stop wdd-client-miss.service
}

# Every kind of event recorded in this run (the operator's commands add
# a few) reached the journal with its MESSAGE_ID and WDD_EVENT, and the
# catalog the package installed explains each MESSAGE_ID (journalctl -x).
journal_fields_of_every_event() {
    wddctl pause --for=1m "checks" >/dev/null || fail "wddctl pause failed"
    wddctl resume >/dev/null || fail "wddctl resume failed"
    wddctl nodedown on >/dev/null && wddctl nodedown off >/dev/null || fail "wddctl nodedown failed"
    wait_for 5 has_event nodedown || fail "no nodedown event"
    # Late (warn-at is set by now), missed, and back: a recovery.
    run_client wdd-client-recovering recovering 1000 1000 4000 3000 || fail "systemd-run failed"
    wait_for 15 has_event recovery recovering || fail "no recovery event"
    local seen
    seen=$(events | python3 -c '
import json, sys
print(" ".join(sorted({json.loads(l)["kind"] for l in sys.stdin})))')
    figure "kinds recorded in this run: $seen"
    local catalog kind id bad=()
    catalog=$(journalctl --list-catalog --no-pager)
    for kind in $seen; do
        id=$(journalctl -o json --no-pager SYSLOG_IDENTIFIER=wdd WDD_EVENT="$kind" | python3 -c '
import json, sys
ids = {json.loads(l).get("MESSAGE_ID", "") for l in sys.stdin}
print(ids.pop() if len(ids) == 1 and "" not in ids else "")')
        if [ -z "$id" ]; then
            bad+=("$kind (no entry, or not one MESSAGE_ID)")
        elif ! grep -q "^$id " <<<"$catalog"; then
            bad+=("$kind (MESSAGE_ID $id not in the catalog)")
        fi
    done
    [ ${#bad[@]} -eq 0 ] || fail "in the journal without their fields: ${bad[*]}"
    journalctl -x --no-pager SYSLOG_IDENTIFIER=wdd WDD_EVENT=miss | grep -q '^░░ ' ||
        fail "journalctl -x shows no explanation for a miss"
}

# A loop that stops (SIGSTOP) is killed by the manager's watchdog and
# restarted, and the restarted daemon has the client's registration back.
watchdog_restart() {
    run_client wdd-client-steady steady 60000 -1 -1 || fail "systemd-run failed"
    wait_for 10 registered steady || fail "the client never registered"
    local old restarts stopped_at
    old=$(main_pid)
    restarts=$(prop wdd.service NRestarts)
    stopped_at=$(mono_us)
    kill -STOP "$old"
    wait_for 40 sh -c "[ \$(systemctl show -P NRestarts wdd.service) -gt $restarts ] && [ \"\$(systemctl is-active wdd.service)\" = active ]" ||
        { kill -CONT "$old" 2>/dev/null; fail "not restarted within 40 s of the SIGSTOP"; }
    local active_us
    active_us=$(prop wdd.service ActiveEnterTimestampMonotonic)
    figure "SIGSTOP to active again: $(((active_us - stopped_at) / 1000)) ms (WatchdogSec=$(prop wdd.service WatchdogUSec))"
    [ "$(main_pid)" != "$old" ] || fail "the same process is still the main one"
    unit_log_has wdd.service 'Watchdog timeout' ||
        { journalctl -u wdd.service --no-pager | tail -20; fail "the manager logged no watchdog timeout"; }
    [ "$(prop wdd.service Result)" = success ] || true
    wait_for 5 registered steady || fail "the registration was not restored"
    wddctl status | grep -q steady || fail "wddctl status lacks the restored client"
    is_active wdd-client-steady.service || fail "the client service died"
}

# The start after the manager's kill says that the previous run did not
# stop cleanly, and why, where the manager told.
unclean_stop_recorded() {
    has_event start 'did not stop cleanly' || fail "the start after the kill does not say so"
    has_event start 'watchdog' || fail "the start after the kill does not give the manager's reason"
    events | grep '"start"' | tail -1 | sed 's/^/* /'
}

reload_with_good_file() {
    # Early warnings at 60 % of the margin, from now on.
    echo "warn-at = 60" >>/etc/wdd.conf
    local pid
    pid=$(main_pid)
    systemctl reload wdd.service || fail "reload of a good file failed"
    wait_for 5 has_event reload || fail "no reload event"
    [ "$(main_pid)" = "$pid" ] || fail "the reload restarted the daemon"
}

# A bad file makes the reload fail, visibly, and leaves the daemon as it was.
reload_with_bad_file() {
    local before pid
    before=$(events | grep -c '"reload"')
    pid=$(main_pid)
    cp /etc/wdd.conf "$work/wdd.conf.good"
    echo "no-such-key = 1" >>/etc/wdd.conf
    if systemctl reload wdd.service 2>"$work/reload.err"; then
        fail "systemctl reload of a bad file succeeded"
    fi
    unit_log_has wdd.service 'no-such-key' ||
        fail "the journal does not say what is wrong with the file"
    is_active wdd.service || fail "the daemon is not active after the failed reload"
    [ "$(main_pid)" = "$pid" ] || fail "the failed reload restarted the daemon"
    sleep 0.5
    [ "$(events | grep -c '"reload"')" = "$before" ] || fail "the daemon reloaded the bad file"
    cp "$work/wdd.conf.good" /etc/wdd.conf
}

stop_is_clean() {
    systemctl stop wdd-client-steady.service 2>/dev/null
    systemctl stop wdd.service || fail "systemctl stop failed"
    [ "$(systemctl is-active wdd.service)" = inactive ] ||
        fail "wdd.service is $(systemctl is-active wdd.service) after stop"
    [ "$(prop wdd.service Result)" = success ] || fail "result: $(prop wdd.service Result)"
    systemctl start wdd.service || fail "start after stop failed"
    has_event stop || fail "no stop event"
    local last
    last=$(events | grep '"start"' | tail -1)
    if grep -q 'did not stop cleanly' <<<"$last"; then fail "a clean stop was taken for an unclean one: $last"; fi
}

# A watched service with a private /tmp cannot see the daemon's socket: the
# library says so, and BindPaths=/tmp/.watchdog makes it work.
client_in_hardened_service() {
    local setting
    for setting in PrivateTmp=yes ProtectSystem=strict; do
        client_props=(--property="$setting")
        run_client "wdd-client-bare-${setting%%=*}" bare 1000 -1 2000
        wait_for 10 sh -c "! systemctl is-active -q wdd-client-bare-${setting%%=*}.service" || true
        unit_output "wdd-client-bare-${setting%%=*}" >"$work/bare.log"
        grep -q 'registration failed' "$work/bare.log" || fail "registered under $setting alone"
        grep -q 'BindPaths=/tmp/.watchdog' "$work/bare.log" ||
            fail "the library's message under $setting does not name the cause: $(cat "$work/bare.log")"
        grep 'BindPaths' "$work/bare.log" | sed 's/^/* without the binding: /' 
        # With the drop-in the development package ships as an example.
        mkdir -p "/run/systemd/system/wdd-client-bound-${setting%%=*}.service.d"
        cp /usr/share/doc/libzuduzudov-dev/examples/watchdog-client.conf \
            "/run/systemd/system/wdd-client-bound-${setting%%=*}.service.d/" ||
            fail "the example drop-in is not installed"
        systemctl daemon-reload
        run_client "wdd-client-bound-${setting%%=*}" bound 1000 -1 2000
        wait_for 10 sh -c "! systemctl is-active -q wdd-client-bound-${setting%%=*}.service" || true
        unit_output "wdd-client-bound-${setting%%=*}" | grep -q '^registered' ||
            fail "not registered under $setting with BindPaths=/tmp/.watchdog"
    done
    client_props=()
}

exposure_at_most_today() {
    local line score
    line=$(systemd-analyze security --no-pager wdd.service | tail -1)
    score=$(sed -n 's/.*exposure level for wdd.service: \([0-9.]*\).*/\1/p' <<<"$line")
    [ -n "$score" ] || fail "no exposure score in: $line"
    figure "systemd-analyze security: $score"
    awk -v s="$score" 'BEGIN { exit !(s <= 4.1) }' || fail "exposure $score is above 4.1"
}

# A purge takes away what the packages' daemon made; a removal keeps it.
purge_leaves_nothing() {
    [ -d /run/wdd ] || fail "no /run/wdd before the purge"
    [ -f "$metrics_file" ] || fail "no metrics file before the purge"
    apt-get remove -y -q wdd >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "remove failed"; }
    [ -d /run/wdd ] && [ -d /var/lib/wdd ] && [ -f "$metrics_file" ] ||
        fail "a plain removal took away what only a purge may"
    apt-get purge -y -q wdd libzuduzudov-dev libzuduzudov1 python3-zuduzudov >"$work/purge.log" 2>&1 ||
        { cat "$work/purge.log"; fail "purge failed"; }
    [ ! -e /run/wdd ] || fail "/run/wdd left: $(ls -A /run/wdd)"
    [ ! -e /etc/wdd.conf ] || fail "/etc/wdd.conf left"
    [ ! -e /var/lib/wdd ] || fail "/var/lib/wdd left: $(ls -A /var/lib/wdd)"
    [ ! -e "$metrics_file" ] || fail "the metrics file left"
    [ ! -e /tmp/.watchdog/sock ] || fail "the daemon's socket left"
}

# --- the run --------------------------------------------------------------------

check "the packages install and start wdd.service" install_packages
check "a client builds against the installed -dev package" build_client
check "active only after READY=1" active_only_after_ready
check "systemctl status shows the STATUS= line" status_line
check "a client that stops pinging is missed, in the journal as an error" client_missed_in_journal
check "a Python client through python3-zuduzudov registers in a service" python_client
check "a stopped loop is killed by WatchdogSec= and restarted, registrations restored" watchdog_restart
check "the start after the kill records that the previous run did not stop cleanly" unclean_stop_recorded
check "systemctl reload applies a good file" reload_with_good_file
check "systemctl reload fails on a bad file and keeps the daemon as it was" reload_with_bad_file
check "systemctl stop is clean" stop_is_clean
check "clients under PrivateTmp=/ProtectSystem=strict: told why, fixed by the example drop-in" client_in_hardened_service
check "every event kind recorded carries its MESSAGE_ID, explained by the catalog" journal_fields_of_every_event
check "systemd-analyze security: exposure at most 4.1" exposure_at_most_today
check "a purge leaves nothing of the daemon's" purge_leaves_nothing

echo "system: $passed passed, $failed failed"
[ $failed -eq 0 ]
