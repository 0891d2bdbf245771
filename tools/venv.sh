# Sourced by the scripts in tools/: the repository root as working directory,
# pip's settings, and the virtual environments every Python package goes into
# (under build/). No script installs into an interpreter itself: an
# interpreter only ever makes a venv.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

export PIP_DISABLE_PIP_VERSION_CHECK=1
# NumPy only ever comes as a wheel: built from source it takes many minutes
# (on PyPy far more), and a missing wheel should fail at once instead. pip
# passes this on to the isolated environments it builds quillaret in.
export PIP_ONLY_BINARY=numpy

can_make_venv() {
  command -v "$1" >/dev/null &&
    "$1" -c 'import sys, ensurepip, venv; sys.exit(sys.version_info < (3, 9))' 2>/dev/null
}

# The CPython that venvs are made from: QUILLARET_PYTHON if set, else python3
# from PATH when it can make venvs, else Debian's /usr/bin/python3 (which
# needs python3-venv for that). Fails when none can.
base_python() {
  local candidates=(python3 /usr/bin/python3)
  [ -n "${QUILLARET_PYTHON:-}" ] && candidates=("$QUILLARET_PYTHON")
  local python
  for python in "${candidates[@]}"; do
    if can_make_venv "$python"; then
      echo "$python"
      return
    fi
  done
  return 1
}

# make_venv INTERPRETER DIR: a venv of INTERPRETER in DIR, kept if DIR holds one.
make_venv() {
  [ -x "$2/bin/python" ] || "$1" -m venv "$2"
}

# fresh_venv INTERPRETER DIR: a new, empty venv of INTERPRETER in DIR.
fresh_venv() {
  rm -rf "$2"
  "$1" -m venv "$2"
}
