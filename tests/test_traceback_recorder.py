"""Traceback entries, the code objects cached for them, and `raise`, driven through
the test probe. The module's own functions that share a line keep their own names
in test_fit.py (fit and its lambda) and test_class_creation.py (start-up and the
methods' definition lines)."""
import pytest

from records import last_entry

probe_module = pytest.importorskip(
    "vorlane.privacy.masking._swapping_probe",
    reason="the test probe is built with -DSWAPPING_TEST_PROBE=ON (scripts/test-all does)",
)


def recorded(name, line):
    with pytest.raises(RuntimeError) as info:
        probe_module.record(name, line)
    return info.value


def test_entry_names_file_function_and_line():
    # Only entries with the module's file name are found at all.
    assert last_entry(recorded("probe.function", 7001)) == (7001, "probe.function")


def test_code_objects_are_cached_per_line_and_name_and_reused():
    recorded("probe.a", 7101)
    _, entries = probe_module.cache()
    before = [e for e in entries if e[0] == 7101]
    recorded("probe.a", 7101)
    recorded("probe.b", 7101)
    capacity, entries = probe_module.cache()
    at_line = [e for e in entries if e[0] == 7101]
    assert before[0] in at_line  # the same code object serves the repeat
    assert sorted(name for _, name, _ in at_line) == ["probe.a", "probe.b"]
    assert last_entry(recorded("probe.b", 7101))[1] == "probe.b"


def test_cache_stays_sorted_and_grows_by_64():
    start_capacity, entries = probe_module.cache()
    # Descending lines force every insertion to shift the entries after it.
    for line in range(8200 + 3 * 64, 8200, -1):
        recorded("probe.grow", line)
    capacity, entries = probe_module.cache()
    keys = [(line, name) for line, name, _ in entries]
    assert keys == sorted(keys)
    assert len(keys) == len(set(keys))
    assert capacity % 64 == 0 and capacity >= len(entries) > 3 * 64
    assert capacity > start_capacity


def test_line_zero_is_never_cached():
    count = len(probe_module.cache()[1])
    assert last_entry(recorded("probe.zero", 0)) is not None
    assert len(probe_module.cache()[1]) == count
