#!/bin/sh
# What one duplex stream costs the host's processes, ours beside JackTrip's, in one run on one
# machine: the plug-in under kel-hal-host streaming to kel-box-emu (which loops its outputs back),
# then a JackTrip pair on jackd's dummy backend, at the same rate, buffer and channel counts, over
# the same veth pair between two private network namespaces (host side 10.77.0.1, box side
# 10.77.0.2). For each geometry it prints the CPU time of each host-side process (the scheduler's
# time on a CPU over its threads, with the user and kernel split from /proc/PID/stat, over the same
# window after a warm-up) as a share of one core, and the ratio of ours to JackTrip's: to the jacktrip process alone and to jacktrip plus its jackd, which together
# do what kel-hal-host does (drive the audio cycle and move the audio over the network).
#   bench/stream-cost-vs-jacktrip.sh [--seconds S] [--runs N] [--geometry IN/OUT]...
# Defaults: 20 s windows, 1 run, geometries 18/14 and 64/64; 48 kHz, 256-frame buffer.
# STREAM_COST_LOG_DIR keeps the processes' output of the last run there (default: the sandbox).
# Needs the release build (./setup.sh, or $BUILD_DIR), jackd2 and jacktrip (installed by setup.sh
# for this comparison only), and root or unprivileged user namespaces. Not part of the test suite.
set -u

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build}
case "$build" in /*) ;; *) build=$(pwd)/$build ;; esac
host_bin=$build/tools/kel-hal-host
box_bin=$build/tools/kel-box-emu
plugin=$build/driver/KelvaneAudio.so
rate=48000
buffer=256
warmup=3

usage() {
  echo "usage: $0 [--seconds S] [--runs N] [--geometry IN/OUT]..." >&2
  exit 2
}

seconds=20
runs=1
geometries=""
while [ $# -ge 1 ]; do
  case "$1" in
    --seconds) [ $# -ge 2 ] || usage; seconds=$2; shift 2 ;;
    --runs) [ $# -ge 2 ] || usage; runs=$2; shift 2 ;;
    --geometry) [ $# -ge 2 ] || usage; geometries="$geometries $2"; shift 2 ;;
    *) usage ;;
  esac
done
[ -n "$geometries" ] || geometries="18/14 64/64"
case "$seconds$runs" in '' | *[!0-9]*) usage ;; esac
[ "$seconds" -ge 2 ] && [ "$runs" -ge 1 ] || usage
for g in $geometries; do
  case "$g" in [0-9]*/[0-9]*) ;; *) usage ;; esac
done

if [ "${KEL_STREAM_COST_INNER:-}" != "1" ]; then
  for f in "$host_bin" "$box_bin" "$plugin"; do
    [ -f "$f" ] || { echo "stream-cost: $f is missing; build first (./setup.sh)" >&2; exit 2; }
  done
  for tool in jackd jacktrip nsenter ip; do
    command -v "$tool" >/dev/null 2>&1 ||
      { echo "stream-cost: '$tool' is needed (jackd2, jacktrip, util-linux, iproute2; see setup.sh)" >&2; exit 3; }
  done
  KEL_STREAM_COST_INNER=1 exec "$repo/tests/netns-run" --veth "$0" --seconds "$seconds" --runs "$runs" \
    $(for g in $geometries; do printf -- '--geometry %s ' "$g"; done)
fi

# Inside: this namespace is the host side, KEL_PEER_PID names the box side's.
tick=$(getconf CLK_TCK)
# Runs a program in the box side's namespace (a plain command, so that $! is the program itself).
peer="nsenter -t $KEL_PEER_PID -n"

# "utime stime oncpu" of a process: user and kernel time in clock ticks (fields 14 and 15 of
# /proc/PID/stat; the command name in field 2 may hold spaces, so the fields are counted after its
# closing parenthesis), and the scheduler's exact time on a CPU in ns, summed over its threads
# (first field of /proc/PID/task/TID/schedstat). The tick counts are sampled at the clock tick, so a
# thread that runs briefly hundreds of times a second is charged whole ticks or none: the exact
# time is what the ratios use, the ticks give the user and kernel split.
cpu_ticks() {
  [ -r "/proc/$1/stat" ] || return 0
  t=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{ print $12, $13 }')
  ns=$(cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }')
  [ -n "$t" ] && [ -n "$ns" ] && echo "$t $ns"
}

