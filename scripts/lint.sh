#!/usr/bin/env bash
# The test command's first stage, a few seconds: shellcheck over the shell
# scripts that git tracks (*.sh, and the files without a suffix that start
# with a shell's #! line), then clang-format-14's check of the layout of the
# C and C++ files that git tracks (.clang-format). Every finding is printed
# with the file it is in, and fails the run.
#   scripts/lint.sh        both checks
# To lay out a file that the second check names:
#   clang-format-14 -i FILE
# A shellcheck finding that is meant stays with a
# `# shellcheck disable=SCxxxx` line above it that says why.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! git rev-parse --git-dir >/dev/null 2>&1; then
    echo "$0: not a git checkout: the checks take their files from git ls-files" >&2
    exit 2
fi
for tool in shellcheck clang-format-14; do
    if ! command -v "$tool" >/dev/null; then
        echo "$0: $tool is not installed (scripts/install-deps.sh installs it)" >&2
        exit 2
    fi
done

shell_scripts=()
while IFS= read -r -d '' file; do
    if [[ $file == *.sh ]]; then
        shell_scripts+=("$file")
    elif [[ ${file##*/} != *.* && -f $file ]] && head -n 1 "$file" | grep -qE '^#!.*[/ ](ba)?sh( |$)'; then
        shell_scripts+=("$file")
    fi
done < <(git ls-files -z)

status=0
echo "--- shellcheck: ${#shell_scripts[@]} scripts"
# gcc's format: file:line:column: level: text [SCxxxx], one finding a line.
if ! shellcheck --format=gcc "${shell_scripts[@]}"; then
    echo "$0: shellcheck found the faults above (fix them, or disable a meant one with its reason)" >&2
    status=1
fi

# Not the templates (*.h.in): their @NAME@ placeholders are no C yet.
mapfile -d '' -t sources < <(git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
echo "--- clang-format-14: ${#sources[@]} files"
if ! clang-format-14 --dry-run --Werror "${sources[@]}"; then
    echo "$0: the files named above are not laid out as .clang-format says (clang-format-14 -i FILE)" >&2
    status=1
fi
exit "$status"
