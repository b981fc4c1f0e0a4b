"""Shared timing helpers: median of repeats after a warm-up, ns per operation."""
import statistics
import time


def ns_per_op(fn, number=None, repeats=7, min_time=0.05):
    fn()  # warm-up
    if number is None:
        number = 1
        while True:
            start = time.perf_counter()
            for _ in range(number):
                fn()
            if time.perf_counter() - start >= min_time:
                break
            number *= 2
    samples = []
    for _ in range(repeats):
        start = time.perf_counter_ns()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter_ns() - start) / number)
    return statistics.median(samples)


def row(name, ours_ns, base_ns, target=None):
    ratio = ours_ns / base_ns if base_ns else float("inf")
    verdict = ""
    if target is not None:
        verdict = "  ok" if ratio <= target else f"  ABOVE TARGET {target}x"
    print(f"{name:<44} ours {ours_ns:>12.0f} ns  base {base_ns:>12.0f} ns  ratio {ratio:6.2f}x{verdict}")
    return ratio
