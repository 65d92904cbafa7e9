# Shared by the repository's scripts (source it, do not run it): the pyenv
# interpreters and the venvs made from them.
#
#   find_python MINOR          newest installed patch release of MINOR (3.10 ->
#                              .../versions/3.10.13/bin/python), or nothing;
#                              3.13t is the free-threaded build of
#                              free-threaded.sh, built on first use (nothing,
#                              and a line why on stderr, where it cannot be);
#                              3.14 and 3.15 are Debian's, in the root
#                              directory of unstable-root.sh (their path there)
#   run_for MINOR CMD...       runs CMD for MINOR's interpreter: inside that
#                              root for 3.14 and 3.15, here otherwise
#   run_fn_for MINOR FN ARGS   the same for a function of this file
#   venv_pins MINOR            what pip is given beside the package when it
#                              installs it into a venv of MINOR (pins, options)
#   sdist_only_deps MINOR      dependencies with no wheel for MINOR on the index
#   make_venv PYTHON VENV NEW  makes VENV with PYTHON and the newest pip; with
#                              NEW=1 always anew, with NEW=0 only when missing
#
# Sourcing it also gives every script the same clean environment: no outside
# PYTHONPATH/PYTHONHOME, pip that never prompts, and $PYENV_ROOT.

unset PYTHONPATH PYTHONHOME
export PIP_NO_INPUT=1 PIP_DISABLE_PIP_VERSION_CHECK=1
PYENV_ROOT=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")

PYTHON_ENV_SH=$(cd "${BASH_SOURCE[0]%/*}" && pwd)/python-env.sh
. "${BASH_SOURCE[0]%/*}/free-threaded.sh"
. "${BASH_SOURCE[0]%/*}/unstable-root.sh"

find_python() {
    local minor=$1 pattern
    if [[ $minor == 3.13t ]]; then
        free_threaded_python
        return
    fi
    if is_unstable_minor "$minor"; then
        unstable_python "$minor"
        return
    fi
    # "3.1" must not match 3.10.x, so the patch part is matched whole.
    pattern="/versions/${minor//./\\.}\.[0-9]+/bin/python$"
    ls -d "$PYENV_ROOT"/versions/"$minor".*/bin/python 2>/dev/null |
        grep -E "$pattern" | sort -V | tail -n 1
}

# On 3.13t the newest releases of numpy and pandas have no cp313t wheel yet,
# only sdists that take minutes to build: --prefer-binary takes the newest
# release that has one. pyarrow is pinned to 24.0.0, the newest with a cp313t
# wheel, which dask and distributed are known to work with: a newer release
# has only an sdist, whose build fails here. Lift the pin here (and only here)
# once a newer release has the wheel.
venv_pins() {
    case $1 in
        3.13t) echo "--prefer-binary pyarrow==24.0.0" ;;
    esac
}

# Dependencies that the package index has only as sdists for MINOR. The release
# build makes wheels of them first, with a compiler, so that the venv testing a
# wheel can still install everything as wheels on a PATH without one. On 3.13t:
# pyyaml (for dask), msgpack and tornado (for distributed).
sdist_only_deps() {
    case $1 in
        3.13t) echo "pyyaml msgpack tornado" ;;
    esac
}

run_for() {  # MINOR CMD...
    local minor=$1
    shift
    if is_unstable_minor "$minor"; then
        in_unstable_root "$@"
    else
        "$@"
    fi
}

run_fn_for() {  # MINOR FUNCTION ARGS...
    local minor=$1
    shift
    if is_unstable_minor "$minor"; then
        in_unstable_root bash -c '. "$1" && shift && "$@"' - "$PYTHON_ENV_SH" "$@"
    else
        "$@"
    fi
}

make_venv() {
    local python=$1 venv=$2 new=$3
    if [[ $new == 1 ]]; then
        rm -rf "$venv" || return 1
    elif [[ -x $venv/bin/python ]]; then
        return 0
    fi
    "$python" -m venv "$venv" &&
        "$venv/bin/python" -m pip install --upgrade pip
}
