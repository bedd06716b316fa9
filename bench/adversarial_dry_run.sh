#!/usr/bin/env bash
# adversarial_dry_run.sh BIN [DIR]: `BIN index --input FILE --dry-run` on the files of
# make_adversarial_markdown.py at 200 KB and 1 MB (written into DIR, a new temporary
# directory by default), each under `ulimit -v 4194304` so that none can take the machine.
# Prints one markdown table row per file: wall time, peak resident memory, the chunks
# listed and the listing's size, or how the run ended.
set -uo pipefail
bin=$1
dir=${2:-$(mktemp -d)}
here=$(cd "$(dirname "$0")" && pwd)
sizes=(200 1000)
for size in "${sizes[@]}"; do python3 "$here/make_adversarial_markdown.py" "$dir/$size" "$size"; done

echo "| file | KB | time | peak | outcome |"
echo "|---|---|---|---|---|"
for size in "${sizes[@]}"; do
  for file in "$dir/$size"/*.md; do
    listed=$( (ulimit -v 4194304
               /usr/bin/time -f "%e s|%M" -o "$dir/time" "$bin" index --input "$file" --dry-run 2> "$dir/err" |
                 awk 'NR == 1 { n = $2 } { bytes += length($0) + 1 } END { printf "%s chunks, %.1f MB listed", n, bytes / 1e6 }') )
    time_line=$(grep -E '^[0-9.]+ s\|' "$dir/time" | tail -1)
    peak_kb=${time_line#*|}
    if grep -q "terminated by signal" "$dir/time"; then
      outcome="$(grep -o 'signal [0-9]*' "$dir/time"), $(grep -v '^ *$' "$dir/err" | tail -1 | cut -c1-60)"
    elif grep -q "would hold over" "$dir/err"; then
      outcome="refused: $(grep -o 'would hold over [0-9]* bytes' "$dir/err")"
    elif [ -s "$dir/err" ]; then
      outcome="$(head -1 "$dir/err" | cut -c1-60)"
    else
      outcome=$listed
    fi
    printf "| %s | %s | %s | %s MB | %s |\n" "$(basename "$file")" "$size" "${time_line%|*}" \
      "$(awk -v kb="$peak_kb" 'BEGIN { printf "%.0f", kb / 1024 }')" "$outcome"
  done
done
