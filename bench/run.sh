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

# The median of RUNS runs of a whole command: its wall time and peak resident memory.
median_of() {
    local runs=$1 label=$2
    shift 2
    for _ in $(seq "$runs"); do
        /usr/bin/time -f "%e %M" -o time.txt "$@" >/dev/null 2>>timings.txt
        cat time.txt
    done | sort -n | sed -n "$(((runs + 1) / 2))p" |
        awk -v l="$label" '{ printf "%s: %.3f s, peak %.0f MiB\n", l, $1, $2 / 1024 }'
}
median3() { median_of 3 "$@"; }

# Commands compared are timed in seven rounds of all of them in turn, so that the machine's
# speed, which moves from minute to minute, falls on each alike. `rounds N RUN` calls `RUN K`
# for K from 0 to N-1 in each round and prints "K start end" a run, and the peak memory where
# RUN has /usr/bin/time write it to time.txt; `round_median FILE K` is K's median wall time.
rounds() {
    local count=$1 run=$2 start
    for _ in 1 2 3 4 5 6 7; do
        for ((k = 0; k < count; ++k)); do
            rm -f time.txt
            start=$EPOCHREALTIME
            "$run" "$k" >/dev/null 2>>timings.txt
            echo "$k $start $EPOCHREALTIME $(cat time.txt 2>/dev/null)"
        done
    done
}
round_median() { awk -v k="$2" '$1 == k { print $3 - $2 }' "$1" | sort -g | sed -n 4p; }

echo "== refhost solve on chain files, TOML and JSON (medians of 3; --timings in timings.txt)"
: >timings.txt
for n in 100000 1000000; do
    "$build/bin/make_chain" "$n" "chain_$n.toml"
    "$build/bin/make_chain" "$n" "chain_$n.json"
    median3 "chain of $n, JSON" "$build/bin/refhost" solve --timings "chain_$n.json"
    if [ "$n" -le 100000 ] || [ -n "${KOV_BENCH_TOML_MILLION:-}" ]; then
        median3 "chain of $n, TOML" "$build/bin/refhost" solve --timings "chain_$n.toml"
    fi
done | tee files.txt
cat timings.txt

echo "== the same chain in NumPy and SciPy (bench/scipy_chain.py; Debian's python3-scipy)"
# Debian's python3-scipy cannot be installed beside libboost1.81-dev (only python3-pythran, which
# it recommends through a dependency, conflicts): where SciPy is missing, its package is
# unpacked under the build folder and put on PYTHONPATH; the libraries it links against are
# ordinary packages (scripts/install-deps --all).
scipy_dir="$build/scipy"
if ! /usr/bin/python3 -c 'import scipy' 2>/dev/null; then
    if [ ! -d "$scipy_dir/root/usr/lib/python3/dist-packages/scipy" ]; then
        mkdir -p "$scipy_dir"
        (cd "$scipy_dir" && apt-get download python3-scipy >/dev/null 2>&1 &&
            dpkg -x python3-scipy_*.deb root) || echo "python3-scipy could not be downloaded"
    fi
    export PYTHONPATH="$scipy_dir/root/usr/lib/python3/dist-packages${PYTHONPATH:+:$PYTHONPATH}"
