# Shared by the repository's scripts (source it, do not run it): a free-threaded
# CPython 3.13 ("3.13t"), which pyenv cannot install here, built from the
# upstream tarball of Debian's python3.13 source package and kept in a cache.
#
#   ensure_free_threaded PREFIX [CONFIGURE_ARGS...]
#        makes PREFIX a `--disable-gil` build of CPython $FT_VERSION (with the
#        given configure arguments too), unless it is one already; returns 1
#        with one line on stderr saying why when it cannot be built here
#   free_threaded_python
#        prints the default build's python3.13t ($FT_CACHE/python-${FT_VERSION}t),
#        building it first if needed; prints nothing (and the line why on
#        stderr) when it cannot be had
#
# The private apt sources list and lists, the downloaded source package and its
# log (fetch.log) live in $FT_CACHE (${XDG_CACHE_HOME:-$HOME/.cache}/vorlane-ft),
# as does the default prefix; each prefix has its build log (PREFIX.log) and,
# while it is built, its working tree (.NAME.build) beside it.
# A build runs under a lock on $FT_CACHE/build.lock, so scripts started side by
# side build once and the others wait for it. It is installed into a staging
# directory (make install DESTDIR=...) and moved to PREFIX by one rename only
# after it has passed its checks: a PREFIX that exists is a finished build,
# and an interrupted or failed one leaves no PREFIX behind.
#
# Source and trust: apt reads a sources list of our own, passed with -o options
# so that the machine's apt configuration, lists and caches stay untouched. apt
# checks the suite's InRelease signature against Debian's archive keyring named
# by signed-by (an unsigned or wrongly signed suite makes `apt-get update` fail,
# and apt-get source refuses files from an unauthenticated source); InRelease
# holds the SHA256 of the Sources index, which holds the SHA256 of the .dsc and
# of the tarballs, and apt-get source checks every downloaded file against it.
# Only the upstream tarball is used (no Debian patches); its SHA256 is checked
# once more against the .dsc before it is unpacked, so a tarball lying in the
# cache is never built unless it is the one the signed index names.

FT_VERSION=3.13.5
FT_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/vorlane-ft
FT_SUITE="http://deb.debian.org/debian trixie main"
FT_KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg

# What a build must have to serve the scripts: free-threaded, pip's needs
# (ssl, zlib), venv, and _testcapi and ctypes for the robustness checks.
_ft_usable() {  # PYTHON
    "$1" -c 'import sysconfig, ssl, zlib, ctypes, _testcapi, venv, ensurepip
assert sysconfig.get_config_var("Py_GIL_DISABLED") == 1' >/dev/null 2>&1
}

_ft_note() {
    echo "${0##*/}: free-threaded CPython $FT_VERSION (3.13t) is not available: $*" >&2
}

# Downloads the source package into $FT_CACHE; prints the verified tarball.
_ft_fetch() {  # LOG
    local log=$1 apt tarball dsc sum
    command -v apt-get >/dev/null || { _ft_note "apt-get not found"; return 1; }
    [[ -r $FT_KEYRING ]] || { _ft_note "no Debian archive keyring at $FT_KEYRING"; return 1; }
    mkdir -p "$FT_CACHE/lists/partial" || return 1
    echo "deb-src [signed-by=$FT_KEYRING] $FT_SUITE" >"$FT_CACHE/sources.list" || return 1
    apt=(-o "Dir::Etc::SourceList=$FT_CACHE/sources.list" -o Dir::Etc::SourceParts=/dev/null
         -o "Dir::State::Lists=$FT_CACHE/lists")
    if ! (cd "$FT_CACHE" && apt-get "${apt[@]}" update && apt-get "${apt[@]}" source --download-only python3.13) >"$log" 2>&1; then
        _ft_note "fetching Debian's python3.13 source failed (no network or no deb-src access?; log: $log)"
        return 1
    fi
    tarball=python3.13_$FT_VERSION.orig.tar.xz
    dsc=$(ls -t "$FT_CACHE"/python3.13_"$FT_VERSION"-*.dsc 2>/dev/null | head -n 1)
    if [[ ! -f $FT_CACHE/$tarball || -z $dsc ]]; then
        _ft_note "Debian's python3.13 source is no longer $FT_VERSION (see $log; FT_VERSION is set in scripts/lib/free-threaded.sh)"
        return 1
    fi
    # The Checksums-Sha256 line of the tarball in the .dsc apt has just verified.
    sum=$(awk -v f="$tarball" '/^Checksums-Sha256:/ {s = 1; next} /^[^ ]/ {s = 0} s && $3 == f {print $1}' "$dsc")
    if [[ -z $sum ]] || ! echo "$sum  $FT_CACHE/$tarball" | sha256sum --check --status; then
        _ft_note "$tarball does not match the SHA256 in ${dsc##*/}"
        return 1
    fi
    echo "$FT_CACHE/$tarball"
}

