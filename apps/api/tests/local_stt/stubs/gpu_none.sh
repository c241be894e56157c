#!/bin/bash
# A Vulkan build on a computer without a GPU.
read -r capability
read -r instance
echo "ggml_vulkan: Found 0 Vulkan devices" >&2
echo "whisper_backend_init_gpu: no GPU found" >&2
exec sleep 600
