#!/usr/bin/env bash
# The file pass against the file system's limit and against tar, on three
# trees, in one alternating run:
#
#   bench/file_pass.sh [BUILD_DIR]
#
# Trees (built once, kept in WORK):
#   system   copies of this machine's system folders (bench/make_system_tree.sh):
#            about 44,000 files, one directory of about 18,000, in 2 archives
#   onedir   one archive of 32,766 small files in one directory
#            (make_bench_archives one-directory)
#   client   the generated bench client (make_bench_client, FILES files,
#            MB megabytes)
#
# Commands, per tree, run in turn in every round, each into a new empty
# directory, with a `sync` after it and the output deleted (neither timed):
#   quarlex-cli unpack (default --jobs), --jobs 1, --jobs 8; tar -xf of the
#   same tree; create_probe on the default's thread count, 1 and 8 threads
#   (its own time: its scan of the tree is not counted); and pinned to two
#   CPUs (taskset -c CPUS2): unpack --jobs 2, --jobs 1, the default, the probe
#   on 2 threads.
# One warm-up round, then ROUNDS rounds; medians, with the range and the
# 1-minute load average at the runs. Then the targets, strace -f -c counts
# for the default and --jobs 1 (not timed), and the peak memory of the
# buffers' worst case (/usr/bin/time -v) on --jobs 1 and --jobs 8.
#
# Environment (defaults in brackets):
#   ROUNDS [5]  SETS ["system onedir client"]  FILES [30000]  MB [330]
#   CPUS2 [0,1]  WORK [BUILD_DIR/bench-work]  STRACE [1]  MEMORY [1]
#   RESULTS [WORK/file_pass-<time>.txt]: every timed run, one line each
#   BASELINE    another quarlex-cli (an earlier build, copied aside) to run
#               beside this one in the same rounds: its default and --jobs 1
set -euo pipefail

build=$(realpath "${1:-build/release}")
here=$(cd "$(dirname "$0")" && pwd)
rounds=${ROUNDS:-5}
sets=${SETS:-system onedir client}
files=${FILES:-30000}
mb=${MB:-330}
cpus2=${CPUS2:-0,1}
work=$(realpath -m "${WORK:-$build/bench-work}")
cli=$build/quarlex-cli
probe=$build/bench/create_probe
mkdir -p "$work"
results=${RESULTS:-$work/file_pass-$(date -u +%Y%m%dT%H%M%S).txt}
: >"$results"

for tool in "$cli" "$probe" "$build/bench/make_bench_archives" "$build/bench/make_bench_client" \
  tar taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

# The thread count the default should use: the CPUs this process may run
# on (nproc follows the affinity mask), at most 8.
default_jobs() { local n; n=$(nproc); echo $((n < 8 ? n : 8)); }
jobs_all=$(default_jobs)
jobs_two=$(taskset -c "$cpus2" nproc)
jobs_two=$((jobs_two < 8 ? jobs_two : 8))

# Unpacks ARCHIVE_OR_CLIENT once into DIR/tree (without FS.log) and tars it.
make_tree() {
  local source=$1 dir=$2
  [ -f "$dir/tree.tar" ] && return
  rm -rf "$dir/tree" && mkdir -p "$dir/tree"
  "$cli" unpack -q --jobs 1 "$source" -C "$dir/tree"
  rm "$dir/tree/FS.log"
  tar -cf "$dir/tree.tar.part" -C "$dir/tree" . && mv "$dir/tree.tar.part" "$dir/tree.tar"
}

# Sets SOURCE (what quarlex-cli unpacks) and TREE (what tar and the probe
# recreate) for a set, building what is missing.
prepare_set() {
  case $1 in
    system)
      bash "$here/make_system_tree.sh" "$build" "$work/system" >&2
      SOURCE=$work/system/client/ TREE=$work/system/tree
      DESCRIPTION="system folders: $(cat "$work/system/summary"); $(ls "$work/system/client" | wc -l) archives"
      ;;
    onedir)
      mkdir -p "$work/onedir"
      [ -f "$work/onedir/data.grf" ] ||
        "$build/bench/make_bench_archives" one-directory "$work/onedir/data.grf" >&2
      SOURCE=$work/onedir/data.grf TREE=$work/onedir/tree
      make_tree "$SOURCE" "$work/onedir"
      DESCRIPTION="one directory: $(find "$TREE" -type f | wc -l) files, $(($(du -sb --apparent-size "$TREE" | cut -f1) >> 20)) MiB, 1 archive"
      ;;
    client)
      local client=$work/client-$files-$mb
      if [ ! -f "$client/.complete" ]; then
        rm -rf "$client"
        "$build/bench/make_bench_client" "$client" "$files" "$mb" >&2
        touch "$client/.complete"
      fi
      SOURCE=$client/ TREE=$work/client-tree-$files-$mb/tree
      make_tree "$SOURCE" "$work/client-tree-$files-$mb"
      DESCRIPTION="generated client: $(find "$TREE" -type f | wc -l) files, $(find "$TREE" -mindepth 1 -type d | wc -l) directories, $(($(du -sb --apparent-size "$TREE" | cut -f1) >> 20)) MiB, $(ls "$client"/*.grf | wc -l) archives"
      ;;
    *) echo "unknown set: $1" >&2; exit 2 ;;
  esac
}

