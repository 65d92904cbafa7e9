"""`vorlane-mask --scheduler tls://...` across hosts of their own (network namespaces
joined by a bridge, links shaped by tbf), and what a run does when a host's link is cut,
the scheduler's host is cut, or a worker's spill disk is full."""
import ipaddress
import json
import os
import random
import signal
import subprocess
import sys
import time

import pytest

pytest.importorskip("distributed", reason="the dask extra is not installed")

rehearsal = pytest.importorskip(
    "rehearsal", reason="the host rehearsal, scripts/lib/rehearsal.py, is not in this tree")
import rehearsal_cases as cases  # noqa: E402

hosts_only = pytest.mark.needs_hosts
# Large enough that the masking goes on for a few seconds on four workers: a fault
# struck while tasks are under way lands during the run.
ROWS = 300000
SCRIPT = os.path.join(rehearsal.HERE, "rehearsal.py")


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    pytest.importorskip("pandas")
    source = cases.write_input(str(tmp_path_factory.mktemp("hosts") / "input.csv"), ROWS)
    return source, cases.in_memory(source)


@pytest.fixture(scope="module")
def hosts():
    """Hosts for the cases that leave them as they found them."""
    with rehearsal.Rehearsal() as made:
        yield made


def namespaces():
    listed = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE,
                            universal_newlines=True).stdout
    return {line.split()[0] for line in listed.splitlines() if line.strip()}


def assert_done(outcome):
    assert (outcome.status, outcome.lines, outcome.staging) == (0, [], []), outcome.describe()
    assert outcome.exists and outcome.difference is None, outcome.describe()


@pytest.mark.parametrize("taken, wanted", [
    ([], None),
    # Everything of 10/8 and 172.16/12 taken: a 192.168 range is left.
    (["10.0.0.0/8", "172.16.0.0/12"], "192.168.0.0/16"),
    # A default route (0.0.0.0/0) is no conflict: every range overlaps it.
    (["192.0.2.0/24", "10.1.2.0/24"], None),
], ids=["nothing-taken", "two-ranges-taken", "one-net-taken"])
def test_the_network_overlaps_nothing_the_machine_has(taken, wanted):
    taken = [ipaddress.ip_network(net) for net in taken]
    for seed in range(50):
        chosen = rehearsal.choose_network(random.Random(seed), taken)
        assert chosen.prefixlen == 24 and chosen.is_private
        assert not any(chosen.overlaps(net) for net in taken)
        if wanted:
            assert chosen.subnet_of(ipaddress.ip_network(wanted))


def test_no_free_network_is_an_error():
    everything = [ipaddress.ip_network(n) for n in ("10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16")]
    with pytest.raises(rehearsal.RehearsalError, match="no private /24"):
        rehearsal.choose_network(random.Random(0), everything)


