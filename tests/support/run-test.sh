#!/usr/bin/env bash
# Runs one test program in a clean per-user environment.
#   run-test.sh [--netns] [--xvfb] [--keyring | --no-keyring] -- program args...
# --netns       all of it in a network namespace with only a loopback
#               interface (QIV_NETNS=1), or as usual when none can be made
#               (QIV_NETNS=0)
# --xvfb        its own X server on a display it picks itself
# --keyring     a private D-Bus session with an unlocked gnome-keyring
# --no-keyring  a private D-Bus session with no secret service on it
set -euo pipefail

xvfb=0 keyring=none netns=0
all_arguments=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --netns) netns=1 ;;
    --xvfb) xvfb=1 ;;
    --keyring) keyring=yes ;;
    --no-keyring) keyring=no ;;
    --) shift; break ;;
    *) echo "run-test.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

here=$(cd "$(dirname "$0")" && pwd)
if [ "$netns" = 1 ] && [ -z "${QIV_NETNS:-}" ]; then
  # Made before the X server and the D-Bus session, whose abstract sockets
  # belong to the namespace they start in.
  if unshare -n true 2>/dev/null; then
    exec unshare -n -- /bin/sh -c 'ip link set lo up && QIV_NETNS=1 exec "$0" "$@"' "$here/run-test.sh" \
      "${all_arguments[@]}"
  fi
  export QIV_NETNS=0
fi
scratch=$(mktemp -d /tmp/qiv-test.XXXXXX)
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$scratch" ${reports:+"$reports"}
}
trap cleanup EXIT
# What the test sees lies below QIV_TEST_SCRATCH; this script keeps its own
# files (the X server's) beside it.
export QIV_TEST_SCRATCH="$scratch/test"
export HOME="$QIV_TEST_SCRATCH/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache" XDG_RUNTIME_DIR="$QIV_TEST_SCRATCH/run"
# A fresh scratch folder and home, also for a second run of the program.
fresh_scratch() {
  rm -rf "$QIV_TEST_SCRATCH"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$HOME/Documents"
  mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
}
fresh_scratch
unset DBUS_SESSION_BUS_ADDRESS

# Leaks are reported for our code; the desktop libraries keep process-long
# caches that LeakSanitizer cannot tell from leaks (lsan.supp names them).
# They are told apart by the libraries' frames, which only a full unwind of
# each allocation reaches, Debian's libraries keeping no frame pointers: at
# most 16 frames, as the frames the suppressions name lie within them.
# Such an unwind costs about as much as the test's own work where it
# allocates much. So a test without a display (no toolkit, few library
# caches) checks its leaks in two steps: its processes first run with the
# frame-pointer unwinder and write their reports into a folder; a run whose
# processes reported no leak, or only GLib's abandoned quark tables
# (leak_reports.py), passes, and a run with any other leak runs once more
# with full stacks, whose outcome is the verdict. The toolkit's programs
# would nearly always need that second run: they unwind fully from the
# start. A test that sets its own sanitiser options runs once with them.
full_unwind_asan="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:fast_unwind_on_malloc=0:malloc_context_size=16"
suppressions="suppressions=${QIV_LSAN_SUPPRESSIONS:-$here/lsan.supp}:print_suppressions=0"
two_step_leak_check=0
if [ "$xvfb" = 0 ] && [ -z "${ASAN_OPTIONS:-}" ] && [ -z "${LSAN_OPTIONS:-}" ]; then
  two_step_leak_check=1
  # Writable by every process the test starts, those that drop root too.
  reports=$(mktemp -d /tmp/qiv-sanitizer.XXXXXX)
  chmod 1777 "$reports"
  export ASAN_OPTIONS="${full_unwind_asan/fast_unwind_on_malloc=0/fast_unwind_on_malloc=1}"
  export LSAN_OPTIONS="$suppressions:exitcode=0:log_path=$reports/report"
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-$full_unwind_asan}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-$suppressions}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# GLib must not hide errors behind its slice allocator, nor look up proxies.
export G_SLICE=always-malloc G_DEBUG=gc-friendly GIO_USE_VFS=local
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory

cmd=("$@")
# The program under test: the first word unless that is a wrapper of this
# folder (with-pulse.sh).
program=$1
[ "$(dirname "$(realpath -- "$program" 2>/dev/null)")" != "$here" ] || program=${2:-$1}
case "$keyring" in
  yes) cmd=(dbus-run-session -- "$here/with-keyring.sh" "${cmd[@]}") ;;
  no)  cmd=(dbus-run-session --config-file="$here/dbus-no-services.conf" -- "${cmd[@]}") ;;
esac
if [ "$xvfb" = 1 ]; then
  # The server takes the first free display and writes its number once it
  # accepts clients; choosing a number before starting it races with other
  # tests starting theirs at the same moment. -noreset: by default the server
  # resets when its last client leaves, and a client that connects during the
  # reset (the test opening its display just as the accessibility bus's
  # launcher closes its own) waits for its connection's answer forever.
  # Under heavy load the server can die while it starts (its keymap
  # compiler, a child process of its own, failing: "Keyboard initialization
  # failed"), or not be ready in time: it is started afresh a few times, each
  # given a bounded wait, before the test gives up.
  for attempt in 1 2 3 4; do
    : >"$scratch/display"
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$scratch/display" 2>"$scratch/xvfb.log" &
    xvfb_pid=$!
    for _ in $(seq 600); do
      [ -s "$scratch/display" ] && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    [ -s "$scratch/display" ] && break
    if kill -0 "$xvfb_pid" 2>/dev/null; then
      echo "run-test.sh: Xvfb gave no display within 60 s (attempt $attempt)" >&2
      kill "$xvfb_pid" 2>/dev/null || true
    else
      echo "run-test.sh: Xvfb did not start (attempt $attempt)" >&2
    fi
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
    cat "$scratch/xvfb.log" >&2
    [ "$attempt" = 4 ] || sleep "$attempt"
  done
  [ -s "$scratch/display" ] || { echo "run-test.sh: Xvfb could not be started" >&2; exit 1; }
  export DISPLAY=":$(head -n 1 "$scratch/display")"
fi
status=0
started=$EPOCHREALTIME
"${cmd[@]}" || status=$?
if [ "$two_step_leak_check" = 1 ]; then
  verdict=0
  /usr/bin/python3 "$here/leak_reports.py" "$reports" || verdict=$?
  if [ "$status" = 0 ] && [ "$verdict" = 1 ]; then
    echo "run-test.sh: leaks reported with short stacks; running again with full stacks to judge them" >&2
    export ASAN_OPTIONS="$full_unwind_asan" LSAN_OPTIONS="$suppressions"
    fresh_scratch
    status=0
    "${cmd[@]}" || status=$?
  elif [ "$status" = 0 ] && [ "$verdict" != 0 ]; then
    status=$verdict
  fi
fi
if [ -n "${QIV_TEST_CPU_LOG:-}" ]; then
  # One line a program: its name, wall seconds, and the user and system CPU
  # seconds of it and of every process it waited for, to find where a run's
  # time goes.
  # `times` only in this shell itself: in a pipe it would speak of a subshell.
  times >"$scratch/times"
  tail -n 1 "$scratch/times" | tr 'ms' '  ' |
    awk -v name="$(basename "$program")" -v wall="$(awk "BEGIN { print $EPOCHREALTIME - $started }")" \
      '{ printf "%s %.1f %.1f %.1f\n", name, wall, $1 * 60 + $2, $3 * 60 + $4 }' >>"$QIV_TEST_CPU_LOG"
fi
exit "$status"
