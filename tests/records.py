"""What the module's traceback entries name: its file, the record names of its
functions and the source lines of its statements, and the helpers that read them
out of an exception.

Standard library only: subprocesses, the fault-injection children among them,
import this module too (the tests' directory is on their path).
"""
import traceback
from types import SimpleNamespace

MODULE = "vorlane.privacy.masking.swapping"
# The code objects' file name, and the traceback entries' one, whose separators
# come doubled.
SOURCE_FILE = "vorlane\\privacy\\masking\\swapping"
FILE = SOURCE_FILE.replace("\\", "\\\\")

RECORD = MODULE + ".SwappingTransformer."
INIT_RECORD = "init " + MODULE

# The source line of each statement that can fail. A definition line is where
# binding failures of that function are reported.
LINES = SimpleNamespace(
    start_up=1,  # start-up steps without a statement of their own
    import_typing=1,
    import_numpy=3,
    import_pandas=4,
    import_nominal=7,
    import_transformer=8,
    import_refusal=9,
    class_statement=12,
    init_def=25,
    init_super=27,  # super().__init__(name=name)
    init_uniform=28,
    init_categories=29,
    fit_def=31,
    fit_select=40,  # the column through loc, and value_counts
    fit_uniform_test=41,
    fit_divide=42,  # p = 1.0 / n
    fit_apply=43,
    lambda_def=43,  # the lambda handed to apply stands on the same line
    fit_base=45,  # super().fit(df)
    transform_def=47,
    transform_assert=56,
    transform_assign=57,  # np.random.choice and the assignment through loc
    transform_arguments=58,  # the keyword arguments of choice
    inverse_def=62,
    inverse_raise=63,
    from_meta_def=65,
    from_meta_body=67,
)

# By function name: the record name of its entries, and its definition line.
RECORDS = {
    "__init__": RECORD + "__init__",
    "fit": RECORD + "fit",
    "transform": RECORD + "transform",
    "inverse_transform": RECORD + "inverse_transform",
    "from_meta": RECORD + "from_meta",
    "lambda": RECORD + "fit.lambda",
}
DEFINED_AT = {
    "__init__": LINES.init_def,
    "fit": LINES.fit_def,
    "transform": LINES.transform_def,
    "inverse_transform": LINES.inverse_def,
    "from_meta": LINES.from_meta_def,
    "lambda": LINES.lambda_def,
}


def module_entries(exc):
    """(line, record name) of the traceback entries the module added, outermost first."""
    return [(e.lineno, e.name) for e in traceback.extract_tb(exc.__traceback__) if e.filename == FILE]


def last_entry(exc):
    """(line, record name) of the last entry the module added, or None."""
    entries = module_entries(exc)
    return entries[-1] if entries else None
