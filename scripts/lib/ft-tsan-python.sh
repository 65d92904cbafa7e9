# Shared by the robustness script (source it, do not run it): a free-threaded
# CPython 3.13.5 built with ThreadSanitizer from Debian's source package.
#
#   tsan_python    prints the path of that interpreter's python3.13t, building it
#                  first when it is missing (about 5 minutes); nothing on failure
#
# Kept under $VORLANE_FT_CACHE (default ~/.cache/vorlane-ft), beside the plain
# free-threaded build, and built under a lock, so runs started side by side
# build it once. The source tarball is fetched with a private apt sources list:
# the machine's own apt set-up is neither read nor changed.

VORLANE_FT_CACHE=${VORLANE_FT_CACHE:-$HOME/.cache/vorlane-ft}
TSAN_PY_VERSION=3.13.5
TSAN_PY_PREFIX=$VORLANE_FT_CACHE/python-${TSAN_PY_VERSION}t-tsan

tsan_python() {
    local python=$TSAN_PY_PREFIX/bin/python3.13t
    mkdir -p "$VORLANE_FT_CACHE" || return 1
    (
        flock 9 || exit 1
        [[ -x $python && -e $TSAN_PY_PREFIX/.complete ]] && exit 0
        _tsan_python_build >"$VORLANE_FT_CACHE/tsan-build.log" 2>&1 || {
            echo "robustness: building the ThreadSanitizer CPython failed; last lines of $VORLANE_FT_CACHE/tsan-build.log:" >&2
            tail -n 30 "$VORLANE_FT_CACHE/tsan-build.log" >&2
            exit 1
        }
    ) 9>"$VORLANE_FT_CACHE/tsan-build.lock" || return 1
    echo "$python"
}

_tsan_python_fetch() {  # the orig tarball into $VORLANE_FT_CACHE
    local tarball=$VORLANE_FT_CACHE/python3.13_$TSAN_PY_VERSION.orig.tar.xz
    [[ -e $tarball ]] && return 0
    (
        cd "$VORLANE_FT_CACHE" || exit 1
        mkdir -p lists/partial
        echo 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main' >sources.list
        local apt=(-o "Dir::Etc::SourceList=$PWD/sources.list" -o Dir::Etc::SourceParts=/dev/null -o "Dir::State::Lists=$PWD/lists")
        apt-get "${apt[@]}" update && apt-get "${apt[@]}" source --download-only python3.13
    ) && [[ -e $tarball ]]
}

_tsan_python_build() {
    local src=$VORLANE_FT_CACHE/src-tsan
    _tsan_python_fetch || return 1
    rm -rf "$src" "$TSAN_PY_PREFIX" && mkdir -p "$src" || return 1
    tar -xf "$VORLANE_FT_CACHE/python3.13_$TSAN_PY_VERSION.orig.tar.xz" -C "$src" || return 1
    # -g keeps the interpreter's own frames readable in the reports.
    (cd "$src/Python-$TSAN_PY_VERSION" &&
        ./configure --disable-gil --with-thread-sanitizer --prefix="$TSAN_PY_PREFIX" CFLAGS=-g &&
        make -j"${TSAN_BUILD_JOBS:-8}" && make install) || return 1
    rm -rf "$src"
    touch "$TSAN_PY_PREFIX/.complete"
}
