#!/usr/bin/python3
"""A fleet on one machine: twenty hosts, each a network and mount namespace
of this test's own (its own /tmp, state directory, wdd writing its metrics
file and prometheus-node-exporter serving it), joined by veth pairs on a
bridge; one Prometheus scraping all twenty every second with the shipped
rules, one Alertmanager with the shipped example, and a small webhook
receiver recording what reaches it. The scenarios are checked on what the
receiver gets, and every notification is printed.

The rules and the example are used as shipped but for time: every `for:`
of a minute or less becomes 1s (the longer ones, 10 and 30 minutes, stay
and so never fire here) and the Alertmanager waits 2s where it waits
minutes; the receivers' URLs point at the recording receiver.

All traffic stays on the addresses of the namespaces made here (10.77.0.0/24
on the bridge, and the loopback of this test's own network namespace).

Exit status 0: passed; 77: skipped (the reason on standard output); else
failed.
"""
import argparse
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

SKIP = 77
HOSTS = 20
NET = "10.77.0."
CENTRAL = NET + "254"
WORK = "/tmp/fleet"
BIN = WORK + "/bin"
# Each host's clients: (description, level, uid); several users, so that
# stopping them all together is a stall of the host, not one user's trouble.
CLIENTS = [("api", 0, 0), ("worker", 1, 1), ("cache", 0, 2), ("cron", 1, 3)]
EXTRA = {7: [("payments", 2, 1000)], 3: [("reports", 1, 1001)]}
MARGIN_MS = 3000
PERIOD_MS = 250

PROMETHEUS = "/usr/bin/prometheus"
ALERTMANAGER = "/usr/bin/prometheus-alertmanager"
NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"
PROM_PORT = 9090
AM_PORT = 9093


# Whatever ends this test (a time limit's SIGKILL included), what it started
# goes with it (set again after a change of user, which clears it).
ORPHANS_DIE = ["setpriv", "--pdeathsig", "KILL", "--"]


class Skip(Exception):
    pass


class Failed(Exception):
    pass


def log(*args):
    print(*args, flush=True)


def run(argv, check=True):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and r.returncode != 0:
        raise Failed("%s: exit %d: %s" % (" ".join(argv), r.returncode, r.stdout.strip()))
    return r


def real_root():
    """Root outside any user namespace: needed to act as several users."""
    if os.geteuid() != 0:
        return False
    with open("/proc/self/uid_map") as f:
        fields = f.read().split()
    return fields[:3] == ["0", "0", "4294967295"]


