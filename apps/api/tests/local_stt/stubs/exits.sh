#!/bin/bash
# Ends while the engine is still waiting for it to become ready.
read -r capability
read -r instance
echo "speech worker: cannot load the model" >&2
exit 3
