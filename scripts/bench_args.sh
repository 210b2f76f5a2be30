# Sourced by the whole-process comparisons: "AGENT [AGENT...] [-- REPETITIONS [CPU] [MORE...]]".
# Sets agents (absolute paths), reps (default 5), cpu (default 4), more (what
# follows CPU), work (a temporary folder, removed at exit unless KEEP_WORK is
# set) and PYTHONPATH (this folder, for bench.py).
agents=()
while [[ $# -gt 0 && $1 != -- ]]; do agents+=("$(realpath "$1")"); shift; done
[[ ${1:-} == -- ]] && shift
reps=${1:-5}
cpu=${2:-4}
more=("${@:3}")
work=$(mktemp -d)
trap '[[ -n ${KEEP_WORK:-} ]] && echo "kept $work" || rm -rf "$work"' EXIT
export PYTHONPATH=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
