"""Separate hosts on one machine: network namespaces joined by a bridge, a Dask
scheduler in one, nannies and their workers in others, `vorlane-mask` run from yet
another, every connection TLS with certificates made for the run, and every link shaped
to a bounded bandwidth.

The bridge lives in a namespace of its own, so the machine's own namespace gets no
interface, address or route; no host has a default route, so nothing in them reaches any
address outside them. Everything made (processes, namespaces, the run's directory) is
removed when the `Rehearsal` block ends, however it ends.

The filesystem is shared, as a cluster's network filesystem would be: the workers read
the input and write the output on the same paths as the command.
"""
import contextlib
import ipaddress
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.path.join(HERE, "rehearsal_probe.py")
PORT = 8786
TOOLS = ("ip", "tc", "openssl", "unshare", "nsenter", "sysctl")

# Bounds of the waits (seconds).
START_TIMEOUT = 60
STOP_TIMEOUT = 10
COMMAND_TIMEOUT = 180

# What makes a lost host cost bounded time: the scheduler drops a worker that has not
# been heard from for WORKER_TTL (checked as often), and a connection whose data goes
# unacknowledged for TCP_TIMEOUT is closed by the kernel (distributed needs 11 s at least).
WORKER_TTL = "5s"
TCP_TIMEOUT = "12s"
CONNECT_TIMEOUT = "10s"

# The workers' environment, as the README says a cluster's should be: one thread for
# numpy, glibc's allocator thresholds fixed.
WORKER_VARIABLES = {"OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1",
                    "MALLOC_MMAP_THRESHOLD_": str(32 << 20), "MALLOC_TRIM_THRESHOLD_": str(64 << 20)}


class Skipped(Exception):
    """The machine cannot hold a rehearsal; the one-line reason is the message."""


class RehearsalError(Exception):
    """The rehearsal itself failed (a host did not start, a wait ran out)."""


def missing():
    """Why this machine cannot hold a rehearsal, or None."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        return "needs root (network namespaces)"
    absent = [tool for tool in TOOLS if shutil.which(tool) is None]
    if absent:
        return "needs %s, not found" % ", ".join(absent)
    return None


def _run(argv, check=True, timeout=30):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=timeout)
    if check and done.returncode != 0:
        raise RehearsalError("%s failed (%d): %s" % (" ".join(argv), done.returncode,
                                                      done.stderr.strip()))
    return done


def _taken_networks():
    """The networks of every address and route of the machine's own namespace, but its
    default route (which every range overlaps)."""
    taken = []
    for argv, field in ((["ip", "-j", "addr"], None), (["ip", "-j", "route"], "dst"),
                        (["ip", "-j", "route", "show", "table", "all"], "dst")):
        try:
            entries = json.loads(_run(argv).stdout or "[]")
        except (ValueError, RehearsalError):
            continue
        for entry in entries:
            if field is None:
                for info in entry.get("addr_info", ()):
                    try:
                        taken.append(ipaddress.ip_network(
                            "%s/%s" % (info["local"], info["prefixlen"]), strict=False))
                    except (KeyError, ValueError):
                        pass
            else:
                dst = entry.get(field)
                if dst and dst != "default":
                    try:
                        taken.append(ipaddress.ip_network(dst, strict=False))
                    except ValueError:
                        pass
    return [net for net in taken if net.version == 4]


def choose_network(rng=random, taken=None, tries=200):
    """A private /24 that overlaps no address or route the machine has."""
    taken = _taken_networks() if taken is None else taken
    for _ in range(tries):
        kind = rng.randrange(3)
        if kind == 0:
            net = "10.%d.%d.0/24" % (rng.randrange(256), rng.randrange(256))
        elif kind == 1:
            net = "172.%d.%d.0/24" % (rng.randrange(16, 32), rng.randrange(256))
        else:
            net = "192.168.%d.0/24" % rng.randrange(256)
        net = ipaddress.ip_network(net)
        if not any(net.overlaps(other) for other in taken):
            return net
    raise RehearsalError("no private /24 free of the machine's addresses and routes")


def _burst(rate):
    """tbf's bucket: 10 ms at the rate, and at least 64kB (a GSO segment)."""
    units = {"kbit": 1e3, "mbit": 1e6, "gbit": 1e9, "bit": 1}
    for unit, scale in units.items():
        if rate.endswith(unit):
            bits = float(rate[:-len(unit)]) * scale
            return "%dk" % max(64, int(bits / 8 / 100 / 1024))
    raise RehearsalError("--rate %s: give it as 100mbit, 1gbit, ..." % rate)


