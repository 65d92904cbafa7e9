"""A Dask cluster that `vorlane-mask` did not start (`--scheduler`, `--scheduler-file`):
reaching its scheduler, with the TLS files of Dask's configuration, saying why that
failed, and checking that its workers have what a run needs before any pass.

Such a cluster is never the command's to end, preload or restart: the client closes,
the workers go on.
"""
import asyncio
import contextlib
import sys
import time

from vorlane.privacy.masking import mask_cluster
from vorlane.privacy.masking.mask_cluster import UsageError, progress_client_class, release_loop

# Seconds a connection to a scheduler not ours may take.
CONNECT_TIMEOUT = 20
# Seconds a scheduler is given to answer the TLS greeting that tells whether it speaks TLS.
TLS_ANSWER_WAIT = 5

# Dask's configuration of a client's TLS: the files distributed.Security() reads.
TLS_FILES = (
    ("distributed.comm.tls.ca-file", "DASK_DISTRIBUTED__COMM__TLS__CA_FILE"),
    ("distributed.comm.tls.client.cert", "DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT"),
    ("distributed.comm.tls.client.key", "DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY"),
)
CA_FILE, CERT_FILE, KEY_FILE = (key for key, _ in TLS_FILES)
# Where `scheduler_file_address` looks again for a file that is still being written, as
# distributed's Client does (seconds, then tries).
SCHEDULER_FILE_RETRY = (0.05, 10)


@contextlib.contextmanager
def connect(address, display, hold=contextlib.nullcontext):
    """A client of the scheduler at `address`, closed when the block ends. The TLS files
    of Dask's configuration are checked first; a failure to connect is a UsageError
    saying why. The client is made inside `hold()`, as the local cluster's is."""
    ProgressClient = progress_client_class()
    check_tls_configuration(address)
    try:
        with hold():
            client = ProgressClient(address, timeout="%ds" % CONNECT_TIMEOUT)
    except (OSError, ValueError, TypeError, TimeoutError, asyncio.TimeoutError) as exc:
        raise UsageError(connection_failure(address, exc))
    client.display = display
    client.workers_alive = lambda: len(client.scheduler_info().get("workers", ()))
    try:
        yield client
    finally:
        release_loop(client)
        client.close(timeout=10)


def scheduler_lost(client, exc=None):
    """Whether `client` has lost its scheduler (it is reconnecting, or gave up and
    closed, or `exc` is its own connection failing, as a gather that timed out before
    the client noticed): the futures it cancelled then say nothing of the run's own
    tasks."""
    from distributed.comm.core import CommClosedError

    return (getattr(client, "status", "running") in ("connecting", "closing", "closed")
            or isinstance(exc, CommClosedError))


def scheduler_file_address(path):
    """The address of the scheduler that the scheduler file `path` names (what
    ``dask scheduler --scheduler-file`` writes, and ``Client(scheduler_file=...)``
    reads). A file that is missing, unreadable, not JSON or names no address is a
    UsageError naming it; one that is not JSON yet is read again a few times, as a file
    caught while its scheduler writes it."""
    import json

    pause, tries = SCHEDULER_FILE_RETRY
    for attempt in range(tries):
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except OSError as exc:
            raise UsageError("cannot read --scheduler-file %s: %s"
                             % (path, exc.strerror or type(exc).__name__))
        except ValueError:  # not UTF-8
            text = None
        try:
            info = json.loads(text) if text is not None else None
        except ValueError:
            info = None
        if info is not None or attempt == tries - 1:
            break
        time.sleep(pause)
    if info is None:
        raise UsageError("--scheduler-file %s is not JSON (a scheduler file is what `dask "
                         "scheduler --scheduler-file` writes)" % path)
    address = info.get("address") if isinstance(info, dict) else None
    if not isinstance(address, str) or not address.strip():
        raise UsageError("--scheduler-file %s names no scheduler address (no \"address\" "
                         "in it)" % path)
    return address.strip()