# name|kind|command; kind "wall" is timed from outside, "probe" reports its
# own time. OUT stands for the output directory.
set_commands() {
  local pin="taskset -c $cpus2"
  COMMANDS=(
    "unpack (default)|wall|$cli unpack -q $SOURCE -C OUT"
    "unpack --jobs 1|wall|$cli unpack -q --jobs 1 $SOURCE -C OUT"
    "unpack --jobs 8|wall|$cli unpack -q --jobs 8 $SOURCE -C OUT"
    "tar -xf|wall|tar -xf $(dirname "$TREE")/tree.tar -C OUT"
    "probe $jobs_all threads|probe|$probe --threads $jobs_all $TREE OUT"
    "probe 1 thread|probe|$probe --threads 1 $TREE OUT"
  )
  ((jobs_all != 8)) && COMMANDS+=("probe 8 threads|probe|$probe --threads 8 $TREE OUT")
  if [ -n "${BASELINE:-}" ]; then
    COMMANDS+=(
      "baseline: unpack (default)|wall|$BASELINE unpack -q $SOURCE -C OUT"
      "baseline: unpack --jobs 1|wall|$BASELINE unpack -q --jobs 1 $SOURCE -C OUT"
    )
  fi
  COMMANDS+=(
    "2 CPUs: unpack --jobs 2|wall|$pin $cli unpack -q --jobs 2 $SOURCE -C OUT"
    "2 CPUs: unpack --jobs 1|wall|$pin $cli unpack -q --jobs 1 $SOURCE -C OUT"
    "2 CPUs: unpack (default)|wall|$pin $cli unpack -q $SOURCE -C OUT"
    "2 CPUs: probe $jobs_two threads|probe|$pin $probe --threads $jobs_two $TREE OUT"
  )
}

now() { date +%s.%N; }
load1() { cut -d' ' -f1 /proc/loadavg; }

