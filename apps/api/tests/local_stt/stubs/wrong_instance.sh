#!/bin/bash
# The real worker, handed another instance id than the engine drew: its answers carry the wrong echo.
read -r capability
read -r instance
printf '%s\n%s\n' "$capability" "0000000000000000000000000000000000000000000000000000000000000000" |
    exec "$(dirname "$0")/real-worker" "$@"
