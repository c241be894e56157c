#!/bin/bash
# The real worker with its model line removed from standard error.
exec "$(dirname "$0")/real-worker" "$@" 2> >(exec sed -u "/loading model from/d" >&2)