# Prints "user% kernel% total% oncpu%" of one core for a process between two samples over the window.
share() {  # before after
  echo "$1 $2" | awk -v hz="$tick" -v s="$seconds" '{
    u = ($4 - $1) * 100 / hz / s; k = ($5 - $2) * 100 / hz / s; x = ($6 - $3) * 100 / 1e9 / s
    printf "%.2f %.2f %.2f %.2f\n", u, k, u + k, x }'
}

# Samples the given processes over the measuring window that follows the warm-up; sets the
# variables cost_<name> to "user kernel total" (empty when a process ended too soon).
measure() {  # name pid [name pid]...
  sleep "$warmup"
  before=""
  i=1
  for a in "$@"; do
    [ $((i % 2)) -eq 0 ] && before="$before|$(cpu_ticks "$a")"
    i=$((i + 1))
  done
  sleep "$seconds"
  i=1
  n=""
  for a in "$@"; do
    if [ $((i % 2)) -eq 1 ]; then
      n=$a
    else
      b=$(echo "$before" | cut -d'|' -f$((i / 2 + 1)))
      after=$(cpu_ticks "$a")
      if [ -n "$b" ] && [ -n "$after" ]; then
        eval "cost_$n=\"$(share "$b" "$after")\""
      else
        eval "cost_$n=\"\""
      fi
    fi
    i=$((i + 1))
  done
}

stop() {
  for p in "$@"; do kill -TERM "$p" 2>/dev/null; done
  for p in "$@"; do wait "$p" 2>/dev/null; done
}

mkdir -p "$HOME/.config/KelvaneAudio"
printf '{ "stagebox_ip": "10.77.0.2" }\n' > "$HOME/.config/KelvaneAudio/driver_config.json"
log=${STREAM_COST_LOG_DIR:-$KEL_TMP_DIR/stream-cost}
mkdir -p "$log"
total=$((warmup + seconds + 2))

run_ours() {  # inputs outputs
  $peer "$box_bin" --inputs "$1" --outputs "$2" --loopback-delay-ms 20 --tone 0 --realtime --quiet \
    --beacon-port 0 --http-port 0 --duration $((total + 10)) > "$log/box.out" 2>&1 &
  box=$!
  sleep 0.3
  KEL_DRIVER_LOG_FILE=$log/driver.log "$host_bin" --plugin "$plugin" --buffer "$buffer" --duration "$total" \
    --tone 1000 --quiet > "$log/host.out" 2>&1 &
  host=$!
  measure host "$host"
  wait "$host"
  stop "$box"
  # The tone must have come back: otherwise the plug-in did not stream and its cost says nothing.
  grep -q 'levels: input peak -1[0-9]\.' "$log/host.out" || { echo "the plug-in's loop did not carry the tone" >&2; cost_host=""; }
}

# JackTrip sends one datagram per buffer: 32-bit samples (our wire's float) where that datagram fits
# in UDP, else 24-bit.
jacktrip_bits() {  # inputs outputs
  wide=$1
  [ "$2" -gt "$wide" ] && wide=$2
  if [ $((wide * buffer * 4 + 64)) -le 65507 ]; then echo 32; else echo 24; fi
}

