#!/usr/bin/python3
"""Simulated database hosts for merrow's tests (see README.md beside this file).

One program with sub-commands; the host's wrappers and its supervisord call it
with --host-dir, the directory that `setup` laid out for that host:

  setup --host-dir H --address A --cluster C --version V [--sql-defaults F]
      lays out host H (its brim service directory, env files, client
      wrappers, installed version V, supervisord configuration)
  install --host-dir H --version V
      installs version V beside the others and points the link at it
  set --host-dir H KEY VALUE
      changes one entry of the host's description (sim/host.json), e.g.
      sql_record: the file where the MySQL client wrapper records statements
  tarball --version V --out FILE
      (no --host-dir) writes a database tarball of version V whose top
      directory virelo-V/ holds bin/ programs that find their host from
      where they are installed (H/brim/mysql-V/bin), for installs through
      the agent
  forward LISTEN_HOST PORT_FILE TARGET_HOST TARGET_PORT
      (no --host-dir) joins connections to a free port of LISTEN_HOST with
      the target, so that a server on the loopback serves the namespaces
  ndb_mgmd | ndbmtd | mysqld-server
      the long-running node processes that the host's supervisord runs
  mgm-client -e CMD       the management client (show, N STATUS, shutdown,
                          N ACTIVATE|DEACTIVATE, N HOSTNAME ip, START BACKUP ...)
  mysql-client ARGS...    the MySQL client wrapper
  mysqld ARGS...          the server program (only --initialize-insecure)
  ndb_restore ARGS...     restores a staged backup node's files: checks them
                          and the management server, records what it did
  mysqldump | mysqlpump ARGS...   recorded; with an SQL server (--sql-defaults)
                          they dump from it as the real tools print their
                          dumps, else they succeed with no output

State shared by the hosts of one simulated cluster lives in the cluster
directory C:
  C/config.ini          the configuration the management servers run with
  C/rules.json          the timings and sizes of the database's rules (see
                        RULE_DEFAULTS); a missing key takes the database's default
  C/nodes/<id>.json     a node that has connected; C/nodes/<id>.lock is held
                        (flock) for as long as its process lives, so a killed
                        process leaves a record whose lock is free: not connected
  C/system-start.json   the data nodes a system or initial start took, and when
  C/requests/<id>       a request to a running node ("shutdown")
  C/events.log          one line per event: t=<ms since epoch> host=.. node=..
                        type=.. event=start|stop|killed|tool ..
  C/hold-backup         while it exists, a started backup waits (event=held)
"""

import errno
import fcntl
import json
import os
import re
import signal
import socket
import subprocess
import threading
import sys
import time

READINESS_TABLE = "ndbinfo.nodes"
POLL = 0.2


# ---- host and cluster layout ------------------------------------------------

def load_host(host_dir):
    with open(os.path.join(host_dir, "sim", "host.json")) as f:
        return json.load(f)


def cluster_path(host, *parts):
    return os.path.join(host["cluster"], *parts)


def now_ms():
    return int(time.time() * 1000)