# Configures, builds and installs into a staging directory, checks the result
# and moves it into place. Runs with the lock held and PREFIX missing.
_ft_build() {  # PREFIX CONFIGURE_ARGS...
    local prefix=$1 name work log tarball stage
    shift
    name=${prefix##*/}
    # Beside the prefix, so that moving the staged build there is one rename.
    work=${prefix%/*}/.$name.build
    log=$prefix.log
    tarball=$(_ft_fetch "$FT_CACHE/fetch.log") || return 1
    mkdir -p "${prefix%/*}" && : >"$log" || { _ft_note "cannot write $log"; return 1; }
    echo "${0##*/}: building free-threaded CPython $FT_VERSION into $prefix (a few minutes; log: $log)" >&2
    stage=$work/stage
    rm -rf "$work" && mkdir -p "$work" || return 1
    if ! (
        set -e
        tar -xf "$tarball" -C "$work"
        cd "$work/Python-$FT_VERSION"
        ./configure --disable-gil --prefix="$prefix" "$@"
        make -j"$(nproc)"
        make install DESTDIR="$stage"
    ) >>"$log" 2>&1; then
        _ft_note "building it failed (log: $log; the tree is kept in $work)"
        return 1
    fi
    if ! _ft_usable "$stage$prefix/bin/python3.13t"; then
        _ft_note "the build lacks a module the scripts need (ssl, zlib, ctypes, _testcapi; log: $log)"
        return 1
    fi
    mv -T "$stage$prefix" "$prefix" || return 1
    rm -rf "$work"
    echo "${0##*/}: built $prefix/bin/python3.13t" >&2
}

ensure_free_threaded() {  # PREFIX [CONFIGURE_ARGS...]
    local prefix=$1
    shift
    [[ $prefix == /* ]] || { _ft_note "the prefix must be an absolute path: $prefix"; return 1; }
    if [[ -e $prefix ]]; then
        _ft_usable "$prefix/bin/python3.13t" && return 0
        _ft_note "$prefix exists but is not a usable free-threaded build (remove it to rebuild)"
        return 1
    fi
    command -v flock >/dev/null || { _ft_note "flock not found"; return 1; }
    mkdir -p "$FT_CACHE" || { _ft_note "cannot make $FT_CACHE"; return 1; }
    (
        exec 9>"$FT_CACHE/build.lock"
        if ! flock -n 9; then
            echo "${0##*/}: waiting for another process building into $FT_CACHE" >&2
            flock 9
        fi
        # It may have been built while this one waited.
        if [[ -e $prefix ]]; then
            _ft_usable "$prefix/bin/python3.13t" && exit 0
            _ft_note "$prefix exists but is not a usable free-threaded build (remove it to rebuild)"
            exit 1
        fi
        _ft_build "$prefix" "$@"
    )
}

free_threaded_python() {
    local prefix=$FT_CACHE/python-${FT_VERSION}t
    ensure_free_threaded "$prefix" && echo "$prefix/bin/python3.13t"
}