def wait_until(what, predicate, timeout, fatal=True):
    """The predicate's first true value; on time out, a failure (or, when
    not fatal, False: the checks that follow say what is missing)."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            if not fatal:
                log("timed out waiting for " + what)
                return False
            raise Failed("timed out waiting for " + what)
        time.sleep(0.2)


def http_json(url, timeout=2):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return json.load(r)


class Receiver:
    """The webhook receiver: every POST recorded with its path and time."""

    def __init__(self):
        self.lock = threading.Lock()
        self.got = []
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with receiver.lock:
                    receiver.got.append((time.monotonic(), self.path, json.loads(body)))
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def notifications(self):
        with self.lock:
            return list(self.got)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Fleet:
    def __init__(self, args):
        self.args = args
        self.procs = []  # every process started, ended at the close
        self.holders = {}  # host -> the process that holds its namespaces
        self.wdd = {}
        self.clients = {}  # host -> [(description, Popen)]
        self.logs = []

    def start(self, argv, name):
        out = open("%s/logs/%s.log" % (WORK, name), "w")
        self.logs.append(out)
        p = subprocess.Popen(ORPHANS_DIE + argv, stdout=out, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def enter(self, host, argv, uid=None):
        prefix = ["nsenter", "-t", str(self.holders[host].pid), "-n", "-m", "--"]
        if uid is not None:
            # As that user, and still gone with the test.
            prefix += ["setpriv", "--reuid", str(uid), "--regid", str(uid), "--clear-groups"]
            prefix += ORPHANS_DIE
        return prefix + argv

    # -- the network and the hosts --------------------------------------

    def make_network(self):
        run(["ip", "link", "set", "lo", "up"])
        r = run(["ip", "link", "add", "fleet0", "type", "bridge"], check=False)
        if r.returncode != 0:
            raise Skip("cannot make a bridge in a network namespace: " + r.stdout.strip())
        run(["ip", "addr", "add", CENTRAL + "/24", "dev", "fleet0"])
        run(["ip", "link", "set", "fleet0", "up"])

    def make_host(self, n):
        holder = subprocess.Popen(
            ORPHANS_DIE + ["unshare", "--net", "--mount", "--propagation", "private", "--",
             "sh", "-c", "echo ready; exec sleep 3600"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.procs.append(holder)
        self.holders[n] = holder
        if holder.stdout.readline().strip() != "ready":
            raise Skip("cannot make network and mount namespaces (unshare failed)")
        # Its own /tmp: a directory of this test's /tmp mounted there, with
        # the programs (copied where every user may run them) inside.
        tmp = "%s/hosts/%d" % (WORK, n)
        inside = tmp + BIN[len("/tmp"):]
        for d in (inside, tmp + "/state", tmp + "/textfile"):
            os.makedirs(d)
        os.chmod(tmp, 0o1777)
        open(tmp + "/empty.conf", "w").close()
        run(self.enter(n, ["sh", "-c", "mount --bind %s %s && mount --rbind %s /tmp"
                           % (BIN, inside, tmp)]))
        run(["ip", "link", "add", "h%d" % n, "type", "veth", "peer", "name", "eth0",
             "netns", str(holder.pid)])
        run(["ip", "link", "set", "h%d" % n, "master", "fleet0", "up"])
        run(self.enter(n, ["sh", "-c",
                           "ip link set lo up && ip addr add %s%d/24 dev eth0 && ip link set eth0 up"
                           % (NET, n)]))

    def start_host(self, n):
        self.wdd[n] = self.start(self.enter(n, [
            BIN + "/wdd", "--config=/tmp/empty.conf", "--state-dir=/tmp/state",
            "--record-dir=/tmp/state-record", "--metrics-file=/tmp/textfile/wdd.prom",
            "--metrics-interval=1", "--keep-qlen", "--log=stderr",
            # A loaded test machine is not a stalled host: only clients
            # stopped together make a stall here.
            "--stall-gap=10000"]), "host%d-wdd" % n)
        self.start(self.enter(n, [
            NODE_EXPORTER, "--web.listen-address=%s%d:9100" % (NET, n),
            "--collector.disable-defaults", "--collector.textfile",
            "--collector.textfile.directory=/tmp/textfile"]), "host%d-exporter" % n)

    def start_clients(self, n):
        self.clients[n] = []
        for desc, level, uid in CLIENTS + EXTRA.get(n, []):
            p = self.start(self.enter(n, [BIN + "/fleet_client", desc, str(level), str(MARGIN_MS),
                                          str(PERIOD_MS)], uid=uid),
                           "host%d-%s" % (n, desc))
            self.clients[n].append((desc, p))

    def wdd_ready(self, n):
        with open("%s/logs/host%d-wdd.log" % (WORK, n)) as f:
            return "ready:" in f.read()

    def registered(self, n, desc):
        with open("%s/logs/host%d-%s.log" % (WORK, n, desc)) as f:
            return "registered" in f.read()

    def client(self, n, desc):
        return next(p for d, p in self.clients[n] if d == desc)

    # -- the central part -----------------------------------------------

    def start_central(self, receiver):
        rules = open(self.args.rules).read()
        shortened = re.sub(r"for: (\d+s|1m)\b", "for: 1s", rules)
        if shortened == rules:
            raise Failed("the rules have no `for:` of a minute or less to shorten")
        with open(WORK + "/rules.yml", "w") as f:
            f.write(shortened)
        example = open(self.args.alertmanager_config).read()
        config = example.replace("http://alerts.example:9095", "http://127.0.0.1:%d" % receiver.port)
        for key, value in (("group_wait", "2s"), ("group_interval", "2s")):
            config, n = re.subn(r"(\b%s:) \S+" % key, r"\1 " + value, config)
            if n != 1:
                raise Failed("the Alertmanager example has no single " + key)
        if config.count("127.0.0.1:%d" % receiver.port) != 2:
            raise Failed("the Alertmanager example's receivers moved")
        with open(WORK + "/alertmanager.yml", "w") as f:
            f.write(config)
        targets = ", ".join("'%s%d:9100'" % (NET, n) for n in range(1, HOSTS + 1))
        with open(WORK + "/prometheus.yml", "w") as f:
            f.write("""global:
  scrape_interval: 1s
  scrape_timeout: 900ms
  evaluation_interval: 1s
