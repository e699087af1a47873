#!/usr/bin/env bash
# ziduve's bash completion, as bash-completion calls it: a command, an
# option of the command typed, a file after "@", no hidden option.
#   completion_test.sh COMPLETION_FILE SOURCE_DIR
set -uo pipefail
# shellcheck source=/dev/null  # the build writes the file
source "$1"
cd "$2" || exit 1
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _ziduve
    echo "${COMPREPLY[*]}"
}
status=0
expect() {
    local want=$1
    shift
    local got
    got=$(complete_words "$@")
    [[ $got == "$want" ]] || { echo "$*: \"$got\", not \"$want\""; status=1; }
}
expect ConsultarSAT ziduve ConsultarSA
expect --dadosVenda ziduve --hub https://127.0.0.1:8443 EnviarDadosVenda --dados
expect @examples/cfe-venda.xml ziduve EnviarDadosVenda --dadosVenda @examples/cfe-ve
expect "" ziduve --completar
exit $status
