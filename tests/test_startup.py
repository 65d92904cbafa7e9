"""Start-up: each case runs in a fresh interpreter, since start-up runs once per process."""
import json

import pytest

from conftest import run_python
from records import INIT_RECORD, LINES, MODULE

# Prints the outcome of one import attempt as JSON: the error and the module's
# traceback entries, or the module's globals.
ATTEMPT = """
import json, sys
from records import module_entries
def attempt():
    try:
        import vorlane.privacy.masking.swapping as m
    except BaseException as e:
        sys.modules.pop("vorlane.privacy.masking.swapping", None)
        return {"error": type(e).__name__, "message": str(e), "entries": module_entries(e)}
    return {"module": id(m), "globals": sorted(vars(m))}
"""


def outcomes(setup, retry_setup=""):
    code = ATTEMPT + setup + "\nfirst = attempt()\n" + retry_setup + "\nsecond = attempt()\n"
    code += "print(json.dumps([first, second]))\n"
    return json.loads(run_python(code).stdout.splitlines()[-1])


@pytest.mark.parametrize(
    "setup, retry_setup, error, message, line",
    [
        (
            "sys.modules['numpy'] = None",
            "del sys.modules['numpy']",
            "ModuleNotFoundError",
            "import of numpy halted; None in sys.modules",
            LINES.import_numpy,
        ),
        (
            "import vorlane.metadata as md; kept = md.Nominal; del md.Nominal",
            "md.Nominal = kept",
            "ImportError",
            "cannot import name Nominal",
            LINES.import_nominal,
        ),
        (
            "import vorlane.transformer.exceptions as ex; kept = ex.NonInvertibleTransformError\n"
            "del ex.NonInvertibleTransformError",
            "ex.NonInvertibleTransformError = kept",
            "ImportError",
            "cannot import name NonInvertibleTransformError",
            LINES.import_refusal,
        ),
        (
            "sys.modules['typing'] = None",
            "del sys.modules['typing']",
            "ModuleNotFoundError",
            "import of typing halted; None in sys.modules",
            LINES.import_typing,
        ),
    ],
    ids=["numpy-missing", "no-Nominal", "no-error-class", "typing-missing"],
)
def test_failed_startup_reports_its_step_and_a_later_import_succeeds(
    setup, retry_setup, error, message, line
):
    first, second = outcomes(setup, retry_setup)
    assert first == {"error": error, "message": message, "entries": [[line, INIT_RECORD]]}
    assert "SwappingTransformer" in second["globals"]


def test_missing_builtin_super_fails_startup_at_line_1():
    # The import system itself needs super() on newer versions, so the module is
    # created and executed directly, with super gone only meanwhile.
    proc = run_python(
        """
        import _imp, builtins, importlib.util, sys, traceback
        import numpy, pandas, typing, vorlane.metadata, vorlane.transformer.base
        origin = importlib.util.find_spec("vorlane.privacy.masking.swapping").origin
        spec = importlib.util.spec_from_file_location("vorlane.privacy.masking.swapping", origin)
        m = _imp.create_dynamic(spec)
        kept = builtins.super
        del builtins.super
        try:
            _imp.exec_dynamic(m)
        except NameError as e:
            error = e
        builtins.super = kept
        t = traceback.extract_tb(error.__traceback__)[-1]
        print(error, "|", t.lineno, t.name, "|", "vorlane.privacy.masking.swapping" in sys.modules)
        import vorlane.privacy.masking.swapping as fresh
        print(fresh is not m, hasattr(fresh, "SwappingTransformer"))
        """
    )
    assert proc.stdout.splitlines() == [
        f"name 'super' is not defined | {LINES.start_up} {INIT_RECORD} | False",
        "True True",
    ]


def test_failed_startup_keeps_failing_until_the_cause_is_gone():
    first, second = outcomes("sys.modules['pandas'] = None")
    assert first == second
    assert first["entries"] == [[LINES.import_pandas, INIT_RECORD]]


def test_warnings_as_errors_still_import_on_the_version_built_for():
    proc = run_python("import vorlane.privacy.masking.swapping", "-W", "error")
    assert proc.stderr == ""


def test_globals_after_startup():
    proc = run_python(
        """
        import builtins, json, sys, typing, numpy, pandas
        import vorlane.metadata, vorlane.transformer.base, vorlane.transformer.exceptions
        import vorlane.privacy.masking.swapping as m
        g = vars(m)
        print(json.dumps({
            "keys": sorted(g),
            "bound": [g["Optional"] is typing.Optional, g["np"] is numpy, g["pd"] is pandas,
                      g["Nominal"] is vorlane.metadata.Nominal,
                      g["Transformer"] is vorlane.transformer.base.Transformer,
                      g["NonInvertibleTransformError"]
                      is vorlane.transformer.exceptions.NonInvertibleTransformError],
            "builtins": g["__builtins__"] is builtins,
            "test": g["__test__"],
            "doc": m.__doc__,
            "name": m.__name__,
            "package": m.__package__,
            "file_is_origin": m.__file__ == m.__spec__.origin,
            "loader": m.__loader__ is m.__spec__.loader,
        }))
        """
    )
    facts = json.loads(proc.stdout)
    assert facts["keys"] == sorted(
        ["Nominal", "NonInvertibleTransformError", "Optional", "SwappingTransformer",
         "Transformer", "__builtins__", "__doc__", "__file__", "__loader__", "__name__",
         "__package__", "__spec__", "__test__", "np", "pd"]
    )
    assert facts["bound"] == [True] * 6
    assert facts["builtins"] is True
    assert facts["test"] == {}
    assert facts["doc"] is None
    assert (facts["name"], facts["package"]) == (MODULE, "vorlane.privacy.masking")
    assert facts["file_is_origin"] and facts["loader"]


