#!/bin/sh
# The control panel against the emulated system on one machine, for the given number of seconds
# (default 60). Inside private network namespaces joined by a veth pair (enkel0 10.77.0.1 here,
# 10.77.0.2 in the peer), nothing reaches the real network and nothing of the user's configuration
# is used: kel-box-emu in the peer loops its outputs back to its inputs, the plug-in under
# kel-hal-host streams a tone to it, kel-mixer-emu is the local mixer server (its UDP side for the
# main device's bridge, its HTTP diagnostics for the self-test), and KelvaneDriverPanel serves its
# page on the loopback interface.
#   ./tools/run-panel-demo.sh [seconds] [--screenshot DIR]   (after ./setup.sh; binaries from build/ or $BUILD_DIR)
# It prints the panel's address and, once a second, what /api/status says; Ctrl-C (or the time)
# ends it with every process stopped. --screenshot DIR: headless Chromium opens the page in the
# namespace and saves PNGs of the whole page at 580x680 and 1280x800, then of the card flashing
# section after it wrote a FAT32 image (made with mkfs.fat and mtools) onto a file-backed card and
# read it back, of the module section after it installed a package signed at run time with a demo
# key into the mixer's store and, over ssh, onto the emulated box (sshd in the box's namespace with
# kel-box-shell as its forced command, as the tests' ssh rig runs it; root only), installed its next
# version and rolled that back on both, and of the module's settings form, and of the
# measurement and self-test sections after a short measurement and a self-test (the streaming pauses for the self-test, as a user stops the DAW); the demo lasts until
# the screenshots are taken.
# Needs root, or unprivileged user namespaces. PANEL_DEMO_DIR names the folder for the processes'
# output (default: <build>/panel-demo).
set -u

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build}
case "$build" in /*) ;; *) build=$(pwd)/$build ;; esac

seconds=60
shots=""
while [ $# -ge 1 ]; do
  case "$1" in
    --screenshot) [ $# -ge 2 ] || { echo "run-panel-demo: --screenshot needs a folder" >&2; exit 2; }
                  shots=$2; shift 2 ;;
    *) seconds=$1; shift ;;
  esac
done

panel_bin=$build/panel/KelvaneDriverPanel
host_bin=$build/tools/kel-hal-host
box_bin=$build/tools/kel-box-emu
box_shell=$build/tools/kel-box-shell
mixer_bin=$build/tools/kel-mixer-emu
plugin=$build/driver/KelvaneAudio.so
helper=$repo/tools/panel_demo.py
# Debian's python3-selenium belongs to the system's python3, whatever else PATH offers.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
box_name=demo-box

if [ "${KEL_PANEL_DEMO_INNER:-}" != "1" ]; then
  . "$repo/tools/demo-common.sh"
  demo_check_seconds run-panel-demo "$seconds"
  demo_check_built run-panel-demo "$repo" "$build" "$panel_bin" "$host_bin" "$box_bin" "$mixer_bin" "$plugin" \
    "$box_shell" "$build/panel/ui/index.html"
  demo_check_namespaces run-panel-demo
  command -v "$py" >/dev/null 2>&1 || { echo "run-panel-demo: python3 is needed" >&2; exit 3; }
  if [ -n "$shots" ]; then
    for f in /usr/bin/chromium /usr/bin/chromedriver; do
      [ -x "$f" ] || { echo "run-panel-demo: --screenshot needs $f (chromium, chromium-driver)" >&2; exit 3; }
    done
    "$py" -c 'import selenium' 2>/dev/null || { echo "run-panel-demo: --screenshot needs python3-selenium" >&2; exit 3; }
    mkdir -p "$shots" || exit 2
    shots=$(cd "$shots" && pwd)
  fi
  out=${PANEL_DEMO_DIR:-$build/panel-demo}
  mkdir -p "$out" || exit 2
  out=$(cd "$out" && pwd)
  rm -f "$out"/*.out "$out"/*.err "$out/hold-streaming" "$out/namespaces"
  echo "panel demo: $seconds s of the panel against an emulated stagebox and mixer server; output in $out"
  KEL_PANEL_DEMO_INNER=1 PANEL_DEMO_OUT=$out PANEL_DEMO_SHOTS=$shots \
    exec "$repo/tests/netns-run" --veth-name enkel0 "$0" "$seconds"
fi

# Inside: this namespace holds the panel, the plug-in and the mixer server; KEL_PEER_PID the box's.
# HOME, the temporary folder and the system root are private to this run.
out=$PANEL_DEMO_OUT
shots=$PANEL_DEMO_SHOTS
hold=$out/hold-streaming
printf '%s %s\n' "$(readlink /proc/self/ns/net)" "$(readlink "/proc/$KEL_PEER_PID/ns/net")" > "$out/namespaces"
# The configuration the panel writes and reads (the system-wide file) names the box the driver
# streams to, by address and by name, as choosing "Use this box" on the page does.
mkdir -p "$KEL_SYSTEM_ROOT/etc/KelvaneAudio"
printf '{ "stagebox_ip": "10.77.0.2", "server_ip": "127.0.0.1", "stagebox_node": "%s" }\n' "$box_name" \
  > "$KEL_SYSTEM_ROOT/etc/KelvaneAudio/driver_config.json"
# The panel reads the active client from the driver's log, as it finds it on a Mac.
export KEL_DRIVER_LOG_FILE=$out/driver.log

pids=""
panel_pid="" host_pid="" shots_pid="" status_pid="" sshd_pid=""
stop_pid() {  # pid: asks it to end, then ends it after 5 s
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || return 0
  i=0
  while kill -0 "$1" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
# sshd in the box's namespace: unshare holds SIGTERM back while it waits, so the signal goes to
# sshd, the first process of its own process namespace, whose end ends its sessions too.
stop_sshd() {
  [ -n "$sshd_pid" ] || return 0
  server=$(cut -d' ' -f1 "/proc/$sshd_pid/task/$sshd_pid/children" 2>/dev/null)
  [ -z "$server" ] || kill -TERM "$server" 2>/dev/null
  stop_pid "$sshd_pid"
  sshd_pid=""
}
finish() {
  trap '' INT TERM
  for p in $shots_pid $status_pid $host_pid $panel_pid; do stop_pid "$p"; done
  stop_sshd
  for p in $pids; do stop_pid "$p"; done
  exit "$1"
}
trap 'finish 130' INT TERM

start_host() {
  "$host_bin" --plugin "$plugin" --duration 86400 --tone 1000 --quiet \
    --serve-clients >> "$out/host.out" 2>> "$out/host.err" &
  host_pid=$!
}

# Module packages: a demo signer made for this run, trusted by the panel and by the mixer's store
# (for the demo only), and a removable stick below the demo's system root that the page scans.
signer=$out/demo-signer
rm -f "$signer" "$signer.pub"
ssh-keygen -q -t ed25519 -N "" -C demo -f "$signer" || finish 1
mkdir -p "$out/app/resources" "$HOME/.kelvane-audio/modules" "$KEL_SYSTEM_ROOT/mnt/DEMO-STICK" \
  "$KEL_SYSTEM_ROOT/proc/self" || finish 1
printf 'demo %s\n' "$(cut -d' ' -f1,2 "$signer.pub")" > "$out/app/resources/module_signers"
printf '22 1 8:2 / / rw - ext4 /dev/sda2 rw\n40 22 8:17 / /mnt/DEMO-STICK rw - vfat /dev/sdz1 rw\n' \
  > "$KEL_SYSTEM_ROOT/proc/self/mountinfo"
# The box over ssh, as the panel reaches a stagebox: sshd listens on the box's address in the box's
# namespace, in mount and process namespaces of its own (a fresh /run, and an account table over
# /etc/passwd whose root has /bin/sh and an empty home, as on a box), and runs kel-box-shell for
# every command, with the box's state below the demo's folder and the demo signer trusted. The
# panel's update key is the site key below the demo's system root. Without root there is no sshd:
# the page then says that no update key is set.
box_platform=""
start_box_ssh() {
  rig=$out/box-ssh
  rm -rf "$rig" && mkdir -p "$rig/box" "$rig/root-home" "$KEL_SYSTEM_ROOT/etc/KelvaneAudio" || return 1
  ssh-keygen -q -t ed25519 -N "" -C demo-box -f "$rig/host_key" &&
    ssh-keygen -q -t ed25519 -N "" -C demo-update -f "$rig/update_key" || return 1
  cp "$rig/update_key.pub" "$rig/authorized_keys" &&
    install -m 600 "$rig/update_key" "$KEL_SYSTEM_ROOT/etc/KelvaneAudio/panel_update_key" || return 1
  { echo "root:x:0:0:root:$rig/root-home:/bin/sh"; grep -v '^root:' /etc/passwd; } > "$rig/passwd" || return 1
  printf '%s\n' "Port 22" "ListenAddress 10.77.0.2" "HostKey $rig/host_key" "PidFile none" \
    "AuthorizedKeysFile $rig/authorized_keys" "PermitRootLogin prohibit-password" "PubkeyAuthentication yes" \
    "PasswordAuthentication no" "KbdInteractiveAuthentication no" "UsePAM no" "StrictModes no" "UseDNS no" \
    "PrintMotd no" "X11Forwarding no" "AllowTcpForwarding no" "AllowAgentForwarding no" "PermitTunnel no" \
    "ForceCommand '$box_shell' --state '$rig/box' --signers '$out/app/resources/module_signers'" \
    > "$rig/sshd_config" || return 1
  nsenter -t "$KEL_PEER_PID" -n unshare -m -p -f --mount-proc --kill-child=SIGKILL /bin/sh -c \
    'mount -t tmpfs -o mode=755 tmpfs /run && mkdir -m 755 /run/sshd && mount --bind "$2" /etc/passwd && exec "$0" -D -e -f "$1"' \
    /usr/sbin/sshd "$rig/sshd_config" "$rig/passwd" > "$out/sshd.out" 2> "$out/sshd.err" &
  sshd_pid=$!
  i=0
  until grep -q "Server listening on" "$out/sshd.err" 2>/dev/null; do
    if ! kill -0 "$sshd_pid" 2>/dev/null || [ $i -ge 200 ]; then
      stop_sshd
      return 1
    fi
    sleep 0.1
    i=$((i + 1))
  done
  box_platform=linux-arm64
}
if [ "$(id -u)" = "0" ] && [ -x /usr/sbin/sshd ]; then
  start_box_ssh || echo "run-panel-demo: no ssh to the box (see $out/sshd.err); the module stays on the mixer" >&2
fi
"$mixer_bin" --bind 127.0.0.1 --loopback --quiet --modules-root "$HOME/.kelvane-audio/modules" \
  --signers "$out/app/resources/module_signers" > "$out/mixer.out" 2> "$out/mixer.err" &
pids="$pids $!"
# The panel runs from a folder of its own, with its page and, in place of the privileged disk
# opener, one that opens the demo's file-backed card below the demo's system root.
app=$out/app
rm -rf "$app/ui" "$app/KelvaneDriverPanel" "$app/kel-authopen"
mkdir -p "$app" && cp "$panel_bin" "$app/" && cp -R "$build/panel/ui" "$app/ui" &&
  cp "$repo/tests/panel/app/plain_file_opener.py" "$app/kel-authopen" && chmod 755 "$app/kel-authopen" || finish 1
"$app/KelvaneDriverPanel" > "$out/panel.out" 2> "$out/panel.err" &
panel_pid=$!
url=""
i=0
while [ -z "$url" ] && [ $i -lt 200 ]; do
  url=$(head -n 1 "$out/panel.out" 2>/dev/null | grep '^http://localhost:[0-9]*/$')
  [ -n "$url" ] || { sleep 0.1; i=$((i + 1)); }
