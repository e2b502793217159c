#!/usr/bin/env bash
# The main job, end to end, on the embedded defaults: a program folder in a temporary
# directory, the provider simulator on 127.0.0.1, an SQLite outbox, and Velmo installed,
# started, sending, stopped and removed under a private service-manager root.
#   scripts/demo.sh --postgresql   the same on a private PostgreSQL cluster that the
#                                  script starts (127.0.0.1, a free port) and stops
set -euo pipefail
cd "$(dirname "$0")/.."
backend=sqlite
case "${1:-}" in
  "") ;;
  --postgresql) backend=postgresql ;;
  *) echo "usage: scripts/demo.sh [--postgresql]" >&2; exit 2 ;;
esac
bin=$(realpath "${KAVAR_BUILD_DIR:-build}/bin")
for p in Velmo SC Net KavarSetup ProviderSim; do
  [ -x "$bin/$p" ] || { echo "demo: $bin/$p is missing; run scripts/build.sh first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kavar-demo.XXXXXX)
prog=$work/program
mkdir -p "$prog"
cp "$bin/Velmo" "$bin/SC" "$bin/Net" "$bin/KavarSetup" "$prog/"
export KAVAR_SCM_ROOT=$work/scm
sim_pid=""
pg_pid=""

cleanup() {
  "$prog/SC" stop Velmo >/dev/null 2>&1 || true
  "$prog/Velmo" -uninstall SILENT >/dev/null 2>&1 || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  # A fast shutdown of the demo's own cluster.
  if [ -n "$pg_pid" ]; then
    # The postmaster itself (runuser stands between it and us), then its runner.
    kill -INT "$(head -1 "$work/pg/data/postmaster.pid" 2>/dev/null)" 2>/dev/null || true
    wait "$pg_pid" 2>/dev/null || true
  fi
  [ -n "${KAVAR_DEMO_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

step "provider simulator"
"$bin/ProviderSim" --exit-with-parent >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^URL ' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^URL //p' "$work/sim.out")
[ -n "$url" ] || { echo "demo: the simulator did not start" >&2; cat "$work/sim.err" >&2; exit 1; }
echo "listening at $url"

database=(SQL_ServerName=sqlite: SQL_DBName=Kavar_SMS)
if [ "$backend" = postgresql ]; then
  step "a private PostgreSQL cluster"
  pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  [ -x "$pgbin/postgres" ] || { echo "demo: PostgreSQL is missing; run scripts/install-deps.sh" >&2; exit 1; }
  # The server refuses to run as root: as root it runs as the package's postgres user.
  as=()
  if [ "$(id -u)" -eq 0 ]; then as=(runuser -u postgres --); fi
  mkdir -p "$work/pg"
  printf '%s\n' 'demo pass' >"$work/pg/pwfile"
  [ ${#as[@]} -eq 0 ] || chown -R postgres: "$work/pg"
  chmod 755 "$work"
  "${as[@]}" "$pgbin/initdb" -D "$work/pg/data" -U kavar_demo --pwfile="$work/pg/pwfile" \
    --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 -N >"$work/pg/initdb.log"
  # A port nothing listens on; the system's own cluster, if any, keeps 5432.
  while :; do
    port=$((20000 + RANDOM % 20000))
    ss -ltn | grep -q "[:.]$port " || break
  done
  # psqlODBC as the system registers it, without the communication log that Debian's
  # entry turns on (a file in /tmp for every connection).
  mkdir -p "$work/odbc"
  odbcinst -q -d -n "PostgreSQL Unicode" | sed 's/^CommLog=.*/CommLog=0/' >"$work/odbc/odbcinst.ini"
  export ODBCSYSINI=$work/odbc
  "${as[@]}" "$pgbin/postgres" -D "$work/pg/data" -p "$port" -k "$work/pg" \
    -c listen_addresses=127.0.0.1 >"$work/pg/server.log" 2>&1 &
  pg_pid=$!
  for _ in $(seq 100); do
    "$pgbin/pg_isready" -q -h 127.0.0.1 -p "$port" && break
    sleep 0.2
  done
  "$pgbin/pg_isready" -h 127.0.0.1 -p "$port" || { cat "$work/pg/server.log" >&2; exit 1; }
  database=("SQL_ServerName=postgresql:127.0.0.1:$port" SQL_User=kavar_demo "SQL_Pass=demo pass"
            SQL_DBName=Kavar_SMS)
fi

step "settings and database"
"$prog/KavarSetup" settings SMS_PanelUser=demo SMS_PanelPass=demo-password \
  SMS_NormalNumber=30001234 SMS_ServiceNumber=30005678 SMS_ActiveServerNumber=1 \
  "${database[@]}" AutoSendSMS=1 TimerDelay=2 SVCKAVARSMS=1 \
  ActiveTimeStart=00:00 ActiveTimeEnd=23:59:59 "Provider.EndpointURL=$url"
"$prog/KavarSetup" initdb
"$prog/KavarSetup" enqueue 3 09120000003 "سلام، این پیامک آزمایشی است"
"$prog/KavarSetup" enqueue 1 09120000001 "Your order #1 has shipped & will arrive <tomorrow>"
"$prog/KavarSetup" enqueue 2 09120000002 "   "
"$prog/KavarSetup" enqueue 4 "" "no number"
"$prog/KavarSetup" outbox

step "install and start Velmo"
"$prog/Velmo" -install
"$prog/SC" config Velmo start= delayed-auto
for _ in $(seq 100); do "$prog/SC" query Velmo | grep -q RUNNING && break; sleep 0.2; done
"$prog/SC" query Velmo

step "waiting for the service to send the outbox"
# Inside the sending window (open from 00:01), every tick sends what is pending.
deadline=$((SECONDS + 150))
until "$prog/KavarSetup" outbox | grep -q '^pending: 0$'; do
  if [ $SECONDS -ge $deadline ]; then
    echo "demo: the outbox was not sent in time" >&2
    "$prog/KavarSetup" outbox >&2
    cat "$prog"/Log/*.LOG | iconv -f windows-1256 -t utf-8 >&2 || true
    exit 1
  fi
  sleep 0.5
done
"$prog/KavarSetup" outbox

step "stop and remove Velmo"
"$prog/Net" stop Velmo
"$prog/Velmo" -uninstall

step "the service's log"
iconv -f windows-1256 -t utf-8 "$prog"/Log/SVCKavarSMS_*.LOG | tr -d '\r'

grep -q '^sent: 2$' <("$prog/KavarSetup" outbox) && grep -q '^invalid: 2$' <("$prog/KavarSetup" outbox) \
  || { echo "demo: unexpected outbox state" >&2; exit 1; }
echo
echo "demo: two messages sent and moved to Sent_Item, two flagged invalid ($backend)"