def record(host, **fields):
    """Appends one event line to the cluster's record."""
    line = "t=%d host=%s" % (now_ms(), host["address"])
    for k, v in fields.items():
        line += " %s=%s" % (k, str(v).replace(" ", "_").replace("\n", "_"))
    fd = os.open(cluster_path(host, "events.log"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, (line + "\n").encode())
    finally:
        os.close(fd)


def log(msg):
    sys.stdout.write("%s %s\n" % (time.strftime("%H:%M:%S"), msg))
    sys.stdout.flush()


def installed_version(host):
    """The version the host's installation link points at: <base> -> .../mysql-<version>."""
    target = os.readlink(host["base_link"])
    m = re.match(r"(.*)(mysql-)(.*)", target)
    if not m:
        raise RuntimeError("installation link %s points at %s, which names no version" % (host["base_link"], target))
    return m.group(3)


def read_env(path):
    values = {}
    try:
        with open(path) as f:
            for line in f:
                line = line.rstrip("\n")
                if "=" in line and not line.lstrip().startswith("#"):
                    k, v = line.split("=", 1)
                    values[k.strip()] = v
    except FileNotFoundError:
        pass
    return values


def write_atomically(path, text):
    tmp = "%s.tmp.%d" % (path, os.getpid())
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return None


# ---- rules ------------------------------------------------------------------------

# The timings and sizes of the database's behaviour that the simulation follows
# (README.md, "Rules", names the source of each). These defaults are the
# database's; tests write shorter ones into C/rules.json.
RULE_DEFAULTS = {
    # How long a data node goes through its start phases before it counts as
    # started (no documented figure; an empty data node takes seconds).
    "start_phases_s": 10.0,
    # StartPartialTimeout: how long a system restart waits for the missing
    # data nodes before it starts with one of every node group.
    "start_partial_timeout_s": 30.0,
    # The management client's --connect-retries and --connect-retry-delay.
    "connect_retries": 3,
    "connect_retry_delay_s": 5.0,
    # LDM threads per data node: a native backup writes one part per thread.
    "ldm_threads": 4,
}


def load_rules(host):
    rules = dict(RULE_DEFAULTS)
    rules.update(read_json(cluster_path(host, "rules.json")) or {})
    return rules


# ---- config.ini ---------------------------------------------------------------

def parse_ini(text):
    """[(section, {lower-case key: value})] in file order; repeated sections kept apart."""
    sections = []
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line.startswith("#") or line.startswith(";"):
            continue
        if line.startswith("[") and line.endswith("]"):
            sections.append((line[1:-1].strip().upper(), {}))
            continue
        if "=" in line and sections:
            k, v = line.split("=", 1)
            sections[-1][1][k.strip().lower()] = v.strip()
    return sections


NODE_SECTIONS = {"NDB_MGMD": "mgm", "MGM": "mgm", "NDBD": "ndbd", "DB": "ndbd", "MYSQLD": "api", "API": "api"}


def ini_nodes(sections):
    """The node sections as dicts with id, kind (mgm, ndbd, api), host, active, nodegroup."""
    replicas = 2
    for name, keys in sections:
        if name in ("NDBD DEFAULT", "DB DEFAULT") and "noofreplicas" in keys:
            replicas = max(1, int(keys["noofreplicas"]))
    nodes = []
    data_index = 0
    for name, keys in sections:
        kind = NODE_SECTIONS.get(name)
        if kind is None or "nodeid" not in keys:
            continue
        n = {"id": int(keys["nodeid"]), "kind": kind, "section": name, "host": keys.get("hostname", ""),
             "active": keys.get("nodeactive", "1") != "0"}
        if kind == "ndbd":
            n["nodegroup"] = int(keys["nodegroup"]) if keys.get("nodegroup", "") != "" else data_index // replicas
            data_index += 1
        nodes.append(n)
    return nodes


def cluster_config(host):
    try:
        with open(cluster_path(host, "config.ini")) as f:
            return f.read()
    except FileNotFoundError:
        return None


def set_ini_value(text, node_id, key, value):
    """`text` with `key` of node `node_id`'s section set to `value`; None when the node has no section."""
    out, in_node, done, found = [], False, False, False
    lines = text.splitlines()

    def close_section():
        nonlocal done
        if in_node and not done:
            out.append("%s=%s" % (key, value))
            done = True

    section_has_id = {}
    current = None
    for i, raw in enumerate(lines):
        s = raw.strip()
        if s.startswith("[") and s.endswith("]"):
            current = i
        elif current is not None and "=" in s and s.split("=", 1)[0].strip().lower() == "nodeid":
            if s.split("=", 1)[1].strip() == str(node_id):
                section_has_id[current] = True
    for i, raw in enumerate(lines):
        s = raw.strip()
        if s.startswith("[") and s.endswith("]"):
            close_section()
            in_node = section_has_id.get(i, False)
            found = found or in_node
            done = False
        elif in_node and "=" in s and s.split("=", 1)[0].strip().lower() == key.lower():
            if not done:
                out.append("%s=%s" % (key, value))
                done = True
            continue
        out.append(raw)
    close_section()
    return "\n".join(out) + "\n" if found else None


# ---- node registry -------------------------------------------------------------

def node_files(host, node_id):
    return cluster_path(host, "nodes", "%d.json" % node_id), cluster_path(host, "nodes", "%d.lock" % node_id)


def lock_held(path):
    """Whether some live process holds the lock file at `path`."""
    try:
        fd = os.open(path, os.O_RDWR)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return False
    except OSError as e:
        if e.errno in (errno.EAGAIN, errno.EWOULDBLOCK):
            return True
        raise
    finally:
        os.close(fd)


def node_record(host, node_id):
    return read_json(node_files(host, node_id)[0])


def node_alive(host, node_id):
    """The record of node `node_id` when its process runs, else None."""
    rec = node_record(host, node_id)
    if rec is None:
        return None
    return rec if lock_held(node_files(host, node_id)[1]) else None


def alive_nodes(host, kind=None):
    out = []
    d = cluster_path(host, "nodes")
    for name in sorted(os.listdir(d)):
        if not name.endswith(".json"):
            continue
        rec = node_alive(host, int(name[:-5]))
        if rec and (kind is None or rec["kind"] == kind):
            out.append(rec)
    return out


class Registration:
    """A node id claimed by this process for as long as it lives."""

    def __init__(self, host, node_id, kind, version, **extra):
        self.host, self.id, self.kind = host, node_id, kind
        path, lock = node_files(host, node_id)
        self.path = path
        self.fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        deadline = time.time() + 2
        while True:
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except OSError:
                if time.time() > deadline:
                    os.close(self.fd)
                    raise RuntimeError("node id %d is already allocated to a running node" % node_id)
                time.sleep(0.05)
        try:
            os.unlink(cluster_path(host, "requests", str(node_id)))
        except FileNotFoundError:
            pass
        rec = {"id": node_id, "kind": kind, "host": host["address"], "version": version, "pid": os.getpid(),
               "host_dir": host["host_dir"], "since": now_ms()}
        rec.update(extra)
        self.rec = rec
        write_atomically(path, json.dumps(rec))
        record(host, node=node_id, type=kind, event="start", version=version, pid=os.getpid(),
               **{k: v for k, v in extra.items()})

    def update(self, **fields):
        """Adds `fields` to this node's record."""
        self.rec.update(fields)
        write_atomically(self.path, json.dumps(self.rec))

    def release(self, reason):
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        record(self.host, node=self.id, type=self.kind, event="stop", reason=reason)
        os.close(self.fd)

    def requested(self):
        path = cluster_path(self.host, "requests", str(self.id))
        try:
            with open(path) as f:
                what = f.read().strip()
            os.unlink(path)
            return what or "shutdown"
        except FileNotFoundError:
            return None


class Terminated(Exception):
    pass


def on_sigterm(signum, frame):
    raise Terminated()


def mgmd_reachable(host, connect_string):
    """Whether a management server of the connect string runs (any, when the string names none)."""
    hosts = [p.split(":")[0] for p in connect_string.split(",") if p.strip()]
    for rec in alive_nodes(host, "mgm"):
        if not hosts or rec["host"] in hosts:
            return True
    return False


def find_own_section(host, text, node_id, kinds):
    for n in ini_nodes(parse_ini(text)):
        if n["id"] == node_id and n["kind"] in kinds:
            if n["host"] not in ("", host["address"]):
                raise RuntimeError("node id %d belongs to host %s, not %s" % (node_id, n["host"], host["address"]))
            if not n["active"]:
                raise RuntimeError("node id %d is deactivated" % node_id)
            return n
    raise RuntimeError("node id %d is not in the cluster configuration" % node_id)


def serve(reg, ends=None):
    """Runs until SIGTERM, a shutdown request or, with `ends` given, until
    ends() gives a reason; the reason."""
    try:
        while True:
            what = reg.requested() or (ends() if ends else None)
            if what:
                return what
            time.sleep(POLL)
    except Terminated:
        return "sigterm"


def own_node_deactivated(host, node_id):
    """"deactivated" once the cluster's configuration holds node `node_id`
    inactive (a management server deactivated through the management client
    shuts down), else None."""
    text = cluster_config(host)
    if text is None:
        return None
    for n in ini_nodes(parse_ini(text)):
        if n["id"] == node_id and not n["active"]:
            return "deactivated"
    return None


def node_env_id(env, key):
    value = env.get(key, "")
    if not value.isdigit() or int(value) == 0:
        raise RuntimeError("the environment file holds no node id (%s=%r)" % (key, value))
    return int(value)


def run_ndb_mgmd(host):
    signal.signal(signal.SIGTERM, on_sigterm)
    env = read_env(host["mgmd_env"])
    node_id = node_env_id(env, "NDB_MGMD_NODE_ID")
    version = installed_version(host)
    try:
        with open(host["config_ini"]) as f:
            text = f.read()
    except FileNotFoundError:
        raise RuntimeError("no configuration at %s" % host["config_ini"])
    find_own_section(host, text, node_id, ("mgm",))
    reg = Registration(host, node_id, "mgm", version, initial=1 if env.get("INITIAL_START", "") == "1" else 0)
    # The management servers of one cluster share one configuration; a
    # starting one brings the configuration of its host.
    write_atomically(cluster_path(host, "config.ini"), text)
    log("management server %d (%s) started" % (node_id, version))
    reason = serve(reg, lambda: own_node_deactivated(host, node_id))
    reg.release(reason)
    log("management server %d stopped: %s" % (node_id, reason))


# ---- data nodes: start phases, system restart, node-group loss -------------------
#
# A running data node is starting until its start phases have run for
# `start_phases_s`, then started. The phases begin at once when some data
# node is started (a node restart). While none is (a system or initial
# start), a data node waits in phase 0 until the cluster's start takes it:
# at once when every active data node of the configuration waits, after
# `start_partial_timeout_s` with one waiting data node of every node group
# (not for an initial start, which waits for all). Every data node of one
# start begins its phases at the same moment (C/system-start.json). A data
# node that is started, or in a node restart, shuts down when some node group
# has no started data node left, as the database shuts down a cluster that
# has lost a node group.

SYSTEM_START = "system-start.json"


class DataNodes:
    """The cluster's data nodes at one moment: the active ones of the
    configuration with their node groups, and the running ones."""

    def __init__(self, host):
        self.host = host
        self.rules = load_rules(host)
        self.now = now_ms()
        text = cluster_config(host) or ""
        self.groups = {n["id"]: n["nodegroup"] for n in ini_nodes(parse_ini(text))
                       if n["kind"] == "ndbd" and n["active"]}
        self.running = {rec["id"]: rec for rec in alive_nodes(host, "ndbd")}
        self.system_start = read_json(cluster_path(host, SYSTEM_START))

    def phases(self, rec):
        """(when the node's start phases began in ms, how long they last in s), or
        (None, None) while it waits for a system start. A start keeps the
        duration the rules gave when it began."""
        if rec.get("phases_from") is not None:
            return rec["phases_from"], rec["phases_s"]
        start = self.system_start
        if start and rec["id"] in start["nodes"] and start["at"] >= rec["since"]:
            return start["at"], start["phases_s"]
        return None, None

    def phases_from(self, rec):
        return self.phases(rec)[0]

    def status(self, node_id):
        """None when the node does not run, else ("started", None) or ("starting", last completed phase)."""
        rec = self.running.get(node_id)
        if rec is None:
            return None
        began, phases_s = self.phases(rec)
        if began is None:
            return "starting", 0
        span = float(phases_s) * 1000
        elapsed = self.now - began
        if elapsed >= span:
            return "started", None
        return "starting", 1 + min(7, int(8 * elapsed / span))

    def started(self):
        return sorted(i for i in self.running if self.status(i)[0] == "started")

    def in_phases(self):
        return sorted(i for i in self.running
                      if self.status(i)[0] == "starting" and self.phases_from(self.running[i]) is not None)

    def group_without_started(self):
        """A node group of the configuration without a started data node, or None."""
        covered = {self.groups.get(i) for i in self.started()}
        missing = sorted(set(self.groups.values()) - covered)
        return missing[0] if missing else None

    def system_start_takes(self):
        """The waiting data nodes that a system or initial start takes now; None while it waits."""
        waiting = {i: rec for i, rec in self.running.items() if i in self.groups and self.phases_from(rec) is None}
        if not waiting:
            return None
        if set(self.groups) <= set(waiting):
            return sorted(waiting)
        if any(rec.get("initial") for rec in waiting.values()):
            return None
        if set(self.groups.values()) - {self.groups[i] for i in waiting}:
            return None
        if self.now - min(rec["since"] for rec in waiting.values()) < float(self.rules["start_partial_timeout_s"]) * 1000:
            return None
        return sorted(waiting)


def begin_system_start(host):
    """Takes the waiting data nodes into a system start when the rules let it
    begin; one data node decides at a time."""
    fd = os.open(cluster_path(host, SYSTEM_START + ".lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        view = DataNodes(host)
        if view.started() or view.in_phases():
            return
        nodes = view.system_start_takes()
        if nodes:
            write_atomically(cluster_path(host, SYSTEM_START),
                             json.dumps({"at": view.now, "phases_s": view.rules["start_phases_s"], "nodes": nodes}))
            record(host, node="-", type="cluster", event="system-start", nodes=",".join(map(str, nodes)),
                   partial=0 if set(view.groups) <= set(nodes) else 1)
    finally:
        os.close(fd)


def data_node_failure(reg):
    """Advances this data node's start; why it must shut down, or None."""
    view = DataNodes(reg.host)
    me = view.running.get(reg.id)
    if me is None:
        return None
    if view.phases_from(me) is None:
        if view.started():
            reg.update(phases_from=view.now, phases_s=view.rules["start_phases_s"], restart="node")
        elif not view.in_phases():
            begin_system_start(reg.host)
        return None
    if view.status(reg.id)[0] == "starting" and me.get("restart") != "node":
        return None  # a system start: its data nodes start together
    if not view.started():
        return "the cluster it was joining has no started data node"
    lost = view.group_without_started()
    if lost is not None:
        return "node group %d has no data node left" % lost
    return None


def run_ndbmtd(host):
    signal.signal(signal.SIGTERM, on_sigterm)
    env = read_env(host["ndbd_env"])
    node_id = node_env_id(env, "NDB_NDBD_NODE_ID")
    connect = env.get("MGM_CONN_STRING", "")
    if not connect:
        raise RuntimeError("the environment file holds no MGM_CONN_STRING")
    version = installed_version(host)
    try:
        waited = False
        while not mgmd_reachable(host, connect):
            if not waited:
                log("Unable to connect with connect string: nodeid=%d,%s; retrying" % (node_id, connect))
                waited = True
            time.sleep(POLL)
        text = cluster_config(host) or ""
        find_own_section(host, text, node_id, ("ndbd",))
    except Terminated:
        return
    reg = Registration(host, node_id, "ndbd", version, initial=1 if env.get("INITIAL_START", "") == "1" else 0)
    log("data node %d (%s) connected" % (node_id, version))
    failure = None
    try:
        while True:
            reason = reg.requested()
            if reason:
                break
            failure = data_node_failure(reg)
            if failure:
                reason = "cluster-failure"
                break
            time.sleep(POLL)
    except Terminated:
        reason = "sigterm"
    reg.release(reason)
    if failure:
        raise RuntimeError("Forced node shutdown completed: %s" % failure)
    log("data node %d stopped: %s" % (node_id, reason))


def my_cnf_values(path):
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if "=" in line and not line.startswith("#"):
                k, v = line.split("=", 1)
                values[k.strip()] = v.strip()
    return values


def run_mysqld_server(host):
    signal.signal(signal.SIGTERM, on_sigterm)
    version = installed_version(host)
    if not os.path.exists(os.path.join(host["mysqld_datadir"], "sim-initialized")):
        raise RuntimeError("the data directory %s is not initialised" % host["mysqld_datadir"])
    cnf = my_cnf_values(host["my_cnf"])
    ids = [int(x) for x in cnf.get("ndb-cluster-connection-pool-nodeids", "").split(",") if x.strip().isdigit()]
    if not ids:
        raise RuntimeError("my.cnf names no ndb-cluster-connection-pool-nodeids")
    connect = read_env(host["mysqld_env"]).get("MGM_CONN_STRING", "") or cnf.get("ndb-connectstring", "")
    lock = os.open(os.path.join(host["host_dir"], "sim", "mysqld.lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    fcntl.flock(lock, fcntl.LOCK_EX)
    record(host, node="-", type="mysqld-server", event="start", version=version)
    log("MySQL server (%s) running; connecting node ids %s" % (version, ids))
    regs = {}
    reason = "sigterm"
    try:
        while True:
            if mgmd_reachable(host, connect):
                text = cluster_config(host) or ""
                for node_id in ids:
                    if node_id in regs:
                        continue
                    try:
                        find_own_section(host, text, node_id, ("api",))
                        regs[node_id] = Registration(host, node_id, "api", version)
                        log("connected as node %d" % node_id)
                    except RuntimeError as e:
                        log("cannot connect as node %d: %s" % (node_id, e))
            time.sleep(POLL)
    except Terminated:
        pass
    for reg in regs.values():
        reg.release(reason)
    record(host, node="-", type="mysqld-server", event="stop", reason=reason)


def run_node(host, fn):
    sys.stdout.reconfigure(line_buffering=True)
    try:
        fn(host)
    except Terminated:
        pass
    except RuntimeError as e:
        log("ERROR: %s" % e)
        return 1
    return 0


# ---- management client ------------------------------------------------------------

def mgm_show(host, text, nodes):
    groups = [("ndbd", "[ndbd(NDB)]"), ("mgm", "[ndb_mgmd(MGM)]"), ("api", "[mysqld(API)]")]
    data = DataNodes(host)
    out = ["Cluster Configuration", "---------------------"]
    for kind, title in groups:
        members = [n for n in nodes if n["kind"] == kind]
        out.append("%s\t%d node(s)" % (title, len(members)))
        for n in members:
            rec = node_alive(host, n["id"])
            if rec:
                extra = ""
                if kind == "ndbd":
                    starting = data.status(n["id"]) not in (None, ("started", None))
                    extra = "%s, Nodegroup: %d" % (", starting" if starting else "", n["nodegroup"])
                out.append("id=%d\t@%s  (Virelo-%s%s)" % (n["id"], rec["host"], rec["version"], extra))
            elif not n["active"]:
                out.append("id=%d (not connected, node is deactivated)" % n["id"])
            else:
                out.append("id=%d (not connected, accepting connect from %s)" % (n["id"], n["host"] or "any host"))
        out.append("")
    return "\n".join(out) + "\n"


def mgm_status(host, nodes, node_id):
    n = next((x for x in nodes if x["id"] == node_id), None)
    if n is None:
        return "%d: Node not found\n" % node_id
    rec = node_alive(host, node_id)
    if not rec:
        return "Node %d: not connected\n" % node_id
    if n["kind"] == "ndbd":
        state, phase = DataNodes(host).status(node_id) or ("started", None)
        if state == "starting":
            return "Node %d: starting (Last completed phase %d) (Virelo-%s)\n" % (node_id, phase, rec["version"])
        return "Node %d: started (Virelo-%s)\n" % (node_id, rec["version"])
    return "Node %d: connected (Virelo Version %s)\n" % (node_id, rec["version"])


def wait_gone(host, ids, limit):
    deadline = time.time() + limit
    while time.time() < deadline:
        if not any(node_alive(host, i) for i in ids):
            return True
        time.sleep(POLL)
    return False


def mgm_shutdown(host):
    data = [r["id"] for r in alive_nodes(host, "ndbd")]
    mgms = [r["id"] for r in alive_nodes(host, "mgm")]
    for i in data:
        write_atomically(cluster_path(host, "requests", str(i)), "shutdown")
    if not wait_gone(host, data, 60):
        return 1, "Shutdown of NDB Cluster node(s) failed.\n"
    for i in mgms:
        write_atomically(cluster_path(host, "requests", str(i)), "shutdown")
    wait_gone(host, mgms, 30)
    return 0, ("%d NDB Cluster node(s) have shutdown.\nDisconnecting to allow management server to shutdown.\n"
               "%d management server(s) shutdown.\n" % (len(data), len(mgms)))


def backup_file_dirs(node_dir, backup_id, ldm_threads):
    """Where a data node writes its backup files: with several LDM threads one
    part directory per thread below its backup directory, else that directory."""
    if ldm_threads <= 1:
        return [node_dir]
    return [os.path.join(node_dir, "BACKUP-%d-PART-%d-OF-%d" % (backup_id, k, ldm_threads))
            for k in range(1, ldm_threads + 1)]


BACKUP_HOLD_FILE = "hold-backup"


def mgm_backup(host, backup_id):
    view = DataNodes(host)
    data = [view.running[i] for i in view.started()]
    if not data:
        return 1, "Backup failed\n*  3001: Could not start backup\n*        No data nodes connected\n"
    mgm = alive_nodes(host, "mgm")[0]["id"]
    dirs = [load_host(rec["host_dir"])["backup_base_dir"].replace("%d", str(backup_id), 1) for rec in data]
    # As the database does: a backup id whose files are still on a data
    # node's host is refused.
    if any(os.path.exists(d) for d in dirs):
        record(host, node="-", type="backup", event="refused", id=backup_id)
        return 1, ("Backup failed\n*  1350: Backup failed: file already exists (use 'START BACKUP <backup id>')\n"
                   "*        Temporary error: Temporary Resource error\n")
    # A test holds the backup here, once started, for as long as the cluster's
    # hold file exists (e.g. to cut a host off while a backup runs).
    hold = cluster_path(host, BACKUP_HOLD_FILE)
    if os.path.exists(hold):
        record(host, node="-", type="backup", event="held", id=backup_id)
        while os.path.exists(hold):
            time.sleep(POLL)
    out = ["Waiting for completed, this may take several minutes"]
    parts = int(view.rules["ldm_threads"])
    for rec, d in zip(data, dirs):
        for part in backup_file_dirs(d, backup_id, parts):
            os.makedirs(part, exist_ok=True)
            for name in ("BACKUP-%d-0.%d.Data", "BACKUP-%d.%d.ctl", "BACKUP-%d.%d.log"):
                with open(os.path.join(part, name % (backup_id, rec["id"])), "w") as f:
                    f.write("simulated backup %d of node %d\n" % (backup_id, rec["id"]))
    first = data[0]["id"]
    out.append("Node %d: Backup %d started from node %d" % (first, backup_id, mgm))
    out.append("Node %d: Backup %d started from node %d completed" % (first, backup_id, mgm))
    out.append(" StartGCP: 1 StopGCP: 2")
    out.append(" #Records: 0 #LogRecords: 0")
    out.append(" Data: 0 bytes Log: 0 bytes")
    record(host, node="-", type="backup", event="backup", id=backup_id, nodes=",".join(str(r["id"]) for r in data),
           parts=parts)
    return 0, "\n".join(out) + "\n"


def mgm_change(host, node_id, key, value, done):
    text = cluster_config(host) or ""
    changed = set_ini_value(text, node_id, key, value)
    if changed is None:
        return 1, "Node %d not found\n" % node_id
    write_atomically(cluster_path(host, "config.ini"), changed)
    record(host, node=node_id, type="config", event="change", key=key, value=value)
    return 0, done + "\n"


def run_mgm_client(host, args):
    if len(args) != 2 or args[0] != "-e":
        sys.stderr.write("usage: mgm-client -e <command>\n")
        return 2
    command = args[1].strip()
    # As the real client: the first attempt and `connect_retries` more,
    # `connect_retry_delay_s` apart. Like ndb_mgm with its default connect
    # string (localhost:1186), it reaches its own host's management server
    # only.
    rules = load_rules(host)
    attempts = 1 + max(0, int(rules["connect_retries"]))
    for attempt in range(attempts):
        mgms = [r for r in alive_nodes(host, "mgm") if r["host"] == host["address"]]
        text = cluster_config(host)
        if mgms and text is not None:
            break
        if attempt + 1 < attempts:
            time.sleep(float(rules["connect_retry_delay_s"]))
    else:
        sys.stderr.write("Unable to connect with connect string: nodeid=0,%s:1186\n" % host["address"])
        return 1
    sys.stdout.write("Connected to Management Server at: %s:1186\n" % mgms[0]["host"])
    nodes = ini_nodes(parse_ini(text))
    words = command.split()
    upper = [w.upper() for w in words]
    code, out = 0, ""
    if upper == ["SHOW"]:
        out = mgm_show(host, text, nodes)
    elif len(words) == 2 and words[0].isdigit() and upper[1] == "STATUS":
        out = mgm_status(host, nodes, int(words[0]))
    elif upper == ["SHUTDOWN"]:
        code, out = mgm_shutdown(host)
    elif len(words) == 2 and words[0].isdigit() and upper[1] in ("ACTIVATE", "DEACTIVATE"):
        active = "1" if upper[1] == "ACTIVATE" else "0"
        word = "activated" if active == "1" else "deactivated"
        code, out = mgm_change(host, int(words[0]), "NodeActive", active,
                               "Node %s %s successfully." % (words[0], word))
    elif len(words) == 3 and words[0].isdigit() and upper[1] == "HOSTNAME":
        code, out = mgm_change(host, int(words[0]), "HostName", words[2],
                               "Hostname for node %s changed to %s." % (words[0], words[2]))
    elif len(words) >= 3 and upper[:2] == ["START", "BACKUP"] and words[2].isdigit():
        code, out = mgm_backup(host, int(words[2]))
    else:
        code, out = 1, "Invalid command: %s\n" % command
    sys.stdout.write(out)
    return code


# ---- MySQL side -------------------------------------------------------------------

def run_mysql_client(host, args):
    sql = " ".join(args[1:]) if args[:1] == ["-e"] else ""
    server_runs = lock_held(os.path.join(host["host_dir"], "sim", "mysqld.lock"))
    if not server_runs:
        sys.stdout.write("ERROR 2002 (HY000): Can't connect to local server through socket '%s' (2)\n"
                         % os.path.join(host["host_dir"], "sim", "mysql.sock"))
        return 1
    if READINESS_TABLE in sql:
        connected = [r for r in alive_nodes(host, "api") if r["host"] == host["address"]]
        data = DataNodes(host).started()
        if not connected or not data:
            sys.stdout.write("ERROR 1296 (HY000) at line 1: Got error 4009 'Cluster Failure' from NDBCLUSTER\n")
            return 1
        sys.stdout.write("count(*)\n%d\n" % len(data))
        return 0
    statements = host.get("sql_record", "")
    if statements:
        line = json.dumps({"t": now_ms(), "sql": sql}) + "\n"
        fd = os.open(statements, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            os.write(fd, line.encode())
        finally:
            os.close(fd)
    defaults = host.get("sql_defaults", "")
    if not defaults and statements:
        return 0
    if not defaults:
        sys.stdout.write("ERROR 2002 (HY000): this simulated host has no SQL server to pass statements to\n")
        return 1
    return subprocess.call(["mysql", "--defaults-extra-file=" + defaults] + args)


def run_mysqld_program(host, args):
    if "--initialize-insecure" not in args:
        sys.stderr.write("mysqld: the simulated server runs only through its service unit\n")
        return 1
    d = host["mysqld_datadir"]
    os.makedirs(d, exist_ok=True)
    if os.listdir(d):
        sys.stderr.write("[ERROR] [MY-010457] [Server] --initialize specified but the data directory has files in it. "
                         "Aborting.\n")
        return 1
    with open(os.path.join(d, "sim-initialized"), "w") as f:
        f.write(installed_version(host) + "\n")
    record(host, node="-", type="mysqld-server", event="initialize")
    return 0


def option_values(args):
    """--key=value options as a dict; bare --flags map to True."""
    out = {}
    for a in args:
        if a.startswith("--"):
            key, eq, value = a[2:].partition("=")
            out[key] = value if eq else True
    return out


def backup_parts(path, backup_id):
    """The directories below --backup-path that ndb_restore reads: the part
    directories of a backup taken with several LDM threads when there are any
    (all N of them, or an error), else the path itself. (directories, error)"""
    found = {}
    for name in os.listdir(path):
        m = re.match(r"^BACKUP-%s-PART-(\d+)-OF-(\d+)$" % re.escape(backup_id), name)
        if m and os.path.isdir(os.path.join(path, name)):
            found[(int(m.group(1)), int(m.group(2)))] = os.path.join(path, name)
    if not found:
        return [path], None
    totals = {n for _, n in found}
    if len(totals) != 1 or {k for k, _ in found} != set(range(1, max(totals) + 1)):
        return None, "incomplete parallel backup in %s: %s" % (path, ", ".join(sorted(
            os.path.basename(d) for d in found.values())))
    return [found[key] for key in sorted(found)], None


def files_below(path):
    out = []
    for root, _, names in os.walk(path):
        out.extend(os.path.relpath(os.path.join(root, n), path) for n in names)
    return sorted(out)


def run_ndb_restore(host, args):
    """Restores one backup node's staged files: they must be there, and a
    management server of the connect string must run. Like the database's
    ndb_restore it reads the part directories of a backup taken with several
    LDM threads below --backup-path, and a single-threaded backup's (or one
    part directory's) files directly there. Records the phase."""
    opts = option_values(args)
    phase = ("meta" if "restore-meta" in opts else "data" if "restore-data" in opts
             else "rebuild-indexes" if "rebuild-indexes" in opts else "")
    node, backup, path = opts.get("nodeid", ""), opts.get("backupid", ""), opts.get("backup-path", "")
    if not phase or not node.isdigit() or not backup.isdigit() or not path:
        sys.stderr.write("ndb_restore: missing options in %r\n" % (args,))
        return 1
    if not mgmd_reachable(host, opts.get("ndb-connectstring", "")):
        sys.stderr.write("Failed to initialize consumers\nUnable to connect to management server.\n")
        return 1
    if not os.path.isdir(path):
        sys.stderr.write("Failed to read %s\n" % path)
        return 1
    parts, error = backup_parts(path, backup)
    if error:
        sys.stderr.write("%s\n" % error)
        return 1
    for part in parts:
        ctl = os.path.join(part, "BACKUP-%s.%s.ctl" % (backup, node))
        if not os.path.isfile(ctl):
            sys.stderr.write("Failed to read %s\n" % ctl)
            return 1
    record(host, node=node, type="tool", event="ndb_restore", phase=phase, backup=backup, parts=len(parts),
           files=",".join(files_below(path)))
    sys.stdout.write("Nodeid = %s\nBackup Id = %s\nbackup path = %s\nNdbRestore done\n" % (node, backup, path))
    return 0


# The accounts of the SQL server that are the simulated MySQL servers' own
# (a LIKE pattern of user names; the host's `sql_accounts`), so that a test's
# dump of the shared test server never takes in other tests' accounts. The
# accounts every MySQL server has are the server's too.
SIM_ACCOUNTS = "e2e\\_%"
SERVER_ACCOUNTS = ("root", "mysql.sys", "mysql.session", "mysql.infoschema")


def sql(defaults, query):
    out = subprocess.run(["mysql", "--defaults-extra-file=" + defaults, "-N", "-B", "-r", "-e", query],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return [line for line in out.stdout.split("\n") if line]


def sql_string(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def account_name(user, host_part):
    return "`%s`@`%s`" % (user.replace("`", "``"), host_part.replace("`", "``"))


def names_option(opts, key):
    value = opts.get(key)
    return set(v for v in value.split(",") if v) if isinstance(value, str) else None


def pump_users(host, defaults, opts):
    """The CREATE USER and GRANT statements of the accounts mysqlpump's options
    select, as it writes them: SHOW CREATE USER's form, one GRANT per line of
    SHOW GRANTS."""
    if "users" not in opts:
        return []
    include, exclude = names_option(opts, "include-users"), names_option(opts, "exclude-users") or set()
    scope = host.get("sql_accounts") or SIM_ACCOUNTS
    rows = sql(defaults, "SELECT User, Host, plugin, authentication_string FROM mysql.user WHERE User LIKE %s OR "
               "User IN (%s) ORDER BY User, Host" % (sql_string(scope), ",".join(map(sql_string, SERVER_ACCOUNTS))))
    out = []
    for row in rows:
        user, host_part, plugin, auth = (row.split("\t") + ["", "", ""])[:4]
        if user in exclude or (include is not None and user not in include):
            continue
        name = account_name(user, host_part)
        identified = " IDENTIFIED WITH '%s'" % (plugin or "mysql_native_password")
        if auth:
            identified += " AS '%s'" % auth
        out.append("CREATE USER %s%s REQUIRE NONE PASSWORD EXPIRE DEFAULT ACCOUNT UNLOCK;" % (name, identified))
        try:
            grants = sql(defaults, "SHOW GRANTS FOR %s@%s" % (sql_string(user), sql_string(host_part)))
        except RuntimeError:
            # MariaDB has accounts without any grant; MySQL shows USAGE for them.
            grants = ["GRANT USAGE ON *.* TO %s" % name]
        for grant in grants:
            # MariaDB adds the password to the grant of USAGE; MySQL does not.
            out.append(re.sub(r" IDENTIFIED BY PASSWORD '[^']*'", "", grant) + ";")
    return out


def run_mysqlpump(host, args):
    """What mysqlpump writes for the agent's users dump: its header, the
    accounts' statements and its footer on standard output, its closing
    "Dump completed in <ms>" on standard error. Without an SQL server only
    the arguments are recorded, with no output."""
    record(host, node="-", type="tool", event="mysqlpump", args=",".join(args))
    defaults = host.get("sql_defaults", "")
    if not defaults:
        return 0
    began = time.time()
    try:
        statements = pump_users(host, defaults, option_values(args))
    except RuntimeError as e:
        sys.stderr.write(str(e))
        return 1
    version = installed_version(host)
    sys.stdout.write(
        "-- Dump created by MySQL pump utility, version: %s, Linux (x86_64)\n"
        "-- Dump start time: %s\n"
        "-- Server version: %s\n\n"
        "SET @OLD_UNIQUE_CHECKS=@@UNIQUE_CHECKS, UNIQUE_CHECKS=0;\n"
        "SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0;\n"
        "SET @OLD_SQL_MODE=@@SQL_MODE;\n"
        "SET SQL_MODE=\"NO_AUTO_VALUE_ON_ZERO\";\n"
        "SET @@SESSION.SQL_LOG_BIN= 0;\n"
        "SET @OLD_TIME_ZONE=@@TIME_ZONE;\n"
        "SET TIME_ZONE='+00:00';\n"
        "SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT;\n"
        "SET @OLD_CHARACTER_SET_RESULTS=@@CHARACTER_SET_RESULTS;\n"
        "SET @OLD_COLLATION_CONNECTION=@@COLLATION_CONNECTION;\n"
        "SET NAMES utf8mb4;\n" % (version, time.ctime(began), version))
    for line in statements:
        sys.stdout.write(line + "\n")
    sys.stdout.write(
        "SET TIME_ZONE=@OLD_TIME_ZONE;\n"
        "SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT;\n"
        "SET CHARACTER_SET_RESULTS=@OLD_CHARACTER_SET_RESULTS;\n"
        "SET COLLATION_CONNECTION=@OLD_COLLATION_CONNECTION;\n"
        "SET FOREIGN_KEY_CHECKS=@OLD_FOREIGN_KEY_CHECKS;\n"
        "SET UNIQUE_CHECKS=@OLD_UNIQUE_CHECKS;\n"
        "SET SQL_MODE=@OLD_SQL_MODE;\n"
        "-- Dump end time: %s\n" % time.ctime())
    sys.stdout.flush()
    sys.stderr.write("Dump completed in %d\n" % int((time.time() - began) * 1000))
    return 0


def run_mysqldump(host, args):
    """mysqldump passes to mariadb-dump against the host's SQL server, which
    writes its dump (and its closing "-- Dump completed on ..." comment) on
    standard output. Without an SQL server only the arguments are recorded,
    with no output."""
    record(host, node="-", type="tool", event="mysqldump", args=",".join(args))
    defaults = host.get("sql_defaults", "")
    if not defaults:
        return 0
    return subprocess.call(["mariadb-dump", "--defaults-extra-file=" + defaults] + args)


# ---- setup --------------------------------------------------------------------------

ENV_FILES = {
    "mgmd_env": "SERVICE_NAME=\nINITIAL_START=\nMGM_CONN_STRING=\nNDB_MGMD_NODE_ID=\n",
    "ndbd_env": "SERVICE_NAME=\nINITIAL_START=\nMGM_CONN_STRING=\nNDB_NDBD_NODE_ID=\n",
    "mysqld_env": "MGM_CONN_STRING=\n",
}


def wrapper(path, host_dir, command):
    with open(path, "w") as f:
        f.write('#!/bin/sh\nexec /usr/bin/python3 %s --host-dir %s %s "$@"\n' % (os.path.abspath(__file__), host_dir,
                                                                             command))
    os.chmod(path, 0o755)


def setup(host_dir, address, cluster, version, sql_defaults):
    host_dir = os.path.abspath(host_dir)
    brim = os.path.join(host_dir, "brim")
    data = os.path.join(brim, "mysql-cluster")
    scripts = os.path.join(data, "ndb", "scripts")
    sim = os.path.join(host_dir, "sim")
    install = os.path.join(brim, "mysql-" + version)
    for d in (os.path.join(install, "bin"), scripts, os.path.join(data, "mysql"), os.path.join(sim, "etc"),
              os.path.join(sim, "bin"), os.path.join(sim, "log"), os.path.join(cluster, "nodes"),
              os.path.join(cluster, "requests"), os.path.join(brim, "consul", "consul.d"),
              os.path.join(brim, "benchmarks"), os.path.join(host_dir, "home")):
        os.makedirs(d, exist_ok=True)
    # The service files of the MySQL server's Consul registration, provisioned
    # in the agent user's home (the agent moves them, never writes them).
    for name, service in (("mysql-consul.hcl", "mysql"), ("mysql-exporter-consul.hcl", "mysql-exporter")):
        with open(os.path.join(host_dir, "home", name), "w") as f:
            f.write('service {\n  name = "%s"\n  port = %d\n}\n' % (service, 3306 if service == "mysql" else 9104))
    link = os.path.join(brim, "mysql")
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink("mysql-" + version, link)
    host = {
        "host_dir": host_dir, "address": address, "cluster": os.path.abspath(cluster), "brim": brim,
        "base_link": link, "config_ini": os.path.join(data, "config.ini"), "my_cnf": os.path.join(data, "my.cnf"),
        "mysqld_datadir": os.path.join(data, "mysql"),
        "mgmd_env": os.path.join(scripts, "mgmd_env_variables"),
        "ndbd_env": os.path.join(scripts, "ndbd_env_variables"),
        "mysqld_env": os.path.join(scripts, "mysqld_env_variables"),
        "backup_base_dir": os.path.join(data, "ndb/backups/BACKUP/BACKUP-%d"),
        "sql_defaults": sql_defaults or "",
    }
    for key, text in ENV_FILES.items():
        with open(host[key], "w") as f:
            f.write(text)
    wrapper(os.path.join(scripts, "mgm-client.sh"), host_dir, "mgm-client")
    wrapper(os.path.join(scripts, "mysql-client.sh"), host_dir, "mysql-client")
    wrapper(os.path.join(install, "bin", "ndb_mgm"), host_dir, "mgm-client")
    for tool in ("mysqld", "ndb_restore", "mysqldump", "mysqlpump"):
        wrapper(os.path.join(install, "bin", tool), host_dir, tool)

    conf = os.path.join(sim, "etc", "supervisord.conf")
    me = os.path.abspath(__file__)
    with open(conf, "w") as f:
        f.write("[unix_http_server]\nfile=%s/supervisor.sock\nchmod=0700\n\n" % sim)
        f.write("[supervisord]\nnodaemon=true\nlogfile=%s/log/supervisord.log\npidfile=%s/supervisord.pid\n"
                "childlogdir=%s/log\n" % (sim, sim, sim))
        if os.geteuid() == 0:
            f.write("user=root\n")
        f.write("\n[rpcinterface:supervisor]\n"
                "supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface\n\n")
        f.write("[supervisorctl]\nserverurl=unix://%s/supervisor.sock\n\n" % sim)
        for prog, cmd in (("ndb_mgmd", "ndb_mgmd"), ("ndbmtd", "ndbmtd"), ("mysqld", "mysqld-server")):
            f.write("[program:%s]\ncommand=/usr/bin/python3 %s --host-dir %s %s\n" % (prog, me, host_dir, cmd))
            f.write("autostart=false\nautorestart=false\nstartsecs=1\nstartretries=0\nstopwaitsecs=10\n")
            f.write("stdout_logfile=%s/log/%s.log\nredirect_stderr=true\n\n" % (sim, prog))
        f.write("[group:virelo]\nprograms=ndb_mgmd,ndbmtd,mysqld\n")
    with open(os.path.join(sim, "bin", "supervisorctl"), "w") as f:
        f.write('#!/bin/sh\nexec /usr/bin/supervisorctl -c %s "$@"\n' % conf)
    os.chmod(os.path.join(sim, "bin", "supervisorctl"), 0o755)
    write_atomically(os.path.join(sim, "host.json"), json.dumps(host, indent=1))
    return 0


def install(host_dir, version):
    """Installs version `version` beside the others and points the installation link at it."""
    host = load_host(host_dir)
    install_dir = os.path.join(host["brim"], "mysql-" + version)
    os.makedirs(os.path.join(install_dir, "bin"), exist_ok=True)
    wrapper(os.path.join(install_dir, "bin", "ndb_mgm"), host["host_dir"], "mgm-client")
    for tool in ("mysqld", "ndb_restore", "mysqldump", "mysqlpump"):
        wrapper(os.path.join(install_dir, "bin", tool), host["host_dir"], tool)
    tmp = host["base_link"] + ".new"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    os.symlink("mysql-" + version, tmp)
    os.replace(tmp, host["base_link"])
    return 0


def set_host_value(host_dir, key, value):
    host = load_host(host_dir)
    host[key] = value
    write_atomically(os.path.join(host_dir, "sim", "host.json"), json.dumps(host, indent=1))
    return 0


def tarball(version, out):
    """A database tarball: virelo-<version>/bin/ with programs that work on whichever host they are installed."""
    import io
    import tarfile
    top = "virelo-" + version
    me = os.path.abspath(__file__)

    def add(tar, name, text=None):
        info = tarfile.TarInfo(name)
        info.mtime = int(time.time())
        if text is None:
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
            tar.addfile(info)
        else:
            data = text.encode()
            info.size = len(data)
            info.mode = 0o755
            tar.addfile(info, io.BytesIO(data))

    with tarfile.open(out, "w:gz") as tar:
        add(tar, top)
        add(tar, top + "/bin")
        for name, command in (("ndb_mgm", "mgm-client"), ("mysqld", "mysqld"), ("ndb_restore", "ndb_restore"),
                              ("mysqldump", "mysqldump"), ("mysqlpump", "mysqlpump")):
            # <host dir>/brim/mysql-<version>/bin/<name>: the host is three levels up.
            add(tar, "%s/bin/%s" % (top, name),
                '#!/bin/sh\nh=$(cd "$(dirname "$0")/../../.." && pwd)\n'
                'exec /usr/bin/python3 %s --host-dir "$h" %s "$@"\n' % (me, command))
    return 0


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (dst, src):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def forward(listen_host, port_file, target_host, target_port):
    """Accepts on listen_host (a free port, written to port_file) and joins each connection to the target."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((listen_host, 0))
    srv.listen(64)
    write_atomically(port_file, "%d\n" % srv.getsockname()[1])
    while True:
        conn, _ = srv.accept()
        try:
            target = socket.create_connection((target_host, int(target_port)), timeout=10)
            target.settimeout(None)
        except OSError:
            conn.close()
            continue
        for a, b in ((conn, target), (target, conn)):
            threading.Thread(target=pump, args=(a, b), daemon=True).start()


# ---- main ------------------------------------------------------------------------------

def main(argv):
    if argv[:1] == ["forward"] and len(argv) == 5:
        return forward(*argv[1:])
    if argv[:1] == ["tarball"] and len(argv) == 5:
        opts = dict(zip(argv[1::2], argv[2::2]))
        return tarball(opts["--version"], opts["--out"])
    if len(argv) < 3 or argv[0] != "--host-dir":
        sys.stderr.write(__doc__)
        return 2
    host_dir, command, args = argv[1], argv[2], argv[3:]
    if command == "setup":
        opts = dict(zip(args[0::2], args[1::2]))
        return setup(host_dir, opts["--address"], opts["--cluster"], opts["--version"], opts.get("--sql-defaults"))
    if command == "install":
        return install(host_dir, args[1])
    if command == "set" and len(args) == 2:
        return set_host_value(host_dir, args[0], args[1])
    host = load_host(host_dir)
    if command == "ndb_mgmd":
        return run_node(host, run_ndb_mgmd)
    if command == "ndbmtd":
        return run_node(host, run_ndbmtd)
    if command == "mysqld-server":
        return run_node(host, run_mysqld_server)
    if command == "mgm-client":
        return run_mgm_client(host, args)
    if command == "mysql-client":
        return run_mysql_client(host, args)
    if command == "mysqld":
        return run_mysqld_program(host, args)
    if command == "ndb_restore":
        return run_ndb_restore(host, args)
    if command == "mysqldump":
        return run_mysqldump(host, args)
    if command == "mysqlpump":
        return run_mysqlpump(host, args)
    sys.stderr.write("unknown command %s\n" % command)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