class Host:
    def __init__(self, name, namespace, address, port):
        self.name = name  # scheduler, worker1, ..., client
        self.namespace = namespace
        self.address = address
        self.port = port  # its veth's end on the bridge, in the switch's namespace


class Process:
    """A process started in a host, in a process group of its own."""

    def __init__(self, name, popen, log):
        self.name, self.popen, self.log = name, popen, log

    @property
    def pid(self):
        return self.popen.pid

    def stop(self, timeout=STOP_TIMEOUT):
        """SIGTERM to the group (a nanny ends its worker), then SIGKILL to whatever of
        it is left, until none of it is."""
        if self.popen.poll() is None:
            with contextlib.suppress(OSError):
                os.killpg(self.popen.pid, signal.SIGTERM)
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.popen.wait(timeout)
        end = time.monotonic() + timeout
        while True:
            try:
                os.killpg(self.popen.pid, signal.SIGKILL)
            except OSError:
                break  # none of the group is left
            if self.popen.poll() is None:
                with contextlib.suppress(subprocess.TimeoutExpired):
                    self.popen.wait(0.1)
            if time.monotonic() > end:
                raise RehearsalError("process group %d of %s did not end" % (self.popen.pid, self.name))
            time.sleep(0.05)


class CommandRun:
    """A `vorlane-mask` run under way in the client's host."""

    def __init__(self, popen, started):
        self.popen, self.started = popen, started
        self.status = self.stdout = self.stderr = None
        self.seconds = None

    def finish(self, timeout=COMMAND_TIMEOUT):
        try:
            self.stdout, self.stderr = self.popen.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            self.stdout, self.stderr = self.popen.communicate()
            raise RehearsalError("vorlane-mask ran for more than %d s:\n%s" % (timeout, self.stderr))
        finally:
            self.seconds = time.monotonic() - self.started
        self.status = self.popen.returncode
        return self

    def kill(self):
        try:
            os.killpg(self.popen.pid, signal.SIGKILL)
        except OSError:
            pass


