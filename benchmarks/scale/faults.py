"""Page faults per masking task, for workers started with the package's allocator set-up
and with distributed's default (``MALLOC_TRIM_THRESHOLD_=65536``).

    python faults.py RESULTS.json [--quick]

On 4 single-threaded workers holding the throughput frame (40 partitions of 500,000
rows), the masking pass (``transform_partitioned``, each masked partition's length
computed, so that the partition is dropped as soon as it is made) runs once to warm up,
then three times: each worker's minor page faults over a pass (getrusage in the
worker), summed and divided by the number of partitions, and the pass's worker-seconds
per task. The best pass's figures are kept. A persisted result would add the faults of
the memory that holds it, which the allocator cannot spare.
"""
import argparse
import json
import sys
import time

import dask

from frames import COLUMN, SEED, make_partition
from workers import SETUPS, allocator_environment, load, local_cluster, minor_faults, worker_setup

WORKERS = 4
ROUNDS = 3


def measure(setup, partitions, rows, rounds):
    import dask.dataframe as dd
    from distributed import Client, wait

    from vorlane.privacy.masking.partitioned import fit_partitioned, transform_partitioned
    from vorlane.privacy.masking.swapping import SwappingTransformer

    with worker_setup(setup), local_cluster(WORKERS) as cluster, Client(cluster) as client:
        parts = [dask.delayed(make_partition)(number, rows) for number in range(partitions)]
        frame = client.persist(dd.from_delayed(parts, meta=make_partition(0, 10).iloc[:0]))
        wait(frame)
        transformer = fit_partitioned(SwappingTransformer(COLUMN), frame)

        def mask_pass():
            masked = transform_partitioned(transformer, frame, SEED)
            lengths = [dask.delayed(len)(part) for part in masked.to_delayed()]
            before = client.run(minor_faults)
            start = time.perf_counter()
            lengths = dask.compute(*lengths)
            seconds = time.perf_counter() - start
            after = client.run(minor_faults)
            assert sum(lengths) == partitions * rows
            faults = sum(after[w] - before[w] for w in after)
            return {"seconds": seconds, "faults_per_task": faults / partitions,
                    "ms_per_task": seconds * WORKERS / partitions * 1e3}

        mask_pass()
        before = load()
        best = min((mask_pass() for _ in range(rounds)), key=lambda run: run["seconds"])
        best.update(load_before=before, load_after=load())
        environments = sorted(set(tuple(sorted(env.items()))
                                  for env in client.run(allocator_environment).values()))
        best["allocator"] = [dict(env) for env in environments]
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results")
    parser.add_argument("--quick", action="store_true", help="8 partitions, one round")
    args = parser.parse_args()
    partitions, rows = (40, 500000) if not args.quick else (8, 250000)
    rounds = ROUNDS if not args.quick else 1

    dask.config.set({"dataframe.convert-string": False})
    runs = []
    for setup in SETUPS:
        run = measure(setup, partitions, rows, rounds)
        run["setup"] = setup
        runs.append(run)
        print("%s: %.0f minor faults per task, %.1f ms per task (mask pass %.2f s), "
              "load %.1f -> %.1f, allocator %s"
              % (setup, run["faults_per_task"], run["ms_per_task"], run["seconds"],
                 run["load_before"][0], run["load_after"][0], run["allocator"]))

    with open(args.results) as f:
        results = json.load(f)
    results["faults"] = {"workers": WORKERS, "partitions": partitions, "rows": partitions * rows,
                         "rounds": rounds, "runs": runs}
    with open(args.results, "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
