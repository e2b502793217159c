#!/usr/bin/env bash
# Proves the Debian package on this machine, for real: builds it from the programs of a
# build folder, installs it with apt-get, runs the main job against the installed programs
# (settings, database, service install, sending through the provider simulator, stop,
# removal), upgrades to the same package with a higher version while the service runs,
# removes it while the control panel is open, purges it, and checks that no process of the
# package runs and no file outside the package's own remains. Then a half-finished
# scripts/install.sh install is repaired by running it again, and undone.
#
#   scripts/package-test.sh --change-this-machine [--bin build-release/bin]
#
# It installs into /opt, /usr, /lib and /etc and needs root: it refuses to run without the
# flag (.ci/run gives it on the CI machine), and refuses to touch a machine on which
# KavarSMS is installed already.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

allowed=0
bin=build-release/bin
while [ $# -gt 0 ]; do
  case "$1" in
    --change-this-machine) allowed=1; shift ;;
    --bin) bin=$2; shift 2 ;;
    *) echo "package-test: unknown option $1" >&2; exit 2 ;;
  esac
done
fail() { echo "package-test: $*" >&2; exit 1; }
[ "$allowed" -eq 1 ] || fail "this installs and purges the package on this machine; give" \
  "--change-this-machine if that is what you want"
[ "$(id -u)" -eq 0 ] || fail "run as root"
if dpkg-query -W -f='${Status}' kavarsms 2>/dev/null | grep -qv 'not-installed'; then
  fail "kavarsms is installed on this machine; this test leaves it alone"
fi
for path in /opt/kavar /var/lib/kavar /etc/systemd/system/kavar-services.service; do
  [ ! -e "$path" ] || fail "$path exists; this test leaves an existing install alone"
done
bin=$(realpath "$bin")
[ -x "$bin/ProviderSim" ] || fail "$bin/ProviderSim is missing; build first"

prog=/opt/kavar
work=$(mktemp -d /tmp/kavar-package-test.XXXXXX)
chmod 0755 "$work"  # apt reads the packages as its own unprivileged user
sim_pid=""
panel_pid=""
script_target=""
started=$SECONDS
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -y -q -o DPkg::Lock::Timeout=600)
unset KAVAR_SCM_ROOT  # the installed programs use the machine's service manager

