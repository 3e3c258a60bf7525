#!/bin/sh
# The main job on one machine: the plug-in under kel-hal-host streams a tone to kel-box-emu, which
# loops its outputs back to its inputs, for the given number of seconds (default 10). Both run in
# private network namespaces joined by a veth pair (the plug-in at 10.77.0.1, the box at
# 10.77.0.2), so nothing reaches the real network and nothing of the user's configuration is used.
#   ./tools/run-main-job.sh [seconds]        (after ./setup.sh; binaries from build/ or $BUILD_DIR)
# Once a second it prints the host's IO line, the plug-in's own view (device and box, rate and
# buffer, datagrams sent and received, losses and concealments, input latency) and the box's view;
# at the end a verdict. Exit status 0 only when the loop was clean.
# Needs root, or unprivileged user namespaces (then it runs as root of a new user namespace).
# MAIN_JOB_BOX_ARGS adds options to kel-box-emu (for example "--drop-slices 1" to see a lossy run);
# MAIN_JOB_DIR names the folder for the reports (default: <build>/main-job).
#   ./tools/run-main-job.sh --verdict HOST_JSON BOX_JSON SECONDS   prints only the verdict on two reports.
# Soak mode: the same loop for a long run, optionally beside LOAD busy processes at normal priority
# (to see what a loaded machine does to the stream). Every SOAK_INTERVAL seconds (default 30) it
# samples the resident memory, open descriptors and threads of the host and the box, prints the
# table with the verdict, and the run is not clean when memory or descriptors grew.
#   ./tools/run-main-job.sh --soak SECONDS [LOAD]
#   ./tools/run-main-job.sh --soak-verdict SAMPLES   prints only the judgement on a samples file.
# The verdict names the cause of each fault: the machine (host cycles late or skipped, the
# stream's repair of them, the box's loop losing its place with nothing missing, and datagrams the
# kernel dropped on the veth link while the machine held its packet processing off), the wire
# (datagrams lost between the two sides, for a full socket buffer on either side, or dropped before
# sending), the losses the box emulator was told to make, or the run itself. A line before it gives
# what the machine did to the timing: how late the host's cycles and the box's capture came, the
# plug-in's longest gaps, and the kernel's input backlog drops.
set -u

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build}
case "$build" in /*) ;; *) build=$(pwd)/$build ;; esac
seconds=${1:-10}
soak=${MAIN_JOB_SOAK:-0}
load=${MAIN_JOB_LOAD:-0}
soak_interval=${SOAK_INTERVAL:-30}

# Only the verdict on two reports already written: --verdict HOST_JSON BOX_JSON SECONDS.
verdict_only=0
soak_verdict_only=0
if [ "${1:-}" = "--verdict" ]; then
  [ $# -eq 4 ] || { echo "usage: $0 --verdict HOST_JSON BOX_JSON SECONDS" >&2; exit 2; }
  verdict_only=1
elif [ "${1:-}" = "--soak-verdict" ]; then
  [ $# -eq 2 ] || { echo "usage: $0 --soak-verdict SAMPLES" >&2; exit 2; }
  soak_verdict_only=1
elif [ "${1:-}" = "--soak" ]; then
  [ $# -ge 2 ] && [ $# -le 3 ] || { echo "usage: $0 --soak SECONDS [LOAD]" >&2; exit 2; }
  soak=1
  seconds=$2
  load=${3:-0}
  case "$load" in '' | *[!0-9]*) echo "run-main-job: LOAD must be a whole number of processes" >&2; exit 2 ;; esac
  [ "$load" -le 256 ] || { echo "run-main-job: LOAD must be at most 256" >&2; exit 2; }
fi
case "$soak_interval" in '' | *[!0-9]* | 0) echo "run-main-job: SOAK_INTERVAL must be a whole number of seconds" >&2; exit 2 ;; esac

host_bin=$build/tools/kel-hal-host
box_bin=$build/tools/kel-box-emu
plugin=$build/driver/KelvaneAudio.so

if [ "$verdict_only" = "1" ] || [ "$soak_verdict_only" = "1" ]; then
  :
elif [ "${KEL_MAIN_JOB_INNER:-}" != "1" ]; then
  . "$repo/tools/demo-common.sh"
  demo_check_seconds run-main-job "$seconds"
  demo_check_built run-main-job "$repo" "$build" "$host_bin" "$box_bin" "$plugin"
  demo_check_namespaces run-main-job
  out=${MAIN_JOB_DIR:-$build/main-job}
  mkdir -p "$out" || exit 2
  out=$(cd "$out" && pwd)
  rm -f "$out/host.json" "$out/box.json" "$out/driver.log" "$out/telemetry.shm" "$out/soak.txt" "$out"/udp-*.txt \
    "$out"/dev-*.txt "$out"/softnet-*.txt
  echo "main job: $seconds s of a 1000 Hz tone through the plug-in to a looping box; reports in $out"
  [ "$soak" = "1" ] && echo "soak: samples every $soak_interval s, beside $load busy processes"
  KEL_MAIN_JOB_INNER=1 MAIN_JOB_OUT=$out MAIN_JOB_SOAK=$soak MAIN_JOB_LOAD=$load exec "$repo/tests/netns-run" --veth "$0" "$seconds"
fi

# The last value of a numeric JSON member (the telemetry samples repeat their keys: the last one is
# the final snapshot); empty when absent.
num() {
  awk -v RS='[,{[\n]' -v k="\"$2\":" '{ sub(/^[ \t\r]+/, "") }
    index($0, k) == 1 { s = substr($0, length(k) + 1); if (match(s, /^-?[0-9][0-9.eE+-]*/)) v = substr(s, 1, RLENGTH) }
    END { print v }' "$1" 2>/dev/null
}
reasons=""
machine_reasons=""
wire_reasons=""
injected_reasons=""
# The cause of what follows: run (the tools and the plug-in's own state), machine (late or skipped
# host cycles, what the stream did to repair them, and datagrams the kernel dropped because the
# machine held its packet processing off), wire (datagrams lost between the sides or dropped before
# sending) or injected (the losses the box emulator was told to make).
cause=run
problem() {
  case "$cause" in
    machine) machine_reasons="$machine_reasons
    - $1" ;;
    wire) wire_reasons="$wire_reasons
    - $1" ;;
    injected) injected_reasons="$injected_reasons
    - $1" ;;
    *) reasons="$reasons
    - $1" ;;
  esac
}
# A counter of the UDP line of a /proc/net/snmp copy; empty when absent.
udp_counter() {  # file field
  awk -v f="$2" '$1 == "Udp:" { if (!seen) { for (i = 2; i <= NF; ++i) k[i] = $i; seen = 1 }
                                 else { for (i = 2; i <= NF; ++i) if (k[i] == f) print $i } }' "$1"
}
# Datagrams the non-loopback interfaces of a /proc/net/dev copy dropped on receive; empty when none
# is listed.
link_drops() {  # file
  awk 'NR > 2 { line = $0; sub(/^ */, "", line); split(line, p, ":"); if (p[1] == "lo") next
                split(p[2], f, " "); n += f[4]; seen = 1 }
       END { if (seen) print n + 0 }' "$1"
}
# Packets the kernel's input backlogs dropped and the times its packet processing ran out of
# budget, machine-wide, between two copies of /proc/net/softnet_stat (hexadecimal columns 2 and 3).
softnet_delta() {  # before after
  awk 'function hex(s,  i, v) { v = 0; s = tolower(s)
                                for (i = 1; i <= length(s); ++i) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
                                return v }
       FNR == NR { d[FNR] = hex($2); q[FNR] = hex($3); next }
       { dropped += hex($2) - d[FNR]; squeezed += hex($3) - q[FNR] }
       END { printf "%d %d\n", dropped, squeezed }' "$1" "$2"
}
# One line of what the machine did to the run's timing, whatever the verdict: how late the host's
# IO cycles and the box's capture blocks came, the plug-in's longest gaps, and the kernel's backlog.
machine_figures() {  # host_json box_json
  dir=$(dirname "$1")
  backlog=""
  [ -s "$dir/softnet-start.txt" ] && [ -s "$dir/softnet-end.txt" ] && backlog=$(softnet_delta "$dir/softnet-start.txt" "$dir/softnet-end.txt")
  awk -v late="$(num "$1" late_max_ms)" -v mean="$(num "$1" late_mean_ms)" -v over="$(num "$1" overloads)" \
      -v cb="$(num "$1" callback_gap_max_ns)" -v rx="$(num "$1" rx_gap_max_ns)" -v tx="$(num "$1" tx_gap_max_ns)" \
      -v call="$(num "$1" tx_call_max_ns)" -v box="$(num "$2" capture_late_max_us)" -v backlog="$backlog" \
      'BEGIN { printf "machine: host cycles late max %.2f ms (mean %.3f), %d overloads; plug-in gaps max: IO %.2f ms, receive %.2f ms, send %.2f ms, one send call %.2f ms; box capture late max %.2f ms",
                      late, mean, over, cb / 1e6, rx / 1e6, tx / 1e6, call / 1e6, box / 1000
               if (split(backlog, k, " ") == 2) printf "; kernel input backlogs (whole machine): %d dropped, %d squeezed", k[1], k[2]
               printf "\n" }'
}
# Adds n to the datagrams the kernels dropped on their way to a side (plugin or box).
count_dropped() {  # side n
  case "$1" in
    plugin) dropped_to_plugin=$((dropped_to_plugin + $2)) ;;
    *) dropped_to_box=$((dropped_to_box + $2)) ;;
  esac
}
# The cause of a fault that a counter shows.
cause_of() {  # key
  case "$1" in
    overloads | underrun_rebases | drift_trims | drift_flushes | host_skipped_frames_playout) echo machine ;;
    tx_frame_drops | tx_slice_drops | blocks_incomplete | missing_slices | sequence_gaps | late_slices) echo wire ;;
    dropped_blocks | dropped_slices | scripted_lost_blocks | scripted_lost_slices) echo injected ;;
    *) echo run ;;
  esac
}
# Compares a value with what a clean loop shows.
want() {  # file key operator value explanation
  cause=$(cause_of "$2")
  # The box's loop loses its place after a gap in what it was sent, or, with nothing missing, when
  # its own cycles ran late.
  if [ "$2" = resyncs ]; then
    cause=machine
    [ "$(num "$1" sequence_gaps)" = 0 ] && [ "$(num "$1" missing_slices)" = 0 ] || cause=wire
  fi
  v=$(num "$1" "$2")
  if [ -z "$v" ]; then
    problem "$5: no value for $2"
  elif ! awk -v a="$v" -v b="$4" -v op="$3" 'BEGIN { exit !((op == "==" && a == b) || (op == ">=" && a >= b) || (op == "<=" && a <= b)) }'; then
    problem "$5: $2 = $v (wanted $3 $4)"
  fi
}