# Runs one command into a fresh directory; prints "seconds load". The
# output stays until the end of the round (clear_outputs), when all of the
# round's trees are deleted at once: deleting 40,000 files takes longer
# than writing them here.
run_once() {
  local kind=$1 command=$2 out=$3 seconds load start
  rm -rf "$out"
  [ "$kind" = probe ] || mkdir -p "$out"
  load=$(load1)
  if [ "$kind" = probe ]; then
    seconds=$(${command//OUT/$out} 2>/dev/null)
  else
    start=$(now)
    ${command//OUT/$out} >/dev/null
    seconds=$(echo "$(now) - $start" | bc)
  fi
  sync
  echo "$seconds $load"
}
clear_outputs() {
  local dir
  for dir in "$work"/out-$$-*; do [ -e "$dir" ] && rm -rf "$dir" & done
  wait
  sync
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# Median seconds of command NAME in SET.
med() { awk -F'\t' -v s="$1" -v n="$2" '$1 == s && $2 == n && $3 > 0 {print $4}' "$results" | median; }

verdict() {  # text condition(awk expression over a, b) a b
  awk -v a="$3" -v b="$4" "BEGIN {exit !($2)}" && echo "holds: $1" || echo "DOES NOT HOLD: $1"
}

echo "Machine: $(nproc) CPUs, $(uname -sr), $(df -PT "$work" | awk 'NR == 2 {print $2}') at $work"
echo "Build: $build ($(git -C "$here" rev-parse --short HEAD) on $(git -C "$here" rev-parse --abbrev-ref HEAD))"
echo "Default thread count expected: $jobs_all; on CPUs $cpus2: $jobs_two"
echo "Raw results: $results"
echo "Command lines below: BUILD is $build, WORK is $work"
[ -n "${BASELINE:-}" ] && echo "Baseline: $BASELINE"

for set in $sets; do
  prepare_set "$set"
  set_commands
  echo
  echo "== $set: $DESCRIPTION"
  # Keep the inputs in the page cache, as a client just copied would be.
  cat "$SOURCE"* "$(dirname "$TREE")/tree.tar" >/dev/null
  find "$TREE" -type f -print0 | xargs -0 cat >/dev/null
  for ((round = 0; round <= rounds; ++round)); do
    for i in "${!COMMANDS[@]}"; do
      IFS='|' read -r name kind command <<<"${COMMANDS[$i]}"
      read -r seconds load < <(run_once "$kind" "$command" "$work/out-$$-$round-$i")
      printf '%s\t%s\t%d\t%s\t%s\n' "$set" "$name" "$round" "$seconds" "$load" >>"$results"
    done
    clear_outputs
    echo "  round $round of $rounds done (0 is the warm-up), load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  done
  printf '%-30s %8s %15s %12s  %s\n' command median range load "command line"
  for entry in "${COMMANDS[@]}"; do
    IFS='|' read -r name kind command <<<"$entry"
    shown=${command//$work/WORK}
    awk -F'\t' -v s="$set" -v n="$name" -v c="${shown//$build/BUILD}" '
      $1 == s && $2 == n && $3 > 0 {t[++k] = $4; l[k] = $5}
      END {
        # medians by sorting copies
        for (i = 1; i <= k; ++i) { a[i] = t[i]; b[i] = l[i] }
        for (i = 1; i <= k; ++i) for (j = i + 1; j <= k; ++j) {
          if (a[j] < a[i]) { x = a[i]; a[i] = a[j]; a[j] = x }
          if (b[j] < b[i]) { x = b[i]; b[i] = b[j]; b[j] = x }
        }
        m = (k % 2) ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
        lm = (k % 2) ? b[(k + 1) / 2] : (b[k / 2] + b[k / 2 + 1]) / 2
        printf "%-30s %8.3f %7.3f-%-7.3f %5.1f-%-5.1f  %s\n", n, m, a[1], a[k], b[1], b[k], c
      }' "$results"
  done

  d=$(med "$set" "unpack (default)") j1=$(med "$set" "unpack --jobs 1")
  t=$(med "$set" "tar -xf") p=$(med "$set" "probe $jobs_all threads")
  p2=$(med "$set" "2 CPUs: probe $jobs_two threads")
  c1=$(med "$set" "2 CPUs: unpack --jobs 1") c2=$(med "$set" "2 CPUs: unpack --jobs 2")
  cd_=$(med "$set" "2 CPUs: unpack (default)")
  echo "Targets ($set, medians):"
  awk -v d="$d" -v p="$p" -v t="$t" -v j1="$j1" -v c1="$c1" -v c2="$c2" -v cd="$cd_" -v p2="$p2" 'BEGIN {
    printf "  default / probe on %s threads = %.2f; tar / default = %.2f; --jobs 1 / tar = %.2f\n", "'"$jobs_all"'", d / p, t / d, j1 / t
    printf "  2 CPUs: --jobs 1 / --jobs 2 = %.2f; default / probe on 2 threads = %.2f\n", c1 / c2, cd / p2
  }'
  if [ "$set" = onedir ]; then
    verdict "default no slower than --jobs 1" "a <= b" "$d" "$j1"
    verdict "default at most 1.25 x the probe on $jobs_all threads" "a <= 1.25 * b" "$d" "$p"
  else
    verdict "default at most 1.25 x the probe on $jobs_all threads" "a <= 1.25 * b" "$d" "$p"
    verdict "default at least 2 x faster than tar -xf" "2 * a <= b" "$d" "$t"
    verdict "--jobs 1 no slower than tar -xf" "a <= b" "$j1" "$t"
  fi
  verdict "on 2 CPUs --jobs 2 faster than --jobs 1" "a < b" "$c2" "$c1"
done

if [ "${STRACE:-1}" = 1 ] && command -v strace >/dev/null; then
  echo
  echo "== System calls (strace -f -c; not timed)"
  printf '%-8s %-18s %10s %10s %10s %10s %10s\n' set command futex "futex err" pread64 read openat
  for set in $sets; do
    prepare_set "$set" >/dev/null 2>&1
    for jobs in default 1; do
      out=$work/strace-out
      rm -rf "$out" && mkdir -p "$out"
      option=; [ "$jobs" = default ] || option="--jobs $jobs"
      # shellcheck disable=SC2086
      strace -f -c -o "$work/strace.txt" "$cli" unpack -q $option "$SOURCE" -C "$out" >/dev/null
      awk -v s="$set" -v c="unpack ${option:-(default)}" '
        $NF == "futex" || $NF == "pread64" || $NF == "read" || $NF == "openat" {
          calls[$NF] = $4; errs[$NF] = ($5 ~ /^[0-9]+$/) ? $5 : 0 }
        END { printf "%-8s %-18s %10d %10d %10d %10d %10d\n", s, c, calls["futex"], errs["futex"],
              calls["pread64"], calls["read"], calls["openat"] }' "$work/strace.txt"
      sync; rm -rf "$out"; sync
    done
  done
fi

if [ "${MEMORY:-1}" = 1 ]; then
  echo
  echo "== Peak memory of the buffers' worst case (/usr/bin/time -v, maximum resident set size)"
  mkdir -p "$work/memory"
  for d in 1 8; do
    [ -f "$work/memory/pair$d.grf" ] ||
      "$build/bench/make_bench_archives" memory "$work/memory/pair$d.grf" "$d" >&2
  done
  for d in 1 8; do
    for jobs in 1 8; do
      out=$work/memory-out
      rm -rf "$out" && mkdir -p "$out"
      /usr/bin/time -v -o "$work/time.txt" "$cli" unpack -q --jobs "$jobs" \
        "$work/memory/pair$d.grf" -C "$out" >/dev/null || echo "  (exit $?)"
      kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
      printf '  pair in %d director%s, --jobs %d: %6.1f MiB   (%s)\n' "$d" \
        "$([ "$d" = 1 ] && echo y || echo ies)" "$jobs" "$(echo "$kib / 1024" | bc -l)" \
        "/usr/bin/time -v $cli unpack -q --jobs $jobs $work/memory/pair$d.grf -C OUT"
      sync; rm -rf "$out"; sync
    done
  done
fi
