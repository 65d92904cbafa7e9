# Shared by the repository's scripts (source it, do not run it): CPython 3.14
# and 3.15, which pyenv cannot install here, as Debian's unstable suite builds
# them. They need that suite's glibc, so they run in a root directory of the
# suite of their own, entered with chroot.
#
#   ensure_unstable_root
#        makes $UR_ROOT (debootstrap of the suite with python3.14, python3.15,
#        their -dev and -venv, and a compiler), unless it is made already;
#        returns 1 with one line on stderr saying why when it cannot be made
#   unstable_python MINOR
#        prints the interpreter's path inside the root (/usr/bin/python3.14),
#        making the root first if needed; prints nothing (and the line why on
#        stderr) when it cannot be had
#   in_unstable_root CMD [ARGS...]
#        runs CMD inside the root, in the current directory, with the
#        checkout ($UR_CHECKOUT) bind-mounted at its own path, so venvs and
#        tests made inside have the paths they have outside
#
# The root lives in $FT_CACHE (as the free-threaded build does) and is made
# under a lock on $FT_CACHE/unstable-root.lock, into a staging directory beside
# it that is moved into place by one rename after its checks: a root that
# exists is a finished one.
#
# Mounts: every entry (and the set-up) runs in a mount namespace of its own
# (unshare --mount, private propagation), which mounts proc, /dev and /sys
# (--rbind) and the checkout into the root and unmounts them on the way out
# (trap, on failure too). Since the namespace dies with the command, nothing
# mounted there can outlive it or be seen from the machine, even when it is
# killed; and concurrent entries do not see each other's mounts.