# Prints the verdict on the two reports (h: kel-hal-host's, b: kel-box-emu's) of a run of seconds;
# host_rc and box_rc are the tools' exit statuses. Returns 0 only for a clean loop.
verdict() {
  h=$1
  b=$2
  echo
  echo "---- end of run"
  [ "$host_rc" = "0" ] || problem "kel-hal-host ended with exit status $host_rc (see the lines above)"
  [ "$box_rc" = "0" ] || problem "kel-box-emu ended with exit status $box_rc"
  if [ -s "$h" ] && [ -s "$b" ]; then
    want "$h" call_errors == 0 "IO calls failed"
    want "$h" overloads == 0 "IO cycles ran late and were skipped"
    want "$h" return_state == 1 "the plug-in does not own the box's outputs"
    want "$h" tx_frame_drops == 0 "packets were dropped before sending"
    want "$h" tx_slice_drops == 0 "datagrams could not be sent"
    want "$h" tx_encode_errors == 0 "packets could not be built"
    want "$h" rejected_datagrams == 0 "datagrams came from a foreign address"
    want "$h" underrun_rebases == 0 "the inputs ran dry (underrun rebases)"
    want "$h" drift_trims == 0 "input frames were trimmed to bring the latency back (crossfades and flushes)"
    want "$h" drift_flushes == 0 "the input ring overflowed (flush trims)"
    want "$h" host_skipped_frames_playout == 0 "input frames were skipped"
    want "$h" input_peak ">=" 0.2 "the tone did not come back on the inputs"
    want "$b" blocks_incomplete == 0 "the box got incomplete output blocks"
    want "$b" missing_slices == 0 "the box missed output datagrams"
    want "$b" sequence_gaps == 0 "the box saw gaps in the output sequence"
    want "$b" late_slices == 0 "output datagrams reached the box after their block was played"
    want "$b" resyncs == 0 "the box's loop lost its place"
    want "$b" send_failures == 0 "the box could not send"
    want "$b" dropped_blocks == 0 "the box left out capture blocks at random (concealed by the plug-in)"
    want "$b" dropped_slices == 0 "the box left out capture datagrams at random (concealed by the plug-in)"
    want "$b" scripted_lost_blocks == 0 "the box left out capture blocks as scripted"
    want "$b" scripted_lost_slices == 0 "the box left out capture datagrams as scripted"
    # Drops by the kernels of the two sides, when the run kept their counters: for a full socket
    # buffer (the receiving program did not read in time, or the sender's queue was full), and on the
    # veth link, which drops what one end hands the other when the receiving CPU's input backlog is
    # full, that is when the machine held its packet processing off. Each side's receive drops count
    # datagrams lost on their way to it.
    dropped_to_plugin=0
    dropped_to_box=0
    for side in plug-in box; do
      tag=$(echo "$side" | tr -d -)
      counters=$(dirname "$h")/udp-$tag.txt
      if [ -s "$counters" ]; then
        cause=wire
        for field in RcvbufErrors SndbufErrors; do
          n=$(udp_counter "$counters" "$field")
          [ -z "$n" ] || [ "$n" = 0 ] || case $field in
            RcvbufErrors)
              problem "the $side's side dropped $n datagrams for a full receive buffer"
              count_dropped "$tag" "$n" ;;
            *) problem "the $side's side dropped $n datagrams for a full send buffer" ;;
          esac
        done
      fi
      dev=$(dirname "$h")/dev-$tag.txt
      if [ -s "$dev" ]; then
        cause=machine
        n=$(link_drops "$dev")
        if [ -n "$n" ] && [ "$n" != 0 ]; then
          problem "the veth link dropped $n datagrams on their way to the $side (the kernel's input backlog was full)"
          count_dropped "$tag" "$n"
        fi
      fi
    done
    cause=wire
    sent=$(num "$h" tx_slices_sent)
    got=$(num "$b" datagrams)
    # The plug-in's last snapshot is taken as its IO stops, when it sends nothing more. A shortfall
    # the kernels' drops named above account for is not named twice.
    if [ -z "$sent" ] || [ -z "$got" ]; then
      problem "the plug-in sent ${sent:-?} datagrams, the box received ${got:-?}"
    elif [ "$got" != "$sent" ] && [ $((sent - got)) != "$dropped_to_box" ]; then
      problem "the plug-in sent $sent datagrams, the box received $got ($dropped_to_box of the difference dropped by the kernels)"
    fi
    # Every capture datagram the box sent to the plug-in through the last one the plug-in took must
    # have been taken: the box's mark of that datagram's block tells how many it had sent before the
    # block, and the datagram's first channel its place in the block. What the box sent after it
    # (still on its way, or queued when the plug-in stopped) is the tail, and no loss.
    taken=$(num "$h" box_audio_taken)
    took=$(num "$h" box_audio_datagrams)
    last_seq=$(num "$h" box_audio_last_sequence)
    last_ch=$(num "$h" box_audio_last_first_channel)
    marks=$(grep -o '"sequence":[0-9]*,"capture_before":[0-9]*,"slice_channels":[0-9]*' "$b" | tr -c '0-9\n' ' ')
    box_sent=$(printf '%s\n' "$marks" |
      awk -v s="${last_seq:--1}" -v c="${last_ch:-0}" 'NF == 3 && $1 == s && $3 > 0 { n = $2 + int(c / $3) + 1 } END { print n }')
    box_total=$(grep -o '"capture_datagrams":[0-9]*' "$b" | tail -n 1 | cut -d: -f2)
    if [ "${taken:-0}" != "1" ] || [ -z "$took" ]; then
      problem "cannot tell what the box sent before the plug-in stopped: the plug-in took no capture datagram"
    elif [ -z "$box_sent" ]; then
      problem "cannot tell what the box sent before the plug-in stopped: the box kept no mark of block $last_seq"
    elif [ "$took" -lt "$box_sent" ] && [ $((box_sent - took)) -gt "$dropped_to_plugin" ]; then
      problem "capture datagrams were lost on the link: the box sent $box_sent through the last one the plug-in took (block $last_seq, channel $last_ch), the plug-in took $took ($dropped_to_plugin dropped by the kernels)"
    fi
    echo "plug-in sent ${sent:-?} datagrams, the box received ${got:-?}; the box sent ${box_sent:-?} capture datagrams through the last one the plug-in took (${box_total:-?} in all), the plug-in took ${took:-?}; the kernels dropped $dropped_to_box on the way to the box, $dropped_to_plugin on the way to the plug-in"
    cause=run
    machine_figures "$h" "$b"
    awk -v ring="$(num "$h" ring_level_frames)" -v set="$(num "$h" ring_setpoint_frames)" \
        -v buf="$(num "$h" buffer_frames)" -v rtt="$(num "$h" net_rtt_us)" -v rate="$(num "$h" sample_rate)" \
        'BEGIN { if (rate == 0) rate = 48000
                 printf "input latency %.1f ms (ring %.1f of setpoint %d frames plus the %d-frame buffer), round trip %.2f ms\n",
                        (ring + buf) * 1000 / rate, ring, set, buf, rtt / 1000 }'
  else
    problem "a report is missing ($h, $b)"
  fi

  [ "$soak" = "1" ] && [ -n "$soak_samples" ] && soak_judge "$soak_samples"
  if [ -z "$reasons$machine_reasons$wire_reasons$injected_reasons" ]; then
    echo "VERDICT: CLEAN — $seconds s looped with no loss, no concealment and no IO error"
    return 0
  fi
  echo "VERDICT: NOT CLEAN —"
  [ -z "$machine_reasons" ] || echo "  caused by the machine (cycles of the host or the box late or skipped, or the kernel's packet processing held off):$machine_reasons"
  [ -z "$wire_reasons" ] || echo "  lost on the wire (between the plug-in and the box, or before sending):$wire_reasons"
  [ -z "$injected_reasons" ] || echo "  injected by the box emulator (the losses it was told to make):$injected_reasons"
  [ -z "$reasons" ] || echo "  in the run:$reasons"
  return 1
}