fi
if /usr/bin/python3 -c 'import scipy' 2>/dev/null; then
    : >scipy.txt
    # In rounds of the three whole commands: refhost on the default threads and on --jobs 1,
    # and the script; the wall time and the peak resident memory of each (/usr/bin/time), and
    # of refhost's phases (--timings, into frees_N_K.txt) the share of the frees at its end.
    # KOV_BENCH_AGAINST=OLD_BUILD adds that build's refhost to the rounds, both ways.
    old=${KOV_BENCH_AGAINST:+$(cd "$KOV_BENCH_AGAINST" && pwd)}
    rm -f frees_*.txt
    against_scipy() {
        local timed=(/usr/bin/time -f "%M" -o time.txt) phases="frees_${n}_$1.txt"
        case $1 in
            0) "${timed[@]}" "$build/bin/refhost" solve --timings "chain_$n.json" 2>>"$phases" ;;
            1) "${timed[@]}" "$build/bin/refhost" solve --timings --jobs 1 "chain_$n.json" \
                2>>"$phases" ;;
            2) "${timed[@]}" /usr/bin/python3 "$src/bench/scipy_chain.py" "$n" ;;
            3) "${timed[@]}" "$old/bin/refhost" solve --timings "chain_$n.json" 2>>"$phases" ;;
            4) "${timed[@]}" "$old/bin/refhost" solve --timings --jobs 1 "chain_$n.json" \
                2>>"$phases" ;;
        esac
    }
    # The median share of the frees in a command's phases, in %; nothing for the script.
    frees_share() {
        [ -s "$1" ] || return 0
        awk '{ total = 0; for (f = 4; f <= NF; f += 3) total += $f; print 100 * $(NF - 1) / total }' "$1" |
            sort -g | awk '{ v[NR] = $1 } END { printf ", the frees %.1f %% of it", v[int((NR + 1) / 2)] }'
    }
    for n in 100000 1000000; do
        /usr/bin/python3 "$src/bench/scipy_chain.py" "$n" | tee -a scipy.txt
        commands=3
        labels=("refhost solve chain_$n.json" "refhost solve --jobs 1 chain_$n.json"
                "bench/scipy_chain.py $n")
        if [ -n "$old" ]; then
            commands=5
            labels+=("$old: refhost solve chain_$n.json"
                     "$old: refhost solve --jobs 1 chain_$n.json")
        fi
        rounds "$commands" against_scipy >"scipy_rounds_$n.txt"
        script=$(round_median "scipy_rounds_$n.txt" 2)
        for ((k = 0; k < commands; ++k)); do
            wall=$(round_median "scipy_rounds_$n.txt" "$k")
            peak=$(awk -v k="$k" '$1 == k && $4 > p { p = $4 } END { print p }' \
                "scipy_rounds_$n.txt")
            awk -v l="${labels[$k]}" -v w="$wall" -v p="$peak" -v s="$script" -v n="$n" \
                -v f="$(frees_share "frees_${n}_$k.txt")" \
                'BEGIN { printf "%s: %.3f s (%.2fx the script), peak %.0f MiB, %.0f bytes a component%s\n", l, w, s / w, p / 1024, p * 1024 / n, f }'
        done | tee -a scipy.txt
    done
else
    echo "python3-scipy is not installed and could not be unpacked: skipped"
fi

echo "== the 10^6 JSON chain on one thread, by phase (refhost solve --jobs 1 --timings; medians of 7)"
for _ in 1 2 3 4 5 6 7; do
    "$build/bin/refhost" solve --jobs 1 --timings chain_1000000.json 2>&1 >/dev/null
done | tee one_thread.txt |
    awk -v bytes="$(stat -c %s chain_1000000.json)" '
        { read[NR] = $4; total = 0
          for (f = 4; f <= NF; f += 3) total += $f
          share[NR] = $(NF - 1) / total }
        function median(a, n,   i, j, t) {
            for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
            return a[(n + 1) / 2] }
        END { r = median(read, NR)
              printf "read %.3f s (%.0f MB/s), the frees %.1f %% of the command\n", r, bytes / 1e6 / r, 100 * median(share, NR) }' |
    tee -a one_thread.txt

echo "== a 200000-point sweep of the heater chain (medians of 7 rounds)"
sed 's/points = 11 }/points = 200000 }/' "$src/examples/heater_sweep.toml" >sweep_200000.toml
# What eight cores of this machine give where nothing at all is shared: eight processes started
# together, each solving an eighth of the points on one thread.
cat >shards_8.sh <<SHARDS
for k in 1 2 3 4 5 6 7 8; do
    "$build/bin/refhost" solve --jobs 1 --shard "\$k/8" --csv "shard_\$k.csv" sweep_200000.toml &
done
wait
SHARDS
# In rounds of the four: the median of each, and its speed-up over one thread.
sweep() {
    local timed=(/usr/bin/time -f "%M" -o time.txt)
    case $1 in
        0) "${timed[@]}" "$build/bin/refhost" solve --jobs 1 --csv sweep.csv sweep_200000.toml ;;
        1) "${timed[@]}" "$build/bin/refhost" solve --jobs 8 --csv sweep.csv sweep_200000.toml ;;
        2) "${timed[@]}" "$build/bin/refhost" solve --jobs "$(nproc)" --csv sweep.csv \
            sweep_200000.toml ;;
        3) "${timed[@]}" bash shards_8.sh ;;
    esac
}
rounds 4 sweep >sweep_rounds.txt
labels=("--jobs 1" "--jobs 8" "--jobs $(nproc)" "8 processes of --jobs 1, an eighth of the points each")
one=$(round_median sweep_rounds.txt 0)
for k in 0 1 2 3; do
    wall=$(round_median sweep_rounds.txt "$k")
    peak=$(awk -v k="$k" '$1 == k && $4 > p { p = $4 } END { print p }' sweep_rounds.txt)
    awk -v l="${labels[$k]}" -v w="$wall" -v p="$peak" -v o="$one" \
        'BEGIN { printf "%s: %.3f s, peak %.0f MiB, %.2fx one thread\n", l, w, p / 1024, o / w }'