run_jacktrip() {  # inputs outputs
  # One jack server on each side, named apart; the box side sends the inputs and takes the outputs.
  bits=$(jacktrip_bits "$1" "$2")
  $peer env JACK_DEFAULT_SERVER=kelbox JACK_NO_AUDIO_RESERVATION=1 jackd -n kelbox -R -d dummy -r "$rate" \
    -p "$buffer" -C "$2" -P "$1" > "$log/jackd-box.out" 2>&1 &
  jbox=$!
  JACK_DEFAULT_SERVER=kelhost JACK_NO_AUDIO_RESERVATION=1 jackd -n kelhost -R -d dummy -r "$rate" \
    -p "$buffer" -C "$1" -P "$2" > "$log/jackd-host.out" 2>&1 &
  jhost=$!
  sleep 1
  $peer env JACK_DEFAULT_SERVER=kelbox jacktrip -s -b "$bits" -z --sendchannels "$1" --receivechannels "$2" \
    > "$log/jacktrip-box.out" 2>&1 &
  tbox=$!
  sleep 0.5
  JACK_DEFAULT_SERVER=kelhost jacktrip -c 10.77.0.2 -b "$bits" -z --sendchannels "$2" --receivechannels "$1" \
    > "$log/jacktrip-host.out" 2>&1 &
  thost=$!
  measure jacktrip "$thost" jackd "$jhost"
  stop "$thost" "$tbox" "$jhost" "$jbox"
  grep -q 'Received Connection from Peer' "$log/jacktrip-host.out" || { echo "the JackTrip pair did not connect" >&2; cost_jacktrip=""; }
}

ratio() { echo "$1 $2" | awk '{ if ($2 > 0) printf "%.2f", $1 / $2; else print "-" }'; }

echo "stream cost at $rate Hz, $buffer-frame buffer, ${seconds} s windows after ${warmup} s; % of one core on a CPU (the scheduler's time; user and kernel from the tick counts)"
echo "counted on the host side only: ours = the kel-hal-host process (its IO thread and every thread of the plug-in); JackTrip alone = the host side's jacktrip client; JackTrip with its audio server = that jacktrip plus the host side's jackd (which drives the audio cycle, as kel-hal-host does for the plug-in). The box side's processes (kel-box-emu; the other jacktrip and jackd) are not counted."
status=0
for g in $geometries; do
  ins=${g%/*}
  outs=${g#*/}
  r=1
  alone=""
  with_server=""
  while [ "$r" -le "$runs" ]; do
    cost_host=""
    cost_jacktrip=""
    cost_jackd=""
    run_ours "$ins" "$outs"
    run_jacktrip "$ins" "$outs"
    if [ -z "$cost_host" ] || [ -z "$cost_jacktrip" ] || [ -z "$cost_jackd" ]; then
      echo "$ins in / $outs out, run $r: a process ended before the window closed (logs in $log)" >&2
      tail -n 5 "$log"/*.out >&2
      status=1
    else
      set -- $cost_host
      ours=$4
      set -- $cost_jacktrip
      jt=$4
      set -- $cost_jackd
      jd=$4
      both=$(echo "$jt $jd" | awk '{ printf "%.2f", $1 + $2 }')
      printf '%s in / %s out, run %d: kel-hal-host %s (ticks: user %s, kernel %s) | jacktrip -b %s %s (ticks: user %s, kernel %s) + jackd %s = %s | ours/jacktrip %s, ours/(jacktrip+jackd) %s\n' \
        "$ins" "$outs" "$r" "$ours" $(echo "$cost_host" | cut -d' ' -f1,2) "$(jacktrip_bits "$ins" "$outs")" "$jt" $(echo "$cost_jacktrip" | cut -d' ' -f1,2) \
        "$jd" "$both" "$(ratio "$ours" "$jt")" "$(ratio "$ours" "$both")"
      alone="$alone $(ratio "$ours" "$jt")"
      with_server="$with_server $(ratio "$ours" "$both")"
    fi
    r=$((r + 1))
  done
  # Both ratios over the runs that completed: lowest, median and highest.
  if [ -n "$alone" ]; then
    spread() { echo "$1" | tr ' ' '\n' | grep -v '^$' | sort -n | awk '{ v[NR] = $1 } END { printf "%s (%s to %s)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
    printf '%s in / %s out over %d runs: ours/jacktrip alone %s; ours/(jacktrip+jackd) %s\n' "$ins" "$outs" \
      "$(echo "$alone" | wc -w)" "$(spread "$alone")" "$(spread "$with_server")"
  fi
done
exit $status
