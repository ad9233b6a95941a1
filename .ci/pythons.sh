# Sourced by the CI scripts: finds the CPython interpreters that CI runs on.
#
#   find_python VERSION   prints the path of a CPython of VERSION (3.11 to 3.15, or 3.14t for the
#                         free-threaded build) and returns 0; otherwise prints one line saying
#                         why on standard error and returns 1.
#   pythons_required      returns 0 on a machine where a missing version must fail the run.
#   get_python_tool       prints the command that provides 3.14 and later, if there is one.
#
# 3.14 and later come from a get-python command where there is one: the command named by the
# environment variable VARNEL_GET_PYTHON, run as `$VARNEL_GET_PYTHON VERSION`, which prints the
# path of an interpreter of that version (building or unpacking it first if it has to). When the
# variable is not set, ../shared/tools/get-python beside the repository is used if that file
# exists; set the variable to the empty string to use no such command at all. Where the command
# exists, its answer is final, and every version is required. Elsewhere, and always for 3.11 to
# 3.13, the interpreter comes from pyenv or from PATH, and a version that is not found is
# reported as not tested.

ci_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

get_python_tool() {
    if [ -n "${VARNEL_GET_PYTHON+set}" ]; then
        [ -n "$VARNEL_GET_PYTHON" ] || return 1
        echo "$VARNEL_GET_PYTHON"
        return 0
    fi
    local beside=$ci_repo/../shared/tools/get-python
    if [ -f "$beside" ]; then
        (cd "$(dirname "$beside")" && echo "$PWD/get-python")
        return 0
    fi
    return 1
}

pythons_required() {
    get_python_tool >/dev/null
}

# run_get_python TOOL VERSION: runs the get-python command. A file that is not executable is
# run with bash; anything else as a command (which may carry arguments of its own).
run_get_python() {
    local tool=$1 want=$2
    if [ -f "$tool" ] && [ ! -x "$tool" ]; then
        bash "$tool" "$want"
    else
        # Word splitting on purpose: the variable may hold a command with its arguments.
        # shellcheck disable=SC2086
        $tool "$want"
    fi
}

# python_label PY: the version as "3.14", or "3.14t" for a free-threaded build.
python_label() {
    "$1" -c 'import sys, sysconfig
t = "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""
print("%d.%d%s" % (sys.version_info[0], sys.version_info[1], t))' 2>/dev/null
}

# python_on_machine VERSION: pyenv's newest VERSION.x, else pythonVERSION on PATH.
python_on_machine() {
    local want=$1 base=${1%t} pyenv_root dir py=
    pyenv_root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
    while read -r dir; do
        # pyenv names a free-threaded build 3.14.0t: keep the two kinds apart.
        case "$want:$dir" in
            *t:*t | [0-9].[0-9]:*[0-9] | [0-9].[0-9][0-9]:*[0-9]) ;;
            *) continue ;;
        esac
        [ -x "$pyenv_root/versions/$dir/bin/python$want" ] && py=$pyenv_root/versions/$dir/bin/python$want
    done < <(ls "$pyenv_root/versions" 2>/dev/null | grep -E "^${base//./\\.}\.[0-9]+t?$" | sort -V)
    [ -n "$py" ] || py=$(command -v "python$want" 2>/dev/null) || py=
    [ -n "$py" ] && echo "$py"
}

find_python() {
    local want=$1 tool= py err label
    case "$want" in
        3.11 | 3.12 | 3.13) ;;
        *) tool=$(get_python_tool) || tool= ;;
    esac
    if [ -n "$tool" ]; then
        err=$(mktemp)
        if ! py=$(run_get_python "$tool" "$want" 2>"$err") || [ -z "$py" ]; then
            # The tool's own line says what was missing.
            tail -n 1 "$err" | grep . >&2 || echo "$tool $want printed no path" >&2
            rm -f "$err"
            return 1
        fi
        rm -f "$err"
    elif ! py=$(python_on_machine "$want"); then
        echo "no CPython $want on this machine (none in pyenv's versions, no python$want on PATH)" >&2
        return 1
    fi
    label=$(python_label "$py")
    if [ "$label" != "$want" ]; then
        echo "$py is not a CPython $want (it reports itself as ${label:-nothing}: it does not start)" >&2
        return 1
    fi
    echo "$py"
}
