"""Shared timing helpers: median of repeats after a warm-up, ns per operation."""
import statistics
import time


def calls_for(fn, min_time):
    """How many calls of fn, doubled from one, last at least min_time."""
    number = 1
    while True:
        start = time.perf_counter()
        for _ in range(number):
            fn()
        if time.perf_counter() - start >= min_time:
            return number
        number *= 2


def ns_per_op(fn, number=None, repeats=7, min_time=0.05):
    fn()  # warm-up
    if number is None:
        number = calls_for(fn, min_time)
    samples = []
    for _ in range(repeats):
        start = time.perf_counter_ns()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter_ns() - start) / number)
    return statistics.median(samples)


def compare(ours, base, repeats=15, min_time=0.03):
    """ns per call of ours and of base, and their ratio, measured in pairs:
    each repeat times the two back to back, in alternating order, so that a
    noisy moment of a shared machine touches both alike. Returns the medians
    of each side and the median of the pairs' ratios."""
    ours(), base()  # warm-up
    numbers = [calls_for(fn, min_time) for fn in (ours, base)]

    def sample(i, fn):
        start = time.perf_counter_ns()
        for _ in range(numbers[i]):
            fn()
        return (time.perf_counter_ns() - start) / numbers[i]

    ours_ns, base_ns, ratios = [], [], []
    for k in range(repeats):
        if k % 2:
            b = sample(1, base)
            o = sample(0, ours)
        else:
            o = sample(0, ours)
            b = sample(1, base)
        ours_ns.append(o)
        base_ns.append(b)
        ratios.append(o / b if b else float("inf"))
    return statistics.median(ours_ns), statistics.median(base_ns), statistics.median(ratios)


def paired_extra(bare, kept, pairs=15, min_time=0.05):
    """Median over pairs of (kept - bare) ns per call, each pair timed side by
    side in alternating order. Both sides are called as often per sample, as
    many times as the slower of the two fills min_time (a store's side may
    take a thousand times the bare one's)."""
    bare(), kept()
    once = []
    for fn in (bare, kept):
        start = time.perf_counter()
        fn()
        once.append(time.perf_counter() - start)
    number = max(1, int(min_time / max(max(once), 1e-7)))

    def sample(fn):
        start = time.perf_counter_ns()
        for _ in range(number):
            fn()
        return (time.perf_counter_ns() - start) / number

    diffs = []
    for i in range(pairs):
        if i % 2:
            k = sample(kept)
            b = sample(bare)
        else:
            b = sample(bare)
            k = sample(kept)
        diffs.append(k - b)
    return statistics.median(diffs)


def extra_against(bare, kept, floor, rounds=15, min_time=0.05):
    """What kept adds over bare, against floor: each round times the three in
    turn (the order rotating), so a noisy moment of the shared machine touches
    the extra and its floor alike. Returns the median extra, the median floor
    and the median of the rounds' ratios extra / floor, all in ns per call."""
    fns = (bare, kept, floor)
    once = []
    for fn in fns:
        fn()
        start = time.perf_counter()
        fn()
        once.append(max(time.perf_counter() - start, 1e-7))
    pair = max(1, int(min_time / max(once[0], once[1])))  # bare and kept as often
    numbers = (pair, pair, max(1, int(min_time / once[2])))

    def sample(i):
        start = time.perf_counter_ns()
        for _ in range(numbers[i]):
            fns[i]()
        return (time.perf_counter_ns() - start) / numbers[i]

    extras, floors, ratios = [], [], []
    for r in range(rounds):
        got = {}
        for k in range(3):
            i = (r + k) % 3
            got[i] = sample(i)
        extras.append(got[1] - got[0])
        floors.append(got[2])
        ratios.append(extras[-1] / got[2] if got[2] else float("inf"))
    return statistics.median(extras), statistics.median(floors), statistics.median(ratios)


def row(name, ours_ns, base_ns, target=None, ratio=None):
    """Prints one row; `ratio` (a median of paired ratios) when given, else
    ours / base."""
    if ratio is None:
        ratio = ours_ns / base_ns if base_ns else float("inf")
    verdict = ""
    if target is not None:
        verdict = "  ok" if ratio <= target else f"  ABOVE TARGET {target}x"
    print(f"{name:<44} ours {ours_ns:>12.0f} ns  base {base_ns:>12.0f} ns  ratio {ratio:6.2f}x{verdict}")
    return ratio


def compared_row(name, ours, base, target=None, per=1, **kwargs):
    """compare() then row(); per divides the ns (calls of several operations)."""
    ours_ns, base_ns, ratio = compare(ours, base, **kwargs)
    return row(name, ours_ns / per, base_ns / per, target, ratio)