# Samples the processes named in the remaining arguments (name=pid) into file: one line per
# process, "seconds name pid rss_kib descriptors threads".
soak_sample() {  # file seconds name=pid...
  f=$1
  t=$2
  shift 2
  for np in "$@"; do
    n=${np%%=*}
    p=${np#*=}
    [ -r "/proc/$p/status" ] || continue
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status")
    thr=$(awk '/^Threads:/ { print $2 }' "/proc/$p/status")
    fds=$(ls "/proc/$p/fd" 2>/dev/null | wc -l)
    echo "$t $n $p ${rss:-0} $fds ${thr:-0}" >> "$f"
  done
}

# Prints the samples as a table and judges them: each process's memory (beyond 4 MiB and 10 % of
# its first sample) and descriptors must not grow from its first sample to its last. kel-hal-host
# keeps one telemetry record (a page's snapshot, 8.4 KiB) a second for its report: that much growth
# (10 KiB a second) is its own and not counted.
soak_judge() {  # samples
  echo "soak samples (resident memory KiB, open descriptors, threads):"
  awk '{ printf "  %6ss  %-12s pid %-7s rss %8s  fds %4s  threads %3s\n", $1, $2, $3, $4, $5, $6 }' "$1"
  growth=$(awk '
    { if (!($2 in first)) { first[$2] = $0; order[++n] = $2 } last[$2] = $0 }
    END {
      for (i = 1; i <= n; ++i) {
        split(first[order[i]], a, " "); split(last[order[i]], b, " ")
        own = order[i] == "kel-hal-host" ? 10 * (b[1] - a[1]) : 0
        if (b[4] - a[4] - own > 4096 && b[4] - own > a[4] * 1.1)
          printf "memory of %s grew from %d to %d KiB over %d s\n", order[i], a[4], b[4], b[1] - a[1]
        if (b[5] > a[5])
          printf "open descriptors of %s grew from %d to %d over %d s\n", order[i], a[5], b[5], b[1] - a[1]
      }
    }' "$1")
  cause=run
  if [ "$(awk 'END { print NR }' "$1")" -lt 2 ]; then
    problem "the soak took fewer than two samples"
  fi
  while IFS= read -r line; do
    [ -n "$line" ] && problem "$line"
  done <<EOF_GROWTH
$growth
EOF_GROWTH
  return 0
}

soak_samples=""
if [ "$soak_verdict_only" = "1" ]; then
  soak_judge "$2"
  if [ -z "$reasons" ]; then
    echo "SOAK: FLAT"
    exit 0
  fi
  echo "SOAK: GREW —$reasons"
  exit 1
fi

if [ "$verdict_only" = "1" ]; then
  host_rc=0
  box_rc=0
  seconds=$4
  verdict "$2" "$3"
  exit $?
fi

# Inside: this namespace holds the plug-in (10.77.0.1), KEL_PEER_PID the box's (10.77.0.2). HOME
# and the temporary folder are private to this run.
out=$MAIN_JOB_OUT
mkdir -p "$HOME/.config/KelvaneAudio"
printf '{ "stagebox_ip": "10.77.0.2" }\n' > "$HOME/.config/KelvaneAudio/driver_config.json"

cp /proc/net/softnet_stat "$out/softnet-start.txt" 2>/dev/null
nsenter -t "$KEL_PEER_PID" -n "$box_bin" --loopback-delay-ms 20 --tone 0 --progress --realtime --quiet \
  --beacon-port 0 --json-out "$out/box.json" --json-interval-ms 1000 --duration $((seconds + 30)) \
  ${MAIN_JOB_BOX_ARGS:-} &
box_pid=$!
sleep 0.3

load_pids=""
if [ "$soak" = "1" ]; then
  i=0
  while [ "$i" -lt "$load" ]; do
    timeout $((seconds + 60)) yes > /dev/null &
    load_pids="$load_pids $!"
    i=$((i + 1))
  done
fi

KEL_DRIVER_SHM_PATH=$out/telemetry.shm KEL_DRIVER_LOG_FILE=$out/driver.log \
  "$host_bin" --plugin "$plugin" --duration "$seconds" --tone 1000 --telemetry --json > "$out/host.json" &
host_pid=$!
if [ "$soak" = "1" ]; then
  soak_samples=$out/soak.txt
  : > "$soak_samples"
  start=$(date +%s)
  next=$soak_interval
  while kill -0 "$host_pid" 2>/dev/null; do
    sleep 1
    now=$(( $(date +%s) - start ))
    if [ "$now" -ge "$next" ]; then
      soak_sample "$soak_samples" "$now" kel-hal-host="$host_pid" kel-box-emu="$box_pid"
      next=$((next + soak_interval))
    fi
  done
fi
wait "$host_pid"
host_rc=$?
for p in $load_pids; do kill -TERM "$p" 2>/dev/null; done
for p in $load_pids; do wait "$p" 2>/dev/null; done
sleep 0.2
kill -TERM "$box_pid" 2>/dev/null
wait "$box_pid"
box_rc=$?
# Each side's UDP counters: datagrams its kernel dropped for a full socket buffer.
cp /proc/net/snmp "$out/udp-plugin.txt" 2>/dev/null
nsenter -t "$KEL_PEER_PID" -n cat /proc/net/snmp > "$out/udp-box.txt" 2>/dev/null
# Each side's interface counters (the veth link's drops) and the kernel's input backlogs.
cp /proc/net/dev "$out/dev-plugin.txt" 2>/dev/null
nsenter -t "$KEL_PEER_PID" -n cat /proc/net/dev > "$out/dev-box.txt" 2>/dev/null
cp /proc/net/softnet_stat "$out/softnet-end.txt" 2>/dev/null


verdict "$out/host.json" "$out/box.json"
exit $?
