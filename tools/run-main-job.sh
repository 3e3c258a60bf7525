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
set -u

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build}
case "$build" in /*) ;; *) build=$(pwd)/$build ;; esac
seconds=${1:-10}

# Only the verdict on two reports already written: --verdict HOST_JSON BOX_JSON SECONDS.
verdict_only=0
if [ "${1:-}" = "--verdict" ]; then
  [ $# -eq 4 ] || { echo "usage: $0 --verdict HOST_JSON BOX_JSON SECONDS" >&2; exit 2; }
  verdict_only=1
fi

host_bin=$build/tools/kel-hal-host
box_bin=$build/tools/kel-box-emu
plugin=$build/driver/KelvaneAudio.so

if [ "$verdict_only" = "1" ]; then
  :
elif [ "${KEL_MAIN_JOB_INNER:-}" != "1" ]; then
  . "$repo/tools/demo-common.sh"
  demo_check_seconds run-main-job "$seconds"
  demo_check_built run-main-job "$repo" "$build" "$host_bin" "$box_bin" "$plugin"
  demo_check_namespaces run-main-job
  out=${MAIN_JOB_DIR:-$build/main-job}
  mkdir -p "$out" || exit 2
  out=$(cd "$out" && pwd)
  rm -f "$out/host.json" "$out/box.json" "$out/driver.log" "$out/telemetry.shm"
  echo "main job: $seconds s of a 1000 Hz tone through the plug-in to a looping box; reports in $out"
  KEL_MAIN_JOB_INNER=1 MAIN_JOB_OUT=$out exec "$repo/tests/netns-run" --veth "$0" "$seconds"
fi

# The last value of a numeric JSON member (the telemetry samples repeat their keys: the last one is
# the final snapshot); empty when absent.
num() {
  grep -o "\"$2\":-\{0,1\}[0-9][0-9.eE+-]*" "$1" 2>/dev/null | tail -n 1 | cut -d: -f2
}
reasons=""
problem() { reasons="$reasons
  - $1"; }
# Compares a value with what a clean loop shows.
want() {  # file key operator value explanation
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
    want "$h" drift_flushes == 0 "the input ring overflowed (flush trims)"
    want "$h" host_skipped_frames_playout == 0 "input frames were skipped"
    want "$h" input_peak ">=" 0.2 "the tone did not come back on the inputs"
    want "$b" blocks_incomplete == 0 "the box got incomplete output blocks"
    want "$b" missing_slices == 0 "the box missed output datagrams"
    want "$b" sequence_gaps == 0 "the box saw gaps in the output sequence"
    want "$b" resyncs == 0 "the box's loop lost its place"
    want "$b" send_failures == 0 "the box could not send"
    want "$b" dropped_blocks == 0 "capture blocks were lost on the way to the plug-in (concealed there)"
    want "$b" dropped_slices == 0 "capture datagrams were lost on the way to the plug-in (concealed there)"
    want "$b" scripted_lost_blocks == 0 "capture blocks were lost on the way to the plug-in"
    want "$b" scripted_lost_slices == 0 "capture datagrams were lost on the way to the plug-in"
    sent=$(num "$h" tx_slices_sent)
    got=$(num "$b" datagrams)
    # The plug-in's last snapshot is taken as its IO stops, when it sends nothing more.
    if [ -z "$sent" ] || [ -z "$got" ] || [ "$got" != "$sent" ]; then
      problem "the plug-in sent ${sent:-?} datagrams, the box received ${got:-?}"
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
    elif [ "$took" -lt "$box_sent" ]; then
      problem "capture datagrams were lost on the link: the box sent $box_sent through the last one the plug-in took (block $last_seq, channel $last_ch), the plug-in took $took"
    fi
    echo "plug-in sent ${sent:-?} datagrams, the box received ${got:-?}; the box sent ${box_sent:-?} capture datagrams through the last one the plug-in took (${box_total:-?} in all), the plug-in took ${took:-?}"
    awk -v ring="$(num "$h" ring_level_frames)" -v set="$(num "$h" ring_setpoint_frames)" \
        -v buf="$(num "$h" buffer_frames)" -v rtt="$(num "$h" net_rtt_us)" -v rate="$(num "$h" sample_rate)" \
        'BEGIN { if (rate == 0) rate = 48000
                 printf "input latency %.1f ms (ring %.1f of setpoint %d frames plus the %d-frame buffer), round trip %.2f ms\n",
                        (ring + buf) * 1000 / rate, ring, set, buf, rtt / 1000 }'
  else
    problem "a report is missing ($h, $b)"
  fi

  if [ -z "$reasons" ]; then
    echo "VERDICT: CLEAN — $seconds s looped with no loss, no concealment and no IO error"
    return 0
  fi
  echo "VERDICT: NOT CLEAN —$reasons"
  return 1
}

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

nsenter -t "$KEL_PEER_PID" -n "$box_bin" --loopback-delay-ms 20 --tone 0 --progress --realtime --quiet \
  --beacon-port 0 --json-out "$out/box.json" --json-interval-ms 1000 --duration $((seconds + 30)) \
  ${MAIN_JOB_BOX_ARGS:-} &
box_pid=$!
sleep 0.3

KEL_DRIVER_SHM_PATH=$out/telemetry.shm KEL_DRIVER_LOG_FILE=$out/driver.log \
  "$host_bin" --plugin "$plugin" --duration "$seconds" --tone 1000 --telemetry --json > "$out/host.json"
host_rc=$?
sleep 0.2
kill -TERM "$box_pid" 2>/dev/null
wait "$box_pid"
box_rc=$?


verdict "$out/host.json" "$out/box.json"
exit $?