class Rehearsal:
    """Hosts `scheduler`, `worker1` ... `workerN` and `client`, a scheduler listening on
    tls://ADDRESS:8786 and `processes` workers per worker host. `small_disk` names the
    worker hosts whose workers' directory is a tmpfs of `disk_size` (in a mount namespace
    of the worker's own)."""

    def __init__(self, python=None, worker_hosts=2, processes=2, rate="1gbit",
                 memory_limit="2GB", small_disk=(), disk_size="8m", say=None, env=None,
                 worker_config=None, one_host=False, client_with_scheduler=False):
        self.python = python or sys.executable
        self.worker_hosts = worker_hosts
        self.processes = processes
        self.rate = rate
        self.burst = _burst(rate)
        self.memory_limit = memory_limit
        self.small_disk = set(small_disk)
        self.disk_size = disk_size
        self.say = say or (lambda text: None)
        self.extra_env = dict(env or {})
        self.worker_config = dict(worker_config or {})
        # All workers in the scheduler's host (the benchmark's one-host figure).
        self.one_host = one_host
        # The command from the scheduler's host: five hosts hold four of workers.
        self.client_with_scheduler = client_with_scheduler
        self.token = "%04x%02x" % (os.getpid() & 0xFFFF, random.randrange(256))
        self.hosts = {}
        self.switch = None
        self.processes_started = []
        self.directory = None
        self.network = None
        self.workers = []  # Process per worker host

    # -- set-up ------------------------------------------------------------------
    def __enter__(self):
        reason = missing()
        if reason:
            raise Skipped(reason)
        try:
            self._make()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _make(self):
        self.directory = tempfile.mkdtemp(prefix="vorlane-rehearsal-")
        for sub in ("certs", "logs", "work", "tmp"):
            os.mkdir(os.path.join(self.directory, sub))
        self.network = choose_network()
        names = ["scheduler"] + (["worker%d" % n for n in range(1, self.worker_hosts + 1)]
                                 if not self.one_host else []) + (
                                     [] if self.client_with_scheduler else ["client"])
        existing = set(line.split()[0] for line in _run(["ip", "netns", "list"]).stdout.splitlines()
                       if line.strip())
        prefix = "vrh%s" % self.token
        wanted = [prefix + "sw"] + ["%s%s" % (prefix, name) for name in names]
        clash = [name for name in wanted if name in existing]
        if clash:
            raise RehearsalError("network namespaces %s exist already" % ", ".join(clash))
        self.say("hosts %s (namespaces %s*) on %s, links at %s, in %s" % (
            ", ".join(names), prefix, self.network, self.rate, self.directory))
        self.switch = prefix + "sw"
        probe = _run(["ip", "netns", "add", self.switch], check=False)
        if probe.returncode != 0:
            self.switch = None
            raise Skipped("ip netns add failed: %s" % probe.stderr.strip())
        self._ipv4_only(self.switch)
        sw = ["ip", "-n", self.switch]
        _run(sw + ["link", "set", "lo", "up"])
        _run(sw + ["link", "add", "br0", "type", "bridge"])
        _run(sw + ["link", "set", "br0", "up"])
        addresses = self.network.hosts()
        for number, name in enumerate(names, 1):
            namespace = prefix + name
            host = Host(name, namespace, str(next(addresses)), "vr%sp%d" % (self.token, number))
            # Known to the tear-down before it exists: a signal may come in between.
            self.hosts[name] = host
            try:
                _run(["ip", "netns", "add", namespace])
            except RehearsalError:
                del self.hosts[name]  # not made: not ours to remove
                raise
            self._ipv4_only(namespace)
            _run(sw + ["link", "add", host.port, "type", "veth", "peer", "name", "eth0",
                       "netns", namespace])
            _run(sw + ["link", "set", host.port, "master", "br0", "up"])
            ns = ["ip", "-n", namespace]
            _run(ns + ["link", "set", "lo", "up"])
            _run(ns + ["addr", "add", "%s/%d" % (host.address, self.network.prefixlen),
                       "dev", "eth0"])
            _run(ns + ["link", "set", "eth0", "up"])
            # Both directions of the link: out of the host, and out of the bridge to it.
            for where, dev in ((namespace, "eth0"), (self.switch, host.port)):
                _run(["ip", "netns", "exec", where, "tc", "qdisc", "add", "dev", dev, "root",
                      "tbf", "rate", self.rate, "burst", self.burst, "latency", "50ms"])
            routes = json.loads(_run(ns + ["-j", "route", "show", "table", "all"]).stdout or "[]")
            if any(r.get("dst") == "default" for r in routes):
                raise RehearsalError("host %s has a default route" % name)
        if self.client_with_scheduler:
            self.hosts["client"] = self.hosts["scheduler"]
        self._certificates()
        self._start_scheduler()
        self._start_workers()

    @staticmethod
    def _ipv4_only(namespace):
        # No IPv6, link-local addresses included: the hosts' one network is their /24.
        _run(["ip", "netns", "exec", namespace, "sysctl", "-q", "-w",
              "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"])

    def _certificates(self):
        certs = os.path.join(self.directory, "certs")
        ca_key, ca = os.path.join(certs, "ca.key"), os.path.join(certs, "ca.pem")
        _run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
              "-out", ca, "-days", "2", "-subj", "/CN=vorlane rehearsal CA",
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        roles = {"scheduler": [self.hosts["scheduler"].address],
                 "worker": [h.address for h in self.hosts.values() if h.name.startswith("worker")]
                 or [self.hosts["scheduler"].address],
                 "client": [self.hosts["client"].address]}
        self.tls = {}
        for role, ips in roles.items():
            key, csr, pem = (os.path.join(certs, role + suffix) for suffix in (".key", ".csr", ".pem"))
            ext = os.path.join(certs, role + ".ext")
            with open(ext, "w") as f:
                f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth,clientAuth\nsubjectKeyIdentifier=hash\n"
                        "authorityKeyIdentifier=keyid,issuer\nsubjectAltName=%s\n"
                        % ",".join("IP:" + ip for ip in ips))
            _run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                  "-subj", "/CN=vorlane rehearsal %s" % role])
            _run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                  "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext])
            self.tls[role] = (pem, key)
        self.ca = ca
        self.say("TLS: a CA and certificates for scheduler, workers and client in %s" % certs)

    def environment(self, role):
        """The environment of a process of `role` (scheduler, worker, client): Dask's
        configuration of TLS with that role's certificate, and the timeouts."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("DASK_")}
        pem, key = self.tls[role]
        env.update({
            "DASK_DISTRIBUTED__COMM__REQUIRE_ENCRYPTION": "True",
            "DASK_DISTRIBUTED__COMM__TLS__CA_FILE": self.ca,
            "DASK_DISTRIBUTED__COMM__TLS__%s__CERT" % role.upper(): pem,
            "DASK_DISTRIBUTED__COMM__TLS__%s__KEY" % role.upper(): key,
            "DASK_DISTRIBUTED__SCHEDULER__WORKER_TTL": WORKER_TTL,
            "DASK_DISTRIBUTED__COMM__TIMEOUTS__TCP": TCP_TIMEOUT,
            "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": CONNECT_TIMEOUT,
            "DASK_TEMPORARY_DIRECTORY": os.path.join(self.directory, "tmp"),
            "TMPDIR": os.path.join(self.directory, "tmp"),
        })
        env.update(self.extra_env)
        return env

    @property
    def scheduler_address(self):
        return "tls://%s:%d" % (self.hosts["scheduler"].address, PORT)

    @property
    def state_path(self):
        return os.path.join(self.directory, "scheduler-state.json")

    def _spawn(self, name, host, argv, env):
        log_path = os.path.join(self.directory, "logs", name + ".log")
        with open(log_path, "ab") as log, _signals_deferred():
            # A signal between the fork and the record of the process would leave it
            # running, unknown to the tear-down.
            popen = subprocess.Popen(["ip", "netns", "exec", host.namespace] + argv, env=env,
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                     start_new_session=True, cwd=self.directory)
            process = Process(name, popen, log_path)
            self.processes_started.append(process)
        return process

    def _cli(self, module):
        # The CLI's `go()` checks click for what click 8.1 no longer has (distributed
        # 2022.02); its command itself runs on every release.
        return [self.python, "-c", "import sys; from distributed.cli import %s as m; "
                "sys.argv[0] = %r; m.main()" % (module, module.replace("_", "-"))]

    def _start_scheduler(self):
        env = self.environment("scheduler")
        env["VORLANE_REHEARSAL_STATE"] = self.state_path
        host = self.hosts["scheduler"]
        self.scheduler_file = os.path.join(self.directory, "scheduler.json")
        self.scheduler = self._spawn("scheduler", host, self._cli("dask_scheduler") + [
            "--protocol", "tls", "--host", host.address, "--port", str(PORT), "--no-dashboard",
            "--scheduler-file", self.scheduler_file, "--preload", PROBE], env)
        self.wait_for(lambda: os.path.isfile(self.state_path), START_TIMEOUT,
                      "the scheduler to start", self.scheduler)
        self.say("scheduler at %s" % self.scheduler_address)

    def _start_workers(self):
        hosts = [h for h in self.hosts.values() if h.name.startswith("worker")] or [
            self.hosts["scheduler"]]
        count = self.processes * (self.worker_hosts if self.one_host else 1)
        for host in hosts:
            directory = os.path.join(self.directory, "work", host.name)
            os.mkdir(directory)
            env = self.environment("worker")
            env.update(WORKER_VARIABLES)
            for key, value in self.worker_config.items():
                env["DASK_" + key.upper().replace(".", "__").replace("-", "_")] = str(value)
            argv = self._cli("dask_worker") + [
                "--protocol", "tls", "--host", host.address, "--nworkers", str(count),
                "--nthreads", "1", "--memory-limit", self.memory_limit, "--no-dashboard",
                "--local-directory", directory, "--death-timeout", "60",
                "--name", host.name, self.scheduler_address]
            if host.name in self.small_disk:
                # A disk of its own, seen only in the worker's mount namespace: it goes
                # when the worker does, and the machine never sees it.
                argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                        'mount -t tmpfs -o size=%s vorlane-rehearsal "$0" && exec "$@"'
                        % self.disk_size, directory] + argv
            self.workers.append(self._spawn(host.name, host, argv, env))
        total = count * len(hosts)
        self.wait_for(lambda: len(self.state()["workers"]) >= total, START_TIMEOUT,
                      "%d workers to join" % total)
        self.say("%d workers on %s, through nannies" % (
            total, ", ".join(h.name for h in hosts)))

    # -- what the run does ---------------------------------------------------------
    def state(self):
        try:
            with open(self.state_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {"workers": {}, "states": {}, "lost": [], "clients": 0}

    def busy_on(self, host_name):
        """Tasks the scheduler has under way on the workers of `host_name`."""
        address = "tls://%s:" % self.hosts[host_name].address
        return sum(n for worker, n in self.state()["workers"].items() if worker.startswith(address))

    def lost_from(self, host_name):
        address = "tls://%s:" % self.hosts[host_name].address
        return [worker for worker in self.state()["lost"] if worker.startswith(address)]

    def workers_on(self, host_name):
        address = "tls://%s:" % self.hosts[host_name].address
        return [worker for worker in self.state()["workers"] if worker.startswith(address)]

    def wait_for(self, predicate, timeout, what, process=None):
        end = time.monotonic() + timeout
        while not predicate():
            if process is not None and process.popen.poll() is not None:
                raise RehearsalError("%s ended while waiting for %s (log: %s)"
                                     % (process.name, what, process.log))
            if time.monotonic() > end:
                raise RehearsalError("waited %d s for %s" % (timeout, what))
            time.sleep(0.05)

    def start_command(self, argv):
        """`vorlane-mask ARGV` started in the client's host."""
        with _signals_deferred():
            popen = subprocess.Popen(
                ["ip", "netns", "exec", self.hosts["client"].namespace, self.python, "-m",
                 "vorlane.privacy.masking.mask_command"] + list(argv),
                env=self.environment("client"), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, universal_newlines=True, start_new_session=True,
                cwd=self.directory)
            self.processes_started.append(Process("vorlane-mask", popen, None))
        return CommandRun(popen, time.monotonic())

    def command(self, argv, timeout=COMMAND_TIMEOUT):
        return self.start_command(argv).finish(timeout)

    def cut(self, host_name):
        """The host's link down at the bridge: it hears nothing and is heard by none."""
        _run(["ip", "-n", self.switch, "link", "set", self.hosts[host_name].port, "down"])
        self.say("cut %s off" % host_name)

    def restore(self, host_name):
        _run(["ip", "-n", self.switch, "link", "set", self.hosts[host_name].port, "up"])
        self.say("restored %s's link" % host_name)

    def fill_disk(self, host_name):
        """Fills the small disk of `host_name`'s workers (their mount namespace's)."""
        worker = next(p for p in self.workers if p.name == host_name)
        directory = os.path.join(self.directory, "work", host_name)
        _run(["nsenter", "--target", str(worker.pid), "--mount", "--", "sh", "-c",
              'dd if=/dev/zero of="$0/filler" bs=64k 2>/dev/null; df -k "$0" | tail -n 1',
              directory], check=False, timeout=60)
        self.say("filled %s's disk" % host_name)

    def logs(self):
        """Every host process's log, for a failure's message."""
        text = []
        for process in self.processes_started:
            if process.log and os.path.isfile(process.log):
                with open(process.log, errors="replace") as f:
                    text.append("--- %s\n%s" % (process.name, f.read()[-4000:]))
        return "\n".join(text)

    # -- tear-down -----------------------------------------------------------------
    def close(self):
        for process in reversed(self.processes_started):
            with contextlib.suppress(Exception):
                process.stop()
        self.processes_started = []
        for namespace in sorted(set(host.namespace for host in self.hosts.values())):
            _run(["ip", "netns", "del", namespace], check=False)
        self.hosts = {}
        if self.switch:
            _run(["ip", "netns", "del", self.switch], check=False)
            self.switch = None
        if self.directory:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None