UR_ROOT=$FT_CACHE/debian-sid-root
UR_LOCK=$FT_CACHE/unstable-root.lock
UR_MINORS="3.14 3.15"
# The mirror the machine's own apt uses: the suite is served from it.
UR_MIRROR=${UR_MIRROR:-$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null)}
UR_MIRROR=${UR_MIRROR:-http://deb.debian.org/debian}
UR_PACKAGES="python3.14 python3.14-dev python3.14-venv python3.15 python3.15-dev python3.15-venv g++ make cmake ninja-build git patchelf valgrind"
UR_CHECKOUT=$(cd "${BASH_SOURCE[0]%/*}/../.." && pwd)

_ur_note() {
    echo "${0##*/}: CPython 3.14/3.15 (Debian unstable root) not available: $*" >&2
}

# Runs CMD in ROOT, in directory DIR, with the checkout mounted. The mount
# script runs in its own mount namespace; the trap undoes its mounts in
# reverse order whatever CMD does.
_ur_enter() {  # ROOT DIR CMD...
    local root=$1 dir=$2
    shift 2
    unshare --mount --propagation private -- bash -c '
        root=$1 checkout=$2 dir=$3
        shift 3
        mounted=()
        cleanup() {
            local i
            for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
                umount -R "${mounted[i]}" 2>/dev/null || umount -lR "${mounted[i]}"
            done
        }
        trap cleanup EXIT
        trap "exit 130" INT TERM
        mount -t proc proc "$root/proc" && mounted+=("$root/proc") || exit 1
        for d in dev sys; do
            mount --rbind "/$d" "$root/$d" && mount --make-rslave "$root/$d" && mounted+=("$root/$d") || exit 1
        done
        if [[ -n $checkout ]]; then
            mkdir -p "$root$checkout" && mount --bind "$checkout" "$root$checkout" && mounted+=("$root$checkout") || exit 1
        fi
        # No foreign set-up leaks in: the host pip options name paths the root
        # does not have; the interpreters are on the root own PATH.
        env -u PIP_FIND_LINKS -u PIP_CONSTRAINT -u PYTHONPATH -u PYTHONHOME -u VIRTUAL_ENV \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
            chroot "$root" /bin/bash -c '\''cd "$1" && shift && exec "$@"'\'' - "$dir" "$@"
    ' - "$root" "${UR_BIND-$UR_CHECKOUT}" "$dir" "$@"
}

in_unstable_root() {
    local dir=$PWD
    # Outside the checkout the working directory has no counterpart inside.
    [[ $dir == "$UR_CHECKOUT" || $dir == "$UR_CHECKOUT"/* ]] || dir=/
    _ur_enter "$UR_ROOT" "$dir" "$@"
}

# The host files the root needs to reach the package index, brought up to date
# on every run. Each is replaced by a rename, so that a command already inside
# never reads one half written.
_ur_copy_host_files() {  # ROOT
    local file
    mkdir -p "$1/etc/ssl/certs" || return 1
    for file in /etc/resolv.conf /etc/hosts /etc/ssl/certs/ca-certificates.crt; do
        cp "$file" "$1$file.new.$$" && mv -f "$1$file.new.$$" "$1$file" || return 1
    done
}

# What a root must have to serve the scripts: both interpreters with pip's needs
# (ssl, zlib), venv, _testcapi and ctypes for the robustness checks, and the
# compiler the test builds use.
_ur_usable() {  # ROOT
    local m
    [[ -d $1/usr ]] || return 1
    for m in $UR_MINORS; do
        UR_BIND= _ur_enter "$1" / "python$m" -c 'import ssl, zlib, ctypes, _testcapi, venv, ensurepip, sysconfig
assert not sysconfig.get_config_var("Py_GIL_DISABLED")' >/dev/null 2>&1 || return 1
    done
    UR_BIND= _ur_enter "$1" / g++ --version >/dev/null 2>&1
}

# Runs with the lock held and $UR_ROOT missing.
_ur_make() {
    local stage=${UR_ROOT%/*}/.${UR_ROOT##*/}.build log=$UR_ROOT.log
    : >"$log" || { _ur_note "cannot write $log"; return 1; }
    if ! command -v debootstrap >/dev/null && command -v apt-get >/dev/null; then
        # A fresh machine has no debootstrap: the machine's own apt brings it.
        echo "${0##*/}: installing debootstrap with apt-get (log: $log)" >&2
        { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
            debootstrap debian-archive-keyring; } >>"$log" 2>&1
    fi
    command -v debootstrap >/dev/null || { _ur_note "debootstrap not found and apt-get could not install it (log: $log)"; return 1; }
    if findmnt -rn -o TARGET | grep -qF "$stage"; then
        _ur_note "something is still mounted below $stage; unmount it first"
        return 1
    fi
    rm -rf "$stage" || return 1
    echo "${0##*/}: making the Debian unstable root $UR_ROOT (a few minutes; log: $log)" >&2
    # debootstrap mounts proc and sys into the target itself: in a namespace of
    # its own those mounts cannot outlive it either.
    if ! unshare --mount --propagation private -- \
            debootstrap --variant=minbase --include=ca-certificates sid "$stage" "$UR_MIRROR" >>"$log" 2>&1; then
        _ur_note "debootstrap of sid from $UR_MIRROR failed (log: $log; the tree is kept in $stage)"
        return 1
    fi
    _ur_copy_host_files "$stage" || return 1
    # The suite's Release file is past its validity date.
    echo 'Acquire::Check-Valid-Until "false";' >"$stage/etc/apt/apt.conf.d/99valid-until"
    if ! UR_BIND= _ur_enter "$stage" / bash -c "apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $UR_PACKAGES && apt-get clean" >>"$log" 2>&1; then
        _ur_note "installing the interpreters into $stage failed (log: $log)"
        return 1
    fi
    if ! _ur_usable "$stage"; then
        _ur_note "the root lacks a module or tool the scripts need (log: $log)"
        return 1
    fi
    mv -T "$stage" "$UR_ROOT" || return 1
    echo "${0##*/}: made $UR_ROOT" >&2
}

ensure_unstable_root() {
    command -v unshare >/dev/null && command -v chroot >/dev/null ||
        { _ur_note "unshare or chroot not found"; return 1; }
    [[ $EUID == 0 ]] || { _ur_note "entering the root with chroot needs root"; return 1; }
    if [[ -e $UR_ROOT ]]; then
        _ur_copy_host_files "$UR_ROOT" 2>/dev/null
        return 0
    fi
    command -v flock >/dev/null || { _ur_note "flock not found"; return 1; }
    mkdir -p "$FT_CACHE" || { _ur_note "cannot make $FT_CACHE"; return 1; }
    (
        exec 9>"$UR_LOCK"
        if ! flock -n 9; then
            echo "${0##*/}: waiting for another process making $UR_ROOT" >&2
            flock 9
        fi
        [[ -e $UR_ROOT ]] && exit 0
        _ur_make
    )
}

# True for the minors that live in the root.
is_unstable_minor() {
    [[ " $UR_MINORS " == *" $1 "* ]]
}

unstable_python() {  # MINOR
    ensure_unstable_root || return 0
    if ! UR_BIND= _ur_enter "$UR_ROOT" / "python$1" -c '' >/dev/null 2>&1; then
        _ur_note "python$1 does not run in $UR_ROOT"
        return 0
    fi
    echo "/usr/bin/python$1"
}
