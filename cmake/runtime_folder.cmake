# Lays out the speech runtime beside the program, as an installation has it, and lists every file
# in runtime-manifest.json (size and SHA-256) for the start-up check:
#   runtime/whisper/cpu/sorvane-speech-worker   the worker (CPU build)
#   runtime/whisper/cpu/libggml-cpu-x64.so      marks the folder as the CPU build
#   runtime/whisper/models/<model file>         the bundled model, installed on first use
#   runtime/text/cpu/sorvane-text-worker        the local text worker (CPU build; no Vulkan build)
#   runtime/text/models/<model file>            the bundled formatter, installed on first use
# Run with -DWORKER=... -DMODEL=... -DTEXT_WORKER=... -DTEXT_MODEL=... -DOUT=<program folder>.
set(runtime ${OUT}/runtime/whisper)
file(MAKE_DIRECTORY ${runtime}/cpu ${runtime}/models)
file(COPY_FILE ${WORKER} ${runtime}/cpu/sorvane-speech-worker ONLY_IF_DIFFERENT)
file(CHMOD ${runtime}/cpu/sorvane-speech-worker PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(WRITE ${runtime}/cpu/libggml-cpu-x64.so.tmp "CPU build of the speech worker\n")
file(COPY_FILE ${runtime}/cpu/libggml-cpu-x64.so.tmp ${runtime}/cpu/libggml-cpu-x64.so ONLY_IF_DIFFERENT)
file(REMOVE ${runtime}/cpu/libggml-cpu-x64.so.tmp)
get_filename_component(model_name ${MODEL} NAME)
file(COPY_FILE ${MODEL} ${runtime}/models/${model_name} ONLY_IF_DIFFERENT)

set(text ${OUT}/runtime/text)
file(MAKE_DIRECTORY ${text}/cpu ${text}/models)
file(COPY_FILE ${TEXT_WORKER} ${text}/cpu/sorvane-text-worker ONLY_IF_DIFFERENT)
file(CHMOD ${text}/cpu/sorvane-text-worker PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
get_filename_component(text_model_name ${TEXT_MODEL} NAME)
file(COPY_FILE ${TEXT_MODEL} ${text}/models/${text_model_name} ONLY_IF_DIFFERENT)

set(entries "")
foreach(relative runtime/whisper/cpu/sorvane-speech-worker runtime/whisper/cpu/libggml-cpu-x64.so
                 runtime/whisper/models/${model_name} runtime/text/cpu/sorvane-text-worker
                 runtime/text/models/${text_model_name})
  file(SIZE ${OUT}/${relative} bytes)
  file(SHA256 ${OUT}/${relative} digest)
  list(APPEND entries "{\"path\":\"${relative}\",\"bytes\":${bytes},\"sha256\":\"${digest}\"}")
endforeach()
list(JOIN entries "," joined)
file(WRITE ${OUT}/runtime-manifest.json.tmp "[${joined}]\n")
file(RENAME ${OUT}/runtime-manifest.json.tmp ${OUT}/runtime-manifest.json)
