#!/usr/bin/env bash
# Times the catalog on a synthetic collection against named floors, all in
# the same run:
#   - a first scan's header pass against catalog_bench floor, which only
#     walks the tree, opens each library and reads its record headers in
#     chain order (run_pairs; catalog_bench reader, the catalog's reader of
#     the same headers alone, beside them);
#   - the index step that follows the header pass (the texts into the
#     trigram index) against the same floor, in turn;
#   - the analysis pass (fingerprints) against the serial decoder expanding
#     the same records (in one process, in turn);
#   - a scan with nothing changed (sbxtool catalog scan) against
#     find DIR -iname '*.sbx' -printf '%s:%T@\n' (run_pairs; the colon, as
#     run_pairs splits commands at spaces);
#   - sbxtool find over 100 queries of one and three words drawn from the
#     generator's vocabulary, printing at most 1,000 results, against the
#     sqlite3 shell running the same statement on the same catalog: each
#     query 3 times in turn, its median taken; the 99th percentile and the
#     median over the queries;
#   - the catalog's size per record and the peak memory of a first scan, on
#     the collection and on one a fifth of its size.
#
#   bench/catalog.sh [LIBRARIES] [RECORDS]      (default 1000 libraries of 100 records;
#                                                the issue's collection: 10000 100)
#
# BIN names the build's bin folder (default build/bin). Scratch files go to
# TMPDIR (default /var/tmp, a disk).
set -euo pipefail
export LC_ALL=C.UTF-8

libraries=${1:-1000}
records=${2:-100}
[[ $libraries =~ ^[1-9][0-9]*$ && $records =~ ^[1-9][0-9]*$ ]] || {
  echo "usage: $0 [LIBRARIES] [RECORDS]" >&2
  exit 2
}
here=$(cd "$(dirname "$0")" && pwd)
bin=${BIN:-$(cd "$here/.." && pwd)/build/bin}
for tool in "$bin/sbxtool" "$bin/catalog_bench" "$bin/run_pairs"; do
  [ -x "$tool" ] || { echo "missing: $tool (build the project first: cmake --build build)" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "missing: sqlite3 (scripts/ensure-deps.sh installs it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/sbx-catalog.XXXXXX")
trap 'rm -rf "$work"' EXIT
[[ $work != *' '* ]] || { echo "TMPDIR must not hold a space" >&2; exit 1; }
export XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
catalog=$XDG_CACHE_HOME/sonabox/catalog.sqlite

"$bin/catalog_bench" generate "$work/lib" "$libraries" "$records"
small=$((libraries / 5 > 0 ? libraries / 5 : 1))
"$bin/catalog_bench" generate "$work/small" "$small" "$records"
echo "# $libraries libraries of $records records ($(du -sh "$work/lib" | cut -f1)), in $work"
echo

echo "## First scan, header pass, against the floor (and the catalog's reader alone)"
"$bin/run_pairs" 5 "$bin/catalog_bench floor $work/lib" "$bin/catalog_bench reader $work/lib" \
  "$bin/catalog_bench headers $work/headers.sqlite $work/lib"
echo

echo "## The index step after the header pass, against the header pass's floor"
"$bin/catalog_bench" index "$work/headers.sqlite" "$work/lib" 3
rm -f "$work"/headers.sqlite*
echo

echo "## Peak memory of a first scan (headers and analysis), sbxtool catalog scan"
for tree in small lib; do
  rm -rf "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME"
  "$bin/sbxtool" catalog add "$work/$tree"
  peak=$({ /usr/bin/time -f '%M' "$bin/sbxtool" catalog scan >/dev/null; } 2>&1 | tail -1)
  echo "- $(find "$work/$tree" -iname '*.sbx' | wc -l) libraries: $peak KB"
done
echo

echo "## Analysis pass against the serial decoder over the same records"
"$bin/catalog_bench" analysis "$catalog" 3
echo

echo "## Scan with nothing changed, against find"
"$bin/sbxtool" catalog scan >/dev/null
"$bin/run_pairs" 20 "find $work/lib -iname *.sbx -printf %s:%T@\n" "$bin/sbxtool catalog scan"
echo

echo "## sbxtool find against the sqlite3 shell, 100 queries"
"$bin/catalog_bench" queries 100 7 >"$work/queries"
n=0
while read -r -a words; do
  "$bin/catalog_bench" sql 1000 "${words[@]}" >"$work/q$n.sql"
  n=$((n + 1))
done <"$work/queries"
now() { echo "${EPOCHREALTIME/./}"; }
: >"$work/times"
for round in 1 2 3; do
  n=0
  while read -r -a words; do
    t0=$(now)
    "$bin/sbxtool" find "${words[@]}" --limit 1000 >/dev/null 2>&1
    t1=$(now)
    sqlite3 -readonly "$catalog" <"$work/q$n.sql" >/dev/null
    t2=$(now)
    echo "$n $((t1 - t0)) $((t2 - t1))" >>"$work/times"
    n=$((n + 1))
  done <"$work/queries"
done
# Each query's median of its rounds, then the 99th percentile and the median
# over the queries, in milliseconds.
sort -n -k1,1 "$work/times" | awk '
  { a[$1] = a[$1] " " $2; b[$1] = b[$1] " " $3 }
  END {
    for (q in a) { print med(a[q]), med(b[q]) }
  }
  function med(list,   v, n, i, j, t) {
    n = split(list, v, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
    return v[int((n + 1) / 2)]
  }' >"$work/medians"
p() { sort -n | awk -v q="$1" '{ v[NR] = $1 } END { i = int(q * NR + 0.999); if (i < 1) i = 1; printf "%.2f", v[i] / 1000 }'; }
ours99=$(cut -d' ' -f1 "$work/medians" | p 0.99)
shell99=$(cut -d' ' -f2 "$work/medians" | p 0.99)
ours50=$(cut -d' ' -f1 "$work/medians" | p 0.5)
shell50=$(cut -d' ' -f2 "$work/medians" | p 0.5)
echo "| | sbxtool find | sqlite3 shell | sbxtool ÷ shell |"
echo "|---|---:|---:|---:|"
echo "| 99th percentile, ms | $ours99 | $shell99 | $(awk -v a="$ours99" -v b="$shell99" 'BEGIN { printf "%.2f", a / b }') |"
echo "| median, ms | $ours50 | $shell50 | $(awk -v a="$ours50" -v b="$shell50" 'BEGIN { printf "%.2f", a / b }') |"
echo

echo "## Catalog size"
sqlite3 "$catalog" "PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null
count=$(sqlite3 "$catalog" "SELECT count(*) FROM records")
size=$(stat -c %s "$catalog")
echo "$count records, $size bytes: $((size / count)) bytes a record"
