"""`vorlane-mask` on clusters it did not start, as Dask's own tools start them: a
scheduler and workers of their own processes, found through a scheduler file, over TCP
or TLS. A run equals the local one; a cluster the run cannot use is status 2, one line
naming why, before anything is read or written."""
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("dask.dataframe", reason="the dask extra is not installed")
pytest.importorskip("distributed", reason="the dask extra is not installed")

SCRIPT = os.path.join(os.path.dirname(sys.executable), "vorlane-mask")
RUN_TIMEOUT = 180
# Seconds a scheduler, or a worker, may take to come up.
START_WAIT = 60
ROWS = 1500

# distributed's command-line entry points, called directly: the `go()` of older
# releases checks click's internals, which newer click no longer has.
SCHEDULER = ("import sys; from distributed.cli.dask_scheduler import main; "
             "sys.argv[0] = 'dask-scheduler'; main()")
WORKER = ("import sys; from distributed.cli.dask_worker import main; "
          "sys.argv[0] = 'dask-worker'; main()")
TLS_VARIABLES = {
    "ca": "DASK_DISTRIBUTED__COMM__TLS__CA_FILE",
    "cert": "DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT",
    "key": "DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY",
}


def stop(proc):
    """Ends a process a test started, by its pid, and reaps it."""
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait(20)


def command_environment(**tls):
    """This process's environment without any Dask TLS settings of its own, and with
    those given (ca, cert, key: paths)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("DASK_DISTRIBUTED__COMM__TLS")}
    for name, value in tls.items():
        env[TLS_VARIABLES[name]] = str(value)
    return env


class Cluster:
    """A scheduler on 127.0.0.1 that writes `scheduler_file`, and workers added one by
    one, each a process of its own; `close()` ends every one of them."""

    def __init__(self, directory, tls=None):
        self.directory = directory
        self.scheduler_file = os.path.join(directory, "scheduler.json")
        self.tls = tls  # {"ca", "scheduler", "worker": (cert, key)} or None
        self.processes = []
        options = ["--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                   "--scheduler-file", self.scheduler_file]
        if tls:
            options += ["--protocol", "tls", "--tls-ca-file", tls["ca"],
                        "--tls-cert", tls["scheduler"][0], "--tls-key", tls["scheduler"][1]]
        self.scheduler = self._start([sys.executable, "-c", SCHEDULER] + options, "scheduler")
        end = time.monotonic() + START_WAIT
        while True:
            try:
                with open(self.scheduler_file) as f:
                    self.address = json.load(f)["address"]
                break
            except (OSError, ValueError, KeyError):
                if self.scheduler.poll() is not None or time.monotonic() > end:
                    self.close()
                    raise RuntimeError("the scheduler did not start: " + self.log("scheduler"))
                time.sleep(0.1)

    def _start(self, argv, name, env=None):
        log = open(os.path.join(self.directory, name + ".log"), "ab")
        try:
            proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=env,
                                    cwd=self.directory, stdin=subprocess.DEVNULL)
        finally:
            log.close()
        self.processes.append(proc)
        return proc

    def log(self, name):
        with open(os.path.join(self.directory, name + ".log"), errors="replace") as f:
            return f.read()[-3000:]

    def add_worker(self, name, env=None, prefix=(), local_directory=None):
        """Starts a worker (its command line after `prefix`) and waits until it has
        registered; (the worker's process, its address)."""
        local_directory = local_directory or os.path.join(self.directory, name)
        os.makedirs(local_directory, exist_ok=True)
        # The address rather than the file, which a worker of another user may not read.
        options = [self.address, "--host", "127.0.0.1",
                   "--nthreads", "1", "--no-nanny", "--no-dashboard",
                   "--local-directory", local_directory, "--name", name]
        if self.tls:
            options += ["--tls-ca-file", self.tls["ca"], "--tls-cert", self.tls["worker"][0],
                        "--tls-key", self.tls["worker"][1]]
        proc = self._start(list(prefix) + [sys.executable, "-c", WORKER] + options, name, env)
        end = time.monotonic() + START_WAIT
        while "Registered to" not in self.log(name):
            if proc.poll() is not None or time.monotonic() > end:
                raise RuntimeError("the worker %s did not start: %s" % (name, self.log(name)))
            time.sleep(0.1)
        address = self.log(name).split("Start worker at:", 1)[1].split()[0]
        return proc, address

    def remove_worker(self, proc):
        stop(proc)
        self.processes.remove(proc)

    def close(self):
        # Workers first, so that none is left trying to reach a scheduler that is gone.
        for proc in reversed(self.processes):
            stop(proc)
        self.processes = []


def run(args, cwd, env):
    """The command in a subprocess, its scratch space in `cwd`, not in the machine's /tmp."""
    scratch = os.path.join(str(cwd), "scratch")
    os.makedirs(scratch, exist_ok=True)
    return subprocess.run([SCRIPT] + args, capture_output=True, text=True, timeout=RUN_TIMEOUT,
                          cwd=str(cwd), env=dict(env, TMPDIR=scratch))


def left_in(directory):
    """What a run may have left in `directory`: an output or a staging directory."""
    return sorted(n for n in os.listdir(directory) if n.startswith(("masked", ".masked")))


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=60)