def _tls_config():
    """{config key: value} of the client's TLS files that Dask's configuration sets."""
    import dask

    return {key: dask.config.get(key, None) for key, _ in TLS_FILES
            if dask.config.get(key, None)}


def _variable(key):
    return dict(TLS_FILES)[key]


def check_tls_configuration(address):
    """Refuses, naming the file and its configuration key, a client TLS file of Dask's
    configuration that cannot be read or holds no certificate (or key): the client
    loads them whatever the address. A tls:// address needs the CA and the client's
    certificate configured."""
    import ssl

    config = _tls_config()
    files = {key: value for key, value in config.items() if "\n" not in value}
    for key, path in files.items():
        try:
            with open(path, "rb"):
                pass
        except OSError as exc:
            raise UsageError("cannot read %s, the file of %s in Dask's configuration: %s"
                             % (path, key, exc.strerror or type(exc).__name__))
    ca, cert = config.get(CA_FILE), config.get(CERT_FILE)
    key_file = config.get(KEY_FILE)
    if ca is not None and "\n" not in ca:
        try:
            ssl.create_default_context(cafile=ca)
        except (ssl.SSLError, ValueError) as exc:
            raise UsageError("%s, the file of %s in Dask's configuration, holds no CA "
                             "certificate: %s" % (ca, CA_FILE, _ssl_reason(exc)))
    if cert is not None and "\n" not in cert and (key_file is None or "\n" not in key_file):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        try:
            context.load_cert_chain(cert, key_file)
        except (ssl.SSLError, ValueError) as exc:
            if key_file is None:
                where = "%s, the file of %s in Dask's configuration," % (cert, CERT_FILE)
            else:
                where = "%s and %s, the files of %s and %s in Dask's configuration," % (
                    cert, key_file, CERT_FILE, KEY_FILE)
            raise UsageError("%s hold no certificate and its private key: %s"
                             % (where, _ssl_reason(exc)))
    if address.startswith("tls://"):
        missing = [key for key in (CA_FILE, CERT_FILE) if key not in config]
        if missing:
            raise UsageError(
                "the scheduler at %s needs TLS, but Dask's configuration has no %s: set %s "
                "(or the variable%s %s), and %s for a key kept apart"
                % (address, " or ".join(missing), " and ".join(missing),
                   "s" if len(missing) > 1 else "", " and ".join(map(_variable, missing)),
                   KEY_FILE))


def _ssl_reason(exc):
    return getattr(exc, "reason", None) or " ".join(str(exc).split()) or type(exc).__name__


def _speaks_tls(address):
    """Whether the server at `address` (host:port of a tcp:// or tls:// address) answers
    a TLS greeting with a TLS record; None if it cannot be reached."""
    import socket
    import ssl

    try:
        from distributed.comm.addressing import parse_address, parse_host_port

        host, port = parse_host_port(parse_address(address)[1])
    except (ValueError, TypeError):
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    greeting = ssl.MemoryBIO()
    tls = context.wrap_bio(ssl.MemoryBIO(), greeting)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    try:
        with socket.create_connection((host, port), timeout=TLS_ANSWER_WAIT) as sock:
            sock.sendall(greeting.read())
            try:
                answer = sock.recv(5)
            except socket.timeout:
                return False
    except OSError:
        return None
    # A TLS record: a handshake (22) or an alert (21), of major version 3.
    return len(answer) >= 2 and answer[0] in (21, 22) and answer[1] == 3


def connection_failure(address, exc):
    """The line that says why connecting to the scheduler at `address` failed."""
    text = " ".join(str(exc).split()) or type(exc).__name__
    tls = address.startswith("tls://")
    if tls and "certificate does not match" in text:
        return ("the scheduler at %s refused the connection: its certificate is not one "
                "that the CA of %s (%s) signed" % (address, CA_FILE,
                                                   _tls_config().get(CA_FILE)))
    if "://" in address and isinstance(exc, OSError):
        speaks = _speaks_tls(address)
        if speaks and not tls:
            return ("the scheduler at %s speaks TLS: give tls://%s, with Dask's TLS "
                    "configuration (%s)" % (address, address.split("://", 1)[1],
                                            ", ".join(key for key, _ in TLS_FILES)))
        if speaks is False and tls:
            return ("the scheduler at %s does not speak TLS: give tcp://%s"
                    % (address, address.split("://", 1)[1]))
        if speaks and tls:
            return ("the scheduler at %s refused the connection: it does not accept the "
                    "client certificate %s (%s): give one that the cluster's CA signed (%s)"
                    % (address, _tls_config().get(CERT_FILE), CERT_FILE, text))
    return "cannot reach the scheduler at %s within %d s: %s" % (address, CONNECT_TIMEOUT, text)


