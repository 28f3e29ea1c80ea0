#!/bin/sh
# Prints the source files with the given endings below the given folders, one a line: the files git
# tracks in a checkout, and every such file on disk elsewhere (an unpacked release tarball, or no
# git at all). Usage: list-sources.sh "cpp h" "src server"
endings=$1
folders=$2
patterns=
for folder in $folders; do
    for ending in $endings; do
        patterns="$patterns $folder/*.$ending"
    done
done
set -f # the patterns are for git, not for the shell
if tracked=$(git ls-files -- $patterns 2>/dev/null) && [ -n "$tracked" ]; then
    printf '%s\n' "$tracked"
    exit 0
fi
names=
for ending in $endings; do
    names="$names${names:+ -o} -name *.$ending"
done
for folder in $folders; do
    [ -d "$folder" ] && find "$folder" -type f \( $names \) -print
done | sort
exit 0
