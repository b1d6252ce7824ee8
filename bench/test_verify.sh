#!/usr/bin/env bash
# `quarlex-cli test` and `verify` of the system tree (bench/make_system_tree.sh)
# on one thread and on the default threads, beside a plain read of the
# installed files (every file of the tree through cat to /dev/null), all with
# a warm cache.
#
#   bench/test_verify.sh BUILD_DIR WORK_DIR [ROUNDS]
#
# Builds WORK_DIR/system when it is missing. Prints the commit, the CPUs, the
# load before and after, and per command the median wall time of ROUNDS
# (default 5) alternating rounds after one warm-up round, with the range, and
# the median user + system CPU seconds, and the median seconds the hypervisor
# took from this machine's CPUs meanwhile (steal time in /proc/stat, all CPUs;
# 0 on a machine of its own): on a shared virtual machine the threads of a
# parallel run may get much less than the CPUs they ask for, and this shows
# how much. Where perf(1) may sample, also the
# CPU milliseconds of the calling thread (the one that reads the tables and
# takes the outcomes in order) against all threads, median of three sampled
# runs (cpu-clock at 10 kHz): a share that a loaded machine does not blur.
set -euo pipefail
build=$(realpath "$1")
work=$(realpath -m "$2")
rounds=${3:-5}
cli=$build/quarlex-cli
here=$(dirname "$(realpath "$0")")

bash "$here/make_system_tree.sh" "$build" "$work/system" >&2
sys=$work/system
archives=("$sys"/client/*.grf)

declare -A commands=(
  [test_j1]="$cli test -q --jobs 1 ${archives[*]}"
  [test_default]="$cli test -q ${archives[*]}"
  [verify_j1]="$cli verify -q --jobs 1 -C $sys/tree $sys/client/"
  [verify_default]="$cli verify -q -C $sys/tree $sys/client/"
  [cat_tree]="find $sys/tree -type f -print0 | xargs -0 cat > /dev/null"
)
order=(test_j1 test_default verify_j1 verify_default cat_tree)

echo "commit $(git -C "$here" rev-parse --short HEAD)$(git -C "$here" diff --quiet || echo '+changes'), $(nproc) CPUs, default --jobs $(("$(nproc)" < 8 ? "$(nproc)" : 8))"
echo "load before: $(uptime | sed 's/.*load average: //')"
echo "tree: $(cat "$sys/summary")"

# The steal time of all CPUs so far, in clock ticks.
steal_ticks() { awk '/^cpu / {print $9}' /proc/stat; }
tick=$(getconf CLK_TCK)

declare -A wall cpu steal
for ((round = 0; round <= rounds; round++)); do
  for name in "${order[@]}"; do
    stolen=$(steal_ticks)
    if ! /usr/bin/time -o "$work/time.out" -f '%e %U %S' bash -c "${commands[$name]}" >/dev/null 2>&1; then
      echo "$name failed: ${commands[$name]}" >&2
      exit 1
    fi
    stolen=$(($(steal_ticks) - stolen))
    read -r e u s <"$work/time.out"
    ((round == 0)) && continue  # warm-up
    wall[$name]+="$e "
    cpu[$name]+="$(echo "$u + $s" | bc) "
    steal[$name]+="$(echo "scale=2; $stolen / $tick" | bc) "
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
range() { tr ' ' '\n' | grep -v '^$' | sort -g | awk 'NR==1{lo=$1} {hi=$1} END {print lo "-" hi}'; }
printf '%-16s %10s %14s %10s %10s\n' command wall_s range cpu_s steal_s
for name in "${order[@]}"; do
  printf '%-16s %10s %14s %10s %10s\n' "$name" "$(median <<<"${wall[$name]}")" \
    "$(range <<<"${wall[$name]}")" "$(median <<<"${cpu[$name]}")" \
    "$(median <<<"${steal[$name]}")"
done
# The calling thread's share, by perf samples of each thread.
if perf record -q -o "$work/perf.data" -e cpu-clock -F 10000 true >/dev/null 2>&1; then
  printf '%-16s %16s %16s\n' command calling_ms all_threads_ms
  for name in test_j1 test_default verify_j1 verify_default; do
    shares=""
    for ((k = 0; k < 3; k++)); do
      perf record -q -o "$work/perf.data" -e cpu-clock -F 10000 -- \
        bash -c "exec ${commands[$name]}" >/dev/null 2>&1 || true
      shares+="$(perf script -i "$work/perf.data" -F pid,tid 2>/dev/null | tr '/' ' ' |
        awk 'NF == 2 {n++; if ($1 == $2) m++} END {printf "%.1f:%.1f", m / 10, n / 10}') "
    done
    printf '%-16s %16s %16s\n' "$name" \
      "$(tr ' ' '\n' <<<"$shares" | cut -d: -f1 | median)" \
      "$(tr ' ' '\n' <<<"$shares" | cut -d: -f2 | median)"
  done
fi
echo "load after: $(uptime | sed 's/.*load average: //')"
for name in "${order[@]}"; do echo "$name: ${commands[$name]}"; done