# The module every task needs on a worker.
MASKING_MODULE = "vorlane.privacy.masking.swapping"


class _Call:
    """Pickles as a call of `function` on `args`: unpickling it on a worker runs it. The
    one function the workers are sent is `pickle.loads`, which every worker has."""

    def __init__(self, function, args):
        self.function, self.args = function, args

    def __reduce__(self):
        return self.function, self.args


def _by_value(function, *args):
    """`function(*args)` as the bytes of a pickle whose loading calls it, the function's
    module pickled by value, so that a worker without this package can run it."""
    import importlib

    import cloudpickle

    module = importlib.import_module(function.__module__)
    cloudpickle.register_pickle_by_value(module)
    try:
        return cloudpickle.dumps(_Call(function, args))
    finally:
        cloudpickle.unregister_pickle_by_value(module)


def check_workers(client, distribution, version, inputs, output_directory, output):
    """Refuses, naming the worker, what and what to do, a cluster whose workers lack what
    a run needs (see `worker_checks.probe`); waits up to NO_WORKERS_WAIT seconds for a
    first worker. `inputs` and `output_directory` are absolute paths; `output` is the
    --output the user gave."""
    import pickle

    from vorlane.privacy.masking import worker_checks

    try:
        client.wait_for_workers(1, timeout=mask_cluster.NO_WORKERS_WAIT)
    except (TimeoutError, asyncio.TimeoutError):
        raise UsageError("the scheduler at %s has no workers (none came in %d s): start "
                         "workers first"
                         % (client.scheduler.address, mask_cluster.NO_WORKERS_WAIT))
    payload = _by_value(worker_checks.probe, MASKING_MODULE, distribution, list(inputs),
                        output_directory)
    try:
        found = client.run(pickle.loads, payload)
    except Exception as exc:  # raised on a worker, where our own types may not exist
        raise UsageError("the check of the workers of the scheduler at %s failed on a worker "
                         "(%s: %s): its Python must be this command's, CPython %d.%d, "
                         "with this package" % (client.scheduler.address, type(exc).__name__,
                                                " ".join(str(exc).split()),
                                                sys.version_info[0], sys.version_info[1]))
    problems = []
    for worker in sorted(found):
        got = found[worker]
        if got["imports"] is not None:
            problems.append("worker %s cannot import %s (%s): install %s %s on every worker"
                            % (worker, MASKING_MODULE, got["imports"], distribution, version))
        elif got["version"] != version:
            problems.append("worker %s runs %s %s, this command %s: install the same version "
                            "on every worker" % (worker, distribution,
                                                 got["version"] or "of unknown version",
                                                 version))
        elif got["unreadable"]:
            path, why = got["unreadable"][0]
            more = len(got["unreadable"]) - 1
            problems.append("worker %s cannot read the input file %s (%s)%s: every worker "
                            "needs the input at the same path" % (
                                worker, path, why,
                                " nor %d other input file%s" % (more, "s" if more > 1 else "")
                                if more else ""))
        elif got["output"] is not None:
            problems.append("worker %s cannot write into %s, the directory of --output %s "
                            "(%s): every worker writes its part of the output there, as "
                            "the user this command runs as"
                            % (worker, output_directory, output, got["output"]))
    if problems:
        others = len(problems) - 1
        raise UsageError(problems[0] + (" (and %d other worker%s)" % (
            others, "s" if others > 1 else "") if others else ""))