done
if [ -z "$url" ]; then
  echo "run-panel-demo: the panel printed no address (see $out/panel.err)" >&2
  finish 1
fi
# The box runs the driver's own build, as a box flashed with this release does.
stamp=$(cat "$build/build_stamp.txt" 2>/dev/null)
nsenter -t "$KEL_PEER_PID" -n "$box_bin" --name "$box_name" --loopback-delay-ms 20 --quiet \
  --build-stamp "${stamp:-kel-box-emu}" > "$out/box.out" 2> "$out/box.err" &
pids="$pids $!"
start_host

echo "panel: $url  (inside the demo's namespace; the box $box_name at 10.77.0.2)"
"$py" "$helper" status "$url" &
status_pid=$!
if [ -n "$shots" ]; then
  "$py" "$helper" shots "$url" "$shots" "$box_name" "$hold" --signer-key "$signer" \
    --stick "$KEL_SYSTEM_ROOT/mnt/DEMO-STICK" --box-platform "$box_platform" > "$out/shots.out" 2> "$out/shots.err" &
  shots_pid=$!
fi

# Once a second: the streaming pauses while the screenshots ask for it (a self-test needs the audio
# stopped) and resumes after; the run ends at its time, and not before the screenshots are taken.
elapsed=0
limit=$((seconds + 300))
while [ "$elapsed" -lt "$seconds" ] || { [ -n "$shots_pid" ] && [ "$elapsed" -lt "$limit" ]; }; do
  sleep 1
  elapsed=$((elapsed + 1))
  if [ -e "$hold" ] && [ -n "$host_pid" ]; then
    stop_pid "$host_pid"
    host_pid=""
    echo "(streaming paused for the self-test)"
  elif [ ! -e "$hold" ] && [ -z "$host_pid" ]; then
    start_host
  fi
  if [ -n "$shots_pid" ] && ! kill -0 "$shots_pid" 2>/dev/null; then
    wait "$shots_pid"
    rc=$?
    shots_pid=""
    cat "$out/shots.out"
    [ "$rc" = "0" ] || { echo "run-panel-demo: the screenshots failed (see $out/shots.err)" >&2; finish 1; }
  fi
done
[ -z "$shots_pid" ] || { echo "run-panel-demo: the screenshots took too long" >&2; finish 1; }
finish 0
