"""What `vorlane-mask` tells about a run: each masked column's categories counted before
and after (the tallies that the masking pass adds up on the cluster, see `pipeline`),
shown as a table on standard output or written whole as JSON."""
import json
import math
import os

# Categories shown per column; the rest are summed into one line.
SHOWN = 20


def share(count, rows):
    """`count` of `rows` as a percentage with enough digits that a non-zero share never
    reads as zero (nor a share short of all rows as 100%)."""
    if count == 0 or rows == 0:
        return "0%"
    if count == rows:
        return "100%"
    percent = 100.0 * count / rows
    text = "%.2f%%" % percent
    if text in ("0.00%", "100.00%"):
        digits = max(2, 1 - int(math.floor(math.log10(min(percent, 100.0 - percent)))))
        text = "%.*f%%" % (digits, percent)
    return text


_MISSING = object()  # every missing value's key while the two counts are lined up


def _key(value):
    try:
        missing = value is None or bool(value != value)
    except (TypeError, ValueError):
        missing = False
    return _MISSING if missing else value


def _table(before, after):
    """Categories in order of their count before masking (first appearance among
    equal counts), with their counts before and after. (Lined up by hand: pandas 1.x
    aligns an index holding NaN into duplicate rows.)"""
    import pandas as pd

    counts = {}
    for column, series in enumerate((before, after)):
        for value, count in zip(series.index, series.tolist()):
            counts.setdefault(_key(value), [0, 0])[column] += int(count)
    index = pd.Index([None if key is _MISSING else key for key in counts], dtype=object)
    table = pd.DataFrame(list(counts.values()), index=index, columns=["before", "after"],
                         dtype="int64")
    return table.sort_values("before", ascending=False, kind="stable")


def _label(value):
    if value is None or (isinstance(value, float) and value != value):
        return "<missing>"
    return str(value)


class Report:
    """The tallies of a finished run, with the run's particulars."""

    def __init__(self, tally, columns, seed, source, output, output_format, partitions):
        self.rows, per_column = tally
        self.columns = [(name, mode, _table(before, after), changed)
                        for (name, mode), (before, after, changed) in zip(columns, per_column)]
        self.seed = seed
        self.source = source
        self.output = output
        self.output_format = output_format
        self.partitions = partitions

    def text(self):
        """The report for standard output."""
        import pandas as pd

        lines = ["%s: %d rows in %d partition%s, seed %d"
                 % (self.source, self.rows, self.partitions, "s" * (self.partitions != 1),
                    self.seed)]
        for name, mode, table, changed in self.columns:
            shown = table.iloc[:SHOWN]
            rest = table.iloc[SHOWN:]
            rows = [[_label(value), before, share(before, self.rows), after, share(after, self.rows)]
                    for value, (before, after) in zip(shown.index, shown.to_numpy().tolist())]
            if len(rest):
                before, after = int(rest["before"].sum()), int(rest["after"].sum())
                rows.append(["(%d more)" % len(rest), before, share(before, self.rows),
                             after, share(after, self.rows)])
            shares = pd.DataFrame(rows, columns=[str(name), "before", "share",
                                                 "after (%s)" % mode, "share"])
            lines += ["", shares.to_string(index=False), "",
                      "%s (%s): %s of the rows got another value"
                      % (name, mode, share(changed, self.rows))]
        lines.append("masked %s written to %s" % (self.output_format, self.output))
        return "\n".join(lines)

    def write_json(self, path, elapsed, files):
        """Writes the whole table, every category's counts included, to `path`
        (complete or not at all)."""
        summary = {
            "input": self.source,
            "input_files": files,
            "output": self.output,
            "output_format": self.output_format,
            "seed": self.seed,
            "rows": self.rows,
            "partitions": self.partitions,
            "elapsed_seconds": round(elapsed, 3),
            "columns": [
                {
                    "name": _json_value(name),
                    "mode": mode,
                    "rows_changed": changed,
                    "categories": [
                        {"value": _json_value(value), "original": before, "masked": after}
                        for value, (before, after) in zip(table.index, table.to_numpy().tolist())
                    ],
                }
                for name, mode, table, changed in self.columns
            ],
        }
        partial = "%s.partial-%d" % (path, os.getpid())
        try:
            with open(partial, "w") as f:
                json.dump(summary, f, indent=1)
            os.replace(partial, path)
        finally:
            if os.path.exists(partial):
                os.remove(partial)


def _json_value(value):
    """A category as JSON holds it: numbers and text as they are, missing values as
    null, anything else (a date, say) as its text."""
    if value is None or (isinstance(value, float) and value != value):
        return None
    if hasattr(value, "item") and not isinstance(value, (str, bytes)):
        try:
            value = value.item()
        except (TypeError, ValueError):
            pass
    if isinstance(value, (bool, int, float, str)):
        return value
    try:
        import pandas as pd

        if value is pd.NA or value is pd.NaT:
            return None
    except ImportError:
        pass
    return str(value)
