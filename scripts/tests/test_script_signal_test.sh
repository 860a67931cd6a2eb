#!/usr/bin/env bash
# scripts/test.sh sent SIGTERM while a stage builds: it ends with 143, the
# build's processes end, and neither its temporary files nor the watchers'
# pid files are left. Runs the script in a copy of the scripts folder whose
# setup and build scripts are stand-ins (the build waits until it is ended).
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tests/expect.sh"

tree=$(mktemp -d)
tmp=$(mktemp -d)
marker=test_script_signal_$$
trap 'pkill -KILL -f "$marker" 2> /dev/null; rm -rf "$tree" "$tmp"' EXIT
mkdir -p "$tree/scripts"
cp "$here/test.sh" "$here/processes.sh" "$tree/scripts/"
printf '#!/bin/sh\nexit 0\n' > "$tree/scripts/setup.sh"
cat > "$tree/scripts/build.sh" <<STUB
#!/usr/bin/env bash
touch "$tree/building"
exec -a "$marker" sleep 1000
STUB
chmod +x "$tree/scripts/"*.sh

TMPDIR=$tmp bash "$tree/scripts/test.sh" > "$tree/log" 2>&1 < /dev/null &
script=$!
while [ ! -e "$tree/building" ] && kill -0 "$script" 2> /dev/null; do sleep 0.05; done
expect "the stage's build started" '[ -e "$tree/building" ]'
kill -TERM "$script"
wait "$script"
rc=$?
expect "the script ends with 143 ($rc)" '[ "$rc" = 143 ]'
expect "the build has ended" '! pgrep -f "$marker" > /dev/null'
expect "no temporary file is left ($(ls -A "$tmp"))" '[ -z "$(ls -A "$tmp")" ]'
expect "no pid file is left ($(ls "$tree/build"))" '! ls "$tree/build"/*.pid > /dev/null 2>&1'
[ "$failed" = 0 ] || { cat "$tree/log"; exit 1; }
echo "test.sh: all signal cases passed"
