#!/usr/bin/env bash
# Runs a program against a private PulseAudio daemon of its own:
#   with-pulse.sh program args...
# The daemon has a null sink "nullsink" (the default sink) and a pipe source
# "speech" (16 kHz mono s16le) fed through the fifo $QIV_PULSE_FIFO; clients
# reach it through $PULSE_SERVER. The daemon stops with the program.
set -euo pipefail
dir=$(mktemp -d /tmp/qiv-pulse.XXXXXX)
pulse_pid=
cleanup() {
  if [ -n "$pulse_pid" ]; then kill "$pulse_pid" 2>/dev/null || true; wait "$pulse_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -m 0700 -p "$dir/run" "$dir/home"
# A daemon run as root refuses to start without --system unless told it may.
XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
  --use-pid-file=no --disallow-exit --disable-shm=yes \
  -L "module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
  -L "module-null-sink sink_name=nullsink" \
  -L "module-pipe-source source_name=speech file=$dir/src.fifo format=s16le rate=16000 channels=1" \
  -L "module-always-sink" \
  >"$dir/pulse.log" 2>&1 &
pulse_pid=$!
export PULSE_SERVER="unix:$dir/native" QIV_PULSE_FIFO="$dir/src.fifo"
for _ in $(seq 200); do
  [ -S "$dir/native" ] && [ -p "$dir/src.fifo" ] && break
  if ! kill -0 "$pulse_pid" 2>/dev/null; then cat "$dir/pulse.log" >&2; exit 1; fi
  sleep 0.05
done
[ -S "$dir/native" ] || { echo "with-pulse.sh: the sound server did not start" >&2; cat "$dir/pulse.log" >&2; exit 1; }
# The fifo source becomes the default source, the null sink the default sink.
pactl set-default-source speech >/dev/null 2>&1 || true
pactl set-default-sink nullsink >/dev/null 2>&1 || true
[ -n "${QIV_PULSE_DEBUG:-}" ] && cat "$dir/pulse.log" >&2
set +e
"$@"
rc=$?
set -e
exit $rc
