# Shared by the maintainer scripts (package.sh puts it in front of each of them).
prefix=/opt/kavar
state=/var/lib/kavar
unit=kavar-services.service
restart_list=$state/restart-after-upgrade

# The services registered with a program of this folder (normally just Velmo).
package_services() {
    [ -x "$prefix/SC" ] || return 0
    "$prefix/SC" query state= all 2>/dev/null | sed -n 's/^SERVICE_NAME: //p' |
        while IFS= read -r name; do
            if "$prefix/SC" qc "$name" 2>/dev/null |
                grep -q "^ *BINARY_PATH_NAME *: \"\{0,1\}$prefix/"; then
                printf '%s\n' "$name"
            fi
        done
}

service_state() {
    "$prefix/SC" query "$1" 2>/dev/null | sed -n 's/^ *STATE *: *[0-9]* *//p'
}

# Stops a service and waits for it; one that does not stop in time is killed, so that a
# removal never hangs on it.
stop_service() {
    [ "$(service_state "$1")" != STOPPED ] || return 0
    echo "kavarsms: stopping the service $1"
    timeout 120 "$prefix/Net" stop "$1" >/dev/null 2>&1 || true
    [ "$(service_state "$1")" != STOPPED ] || return 0
    pid=$("$prefix/SC" queryex "$1" 2>/dev/null | sed -n 's/^ *PID *: *//p')
    if [ -n "$pid" ] && [ "$pid" != 0 ]; then
        echo "kavarsms: the service $1 did not stop; ending its process $pid"
        kill -KILL "$pid" 2>/dev/null || true
    fi
    n=0
    while [ "$(service_state "$1")" != STOPPED ] && [ $n -lt 40 ]; do
        sleep 0.25
        n=$((n + 1))
    done
}

# The processes running a program of this folder, optionally only those named.
program_pids() {
    for dir in /proc/[0-9]*; do
        exe=$(readlink "$dir/exe" 2>/dev/null) || continue
        exe=${exe% (deleted)}
        case "$exe" in
        "$prefix"/*) ;;
        *) continue ;;
        esac
        if [ $# -gt 0 ]; then
            case " $* " in
            *" ${exe#"$prefix"/} "*) ;;
            *) continue ;;
            esac
        fi
        echo "${dir#/proc/}"
    done
}

# Ends the programs of this folder that are still open (the control panel, a batch runner):
# asked first, ended after 5 s.
close_programs() {
    pids=$(program_pids "$@")
    [ -n "$pids" ] || return 0
    echo "kavarsms: closing the programs still running from $prefix (process" $pids")"
    kill -TERM $pids 2>/dev/null || true
    n=0
    while [ -n "$(program_pids "$@")" ]; do
        if [ $n -eq 20 ]; then
            kill -KILL $(program_pids "$@") 2>/dev/null || true
        elif [ $n -ge 40 ]; then
            break
        fi
        sleep 0.25
        n=$((n + 1))
    done
}
