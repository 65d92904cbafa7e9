"""Traceback entries, the code objects cached for them, and `raise`."""
import pytest

import standins as S
from conftest import run_python
from records import DEFINED_AT, INIT_RECORD, LINES, RECORDS, last_entry, module_entries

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


def test_same_line_keeps_each_functions_own_name(T):
    """fit's apply step and the lambda both fail at line 43; each entry names its own function."""
    frame = S.Frame(("a", "b"))
    frame.counts.__class__ = S.CallingBadly  # a binding failure of the lambda
    t = T("c", uniform=True)
    with pytest.raises(TypeError) as info:
        t.fit(frame)
    assert module_entries(info.value) == [
        (LINES.fit_apply, RECORDS["fit"]),
        (LINES.lambda_def, RECORDS["lambda"]),
    ]


def test_class_creation_and_binding_at_one_line_keep_their_names():
    """A start-up failure at __init__'s definition line does not rename __init__'s entries."""
    proc = run_python(
        """
        import sys, traceback, types
        import vorlane.transformer.base as real

        class Annotations(dict):
            pass

        # Fail the first method store of class creation ...
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                class Namespace(dict):
                    def __setitem__(self, key, value):
                        if key == "__init__":
                            raise LookupError("refused")
                        super().__setitem__(key, value)
                return Namespace()

        class Base(metaclass=Meta):
            pass

        fake = types.ModuleType("vorlane.transformer.base")
        fake.Transformer = Base
        sys.modules["vorlane.transformer.base"] = fake

        def entry(e):
            t = [t for t in traceback.extract_tb(e.__traceback__)
                 if t.filename.startswith("vorlane")][-1]
            return t.lineno, t.name

        try:
            import vorlane.privacy.masking.swapping
        except LookupError as e:
            print(*entry(e))
        sys.modules["vorlane.transformer.base"] = real
        sys.modules.pop("vorlane.privacy.masking.swapping", None)
        from vorlane.privacy.masking.swapping import SwappingTransformer
        # ... then a binding failure of __init__ at the same line.
        try:
            SwappingTransformer()
        except TypeError as e:
            print(*entry(e))
        """
    )
    line = DEFINED_AT["__init__"]
    assert proc.stdout.splitlines() == [f"{line} {INIT_RECORD}", f"{line} {RECORDS['__init__']}"]
