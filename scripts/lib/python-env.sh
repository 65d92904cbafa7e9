# Shared by the repository's scripts (source it, do not run it): the pyenv
# interpreters and the venvs made from them.
#
#   find_python MINOR          newest installed patch release of MINOR (3.10 ->
#                              .../versions/3.10.13/bin/python), or nothing;
#                              3.13t is the free-threaded build of
#                              free-threaded.sh, built on first use (nothing,
#                              and a line why on stderr, where it cannot be)
#   venv_pins MINOR            requirements a venv of MINOR installs beside the
#                              package's own (for pip's command line)
#   make_venv PYTHON VENV NEW  makes VENV with PYTHON and the newest pip; with
#                              NEW=1 always anew, with NEW=0 only when missing
#
# Sourcing it also gives every script the same clean environment: no outside
# PYTHONPATH/PYTHONHOME, pip that never prompts, and $PYENV_ROOT.

unset PYTHONPATH PYTHONHOME
export PIP_NO_INPUT=1 PIP_DISABLE_PIP_VERSION_CHECK=1
PYENV_ROOT=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")

. "${BASH_SOURCE[0]%/*}/free-threaded.sh"

find_python() {
    local minor=$1 pattern
    if [[ $minor == 3.13t ]]; then
        free_threaded_python
        return
    fi
    # "3.1" must not match 3.10.x, so the patch part is matched whole.
    pattern="/versions/${minor//./\\.}\.[0-9]+/bin/python$"
    ls -d "$PYENV_ROOT"/versions/"$minor".*/bin/python 2>/dev/null |
        grep -E "$pattern" | sort -V | tail -n 1
}

# The newest pyarrow with a cp313t wheel is 24.0.0; left free, pip picks a
# newer release that has only an sdist for it, and building that fails.
venv_pins() {
    case $1 in
        3.13t) echo "pyarrow==24.0.0" ;;
    esac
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
