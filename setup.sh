#!/bin/sh
# Installs every build and test dependency from Debian's packages, then builds into build/.
#   ./setup.sh            release build with tests and benchmarks
# Environment: BUILD_DIR (default build), CMAKE_ARGS (extra configure arguments), SKIP_APT=1.
set -eu
cd "$(dirname "$0")"

if [ "${SKIP_APT:-0}" != "1" ]; then
  SUDO=""
  [ "$(id -u)" = "0" ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends \
    build-essential cmake ninja-build pkg-config git \
    clang libclang-rt-14-dev ccache lld \
    libgtest-dev libgmock-dev googletest libbenchmark-dev \
    nlohmann-json3-dev zlib1g-dev libzip-dev libncurses-dev \
    iproute2 util-linux procps \
    linuxptp libsamplerate0-dev libsoxr-dev libspeexdsp-dev \
    chromium chromium-driver python3-selenium tmux \
    libssl-dev dosfstools mtools pigz openssl nftables \
    openssh-client zip unzip python3 \
    jackd2 jacktrip \
    >/dev/null
  # The ssh server runs only in the box test rig, inside a test namespace: its package may not start
  # (or restart) a system sshd, so a policy-rc.d that answers 101 stands while it is installed.
  policy=/usr/sbin/policy-rc.d
  saved=""
  if [ -e "$policy" ] || [ -L "$policy" ]; then
    saved=$(mktemp /tmp/kel-policy-rc.d.XXXXXX)
    $SUDO cp -a "$policy" "$saved"
  fi
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  status=0
  $SUDO apt-get install -y -qq --no-install-recommends openssh-server >/dev/null || status=$?
  if [ -n "$saved" ]; then
    $SUDO mv -f "$saved" "$policy"
  else
    $SUDO rm -f "$policy"
  fi
  [ "$status" = 0 ] || exit "$status"
fi

BUILD_DIR=${BUILD_DIR:-build}
# The compile cache (in ~/.cache/ccache, outside the clone) keys on paths relative to this tree, so
# a fresh clone on the same machine reuses what an earlier one compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}" CCACHE_NOHASHDIR=1
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j "$(nproc)"