cleanup() {
  local rc=$?
  [ -z "$panel_pid" ] || kill "$panel_pid" 2>/dev/null || true
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  if [ $rc -ne 0 ]; then
    echo "package-test: failed; undoing what it installed" >&2
    [ ! -f /var/lib/kavar/scm/EventLog.log ] || tail -n 20 /var/lib/kavar/scm/EventLog.log >&2
    "${apt[@]}" purge kavarsms >/dev/null 2>&1 || dpkg --purge --force-all kavarsms >/dev/null 2>&1 || true
    rm -rf /opt/kavar /var/lib/kavar
    if [ -n "$script_target" ]; then
      systemctl disable kavar-services.service >/dev/null 2>&1 || true
      rm -f /etc/systemd/system/kavar-services.service /usr/share/applications/kavarsms.desktop
    fi
  fi
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT

step() { printf '\n== %s (%ds)\n' "$*" $((SECONDS - started)); }
state() { "$prog/SC" query Velmo 2>/dev/null | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
pid_of_velmo() { "$prog/SC" queryex Velmo 2>/dev/null | sed -n 's/^ *PID *: *//p'; }
count() { "$prog/KavarSetup" outbox | sed -n "s/^$1: //p"; }
velmo_is() { [ "$(state)" = "$1" ]; }
outbox_is() { [ "$(count "$1")" = "$2" ]; }
wait_until() {  # wait_until SECONDS WHAT COMMAND...: runs COMMAND until it succeeds
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "timed out waiting: $what"
    sleep 0.5
  done
}
package_processes() {
  local dir exe
  for dir in /proc/[0-9]*; do
    exe=$(readlink "$dir/exe" 2>/dev/null) || continue
    case "$exe" in "$prog"/*) echo "${dir#/proc/} $exe" ;; esac
  done
}
# The files of the machine, less what apt and dpkg keep for themselves.
snapshot() {
  find /etc /opt /usr /lib /var -xdev \( -path /var/lib/dpkg -o -path /var/lib/apt \
    -o -path /var/cache -o -path /var/log -o -path /var/tmp -o -path /var/mail \) -prune \
    -o -print 2>/dev/null | sort
}
# What is on the machine now and was not before, less the files of installed packages.
left_over() {
  snapshot >"$work/after"
  cat /var/lib/dpkg/info/*.list | sort -u >"$work/owned"
  comm -13 "$work/before" "$work/after" | comm -23 - "$work/owned"
}

step "build the package and the same package with a higher version"
version=$(sed -n 's/^project(KavarSMS VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
scripts/package.sh --bin "$bin" --out "$work"
scripts/package.sh --bin "$bin" --out "$work" --version "$version+1" --no-lintian
deb=$work/kavarsms_${version}_amd64.deb

step "the package's dependencies, then a list of the machine's files"
"${apt[@]}" update -qq
wants=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
"${apt[@]}" satisfy "$wants${recommends:+, $recommends}" >/dev/null
snapshot >"$work/before"
[ "$(wc -l <"$work/before")" -gt 1000 ] || fail "could not list the machine's files"

step "apt-get install ./kavarsms_${version}_amd64.deb"
(cd "$work" && "${apt[@]}" install "./kavarsms_${version}_amd64.deb") | tee "$work/install.out"
for p in KavarSMS Velmo SC Net KavarShell KavarSetup; do
  [ -x "$prog/$p" ] || fail "$prog/$p was not installed"
done
for f in /lib/systemd/system/kavar-services.service /usr/share/applications/kavarsms.desktop \
  /usr/share/man/man8/SC.8.gz /usr/share/man/man8/Net.8.gz /usr/share/man/man8/Velmo.8.gz \
  /usr/share/man/man1/KavarSetup.1.gz; do
  [ -f "$f" ] || fail "$f was not installed"
done
[ -d /var/lib/kavar/scm ] || fail "the service manager's folder was not created"
[ -L /etc/systemd/system/multi-user.target.wants/kavar-services.service ] ||
  fail "the start-up unit was not enabled"
if [ ! -d /run/systemd/system ]; then
  grep -q 'boot start is not set up' "$work/install.out" ||
    fail "without a running systemd the install did not say that boot start is not set up"
fi

step "a half-finished install (the unit missing) is repaired by installing again"
rm /lib/systemd/system/kavar-services.service
(cd "$work" && "${apt[@]}" install --reinstall "./kavarsms_${version}_amd64.deb") >/dev/null
[ -f /lib/systemd/system/kavar-services.service ] || fail "the unit was not restored"

step "provider simulator (from the build folder)"
"$bin/ProviderSim" --exit-with-parent >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
wait_until 10 "the simulator's URL" grep -q '^URL ' "$work/sim.out"
url=$(sed -n 's/^URL //p' "$work/sim.out")

step "settings, database and messages with the installed KavarSetup"
"$prog/KavarSetup" settings SMS_PanelUser=ci SMS_PanelPass=ci-password \
  SMS_NormalNumber=30001234 SMS_ServiceNumber=30005678 SMS_ActiveServerNumber=1 \
  SQL_ServerName=sqlite: SQL_DBName=Kavar_SMS AutoSendSMS=1 TimerDelay=2 SVCKAVARSMS=1 \
  ActiveTimeStart=00:00 ActiveTimeEnd=23:59:59 "Provider.EndpointURL=$url"
"$prog/KavarSetup" initdb
"$prog/KavarSetup" enqueue 1 09120000001 "سلام، این پیامک آزمایشی است"
"$prog/KavarSetup" enqueue 2 09120000002 "Your order #2 has shipped"
"$prog/KavarSetup" enqueue 3 "" "no number"

step "install the service and let it send"
"$prog/Velmo" -install
wait_until 60 "Velmo running" velmo_is RUNNING
wait_until 150 "the outbox sent" outbox_is pending 0
[ "$(count sent)" = 2 ] && [ "$(count invalid)" = 1 ] || fail "unexpected outbox: $("$prog/KavarSetup" outbox)"
"$prog/KavarSetup" outbox

step "upgrade to ${version}+1 while the service runs"
config_sum=$(md5sum <"$prog/KavarConfig.ini")
log=$(ls "$prog"/Log/SVCKavarSMS_*.LOG | head -n 1)
cp "$log" "$work/log-before"
old_pid=$(pid_of_velmo)
(cd "$work" && "${apt[@]}" install "./kavarsms_${version}+1_amd64.deb") | tee "$work/upgrade.out"
[ "$(dpkg-query -W -f='${Version}' kavarsms)" = "$version+1" ] || fail "the upgrade did not land"
[ "$(md5sum <"$prog/KavarConfig.ini")" = "$config_sum" ] || fail "the upgrade changed KavarConfig.ini"
[ -f "$prog/Kavar_SMS.sqlite" ] && [ "$(count sent)" = 2 ] || fail "the upgrade lost the database"
cmp -s -n "$(stat -c %s "$work/log-before")" "$work/log-before" "$log" ||
  fail "the upgrade lost the service's log"
wait_until 60 "Velmo running again" velmo_is RUNNING
[ "$(pid_of_velmo)" != "$old_pid" ] || fail "the service was not restarted on the new programs"
"$prog/KavarSetup" enqueue 4 09120000004 "after the upgrade"
wait_until 150 "a message sent after the upgrade" outbox_is sent 3

step "stop the service, remove and install it again"
"$prog/Net" stop Velmo
"$prog/Velmo" -uninstall
wait_until 30 "Velmo removed" sh -c "! '$prog/SC' query Velmo >/dev/null 2>&1"
"$prog/Velmo" -install
wait_until 60 "Velmo running" velmo_is RUNNING

step "apt-get remove while the control panel is open and the service runs"
QT_QPA_PLATFORM=offscreen "$prog/KavarSMS" >"$work/panel.out" 2>&1 &
panel_pid=$!
sleep 3
kill -0 "$panel_pid" 2>/dev/null || { cat "$work/panel.out" >&2; fail "the panel did not stay open"; }
remove_started=$SECONDS
timeout 300 "${apt[@]}" remove kavarsms | tee "$work/remove.out" || fail "the removal hung or failed"
echo "removal took $((SECONDS - remove_started)) s"
wait "$panel_pid" 2>/dev/null || true
panel_pid=""
[ -z "$(package_processes)" ] || fail "processes of the package still run: $(package_processes)"
[ -z "$(ls -A /var/lib/kavar/scm/services 2>/dev/null)" ] || fail "the service is still registered"
for kept in KavarConfig.ini Kavar_SMS.sqlite "Log/$(basename "$log")"; do
  [ -f "$prog/$kept" ] || fail "the removal deleted $kept"
done

step "apt-get purge"
"${apt[@]}" purge kavarsms
[ -z "$(package_processes)" ] || fail "processes of the package still run: $(package_processes)"
left=$(left_over)
[ -z "$left" ] || fail "files left after the purge:"$'\n'"$left"
! dpkg-statoverride --list /opt/kavar >/dev/null || fail "the owner override of /opt/kavar is left"
echo "nothing of the package is left"

step "scripts/install.sh: a half-finished install is repaired by running it again"
if [ -d /etc/systemd/system ]; then
  target=$work/opt-kavar
  script_target=$target
  scripts/install.sh --bin "$bin" --prefix "$target" >/dev/null
  rm /etc/systemd/system/kavar-services.service
  scripts/install.sh --bin "$bin" --prefix "$target" | tail -n 3
  grep -q "^ExecStart=$target/SC boot$" /etc/systemd/system/kavar-services.service ||
    fail "install.sh did not restore the unit"
  systemctl disable kavar-services.service >/dev/null 2>&1 || true
  rm -f /etc/systemd/system/kavar-services.service /usr/share/applications/kavarsms.desktop
  rm -rf /var/lib/kavar "$target"
  left=$(left_over)
  [ -z "$left" ] || fail "files left after undoing install.sh:"$'\n'"$left"
else
  echo "skipped: this machine has no /etc/systemd/system"
fi

step "done"
echo "package-test: install, main job, upgrade, removal with the panel open and purge passed"
