"""The judge of the valgrind run (robust_valgrind.py) counts an error against the
module exactly when one of its stacks passes through the module's shared objects."""
import robust_valgrind as V

REPORT = """<?xml version="1.0"?>
<valgrindoutput>
%s
<suppcounts><pair><count>3</count><name>ld.so</name></pair></suppcounts>
</valgrindoutput>
"""

ERROR = """<error><kind>%s</kind><what>%s</what>
<stack>%s</stack>%s</error>"""

FRAME = "<frame><fn>%s</fn><obj>%s</obj></frame>"
PYTHON = "/root/.pyenv/versions/3.11.7/lib/libpython3.11.so.1.0"
MODULE = "/x/site-packages/vorlane/privacy/masking/swapping.cpython-311-x86_64-linux-gnu.so"
PROBE = "/x/site-packages/vorlane/privacy/masking/_swapping_probe.cpython-311-x86_64-linux-gnu.so"


def judged(tmp_path, *errors):
    path = tmp_path / "report.xml"
    path.write_text(REPORT % "\n".join(errors))
    return V.main(str(path))


def error(kind, frames, origin=None):
    stack = "".join(FRAME % f for f in frames)
    extra = "<stack>%s</stack>" % "".join(FRAME % f for f in origin) if origin else ""
    return ERROR % (kind, kind, stack, extra)


def test_an_error_in_the_module_fails_the_run(tmp_path, capsys):
    assert judged(tmp_path, error("InvalidRead", [("fit_body", MODULE), ("_PyEval", PYTHON)])) == 1
    assert "1 error(s) in the swapping module" in capsys.readouterr().out


def test_an_error_in_the_probe_module_fails_the_run(tmp_path):
    assert judged(tmp_path, error("InvalidWrite", [("record_failure", PROBE)])) == 1


def test_an_uninitialised_value_made_by_the_module_fails_the_run(tmp_path):
    # The error shows in the interpreter; where the value came from is the module.
    e = error("UninitCondition", [("PyObject_IsTrue", PYTHON)],
              origin=[("malloc", "vgpreload"), ("new_function", MODULE)])
    assert judged(tmp_path, e) == 1


def test_errors_elsewhere_and_leaks_do_not(tmp_path, capsys):
    errors = [error("UninitValue", [("long_compare", PYTHON)], origin=[("malloc", "v"), ("_PyLong_New", PYTHON)]),
              error("Leak_PossiblyLost", [("malloc", "v"), ("exec_module", MODULE)])]
    assert judged(tmp_path, *errors) == 0
    out = capsys.readouterr().out
    assert "0 error(s) in the swapping module; 1 elsewhere" in out and "3 suppressed" in out