def certificates(directory, name):
    """A CA `name` and the certificates it signs for a scheduler, a worker and a
    client: {"ca": path, role: (cert, key)}."""
    made = {"ca": os.path.join(directory, name + "-ca.pem")}
    ca_key = os.path.join(directory, name + "-ca.key")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
            "-out", made["ca"], "-days", "2", "-subj", "/CN=%s-ca" % name)
    for role in ("scheduler", "worker", "client"):
        cert, key = (os.path.join(directory, "%s-%s.%s" % (name, role, kind))
                     for kind in ("pem", "key"))
        request = os.path.join(directory, "%s-%s.csr" % (name, role))
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request,
                "-subj", "/CN=%s" % role)
        openssl("x509", "-req", "-in", request, "-CA", made["ca"], "-CAkey", ca_key,
                "-CAcreateserial", "-out", cert, "-days", "2")
        made[role] = (cert, key)
    return made


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """An input directory, an output directory beside it, and the bytes of the local
    cluster's run on the input."""
    root = tmp_path_factory.mktemp("existing")
    inputs, outputs = root / "in", root / "out"
    inputs.mkdir()
    outputs.mkdir()
    random = np.random.RandomState(1)
    frame = pd.DataFrame({
        "colour": np.array(["red", "green", "blue", None], dtype=object)[
            random.choice(4, ROWS, p=[0.4, 0.3, 0.2, 0.1])],
        "n": np.arange(ROWS),
    })
    source = str(inputs / "data.csv")
    frame.to_csv(source, index=False)
    local = str(root / "local.csv")
    proc = run([source, "--column", "colour", "--output", local, "--seed", "3", "--quiet",
                "--workers", "2", "--blocksize", "4kB"], root, command_environment())
    assert proc.returncode == 0, proc.stderr
    with open(local, "rb") as f:
        expected = f.read()
    with open(source, "rb") as f:
        assert f.read() != expected  # the masking changed something
    return {"root": root, "input": source, "inputs": inputs, "outputs": outputs,
            "expected": expected}


def mask_args(data, *where):
    return ([data["input"], "--column", "colour", "--output", str(data["outputs"] / "masked.csv"),
             "--seed", "3", "--quiet", "--blocksize", "4kB"] + list(where))


def assert_masked_as_locally(data, proc):
    assert proc.returncode == 0, proc.stderr
    output = str(data["outputs"] / "masked.csv")
    try:
        with open(output, "rb") as f:
            assert f.read() == data["expected"]
    finally:
        os.remove(output)
    assert left_in(str(data["outputs"])) == []


def assert_refused(data, proc, *expected):
    assert proc.returncode == 2, proc.stderr
    lines = proc.stderr.splitlines()
    assert len(lines) == 1, proc.stderr
    for text in expected:
        assert text in lines[0], proc.stderr
    assert left_in(str(data["outputs"])) == []


@pytest.fixture(scope="module")
def tcp_cluster(tmp_path_factory):
    cluster = Cluster(str(tmp_path_factory.mktemp("tcp-cluster")))
    try:
        cluster.add_worker("good")
        yield cluster
    finally:
        cluster.close()


