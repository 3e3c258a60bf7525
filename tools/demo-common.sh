# Checks the demo scripts in tools/ share; sourced by them (". tools/demo-common.sh"), not run.
# Each check prints its reason as "NAME: ..." on standard error and exits on failure.

# A whole number of seconds from 1 to 86400 (exit 2 otherwise).
demo_check_seconds() {  # name value
  case "$2" in
    '' | *[!0-9]*) echo "usage: $1 [seconds]   (a whole number of seconds)" >&2; exit 2 ;;
  esac
  if [ "$2" -lt 1 ] || [ "$2" -gt 86400 ]; then
    echo "$1: seconds must be from 1 to 86400" >&2
    exit 2
  fi
}

# Every file exists (exit 2 with the build command otherwise).
demo_check_built() {  # name repo build file...
  _name=$1 _repo=$2 _build=$3
  shift 3
  for _f in "$@"; do
    if [ ! -f "$_f" ]; then
      echo "$_name: $_f is missing; build first (./setup.sh, or cmake --build ${_build#$_repo/})" >&2
      exit 2
    fi
  done
}

# The tools for private network namespaces exist and this user may make them (exit 3 otherwise).
demo_check_namespaces() {  # name
  for _tool in unshare nsenter ip; do
    command -v "$_tool" >/dev/null 2>&1 || { echo "$1: '$_tool' is needed (util-linux, iproute2)" >&2; exit 3; }
  done
  if [ "$(id -u)" != "0" ] && ! unshare -rn true 2>/dev/null; then
    echo "$1: private network namespaces need root here: run it with sudo, or allow unprivileged" >&2
    echo "user namespaces (sysctl kernel.unprivileged_userns_clone=1 / user.max_user_namespaces > 0)." >&2
    exit 3
  fi
}
