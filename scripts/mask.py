"""Masks one categorical column of a CSV file with SwappingTransformer.

    python scripts/mask.py                               # data/penguins.csv, column "species"
    python scripts/mask.py --csv people.csv --column city --output masked.csv

Shows the column's category proportions before masking and after masking in each
mode (proportional: as observed; uniform: every category equally likely), and
writes the masked file when --output is given.
"""
import argparse
import os
import sys

import numpy as np
import pandas as pd

from vorlane.privacy.masking.swapping import SwappingTransformer

DEFAULT_CSV = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "data",
                           "penguins.csv")


def proportions(column):
    return column.value_counts(normalize=True, dropna=False)


def mask(df, column, uniform):
    """A masked copy of df; the given frame is left as it is."""
    masked = df.copy()
    transformer = SwappingTransformer(column, uniform=uniform)
    transformer.fit(masked)
    transformer.transform(masked)
    return masked


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--csv", default=DEFAULT_CSV, help="input CSV file (default: %(default)s)")
    parser.add_argument("--column", default="species", help="column to mask (default: %(default)s)")
    parser.add_argument("--mode", choices=["proportional", "uniform", "both"], default="both")
    parser.add_argument("--seed", type=int, default=None, help="seed numpy's random state")
    parser.add_argument("--output", help="write the masked CSV here (last mode shown)")
    args = parser.parse_args(argv)

    df = pd.read_csv(args.csv)
    if args.column not in df.columns:
        parser.error("column %r not in %s (columns: %s)"
                     % (args.column, args.csv, ", ".join(map(str, df.columns))))
    if args.seed is not None:
        np.random.seed(args.seed)

    modes = ["proportional", "uniform"] if args.mode == "both" else [args.mode]
    table = {"original": proportions(df[args.column])}
    masked = None
    changed = {}
    for mode in modes:
        masked = mask(df, args.column, uniform=(mode == "uniform"))
        table[mode] = proportions(masked[args.column])
        same = (masked[args.column] == df[args.column]) | (
            masked[args.column].isna() & df[args.column].isna())
        changed[mode] = 1.0 - same.mean()

    print("%s: %d rows, column %r" % (os.path.normpath(args.csv), len(df), args.column))
    print()
    print(pd.DataFrame(table).fillna(0.0).round(3).to_string())
    print()
    for mode, fraction in changed.items():
        print("%s: %.1f%% of the rows got another value" % (mode, 100 * fraction))
    if args.output:
        masked.to_csv(args.output, index=False)
        print("masked file (%s) written to %s" % (modes[-1], args.output))
    return 0


if __name__ == "__main__":
    sys.exit(main())