rule_files: [%s/rules.yml]
alerting:
  alertmanagers:
    - static_configs: [{targets: ['127.0.0.1:%d']}]
scrape_configs:
  - job_name: node
    static_configs: [{targets: [%s]}]
    relabel_configs:
      - source_labels: [__address__]
        regex: '10\\.77\\.0\\.(\\d+):9100'
        target_label: instance
        replacement: 'host$1'
""" % (WORK, AM_PORT, targets))
        self.start([ALERTMANAGER, "--config.file=%s/alertmanager.yml" % WORK,
                    "--storage.path=%s/am" % WORK, "--web.listen-address=127.0.0.1:%d" % AM_PORT,
                    "--cluster.listen-address="], "alertmanager")
        self.start([PROMETHEUS, "--config.file=%s/prometheus.yml" % WORK,
                    "--storage.tsdb.path=%s/prom" % WORK,
                    "--web.listen-address=127.0.0.1:%d" % PROM_PORT], "prometheus")

    def query(self, expr):
        url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (PROM_PORT, urllib.parse.quote(expr))
        try:
            return http_json(url)["data"]["result"]
        except (OSError, ValueError, KeyError):
            return None

    def am_alerts(self, **params):
        query = urllib.parse.urlencode(params, doseq=True)
        try:
            return http_json("http://127.0.0.1:%d/api/v2/alerts?%s" % (AM_PORT, query))
        except (OSError, ValueError):
            return None

    # -- the end ------------------------------------------------------

    def close(self):
        # The clients are stand-ins: killed. The rest is asked to stop.
        stand_ins = {p.pid for c in self.clients.values() for _, p in c}
        for p in self.procs:
            if p.poll() is None:
                try:
                    if p.pid in stand_ins:
                        p.kill()
                    else:
                        p.terminate()
                except ProcessLookupError:
                    pass
        end = time.monotonic() + 10
        for p in self.procs:
            try:
                p.wait(timeout=max(0.1, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for f in self.logs:
            f.close()
        left = [p.pid for p in self.procs if p.poll() is None]
        if left:
            raise Failed("processes left: %s" % left)
        # The hosts' namespaces go with their last processes: their veth
        # ends are gone from this namespace.
        # ends leave this namespace once the kernel has taken them down.
        def no_host_links():
            links = run(["ip", "-o", "link", "show"], check=False).stdout
            return not re.findall(r"^\d+: (h\d+)@", links, re.M)
        wait_until("the hosts' namespaces to go", no_host_links, 20)
        run(["ip", "link", "del", "fleet0"], check=False)


def describe(notification):
    """One notification as the report shows it."""
    _, path, body = notification
    lines = ["%s %s group=%s" % (path, body.get("status"), json.dumps(body.get("groupLabels"),
                                                                      sort_keys=True))]
    for a in body.get("alerts", []):
        labels = {k: v for k, v in a["labels"].items() if k != "job"}
        lines.append("  %s %s" % (a["status"], json.dumps(labels, sort_keys=True)))
        lines.append("    summary: " + a["annotations"].get("summary", ""))
    return "\n".join(lines)


def of_host(notifications, host):
    return [n for n in notifications if n[2].get("groupLabels", {}).get("instance") == "host%d" % host]


def alert_names(notification):
    return sorted(a["labels"]["alertname"] for a in notification[2]["alerts"])


def check(condition, message, failures):
    if not condition:
        failures.append(message)


def scenarios(fleet, receiver, started):
    failures = []
    # All twenty healthy for a while: nothing.
    time.sleep(8)
    firing = fleet.query('ALERTS{alertstate="firing"}')
    quiet = receiver.notifications()
    log("\n== all twenty healthy for 8 s: %d notification(s), %d alert(s) firing"
        % (len(quiet), len(firing or [])))
    for n in quiet:
        log(describe(n))
    check(not quiet and firing == [], "a healthy fleet made notifications or alerts", failures)

    marked = time.monotonic()
    # Host 3 declared down; once its alert is in, one of its clients misses.
    run(fleet.enter(3, [BIN + "/wddctl", "--state-dir=/tmp/state", "nodedown", "on"]))
    # Host 12's wdd stopped cleanly; its clients go on pinging nobody.
    fleet.wdd[12].terminate()
    fleet.wdd[12].wait(timeout=10)
    # Host 5's clients (of four users) stopped together: a stall.
    for _, p in fleet.clients[5]:
        os.kill(p.pid, signal.SIGSTOP)
    # Host 7's level-2 client stopped: it misses.
    os.kill(fleet.client(7, "payments").pid, signal.SIGSTOP)

    wait_until("host 3's node-down alert at the Alertmanager",
               lambda: fleet.am_alerts(filter=['alertname="WddNodeDown"', 'instance="host3"']), 30)
    os.kill(fleet.client(3, "reports").pid, signal.SIGSTOP)

    def all_in():
        got = receiver.notifications()
        hosts = all(of_host(got, h) for h in (3, 5, 7, 12))
        inhibited = fleet.am_alerts(filter=['alertname="WddClientMissed"', 'instance="host3"'],
                                    inhibited="true", active="false", silenced="false")
        return hosts and inhibited and inhibited[0]["status"]["inhibitedBy"]
    wait_until("every scenario's notification and host 3's inhibited miss", all_in, 45,
               fatal=False)
    # Long enough for a second notification of any group (a group interval
    # is 2s) and for any other alert to come.
    time.sleep(6)
    got = [n for n in receiver.notifications() if n[0] >= marked]

    for host, what in ((7, "a level-2 client of host 7 missed"),
                       (3, "host 3 declared down, then one of its clients missed"),
                       (12, "wdd of host 12 stopped"),
                       (5, "host 5 stalled: its clients of four users stopped together")):
        mine = of_host(got, host)
        log("\n== %s: %d notification(s)" % (what, len(mine)))
        for n in mine:
            log(describe(n))
        check(len(mine) == 1, "host %d: %d notifications, not one" % (host, len(mine)), failures)
    expected = {7: (["WddClientMissed"], "/page"), 3: (["WddNodeDown"], "/page"),
                12: (["WddDown"], "/page"), 5: (["WddHostStalled"], "/warn")}
    for host, (names, path) in expected.items():
        mine = of_host(got, host)
        if not mine:
            continue
        check(alert_names(mine[0]) == names,
              "host %d: %s, not %s" % (host, alert_names(mine[0]), names), failures)
        check(mine[0][1] == path, "host %d: to %s, not %s" % (host, mine[0][1], path), failures)
    payments = of_host(got, 7)
    if payments:
        labels = payments[0][2]["alerts"][0]["labels"]
        check(labels.get("description") == "payments" and labels.get("level") == "2"
              and labels.get("uid") == "1000" and labels.get("severity") == "critical",
              "host 7's page does not name its client: %s" % labels, failures)
    inhibited = fleet.am_alerts(filter=['instance="host3"', 'alertname="WddClientMissed"'],
                                inhibited="true", active="false", silenced="false") or []
    log("\n== host 3's client alert at the Alertmanager: %s"
        % [(a["labels"]["description"], a["status"]["state"], a["status"]["inhibitedBy"])
           for a in inhibited])
    check(len(inhibited) == 1 and inhibited[0]["labels"].get("description") == "reports",
          "host 3's client miss was not there to inhibit", failures)
    # Not just kept from the receiver: a stall's misses make no miss alert
    # at all, and a stopped daemon no alert but its own.
    alerts = fleet.query('ALERTS{alertname="WddClientMissed",instance="host5"}'
                         ' or ALERTS{alertname!="WddDown",instance="host12"}')
    check(alerts == [], "alerts on host 5 or 12 beside theirs: %s" % alerts, failures)
    others = [n for n in got if n[2].get("groupLabels", {}).get("instance")
              not in ("host3", "host5", "host7", "host12")]
    check(not others, "notifications for hosts without trouble: %s"
          % [describe(n) for n in others], failures)
    log("\n(%.1f s from the start)" % (time.monotonic() - started))
    return failures


def main():
    parser = argparse.ArgumentParser()
    for name in ("wdd", "wddctl", "client", "rules", "alertmanager-config"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    started = time.monotonic()
    missing = [p for p in (PROMETHEUS, ALERTMANAGER, NODE_EXPORTER) if not os.access(p, os.X_OK)]
    missing += [t for t in ("ip", "nsenter", "unshare", "setpriv") if shutil.which(t) is None]
    if missing:
        log("SKIP: needs %s (Debian's prometheus, prometheus-alertmanager, "
            "prometheus-node-exporter, iproute2, util-linux)" % ", ".join(missing))
        return SKIP
    if not real_root():
        log("SKIP: needs root: the hosts' clients run as several users")
        return SKIP
    os.makedirs(WORK + "/logs")
    os.makedirs(BIN)
    os.chmod(WORK, 0o755)
    for path, name in ((args.wdd, "wdd"), (args.wddctl, "wddctl"), (args.client, "fleet_client")):
        shutil.copy(path, BIN + "/" + name)
    fleet = Fleet(args)
    receiver = Receiver()
    failures = []
    skipped = False
    try:
        fleet.make_network()
        for n in range(1, HOSTS + 1):
            fleet.make_host(n)
        for n in range(1, HOSTS + 1):
            fleet.start_host(n)
        fleet.start_central(receiver)
        wait_until("twenty daemons ready", lambda: all(fleet.wdd_ready(n) for n in fleet.wdd), 30)
        for n in range(1, HOSTS + 1):
            fleet.start_clients(n)
        wait_until("every client registered",
                   lambda: all(fleet.registered(n, d) for n in fleet.clients
                               for d, _ in fleet.clients[n]), 30)
        wait_until("twenty hosts scraped with wdd up",
                   lambda: (fleet.query("count(wdd_up == 1)") or [{"value": [0, "0"]}])[0]["value"][1]
                   == str(HOSTS), 40)
        log("fleet up in %.1f s: %d hosts, %d clients" % (
            time.monotonic() - started, HOSTS, sum(len(c) for c in fleet.clients.values())))
        failures = scenarios(fleet, receiver, started)
    except Skip as e:
        log("SKIP: %s" % e)
        skipped = True
    except Failed as e:
        failures.append(str(e))
    finally:
        try:
            fleet.close()
        except Failed as e:
            failures.append(str(e))
        receiver.close()
    if skipped and not failures:
        return SKIP
    if failures:
        # What the central part and one host said.
        for name in ("prometheus", "alertmanager", "host1-wdd", "host1-exporter", "host1-api",
                     "host5-wdd", "host12-wdd"):
            path = "%s/logs/%s.log" % (WORK, name)
            if os.path.exists(path):
                text = open(path, errors="replace").read()
                log("--- %s (last lines)\n%s" % (name, "\n".join(text.splitlines()[-12:])))
        log("\nFAILED:\n  " + "\n  ".join(failures))
        return 1
    log("PASSED in %.1f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
