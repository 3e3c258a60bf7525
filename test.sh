#!/bin/sh
# Runs the whole test suite of a build (default build/) inside a private network namespace; tests
# that open sockets each get a namespace of their own as well.
#   ./test.sh [ctest arguments...]
set -eu
cd "$(dirname "$0")"
BUILD_DIR=${BUILD_DIR:-build}
[ -d "$BUILD_DIR" ] || { echo "test.sh: no build in $BUILD_DIR; run ./setup.sh first" >&2; exit 2; }
# Twice as many tests as cores at a time: most end-to-end cases wait on their peers, and those that
# judge real-time behaviour run alone.
exec ./tests/netns-run ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(( $(nproc) * 2 ))" "$@"
