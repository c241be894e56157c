// The model smoke evidence, as built into the program. The curated artifact manifest is
// artifact_manifest.json beside this file: the build embeds it here (artifact_manifest.cpp) and the
// main page imports the same file for its local model rows.
//
// The first manifest entry is the English model of our Pocketsphinx speech worker: its file is the archive
// that scripts/speech-model packs from Debian's pocketsphinx-en-us, so its size and digest are that
// archive's. The Whisper and Parakeet entries are kept for the stored settings and the pages, but no worker
// runs them on Linux; their pinned revisions and weight digests are left as zeros, so no downloaded or
// imported file can ever verify against them.
#include "desktop_settings/catalog.h"

namespace desktop_settings::catalog {

std::string_view smoke_evidence_text() {
    static constexpr std::string_view text = R"json({
 "distil-large-v3-5": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 20563, "word_errors": 0, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 5997, "word_errors": 0, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "ivrit-large-v3": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 38419, "word_errors": 0, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 9807, "word_errors": 0, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "ivrit-turbo": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 20332, "word_errors": 0, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 5836, "word_errors": 0, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "parakeet-tdt-0-6b-v3": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 3226, "word_errors": 0, "reference_words": 22, "receipt_sha256": "4656903346aeeae1623b5e26b4f2d8ae4e5200a58b606a9d718d8e0dcf67b9ae"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 2571, "word_errors": 0, "reference_words": 22, "receipt_sha256": "68c4f778c0a03009758eaa6008814ce18ce0e65ce0771c725c2e8583712934c0"}
 ]},
 "whisper-base": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 2170, "word_errors": 3, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 1849, "word_errors": 3, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 2343, "word_errors": 1, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 1997, "word_errors": 1, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-base-en": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 2344, "word_errors": 1, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 1997, "word_errors": 1, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-base-en-q5-1": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 1171, "word_errors": 1, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 1740, "word_errors": 1, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-base-en-q8-0": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 1464, "word_errors": 1, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 1804, "word_errors": 1, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-base-q5-1": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 1084, "word_errors": 3, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 1611, "word_errors": 3, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 1171, "word_errors": 1, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 1740, "word_errors": 1, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-base-q8-0": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 1356, "word_errors": 3, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 1671, "word_errors": 3, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 1464, "word_errors": 1, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 1804, "word_errors": 1, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-large-v1": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 38414, "word_errors": 0, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 9805, "word_errors": 0, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 41487, "word_errors": 0, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 10590, "word_errors": 0, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-large-v2": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 38414, "word_errors": 0, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 9805, "word_errors": 0, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 41487, "word_errors": 0, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 10590, "word_errors": 0, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-large-v2-q5-0": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 13643, "word_errors": 0, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 4368, "word_errors": 0, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 14734, "word_errors": 0, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 4717, "word_errors": 0, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-large-v2-q8-0": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 20720, "word_errors": 0, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 5922, "word_errors": 0, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 22378, "word_errors": 0, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 6395, "word_errors": 0, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-large-v3": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 38419, "word_errors": 0, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 9807, "word_errors": 0, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 41492, "word_errors": 0, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 10591, "word_errors": 0, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-large-v3-q5-0": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 13648, "word_errors": 0, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 4369, "word_errors": 0, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 14740, "word_errors": 0, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 4719, "word_errors": 0, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-large-v3-turbo": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 20484, "word_errors": 0, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 5657, "word_errors": 0, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 22206, "word_errors": 0, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 5956, "word_errors": 0, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-large-v3-turbo-q5-0": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 7411, "word_errors": 0, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 3000, "word_errors": 0, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 8004, "word_errors": 0, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 3240, "word_errors": 0, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-large-v3-turbo-q8-0": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 11103, "word_errors": 0, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 3810, "word_errors": 0, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 11991, "word_errors": 0, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 4115, "word_errors": 0, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-medium": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 19215, "word_errors": 1, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 5591, "word_errors": 1, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 20753, "word_errors": 0, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 6038, "word_errors": 0, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-medium-en": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 20753, "word_errors": 0, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 6038, "word_errors": 0, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-medium-en-q5-0": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 7541, "word_errors": 0, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 3138, "word_errors": 0, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-medium-en-q8-0": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 11316, "word_errors": 0, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 3967, "word_errors": 0, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-medium-q5-0": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 6982, "word_errors": 1, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 2906, "word_errors": 1, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 7541, "word_errors": 0, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 3138, "word_errors": 0, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-medium-q8-0": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 10477, "word_errors": 1, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 3673, "word_errors": 1, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 11316, "word_errors": 0, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 3967, "word_errors": 0, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-small": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 6348, "word_errors": 2, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 2767, "word_errors": 2, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 6855, "word_errors": 1, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 2988, "word_errors": 1, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-small-en": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 6855, "word_errors": 1, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 2988, "word_errors": 1, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-small-en-q5-1": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 2903, "word_errors": 1, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 2120, "word_errors": 1, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-small-en-q8-0": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 3891, "word_errors": 1, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 2337, "word_errors": 1, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-small-q5-1": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 2688, "word_errors": 2, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 1963, "word_errors": 2, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 2903, "word_errors": 1, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 2120, "word_errors": 1, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-small-q8-0": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 3603, "word_errors": 2, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 2164, "word_errors": 2, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 3891, "word_errors": 1, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 2337, "word_errors": 1, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-tiny": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 931, "word_errors": 4, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 1869, "word_errors": 5, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 1410, "word_errors": 2, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 1793, "word_errors": 2, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-tiny-en": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 1410, "word_errors": 2, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 1793, "word_errors": 2, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-tiny-en-q5-1": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 805, "word_errors": 2, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 1660, "word_errors": 2, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-tiny-en-q8-0": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 957, "word_errors": 2, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 1693, "word_errors": 2, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-tiny-q5-1": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 745, "word_errors": 4, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 1537, "word_errors": 5, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 805, "word_errors": 2, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 1660, "word_errors": 2, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]},
 "whisper-tiny-q8-0": {"model_sha256": "0000000000000000000000000000000000000000000000000000000000000000", "host": "Windows · AMD Ryzen 9 5900XT / Radeon RX 7800 XT", "date": "2026-09-08", "scope": "Small public samples; not a general accuracy benchmark", "tests": [
   {"sample": "kan-000", "language": "he", "backend": "cpu", "elapsed_ms": 886, "word_errors": 4, "reference_words": 4, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "kan-000", "language": "he", "backend": "vulkan", "elapsed_ms": 1568, "word_errors": 5, "reference_words": 4, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"},
   {"sample": "jfk-en", "language": "en", "backend": "cpu", "elapsed_ms": 956, "word_errors": 2, "reference_words": 22, "receipt_sha256": "46757492e0fbe48b0ec16a1c8ec3c6f987e686fe8fbf7ab540ac0ae020a0b0b1"},
   {"sample": "jfk-en", "language": "en", "backend": "vulkan", "elapsed_ms": 1693, "word_errors": 2, "reference_words": 22, "receipt_sha256": "4dd9b93979b1a370e5e054dad98d5980f4f0671107e07138a0802b5ec689e03b"}
 ]}
}
)json";
    return text;
}

}  // namespace desktop_settings::catalog
