#!/usr/bin/env bash
# Checks that the manual page and `kalvex --help` describe the same tool: every command of
# the help has a subsection in the page, every option of the help an entry and the reverse,
# and the page carries the version that `kalvex --version` prints.
#   tests/man_page_check.sh KALVEX MANUAL_PAGE
set -euo pipefail
kalvex=${1:?usage: man_page_check.sh KALVEX MANUAL_PAGE}
page=${2:?usage: man_page_check.sh KALVEX MANUAL_PAGE}

help=$("$kalvex" --help)
failed=0
fail() { echo "man page check: $*" >&2; failed=1; }

# Options: "-o", "--output" after a blank, "[", "|" or "," in the help; in the page, written
# with roff's escaped hyphen "\-" as options are.
help_options=$(grep -oE '(^|[][ |,])--?[a-z][a-z-]*' <<<"$help" | sed -E 's/^[][ |,]//' | sort -u)
page_options=$(grep -oE '(^|[^A-Za-z0-9])\\-(\\-)?[a-z]([a-z]|\\-)*' "$page" |
               sed -E 's/^[^\\]//; s/\\//g' | sort -u)
for option in $help_options; do
    grep -qxF -- "$option" <<<"$page_options" || fail "$option is in kalvex --help but not in $page"
done
for option in $page_options; do
    grep -qxF -- "$option" <<<"$help_options" || fail "$option is in $page but not in kalvex --help"
done

# Commands: the help's "  kalvex COMMAND ..." lines; the page has ".SS COMMAND" for each.
for command in $(sed -nE 's/^  kalvex ([a-z]+) .*/\1/p' <<<"$help" | sort -u); do
    grep -qx "\.SS $command" "$page" || fail "command $command has no .SS section in $page"
done

version=$("$kalvex" --version)
grep -qF "\"$version\"" <(grep '^\.TH' "$page") || fail "the .TH line of $page does not say \"$version\""

[ "$failed" = 0 ] && echo "man page check: $(wc -w <<<"$help_options") options match"
exit "$failed"