# Signals that came while a process was being started, raised once it is recorded.
_deferring = []
_deferred = []


@contextlib.contextmanager
def _signals_deferred():
    _deferring.append(True)
    try:
        yield
    finally:
        _deferring.pop()
    if _deferred and not _deferring:
        raise KeyboardInterrupt(signal.Signals(_deferred.pop()).name)


@contextlib.contextmanager
def signals_end_the_block():
    """SIGINT, SIGTERM and SIGHUP raise KeyboardInterrupt, so that the block's finally
    clauses tear down what the rehearsal made."""
    def interrupt(signum, frame):
        if _deferring:
            _deferred.append(signum)
            return
        raise KeyboardInterrupt(signal.Signals(signum).name)

    previous = {sig: signal.signal(sig, interrupt)
                for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    try:
        yield
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)


def _parser():
    import argparse

    parser = argparse.ArgumentParser(
        prog="rehearse-hosts", description="vorlane-mask across hosts in network namespaces")
    parser.add_argument("mode", choices=["run", "faults", "bench"], nargs="?", default="run")
    parser.add_argument("--rate", default="1gbit", help="each link's bandwidth (tbf), 1gbit")
    parser.add_argument("--worker-hosts", type=int, default=2, choices=[1, 2, 3])
    parser.add_argument("--processes", type=int, default=2, help="workers per worker host")
    parser.add_argument("--rows", type=int, default=None,
                        help="rows of input (400,000; bench: 64,000,000)")
    parser.add_argument("--python", default=sys.executable,
                        help="the interpreter of the hosts' processes (this one)")
    return parser


