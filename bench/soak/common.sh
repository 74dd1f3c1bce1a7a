# Shared by the soak scripts (sourced): sampling one process, the
# start/middle/end report, the settle wait and the sanitizer log check.
# Expects $work (the run's directory) to be set.

# Appends "epoch fds threads rss_kib" for process $1 to $work/samples.
sample() {
  local fds threads rss
  fds=$(ls "/proc/$1/fd" 2>/dev/null | wc -l)
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0)
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0)
  echo "$(date +%s) $fds $threads $rss" >>"$work/samples"
  echo "$fds $threads $rss"
}

# After the load: waits up to $2 seconds for descriptors and threads of
# process $1 to come back to the start's figures ($3 fds, $4 threads).
settle() {
  local end=$(( $(date +%s) + $2 )) now
  while :; do
    now=$(sample "$1")
    read -r f t _ <<<"$now"
    (( f == $3 && t == $4 )) && { echo "$now"; return 0; }
    (( $(date +%s) < end )) || { echo "$now"; return 1; }
    sleep 1
  done
}

# One line of the report table; $3, when given, follows on a line of its own.
report_row() {
  printf '  %-7s fds %4s  threads %3s  VmRSS %7s KiB\n' "$1" $2
  [[ -z ${3:-} ]] || echo "          pooled $3"
}

# The outcomes in $work/counts.json, every sample, and the start ($1), middle
# ($2) and end ($3) figures, with pooled connections ($4-$6) when given.
# Non-zero when an outcome was unexpected.
report_run() {
  local status=0
  echo "outcomes by kind and status:"
  python3 bench/soak/load.py "$work/counts.json" || status=1
  report_series 5
  echo "fds, threads and VmRSS${4:+ (pooled connections among the fds)}:"
  report_row start "$1" "${4:-}"
  report_row middle "$2" "${5:-}"
  report_row end "$3" "${6:-}"
  return $status
}

# Every sample, one series per figure.
report_series() {
  echo "samples (every ${1}s):"
  for col in 2:fds 3:threads 4:rss_kib; do
    printf '  %-8s %s\n' "${col#*:}" "$(awk -v c="${col%%:*}" '{printf "%s ", $c}' "$work/samples")"
  done
}

# Non-zero, with the reports shown, when a sanitizer wrote a log. A report
# the runtime could not write to its log (no descriptor left) goes to
# standard error instead, so the files given as arguments are searched too.
sanitizer_clean() {
  local logs
  logs=$(ls "$work"/sanitizer.* 2>/dev/null || true)
  logs+=" $(grep -lE 'runtime error:|==[0-9]+==ERROR: |Sanitizer' "$@" /dev/null 2>/dev/null || true)"
  [[ -z ${logs// /} ]] && return 0
  echo "FAIL: sanitizer reports:"
  for l in $logs; do echo "--- $l"; head -60 "$l"; done
  return 1
}

# What process $1 holds open, one line per descriptor ("fd target", and for a
# socket its ss line), into file $2: compared at the end when not flat.
fd_inventory() {
  local fd n target sockets
  sockets=$(ss -Htuxanp 2>/dev/null | grep "pid=$1," || true)
  for fd in /proc/$1/fd/*; do
    target=$(readlink "$fd" 2>/dev/null) || continue
    n=${fd##*/}
    if [[ $target == socket:* ]]; then
      target=$( (grep -E "pid=$1,fd=$n\)" <<<"$sockets" || true) | head -1 | sed 's/ users:.*//' | tr -s ' ')
      # A TCP socket the peer has reset is in no table ss shows.
      target="socket ${target:-(in no socket table: reset or closed by the peer)}"
    fi
    echo "$n $target"
  done | sort -n >"$2"
}

# The descriptors of the end's inventory that the start's had not, as kinds.
fd_growth() {
  echo "descriptors the end holds beyond the start ($1 -> $2):"
  comm -13 <(cut -d' ' -f2- "$1" | sed -E 's/\[[0-9]+\]//; s/ino:[0-9]+//; s/[0-9]{4,}/N/g' | sort) \
           <(cut -d' ' -f2- "$2" | sed -E 's/\[[0-9]+\]//; s/ino:[0-9]+//; s/[0-9]{4,}/N/g' | sort) |
    sort | uniq -c | sort -rn | head -10 | sed 's/^/  /'
}
