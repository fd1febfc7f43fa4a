"""The smoke mode of the benchmarks (QUILLMERE_BENCH_SMOKE=1, set by bench/smoke): each benchmark
runs its code paths once at tiny sizes, to show that it still runs and measures something. Its
figures mean nothing; measure without it, on an idle machine."""
import os

SMOKE = os.environ.get('QUILLMERE_BENCH_SMOKE') == '1'


def sized(full, tiny):
    """A fixture's size or a repeat count: `full` for a measurement, `tiny` in the smoke mode."""
    return tiny if SMOKE else full
