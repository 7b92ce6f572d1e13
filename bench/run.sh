#!/usr/bin/env bash
# The whole benchmark suite, run by: cmake --build --preset default --target bench
#   bench/run.sh BUILD_DIR    (results and the plot land in BUILD_DIR/bench/)
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
out="$build/bench"
mkdir -p "$out"
cd "$out"

echo "== machine"
echo "$(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
     "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"

echo "== methods and networks (medians of 5 repetitions)"
"$build/bin/kov_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.2 --benchmark_enable_random_interleaving=true \
    --benchmark_color=false | tee results.txt

echo "== instructions per call (callgrind)"
"$src/bench/callgrind.sh" "$build" | tee instructions.md

echo "== refhost solve on a 100000-component chain file"
"$build/bin/make_chain" 100000 chain_100000.toml
/usr/bin/time -f "whole command: %e s, peak %M KiB" "$build/bin/refhost" solve chain_100000.toml \
    >/dev/null

if command -v gnuplot >/dev/null && [ -s iteration.dat ]; then
    gnuplot <<'PLOT'
set terminal png size 800,560
set output 'iteration.png'
set logscale xy
set xlabel 'components N'
set ylabel 'one Newton iteration (µs)'
set grid
set key top left
slope = system("awk 'NR==2 { print $2 / $1 }' iteration.dat") + 0
plot 'iteration.dat' using 1:2 with linespoints title 'measured', \
     x * slope title 'linear through N = 1000' dt 2
PLOT
    echo "plot: $out/iteration.png"
fi