def test_reimport_and_reload_give_the_same_module_without_rerunning_startup():
    proc = run_python(
        """
        import importlib, sys
        import vorlane.privacy.masking.swapping as m
        cls, marker = m.SwappingTransformer, object()
        m.marker = marker
        del sys.modules["vorlane.privacy.masking.swapping"]
        import vorlane.privacy.masking.swapping as again
        reloaded = importlib.reload(again)
        print(again is m, reloaded is m, m.SwappingTransformer is cls, m.marker is marker)
        """
    )
    assert proc.stdout.split() == ["True"] * 4


def test_loaded_under_another_name_registers_the_full_name():
    proc = run_python(
        """
        import importlib.util, sys
        import vorlane.privacy.masking as package
        origin = importlib.util.find_spec("vorlane.privacy.masking.swapping").origin
        spec = importlib.util.spec_from_file_location("swapping", origin)
        m = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(m)
        print(m.__name__, sys.modules["vorlane.privacy.masking.swapping"] is m,
              hasattr(m, "__path__"), m.SwappingTransformer.__module__)
        """
    )
    assert proc.stdout.split() == ["swapping", "True", "False", MODULE]


def test_failed_startup_under_another_name_leaves_no_full_name_entry():
    proc = run_python(
        """
        import importlib.util, sys
        origin = importlib.util.find_spec("vorlane.privacy.masking.swapping").origin
        sys.modules["numpy"] = None
        spec = importlib.util.spec_from_file_location("swapping", origin)
        m = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(m)
        except ImportError:
            pass
        print("vorlane.privacy.masking.swapping" in sys.modules)
        del sys.modules["numpy"]
        import vorlane.privacy.masking.swapping as fresh
        print(fresh is not m, fresh.__name__)
        """
    )
    assert proc.stdout.split() == ["False", "True", MODULE]


def test_spec_attributes_copied_into_the_module():
    proc = run_python(
        """
        import _imp, importlib.util
        origin = importlib.util.find_spec("vorlane.privacy.masking.swapping").origin
        spec = importlib.util.spec_from_file_location("swapping", origin)
        spec.loader = None
        spec.submodule_search_locations = ["somewhere"]
        m = _imp.create_dynamic(spec)
        print(m.__loader__, m.__path__, m.__file__ == origin, m.__package__ == spec.parent)
        """
    )
    assert proc.stdout.split() == ["None", "['somewhere']", "True", "True"]


def test_a_second_module_object_is_refused_reinitialisation():
    proc = run_python(
        """
        import _imp, importlib.util
        origin = importlib.util.find_spec("vorlane.privacy.masking.swapping").origin
        spec = importlib.util.spec_from_file_location("swapping", origin)
        first, second = _imp.create_dynamic(spec), _imp.create_dynamic(spec)
        _imp.exec_dynamic(first)
        try:
            _imp.exec_dynamic(second)
        except RuntimeError as e:
            print(e)
        print(hasattr(second, "SwappingTransformer"), _imp.create_dynamic(spec) is first)
        """
    )
    lines = proc.stdout.splitlines()
    assert lines == [
        "Module 'swapping' has already been imported. Re-initialisation is not supported.",
        "False True",
    ]


def test_second_interpreter_is_refused():
    proc = run_python(
        """
        import _testcapi
        import vorlane.privacy.masking.swapping
        status = _testcapi.run_in_subinterp("import vorlane.privacy.masking.swapping")
        print("status", status)
        """
    )
    assert "status -1" in proc.stdout
    assert (
        "ImportError: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process." in proc.stderr
    )


@pytest.mark.parametrize(
    "built, running, warned",
    [
        ((3, 7), "3.7.16 (default, May  9 2026, 07:31:42) [GCC 12.2.0]", None),
        ((3, 7), "3.8.18 (default) [GCC]", "3.8"),
        ((3, 1), "3.10.13 (main) [GCC]", "3.10"),
        ((3, 11), "3.12.1 (main) [GCC]", "3.12"),
        ((3, 11), "3.11.7 (main) [GCC]", None),
        ((3, 13), "4.13.0", "4.13"),
        ((3, 14), "3.14.10 (main, Nov 12 2026, 10:02:11) [GCC 15.2.0]", None),
        ((3, 15), "3.14.10", "3.14"),
        ((3, 14), "3.140", "3.140"),
    ],
)
def test_version_check_compares_whole_major_and_minor_numbers(built, running, warned):
    probe = pytest.importorskip("vorlane.privacy.masking._swapping_probe")
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        probe.check_version(*built, running)
    messages = [(w.category, str(w.message)) for w in caught]
    if warned is None:
        assert messages == []
    else:
        assert messages == [
            (
                RuntimeWarning,
                "compiletime version %d.%d of module '%s' does not match runtime version %s"
                % (built + (MODULE, warned)),
            )
        ]


def test_version_mismatch_raised_as_error_fails_the_check():
    probe = pytest.importorskip("vorlane.privacy.masking._swapping_probe")
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="does not match runtime version 3.10"):
            probe.check_version(3, 1, "3.10.13")
