"""Times every case and measures the peak memory of `transform`.

    python timing.py OUTPUT.json [--quick]

Each case is timed in rounds. In a round every implementation runs one sample
of k calls, back to back, in an order that rotates from round to round; k is
the same for the three and chosen so that a sample of the compiled module lasts
about 2 ms. Within a round the samples are paired, so slow drifts of a noisy
machine cancel: the results are medians over rounds of per-round ratios and
differences.
"""
import gc
import json
import os
import platform
import statistics
import sys
import time
import tracemalloc

import numpy as np
import pandas as pd

import cases

SAMPLE_SECONDS = 0.002


def rounds_for(rows, quick):
    if rows is not None and rows >= 1_000_000:
        return 5 if quick else 21
    return 21 if quick else 201


def estimate(case, impl):
    """Seconds per call, from a few single calls after a warm-up."""
    case.run(impl, 3)
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        case.run(impl, 1)
        best = min(best, time.perf_counter() - t0)
    return best


def quartiles(values):
    values = sorted(values)
    n = len(values)
    return values[n // 4], statistics.median(values), values[(3 * n) // 4]


def time_case(case, rounds):
    for impl in cases.IMPLEMENTATIONS:
        case.run(impl, 2)
    per_call = estimate(case, "module")
    k = max(1, int(round(SAMPLE_SECONDS / per_call))) if per_call < SAMPLE_SECONDS else 1
    order = list(cases.IMPLEMENTATIONS)
    samples = {impl: [] for impl in order}
    gc.collect()
    gc.disable()
    try:
        for r in range(rounds):
            rotated = order[r % 3:] + order[: r % 3]
            for impl in rotated:
                t0 = time.perf_counter()
                case.run(impl, k)
                samples[impl].append((time.perf_counter() - t0) / k)
            if case.rows is not None and case.rows >= 1_000_000:
                gc.collect()
    finally:
        gc.enable()
    floor, plain, module = samples["floor"], samples["plain"], samples["module"]
    result = {
        "operation": case.operation,
        "rows": case.rows,
        "categories": case.categories,
        "calls_per_sample": k,
        "rounds": rounds,
        "seconds": {impl: statistics.median(samples[impl]) for impl in order},
        "module_over_plain": quartiles([m / p for m, p in zip(module, plain)]),
        "module_over_floor": quartiles([m / f for m, f in zip(module, floor)]),
        "plain_over_floor": quartiles([p / f for p, f in zip(plain, floor)]),
        "module_added": statistics.median([m - f for m, f in zip(module, floor)]),
        "plain_added": statistics.median([p - f for p, f in zip(plain, floor)]),
    }
    result["added_ratio"] = (
        result["module_added"] / result["plain_added"] if result["plain_added"] > 0 else None
    )
    return result


def peak_of(call):
    """Peak of the memory traced by tracemalloc while `call` runs (numpy's data
    buffers included), counting only what the call itself allocates."""
    gc.collect()
    tracemalloc.start()
    try:
        call()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def transform_memory(rows, categories, repeats):
    frame = cases.make_frame(rows, categories)
    case = cases.Case("transform", rows, categories, frame)
    for impl in cases.IMPLEMENTATIONS:
        case.run(impl, 1)
    peaks = {impl: [] for impl in cases.IMPLEMENTATIONS}
    order = list(cases.IMPLEMENTATIONS)
    for r in range(repeats):
        for impl in order[r % 3:] + order[: r % 3]:
            peaks[impl].append(peak_of(case.once(impl)))
    peak = {impl: int(statistics.median(v)) for impl, v in peaks.items()}
    return {
        "rows": rows,
        "categories": categories,
        "peak_bytes": peak,
        "module_minus_floor": peak["module"] - peak["floor"],
        "plain_minus_floor": peak["plain"] - peak["floor"],
    }


def environment():
    return {
        "python": sys.version.split()[0],
        "implementation": platform.python_implementation(),
        "numpy": np.__version__,
        "pandas": pd.__version__,
        "machine": platform.machine(),
        "system": platform.system(),
    }


def main(argv):
    output = argv[1]
    quick = "--quick" in argv
    started = time.time()
    results = []
    frames = {}
    for case in cases.all_cases(frames):
        rounds = rounds_for(case.rows, quick)
        result = time_case(case, rounds)
        results.append(result)
        print(
            "  {:<40} module/plain {:6.3f}  module/floor {:6.3f}  added module/plain {}".format(
                case.key,
                result["module_over_plain"][1],
                result["module_over_floor"][1],
                "-" if result["added_ratio"] is None else "{:.3f}".format(result["added_ratio"]),
            ),
            flush=True,
        )
    frames.clear()
    memory = []
    for categories in cases.CATEGORIES:
        m = transform_memory(1_000_000, categories, 3 if quick else 5)
        memory.append(m)
        print(
            "  memory transform/1000000/{:<6} module-floor {:+d} B  plain-floor {:+d} B".format(
                categories, m["module_minus_floor"], m["plain_minus_floor"]
            ),
            flush=True,
        )
    # Instruction counts of an earlier run stay (instructions.py adds its own
    # the same way), so the time can be measured again on its own.
    data = {}
    if os.path.exists(output):
        with open(output) as f:
            data = json.load(f)
    data.update({
        "environment": environment(),
        "timing": results,
        "memory": memory,
        "timing_seconds": round(time.time() - started, 1),
    })
    with open(output, "w") as f:
        json.dump(data, f, indent=1)


if __name__ == "__main__":
    main(sys.argv)
