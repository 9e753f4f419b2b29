"""Small number helpers of the benchmark: percentiles and how figures print."""

import math


def pct(values, p):
    """The p-th percentile (0..100) of values, linear between closest ranks;
    nan when there are none."""
    v = sorted(values)
    if not v:
        return float("nan")
    if len(v) == 1:
        return v[0]
    k = (len(v) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def ms(x):
    return "-" if x is None or (isinstance(x, float) and math.isnan(x)) else f"{x * 1000:.1f} ms"


def per(x, digits=2):
    return "-" if x is None or (isinstance(x, float) and math.isnan(x)) else f"{x:.{digits}f}"
