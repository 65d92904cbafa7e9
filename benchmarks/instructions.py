"""Instructions per call, counted by valgrind's callgrind.

    python instructions.py OUTPUT.json [--quick]

Runs this same file under ``valgrind --tool=callgrind`` in child mode. The
child builds the cases of ``cases.py`` and, for each measurement, warms up,
calls ``os.getppid()``, runs the statement N times and calls ``os.getppid()``
again; ``--dump-before=getppid`` makes callgrind write a profile part at each
marker, so every measured part holds exactly N calls and nothing else. For each
part the parent reads the total instruction count and the instructions executed
inside the module's own shared object (self cost of every function whose object
file is the swapping extension). Instruction counts do not depend on the noise
of the machine: they are the repeatable figure for the per-call overheads.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# (operation, rows, categories, calls measured)
PLAN = [
    ("construct", None, None, 2000),
    ("from_meta", None, None, 2000),
    ("inverse_transform", None, None, 2000),
    ("binding_failure", None, None, 2000),
    ("fit", 10, 2, 100),
    ("fit_uniform", 10, 2, 100),
    ("transform", 10, 2, 100),
    ("fit", 10_000, 2, 10),
    ("fit_uniform", 10_000, 2, 10),
    ("transform", 10_000, 2, 10),
    ("fit", 10_000, 100, 10),
    ("fit_uniform", 10_000, 100, 10),
    ("transform", 10_000, 100, 10),
    ("fit", 10_000, 10_000, 4),
    ("fit_uniform", 10_000, 10_000, 4),
    ("transform", 10_000, 10_000, 4),
    # One call each at a million rows (several seconds under callgrind): the
    # repeatable check of the 1 % target. Left out by --quick.
    ("fit", 1_000_000, 100, 1),
    ("fit_uniform", 1_000_000, 100, 1),
    ("transform", 1_000_000, 100, 1),
]


def warmup_and_rounds(rows):
    """Calls before measuring, and how many parts measure each implementation;
    the smallest count of the parts is kept, so one-off work (a cache filled on
    first use, a new memory arena) that lands in one part does not count.

    At 10 rows every implementation first runs 1,100 calls: CPython 3.8 to 3.10
    start caching a code object's global lookups only after its 1,024th run, and
    pandas' functions would otherwise cross that line inside whichever part
    happens to come first (some 10,000 instructions per call on 3.8)."""
    if rows is not None and rows >= 1_000_000:
        return 1, 1
    if rows == 10:
        return 1100, 2
    return 3, 2


def child(plan_file):
    import gc

    import cases

    with open(plan_file) as f:
        plan = json.load(f)
    frames = {}
    built = {}
    gc.disable()
    for operation, rows, categories, calls in plan:
        key = (operation, rows, categories)
        if rows is not None and (rows, categories) not in frames:
            frames[(rows, categories)] = cases.make_frame(rows, categories)
        built[key] = cases.Case(operation, rows, categories, frames.get((rows, categories)))
    for operation, rows, categories, calls in plan:
        case = built[(operation, rows, categories)]
        warmup, rounds = warmup_and_rounds(rows)
        for impl in cases.IMPLEMENTATIONS:
            case.run(impl, warmup)
        for _ in range(rounds):
            for impl in cases.IMPLEMENTATIONS:
                gc.collect()
                os.getppid()
                case.run(impl, calls)
                os.getppid()


NAME_LINE = re.compile(r"^(c?ob|c?fn|c?fi|c?fl|fe)=\((\d+)\)(?: (.*))?$")

# Where an implementation's instructions go, by the interpreter function that
# executes them (self cost; callgrind's recursion suffix removed). The groups
# compare the module with the plain class: the module runs no bytecode of its
# own, and reaches Python-level callees and attributes through the C API, where
# the interpreter calls and reads them from its own evaluation loop and inline
# caches.
GROUPS = [
    ("entering Python-level callees from C", re.compile(
        r"^(_PyEval_Vector|_PyFunction_Vectorcall|function_code_fastcall|_PyFunction_FastCall\w*"
        r"|_PyEval_EvalCode\w*|PyEval_EvalFrameEx|_PyEval_EvalFrame|_PyEvalFramePushAndInit"
        r"|initialize_locals|_Py_CheckFunctionResult|PyObject_Vectorcall|_PyObject_Vectorcall\w*"
        r"|_PyObject_FastCall\w*|_PyObject_Call_Prepend|_PyObject_MakeTpCall|method_vectorcall"
        r"|method_call|PyMethod_New|method_dealloc|_PyThreadState_PushFrame|_PyThreadState_PopFrame"
        r"|_PyThreadState_BumpFramePointer\w*|_PyEvalFrameClearAndPop|_PyFrame_Clear\w*"
        r"|clear_thread_frame|_PyStack_AsTuple|_PyStack_UnpackDict\w*|slot_tp_call|vectorcall_method"
        r"|vectorcall_unbound|slot_mp_subscript|slot_mp_ass_subscript|slot_sq_length"
        r"|_Py_EnterRecursiveCall\w*|_Py_CheckRecursiveCall|frame_dealloc|PyFrame_New"
        r"|_PyFrame_New_NoTrack|call_function)$")),
    ("attribute and dictionary lookups", re.compile(
        r"^(PyObject_GetAttr|PyObject_SetAttr|PyObject_GenericGetAttr|PyObject_GenericSetAttr"
        r"|_PyObject_GenericGetAttrWithDict|_PyObject_GenericSetAttrWithDict|_PyType_Lookup\w*"
        r"|find_name_in_mro|_Py_slot_tp_getattr_hook|slot_tp_getattr_hook|_Py_module_getattro\w*"
        r"|module_getattro|_PyObject_GetInstanceAttribute|_PyObject_TryGetInstanceAttribute"
        r"|_PyObject_StoreInstanceAttribute|store_instance_attr\w*|_PyObject_GetMethod"
        r"|_PyObject_LookupSpecial|_Py_type_getattro\w*|type_getattro|unicodekeys_lookup_unicode"
        r"|_Py_dict_lookup|lookdict\w*|_PyDict_GetItem\w*|PyDict_GetItem\w*|_PyObject_GetDictPtr"
        r"|_PyObjectDict_SetItem|insertdict|insert_split_value|insert_to_emptydict|_PyDict_LoadGlobal"
        r"|super_getattro|do_super_lookup|_PySuper_Lookup|super_init\w*|super_vectorcall"
        r"|super_dealloc|supercheck|PyUnicode_InternInPlace)$")),
    ("bytecode evaluation", re.compile(r"^_PyEval_EvalFrameDefault$")),
]
OWN = "the module's own code"
OTHER = "everything else"


def group_of(function, in_module):
    if in_module:
        return OWN
    for name, pattern in GROUPS:
        if pattern.match(function):
            return name
    return OTHER


def read_part(path, names, module_object):
    """(total Ir, self Ir inside `module_object`, self Ir by group) of one
    callgrind part file."""
    total = None
    own = 0
    groups = {}
    current_object = None
    current_group = OTHER
    after_calls = False
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                if after_calls:
                    after_calls = False
                    continue
                cost = int(line.split()[-1])
                if current_object is not None and module_object in current_object:
                    own += cost
                groups[current_group] = groups.get(current_group, 0) + cost
                continue
            after_calls = False
            if line.startswith("calls="):
                after_calls = True
                continue
            if line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
                continue
            m = NAME_LINE.match(line)
            if m:
                kind, number, name = m.groups()
                if kind in ("ob", "cob"):
                    key = ("ob", number)
                    if name is not None:
                        names[key] = name
                    if kind == "ob":
                        current_object = names.get(key)
                elif kind in ("fn", "cfn"):
                    key = ("fn", number)
                    if name is not None:
                        names[key] = re.sub(r"'\d+$", "", name)
                    if kind == "fn":
                        in_module = current_object is not None and module_object in current_object
                        current_group = group_of(names.get(key, ""), in_module)
    return total, own, groups


def parent(output, quick):
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        print("instructions: valgrind not found; skipping the instruction counts")
        return 0
    plan = [
        (op, rows, cats, max(2, calls // 4) if quick else calls)
        for op, rows, cats, calls in PLAN
        if not (quick and rows is not None and rows >= 1_000_000)
    ]
    work = tempfile.mkdtemp(prefix="swapping-callgrind-")
    plan_file = os.path.join(work, "plan.json")
    with open(plan_file, "w") as f:
        json.dump(plan, f)
    out = os.path.join(work, "callgrind.out")
    env = dict(os.environ, PYTHONHASHSEED="0")
    command = [
        valgrind,
        "--tool=callgrind",
        "--dump-before=getppid",
        "--callgrind-out-file=" + out,
        sys.executable,
        os.path.abspath(__file__),
        "--child",
        plan_file,
    ]
    proc = subprocess.run(command, cwd=HERE, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True)
    if proc.returncode != 0:
        print(proc.stdout[-4000:])
        print("instructions: the callgrind run failed (exit {})".format(proc.returncode))
        return 1

    import cases
    from vorlane.privacy.masking import swapping

    module_object = os.path.realpath(swapping.__file__)
    parts = sorted(
        (p for p in os.listdir(work) if re.match(r"callgrind\.out\.\d+$", p)),
        key=lambda p: int(p.rsplit(".", 1)[1]),
    )
    names = {}
    counts = [read_part(os.path.join(work, p), names, module_object) for p in parts]
    # Part 1 runs up to the first marker; then every measurement has its own
    # part, followed by the part up to the next measurement's first marker.
    # (Zero-based: the measured parts are at odd positions.)
    results = []
    index = 1
    for operation, rows, categories, calls in plan:
        entry = {"operation": operation, "rows": rows, "categories": categories, "calls": calls}
        parts = {impl: [] for impl in cases.IMPLEMENTATIONS}
        own = {impl: [] for impl in cases.IMPLEMENTATIONS}
        grouped = {impl: [] for impl in cases.IMPLEMENTATIONS}
        for _ in range(warmup_and_rounds(rows)[1]):
            for impl in cases.IMPLEMENTATIONS:
                total, inside, groups = counts[index]
                parts[impl].append(total / calls)
                own[impl].append(inside / calls)
                grouped[impl].append({g: v / calls for g, v in groups.items()})
                index += 2
        per_call = {impl: min(v) for impl, v in parts.items()}
        # The groups of the part that gave each implementation's count.
        entry["groups_per_call"] = {impl: grouped[impl][parts[impl].index(per_call[impl])]
                                    for impl in cases.IMPLEMENTATIONS}
        own = {impl: min(v) for impl, v in own.items()}
        entry["ir_per_call"] = per_call
        entry["ir_per_call_parts"] = parts
        entry["module_over_floor"] = per_call["module"] / per_call["floor"]
        entry["module_own_ir_per_call"] = own["module"]
        entry["module_added"] = per_call["module"] - per_call["floor"]
        entry["plain_added"] = per_call["plain"] - per_call["floor"]
        entry["added_ratio"] = (
            entry["module_added"] / entry["plain_added"] if entry["plain_added"] > 0 else None
        )
        results.append(entry)
        print(
            "  {:<28} own {:>9.0f}  added module {:>10.0f}  plain {:>10.0f}  ratio {}".format(
                "/".join(str(x) for x in (operation, rows, categories) if x is not None),
                entry["module_own_ir_per_call"],
                entry["module_added"],
                entry["plain_added"],
                "-" if entry["added_ratio"] is None else "{:.3f}".format(entry["added_ratio"]),
            ),
            flush=True,
        )
    shutil.rmtree(work, ignore_errors=True)
    data = {}
    if os.path.exists(output):
        with open(output) as f:
            data = json.load(f)
    data["instructions"] = results
    with open(output, "w") as f:
        json.dump(data, f, indent=1)
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "--child":
        child(sys.argv[2])
    else:
        sys.exit(parent(sys.argv[1], "--quick" in sys.argv))