done | tee sweeps.txt
# The progress bar is drawn when stderr is a terminal: script(1) gives it one. Against the same
# command under script with stderr sent away, so that only the bar differs; in rounds.
if command -v script >/dev/null; then
    command="$build/bin/refhost solve --jobs 1 --csv sweep.csv sweep_200000.toml"
    with_bar() {
        if [ "$1" = 0 ]; then
            script -qec "$command" /dev/null
        else
            script -qec "$command 2>/dev/null" /dev/null
        fi
    }
    rounds 2 with_bar >bar_rounds.txt
    echo "$(round_median bar_rounds.txt 0) $(round_median bar_rounds.txt 1)" |
        awk '{ printf "--jobs 1 on a terminal (script), median of 7 rounds: %.3f s with the progress bar, %.3f s without\n", $1, $2 }' |
        tee -a sweeps.txt
fi

echo "== a 20000-point sweep of a 2000-component chain, one column selected (medians of 3)"
# Each point keeps the selected column alone as it is solved, for the JSON as for the CSV.
"$build/bin/make_chain" 2000 chain_2000.toml
{ cat chain_2000.toml
  printf '\n[sweep]\ntime = { from = 0.0, to = 1.0, points = 20000 }\n[sweep.ramp]\n"pump.S" = { from = 1.0, to = 3.0 }\n'
} >selected_sweep.toml
{ median3 "--json --select n2000.T" "$build/bin/refhost" solve --json --select n2000.T \
      selected_sweep.toml
  median3 "--csv --select n2000.T" "$build/bin/refhost" solve --csv selected.csv \
      --select n2000.T selected_sweep.toml
} | tee selected.txt

echo "== a 100000-point sweep of the heater over heater.Pnp against heater.S (medians of 7 rounds)"
# A parameter's record is made again at each point; a fixed variable is only set.
for swept in Pnp S; do
    if [ "$swept" = Pnp ]; then ramp='"heater.Pnp" = { from = 5e4, to = 1e5 }'; else ramp='"heater.S" = { from = 0.0, to = 1.0 }'; fi
    { cat "$src/examples/heater.toml"
      printf '\n[sweep]\ntime = { from = 0.0, to = 1.0, points = 100000 }\n[sweep.ramp]\n%s\n' "$ramp"
    } >"sweep_$swept.toml"
done
parameter_sweep() {
    case $1 in
        0) "$build/bin/refhost" solve --jobs 1 --csv /dev/null sweep_Pnp.toml ;;
        1) "$build/bin/refhost" solve --jobs 1 --csv /dev/null sweep_S.toml ;;
        2) "$build/bin/refhost" solve --csv /dev/null sweep_Pnp.toml ;;
        3) "$build/bin/refhost" solve --csv /dev/null sweep_S.toml ;;
    esac
}
rounds 4 parameter_sweep >parameter_rounds.txt
for threads in "--jobs 1:0:1" "default threads:2:3"; do
    IFS=: read -r label p s <<<"$threads"
    echo "$(round_median parameter_rounds.txt "$p") $(round_median parameter_rounds.txt "$s")" |
        awk -v l="$label" '{ printf "%s: over heater.Pnp %.3f s, over heater.S %.3f s: %.2fx (goal: 1.5 or less)\n", l, $1, $2, $1 / $2 }'
done | tee parameters.txt

echo "== kov, the Python module, against refhost (bench/python_bench.py; medians of 7 rounds)"
if [ -n "$(ls "$build"/python/kov/_kov.*.so 2>/dev/null)" ]; then
    /usr/bin/python3 "$src/bench/python_bench.py" "$build" chain_100000.json sweep_200000.toml 7 |
        tee python.txt
else
    echo "the Python module is not built: skipped"
fi

if command -v gnuplot >/dev/null && [ -s solve.dat ]; then
    gnuplot <<'PLOT'
set terminal png size 800,560
set output 'solve.png'
set logscale xy
set xlabel 'components N'
set ylabel 'whole solve (µs)'
set grid
set key top left
slope = system("awk 'NR==2 { print $2 / $1 }' solve.dat") + 0
plot 'solve.dat' using 1:2 with linespoints title 'measured', \
     x * slope title 'linear through N = 1000' dt 2
PLOT
    echo "plot: $out/solve.png"
fi
