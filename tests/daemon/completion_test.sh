#!/usr/bin/env bash
# The shipped bash completions, sourced as bash-completion sources them, and
# asked what a TAB would offer: wddctl's commands and their words, wdd's
# options as its own --help lists them, and the values of its actions.
#   completion_test.sh DIR-OF-COMPLETIONS PATH-OF-WDD
set -u
dir=$1
PATH=$(dirname "$2"):$PATH
# shellcheck source=/dev/null
source "$dir/wdd"
# shellcheck source=/dev/null
source "$dir/wddctl"
failures=0

# check FUNCTION "WANTED..." "UNWANTED..." WORD...: completing the last
# word offers every one of WANTED and none of UNWANTED.
check() {
    local fn=$1 wanted=$2 unwanted=$3
    shift 3
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    "$fn"
    local got=" ${COMPREPLY[*]} " w
    for w in $wanted; do
        [[ $got == *" $w "* ]] || { echo "FAIL: '$*' offers '$w'? got:$got"; failures=$((failures + 1)); }
    done
    for w in $unwanted; do
        [[ $got != *" $w "* ]] || { echo "FAIL: '$*' offers '$w'; got:$got"; failures=$((failures + 1)); }
    done
}

check _wddctl "status events test-action nodedown pause metrics" "on" wddctl ""
check _wddctl "events" "status" wddctl ev
check _wddctl "on off status" "events" wddctl nodedown ""
check _wddctl "0 1 2" "" wddctl test-action ""
check _wddctl "clear" "" wddctl reset-reason ""
check _wddctl "--follow --last= --since= --json" "--openmetrics" wddctl events --
check _wddctl "--openmetrics" "--follow" wddctl metrics --
check _wddctl "status" "" wddctl --state-dir = /run/wdd st
check _wdd "--max-clients= --max-clients-per-user=" "--quiet" wdd --max
check _wdd "--check-config --help --version --on-miss-level2=" "" wdd --
check _wdd "journal" "stderr" wdd --log = jo
check _wdd "--on-stall=report --on-stall=reset --on-stall=exec:" "" wdd --on-stall=
check _wdd "signal:TERM stacks" "auto" wdd --on-miss-level2 = s

if [[ $failures -ne 0 ]]; then
    echo "$failures failed"
    exit 1
fi
echo "completions: every check passed"