@pytest.fixture(scope="module")
def tls_cluster(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    directory = str(tmp_path_factory.mktemp("tls-cluster"))
    own, other = certificates(directory, "own"), certificates(directory, "other")
    cluster = Cluster(directory, tls=own)
    try:
        cluster.add_worker("good")
        yield cluster, own, other
    finally:
        cluster.close()


def test_a_scheduler_file_run_equals_the_local_run(data, tcp_cluster):
    # Paths relative to the command's working directory, which is not the workers'.
    relative = [os.path.relpath(data["input"], str(data["root"])), "--column", "colour",
                "--output", os.path.join("out", "masked.csv"), "--seed", "3", "--quiet",
                "--blocksize", "4kB",
                "--scheduler-file", os.path.relpath(tcp_cluster.scheduler_file, str(data["root"]))]
    assert not os.path.exists(os.path.join(tcp_cluster.directory, relative[0]))
    assert_masked_as_locally(data, run(relative, data["root"], command_environment()))


def test_a_tls_run_with_dasks_configuration_equals_the_local_run(data, tls_cluster):
    cluster, own, _ = tls_cluster
    assert cluster.address.startswith("tls://")
    env = command_environment(ca=own["ca"], cert=own["client"][0], key=own["client"][1])
    for where in (["--scheduler", cluster.address], ["--scheduler-file", cluster.scheduler_file]):
        assert_masked_as_locally(data, run(mask_args(data, *where), data["root"], env))


def tls_missing_cert(own, other, directory, address):
    return (dict(ca=own["ca"], cert=os.path.join(directory, "gone.pem"), key=own["client"][1]),
            ["cannot read", "gone.pem", "distributed.comm.tls.client.cert"])


def tls_not_a_certificate(own, other, directory, address):
    return (dict(ca=own["ca"], cert=own["client"][1], key=own["client"][1]),
            ["hold no certificate", "distributed.comm.tls.client.cert"])


def tls_ca_not_a_certificate(own, other, directory, address):
    return (dict(ca=own["client"][1], cert=own["client"][0], key=own["client"][1]),
            ["holds no CA certificate", own["client"][1], "distributed.comm.tls.ca-file"])


def tls_client_cert_of_another_ca(own, other, directory, address):
    return (dict(ca=own["ca"], cert=other["client"][0], key=other["client"][1]),
            ["the scheduler at %s refused the connection" % address,
             "does not accept the client certificate",
             other["client"][0]])


def tls_scheduler_the_ca_does_not_verify(own, other, directory, address):
    return (dict(ca=other["ca"], cert=other["client"][0], key=other["client"][1]),
            ["the scheduler at %s refused the connection" % address, "not one that the CA",
             other["ca"]])


def tls_not_configured(own, other, directory, address):
    return ({}, ["the scheduler at %s needs TLS" % address, "distributed.comm.tls.ca-file",
                 "DASK_DISTRIBUTED__COMM__TLS__CA_FILE"])


@pytest.mark.parametrize("case", [
    tls_missing_cert, tls_not_a_certificate, tls_ca_not_a_certificate,
    tls_client_cert_of_another_ca,
    tls_scheduler_the_ca_does_not_verify, tls_not_configured,
], ids=lambda f: f.__name__)
def test_tls_that_cannot_connect_is_status_2_naming_why(data, tls_cluster, case):
    cluster, own, other = tls_cluster
    tls, expected = case(own, other, cluster.directory, cluster.address)
    proc = run(mask_args(data, "--scheduler", cluster.address), data["root"],
               command_environment(**tls))
    assert_refused(data, proc, *expected)


@pytest.mark.parametrize("wrong", ["tcp", "tls"])
def test_an_address_of_the_other_protocol_is_status_2_saying_so(data, tls_cluster, tcp_cluster,
                                                                wrong):
    cluster, own, _ = tls_cluster
    right = (cluster if wrong == "tcp" else tcp_cluster).address
    given = wrong + "://" + right.split("://", 1)[1]
    proc = run(mask_args(data, "--scheduler", given), data["root"],
               command_environment(ca=own["ca"], cert=own["client"][0], key=own["client"][1]))
    says = "speaks TLS" if wrong == "tcp" else "does not speak TLS"
    assert_refused(data, proc, "the scheduler at %s %s" % (given, says), "give " + right)


@pytest.mark.parametrize("content, expected", [
    (None, "cannot read --scheduler-file"),
    ("{\"address\": ", "is not JSON"),
    ("{\"type\": \"Scheduler\"}", "names no scheduler address"),
    ("[\"tcp://127.0.0.1:8786\"]", "names no scheduler address"),
], ids=["missing", "not-json", "no-address", "not-an-object"])
def test_a_scheduler_file_naming_nothing_is_status_2_naming_it(data, tmp_path, content,
                                                               expected):
    path = str(tmp_path / "scheduler.json")
    if content is not None:
        with open(path, "w") as f:
            f.write(content)
    proc = run(mask_args(data, "--scheduler-file", path), data["root"], command_environment())
    assert_refused(data, proc, expected, path)


@pytest.mark.parametrize("options, expected", [
    (["--workers", "2"], "not allowed with argument --scheduler-file"),
    (["--memory-limit", "1GB"], "--memory-limit applies to the local cluster only, not with "
                                "--scheduler-file"),
    (["--threads-per-worker", "2"], "--threads-per-worker applies to the local cluster only"),
    (["--scheduler", "tcp://127.0.0.1:9"], "not allowed with argument"),
], ids=["workers", "memory-limit", "threads", "scheduler"])
def test_local_options_are_refused_with_a_scheduler_file(data, tmp_path, options, expected):
    path = str(tmp_path / "scheduler.json")
    with open(path, "w") as f:
        json.dump({"address": "tcp://127.0.0.1:9"}, f)
    proc = run(mask_args(data, "--scheduler-file", path, *options), data["root"],
               command_environment())
    assert_refused(data, proc, expected)


def test_a_cluster_without_workers_is_status_2_after_the_wait(data, tmp_path, monkeypatch,
                                                             capsys):
    from vorlane.privacy.masking import mask_cluster
    from vorlane.privacy.masking.mask_command import main

    monkeypatch.setattr(mask_cluster, "NO_WORKERS_WAIT", 1)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(tempfile, "tempdir", None)
    cluster = Cluster(str(tmp_path))
    try:
        assert main(mask_args(data, "--scheduler-file", cluster.scheduler_file)) == 2
    finally:
        cluster.close()
    err = capsys.readouterr().err
    assert "the scheduler at %s has no workers (none came in 1 s)" % cluster.address in err
    assert len(err.splitlines()) == 1, err
    assert left_in(str(data["outputs"])) == []


# ---------------------------------------------------------------------------
# Workers that lack what a run needs


# Each case: (a directory first on the worker's path or None, the worker's command-line
# prefix, what the line names).


def shadowing_package(directory, data):
    """A directory whose `vorlane` package, first on a worker's path, hides ours."""
    package = os.path.join(directory, "shadow", "vorlane")
    os.makedirs(package)
    open(os.path.join(package, "__init__.py"), "w").close()
    return os.path.dirname(package), (), ["cannot import", "vorlane.privacy.masking.swapping"]


def other_version(directory, data):
    """A directory whose metadata, first on a worker's path, says another version."""
    info = os.path.join(directory, "meta", "vorlane_swapping-0.0.0.dist-info")
    os.makedirs(info)
    with open(os.path.join(info, "METADATA"), "w") as f:
        f.write("Metadata-Version: 2.1\nName: vorlane-swapping\nVersion: 0.0.0\n")
    return os.path.dirname(info), (), ["runs vorlane-swapping 0.0.0, this command",
                                       "install the same version on every worker"]


PRIVATE_MOUNTS = ("unshare", "--mount", "--propagation", "private", "--")


def skip_without_private_mounts():
    """Skips unless a worker can have a mount namespace of its own whose mounts reach no
    other (inside a chroot, whose root is no mount point, private propagation fails)."""
    if shutil.which("unshare") is None or os.geteuid() != 0:
        pytest.skip("needs unshare and root")
    if subprocess.run(list(PRIVATE_MOUNTS) + ["true"], capture_output=True,
                      timeout=60).returncode:
        pytest.skip("no mount namespace of private propagation here")


def input_hidden(directory, data):
    """A worker whose mount namespace has an empty directory where the input lies, as a
    host that does not share it would."""
    skip_without_private_mounts()
    prefix = PRIVATE_MOUNTS + ("sh", "-c",
              'mount -t tmpfs tmpfs "$0" && exec "$@"', str(data["inputs"]))
    return None, prefix, ["cannot read the input file %s (No such file or directory)"
                        % data["input"], "every worker needs the input at the same path"]


def output_read_only(directory, data):
    """A worker that sees the output's directory read-only."""
    skip_without_private_mounts()
    prefix = PRIVATE_MOUNTS + ("sh", "-c",
              'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"',
              str(data["outputs"]))
    return None, prefix, ["cannot write into %s, the directory of --output" % data["outputs"],
                          "Read-only file system"]


NOBODY = ("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups")


def skip_without_nobody():
    if shutil.which("setpriv") is None or os.geteuid() != 0:
        pytest.skip("needs setpriv and root")
    if subprocess.run(list(NOBODY) + [sys.executable, "-c", "import distributed, vorlane"],
                      capture_output=True, timeout=60, env=os.environ.copy()).returncode:
        pytest.skip("user nobody cannot run this interpreter and its packages")


def input_of_another_user(directory, data):
    """A worker run as `nobody`, the input of mode 0600 (the rest open to all)."""
    skip_without_nobody()
    os.chmod(data["input"], 0o600)
    return None, NOBODY, ["cannot read the input file %s (Permission denied)" % data["input"]]


def output_of_another_user(directory, data):
    """A worker run as `nobody`, which may read the input and write in the output's
    directory, but not in the staging directory the command makes there for itself."""
    skip_without_nobody()
    return None, NOBODY, ["cannot write into %s, the directory of --output" % data["outputs"],
                          "Permission denied", "as the user this command runs as"]


@pytest.fixture
def open_data(data):
    """`data`'s input in directories that every user may enter, its output's directory
    writable by all (the test's own folders are its user's alone)."""
    root = tempfile.mkdtemp(prefix="vorlane-shared-")
    try:
        os.chmod(root, 0o755)
        inputs, outputs = os.path.join(root, "in"), os.path.join(root, "out")
        os.mkdir(inputs)
        os.mkdir(outputs)
        os.chmod(inputs, 0o755)
        os.chmod(outputs, 0o777)
        source = os.path.join(inputs, "data.csv")
        shutil.copyfile(data["input"], source)
        os.chmod(source, 0o644)
        yield dict(data, root=pathlib.Path(root), input=source, inputs=pathlib.Path(inputs),
                   outputs=pathlib.Path(outputs))
    finally:
        shutil.rmtree(root, ignore_errors=True)


@pytest.mark.parametrize("case", [
    shadowing_package, other_version, input_hidden, output_read_only, input_of_another_user,
    output_of_another_user,
], ids=lambda f: f.__name__)
def test_a_worker_lacking_what_the_run_needs_is_status_2_naming_it(open_data, tcp_cluster,
                                                                   tmp_path, case):
    data = open_data
    first, prefix, expected = case(str(tmp_path), data)
    env = os.environ.copy()
    if first is not None:
        env["PYTHONPATH"] = os.pathsep.join([first] + [p for p in [env.get("PYTHONPATH")] if p])
    local_directory = None
    if prefix[:1] == NOBODY[:1]:
        # A scratch space that user may write, outside this test's own (private) folders.
        local_directory = tempfile.mkdtemp(prefix="vorlane-nobody-")
        os.chmod(local_directory, 0o777)
    worker = None
    try:
        worker, address = tcp_cluster.add_worker(case.__name__, env=env, prefix=prefix,
                                                 local_directory=local_directory)
        proc = run(mask_args(data, "--scheduler-file", tcp_cluster.scheduler_file),
                   data["root"], command_environment())
        # The worker at fault is named, and the good one is not.
        assert_refused(data, proc, "worker %s " % address, *expected)
        assert "(and " not in proc.stderr
    finally:
        if worker is not None:
            tcp_cluster.remove_worker(worker)
        if local_directory is not None:
            shutil.rmtree(local_directory, ignore_errors=True)
