# The long-lived program at rest and on a new document, sourced by run-bench
# (uses its setup_home, start_portal, median, $WORK, $PORTAL_URL):
#   `synczelcora --headless` over N already-delivered files, once watching
#   the folders (the default) and once with config/Observar=0 (every folder
#   walked at every timed run): the CPU time it spends in WATCH_REST_S seconds
#   at rest (utime + stime from /proc/<pid>/stat), and the delay from a
#   document's rename into a configured folder to its arrival at the portal,
#   for WATCH_DOCS documents renamed in at random moments.

# CPU seconds (user + system) the process has used so far.
cpu_seconds() {  # pid
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}

# Waits until the program's screen shows `count` run summaries.
wait_runs() {  # screen-file count
  for _ in $(seq 6000); do
    [ "$(grep -c 'Enviados:' "$1" 2>/dev/null || true)" -ge "$2" ] && return 0
    sleep 0.1
  done
  echo "warning: the program did not finish $2 runs" >&2
}

# Renames WATCH_DOCS new documents into the corpus's folders, one at a time
# after a random pause, and prints each one's delay to the portal (seconds).
watch_delays() {  # home received-dir
  local home=$1 received=$2 i target t0 t1
  mkdir -p "$home/staging"
  mapfile -t folders < <(find "$home/corpus" -mindepth 1 -maxdepth 1 -type d | sort)
  for i in $(seq "$WATCH_DOCS"); do
    sleep "$(awk -v r="$RANDOM" 'BEGIN { printf "%.2f", 0.5 + (r % 400) / 100 }')"
    local name="watchbench_${i}_$RANDOM.xml"
    # Content and access key of its own (the portal refuses a key twice).
    sed -E "s/3524[0-9]{10}/3524$(printf '%010d' $(( 9000000000 + i * 100000 + RANDOM )))/g" \
      "$home/sample.xml" > "$home/staging/$name"
    target=${folders[$(( RANDOM % ${#folders[@]} ))]}
    t0=$(date +%s.%N)
    mv "$home/staging/$name" "$target/$name"
    for _ in $(seq 3000); do
      find "$received" -name "*${name%.xml}*" -print -quit 2>/dev/null | grep -q . && break
      sleep 0.02
    done
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f\n", b - a }'
  done
}

watch_bench() {  # N
  local n=$1 mode
  for mode in 1 0; do
    rm -rf "$WORK/received"; mkdir -p "$WORK/received"
    setup_home "watch${n}_$mode" "$n" 1
    printf '[config]\nObservar=%s\n' "$mode" >> "$HOME_DIR/synczelcora.ini"
    # A valid document to copy from: any of the corpus's.
    cp "$(find "$HOME_DIR/corpus" -name '*.xml' -print -quit)" "$HOME_DIR/sample.xml"
    sync
    sleep 2.5   # beyond the cache's racy-timestamp window
    "$HOME_DIR/synczelcora" --once > /dev/null   # fills the fingerprint cache
    "$HOME_DIR/synczelcora" --headless > "$HOME_DIR/screen.txt" 2>&1 &
    local pid=$!
    wait_runs "$HOME_DIR/screen.txt" 2   # the start's run and a timed one
    local c0 c1
    c0=$(cpu_seconds "$pid")
    sleep "$WATCH_REST_S"
    c1=$(cpu_seconds "$pid")
    mapfile -t delays < <(watch_delays "$HOME_DIR" "$WORK/received")
    kill -TERM "$pid"; wait "$pid" || true
    local sorted worst
    worst=$(printf '%s\n' "${delays[@]}" | sort -g | tail -1)
    printf '| %s | %s | %.3f | %.3f %% | %s | %s | %s |\n' "$n" "$([ "$mode" = 1 ] && echo watched || echo 'walked (Observar=0)')" \
      "$(awk -v a="$c0" -v b="$c1" 'BEGIN { print b - a }')" \
      "$(awk -v a="$c0" -v b="$c1" -v s="$WATCH_REST_S" 'BEGIN { print (b - a) * 100 / s }')" \
      "${#delays[@]}" "$(median "${delays[@]}")" "$worst"
    rm -rf "$HOME_DIR"; sync
  done
}

run_watch_section() {
  echo
  echo "## The long-lived program (--headless) over N delivered files: at rest, and a new document"
  echo
  echo "CPU over ${WATCH_REST_S} s at rest; delay from a document's rename into a folder to its arrival at the portal."
  echo
  echo "| N | folders | CPU at rest (s) | of one core | documents | median delay (s) | worst delay (s) |"
  echo "|---|---|---|---|---|---|---|"
  local n
  for n in "${watch[@]}"; do watch_bench "$n"; done
}
