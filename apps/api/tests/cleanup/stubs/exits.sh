#!/bin/bash
# Ends while the client is still waiting for the model to load.
echo "error: failed to load model" >&2
exit 1