def say(text):
    print("rehearse-hosts: %s" % text, flush=True)


def _bench(args):
    import rehearsal_bench

    rehearsal_bench.bench(args.python, args.rows or rehearsal_bench.ROWS, args.rate,
                          args.processes, say)
    return 0


def _cases(args):
    """Runs the mode's cases, each judged against what the README documents; 0 when
    every one came out so, else 1."""
    import rehearsal_cases as cases

    rows = args.rows or 400000
    failed = []
    options = dict(python=args.python, worker_hosts=args.worker_hosts, processes=args.processes,
                   rate=args.rate, say=say)
    with tempfile.TemporaryDirectory(prefix="vorlane-rehearsal-input-") as data:
        source = cases.write_input(os.path.join(data, "input.csv"), rows)
        expected = cases.in_memory(source)
        say("%d rows in %s, masked in memory for comparison" % (rows, source))

        def judge(name, outcome, status, output):
            good = (outcome.status == status and outcome.exists == output
                    and outcome.difference is None and not outcome.staging)
            say("%s: %s%s -> %s" % (name, outcome.describe(),
                                     "".join("; " + e for e in outcome.events),
                                     "as documented" if good else "NOT as documented"))
            if not good:
                failed.append(name)

        if args.mode == "run":
            with Rehearsal(**options) as hosts:
                judge("run, --scheduler tls://...", cases.across_hosts(hosts, source, expected),
                      0, True)
                judge("run, --scheduler-file", cases.across_hosts(
                    hosts, source, expected, scheduler_file=True), 0, True)
        else:
            for name, restore in (("worker host cut for good", None),
                                  ("worker host cut, back after 2 s", "quickly"),
                                  ("worker host cut, back once dropped", "after-loss")):
                with Rehearsal(**options) as hosts:
                    judge(name, cases.worker_cut(hosts, source, expected, restore), 0, True)
            with Rehearsal(**options) as hosts:
                judge("scheduler host cut", cases.scheduler_cut(hosts, source, expected), 1,
                      False)
            with Rehearsal(small_disk=["worker1"], worker_config=cases.SPILL_EVERYTHING,
                           **options) as hosts:
                # Newer distributed keeps the data in memory; older fails the run.
                kept = cases.spill_failure_kept_in_memory(args.python)
                judge("worker host's spill disk full", cases.disk_full(hosts, source, expected),
                      0 if kept else 1, kept)
    if failed:
        say("not as documented: %s" % ", ".join(failed))
        return 1
    return 0


def main(argv=None):
    args = _parser().parse_args(argv)
    reason = missing()
    if reason:
        say("skipped: %s" % reason)
        return 0
    try:
        with signals_end_the_block():
            return _bench(args) if args.mode == "bench" else _cases(args)
    except Skipped as exc:
        say("skipped: %s" % exc)
        return 0
    except KeyboardInterrupt as exc:
        # Raised with the signal's name by signals_end_the_block, bare for a ^C.
        name = str(exc) or "SIGINT"
        say("stopped (%s); everything it made is removed" % name)
        return 128 + getattr(signal, name, signal.SIGINT)
    except RehearsalError as exc:
        say("failed: %s" % exc)
        return 1


if __name__ == "__main__":
    sys.exit(main())
