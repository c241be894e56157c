#!/bin/bash
# Writes its arguments and standard input to its working directory, then ends.
printf '%s\n' "$@" > launch-args.txt
cat > launch-stdin.txt
exit 1