def test_without_the_tools_it_says_so_and_skips(tmp_path):
    # No ip, tc or openssl on the PATH (root or not: the line names the first lack).
    done = subprocess.run([sys.executable, SCRIPT, "run"], env=dict(os.environ, PATH=str(tmp_path)),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("rehearse-hosts: skipped: needs ")
    assert len(done.stdout.splitlines()) == 1


@hosts_only
def test_the_hosts_are_cut_off_from_everything_else(hosts):
    # Only the hosts' own /24 is routed in any host, and nothing was added to the
    # machine's namespace.
    for host in hosts.hosts.values():
        routes = json.loads(subprocess.run(
            ["ip", "-n", host.namespace, "-j", "route", "show", "table", "all"],
            stdout=subprocess.PIPE, universal_newlines=True).stdout)
        kinds = {(r.get("dst"), r.get("type", "unicast")) for r in routes}
        unicast = {dst for dst, kind in kinds if kind == "unicast"}
        assert unicast == {str(hosts.network)}, (host.name, routes)
    machine = json.loads(subprocess.run(["ip", "-j", "addr"], stdout=subprocess.PIPE,
                                        universal_newlines=True).stdout)
    assert not [link["ifname"] for link in machine if hosts.token in link["ifname"]]
    assert not [info["local"] for link in machine for info in link.get("addr_info", ())
                if ipaddress.ip_address(info["local"]) in hosts.network]


@hosts_only
@pytest.mark.parametrize("scheduler_file", [False, True], ids=["scheduler", "scheduler-file"])
def test_a_run_across_hosts_equals_the_in_memory_result(hosts, data, scheduler_file):
    source, expected = data
    outcome = cases.across_hosts(hosts, source, expected, scheduler_file)
    assert_done(outcome)
    # Both worker hosts are still there to take part.
    assert all(hosts.workers_on(name) for name in ("worker1", "worker2"))


@hosts_only
@pytest.mark.parametrize("restore", [None, "quickly", "after-loss"],
                         ids=["for-good", "back-after-2s", "back-once-dropped"])
def test_a_worker_host_cut_off_while_masking(data, restore):
    source, expected = data
    with rehearsal.Rehearsal() as hosts:
        outcome = cases.worker_cut(hosts, source, expected, restore)
        lost = hosts.lost_from("worker1")
        logs = hosts.logs()
    assert_done(outcome)
    if restore == "quickly":
        # Back before the scheduler gave up on it: the same workers carry on.
        assert lost == [], logs
    elif restore is None:
        # Both its workers dropped, their tasks run again on the other host.
        assert len(lost) == 2, logs
    else:
        # Back once one was dropped: the other may have been heard from again in time.
        assert lost, logs


@hosts_only
def test_the_schedulers_host_cut_off_ends_the_run_in_bounded_time(data):
    source, expected = data
    with rehearsal.Rehearsal() as hosts:
        outcome = cases.scheduler_cut(hosts, source, expected)
        address = hosts.scheduler_address
    assert outcome.status == 1, outcome.describe()
    assert len(outcome.lines) == 1, outcome.stderr
    assert outcome.lines[0].startswith(
        "vorlane-mask: failed: lost the connection to the scheduler at %s; no output written"
        % address), outcome.lines
    assert not outcome.exists and outcome.staging == []
    after = float(outcome.events[0].split()[1])
    assert after < cases.SCHEDULER_LOST_BOUND, outcome.events


@hosts_only
def test_a_full_spill_disk(data):
    source, expected = data
    with rehearsal.Rehearsal(small_disk=["worker1"], worker_config=cases.SPILL_EVERYTHING) as hosts:
        outcome = cases.disk_full(hosts, source, expected)
        with open(next(p.log for p in hosts.workers if p.name == "worker1"), errors="replace") as f:
            log = f.read()
        lost = hosts.lost_from("worker1")
    if cases.spill_failure_kept_in_memory():
        assert_done(outcome)
        # The workers met the full disk, kept what they held, and none of them died.
        assert "Spill to disk failed; keeping data in memory" in log, log[-3000:]
        assert "No space left on device" in log, log[-3000:]
        assert lost == [], log[-3000:]
    else:
        assert outcome.status == 1 and len(outcome.lines) == 1, outcome.describe()
        assert outcome.lines[0].startswith(
            "vorlane-mask: failed: a worker ran out of disk space: [Errno 28] No space left on "
            "device"), outcome.lines
        assert "no output written" in outcome.lines[0]
        assert not outcome.exists and outcome.staging == []


@hosts_only
def test_sigterm_tears_down_what_the_script_made():
    script = subprocess.Popen([sys.executable, SCRIPT, "run", "--rows", "1000"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True, start_new_session=True)
    try:
        made = prefix = None
        end = time.monotonic() + 60
        for line in script.stdout:
            if line.startswith("rehearse-hosts: hosts "):
                prefix = line.split("(namespaces ", 1)[1].split("*", 1)[0]
                made = line.rsplit(" in ", 1)[1].strip()
            # While its workers start: the set-up is torn down half made.
            if "scheduler at" in line or time.monotonic() > end:
                break
        assert made and os.path.isdir(made)
        # Its own (other runs may make and remove theirs meanwhile).
        assert [name for name in namespaces() if name.startswith(prefix)]
        script.send_signal(signal.SIGTERM)
        out, _ = script.communicate(timeout=60)
    finally:
        if script.poll() is None:
            os.killpg(script.pid, signal.SIGKILL)
            script.wait()
    assert script.returncode == 128 + signal.SIGTERM and "stopped (SIGTERM)" in out, out
    assert [name for name in namespaces() if name.startswith(prefix)] == []
    assert not os.path.exists(made)
    assert not running_in(made)


def running_in(directory):
    """Processes whose command line names `directory`."""
    found = []
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if directory.encode() in f.read():
                    found.append(pid)
        except (OSError, ValueError):
            pass
    return found
