#!/bin/bash
# Reads its identity and then never says where it listens.
read -r capability
read -r instance
echo "whisper_init_with_params_no_state: use gpu = 0" >&2
exec sleep 600
