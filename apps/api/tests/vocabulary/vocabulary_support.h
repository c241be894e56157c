#pragma once
// A dictionary file in a scratch folder and a runtime to run the store's tasks on.
#include "runtime/runtime.h"
#include "scratch_dir.h"
#include "vocabulary/storage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vocabulary_test {

using platform::testing::file_content;
using platform::testing::put_file;

inline constexpr std::string_view empty_document_json = R"({"hints":[],"corrections":[],"snippets":[]})";
inline constexpr std::string_view empty_document_tag =
    "\"v1-d2be77e4ff752eaf40de9a8e4810f7bcb00252ae013c8353a59c247388ea9237\"";

// The inode now at `path`, none when nothing is there: a save replaces it, a read leaves it.
inline std::optional<ino_t> inode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
}

class VocabularyStoreTest : public ::testing::Test {
protected:
    // In a folder that does not exist yet, so the first save must create it.
    std::filesystem::path path() const { return dir_ / "Data" / "vocabulary.json"; }
    vocabulary::storage::VocabularyHandle file() {
        if (!file_) file_ = std::make_shared<vocabulary::storage::VocabularyFile>(path());
        return file_;
    }
    void plant(std::string_view content) {
        std::filesystem::create_directories(path().parent_path());
        put_file(path(), content);
    }
    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime_, std::move(task));
    }

    platform::testing::ScratchDir dir_{"sorvane-vocabulary"};
    rt::Runtime runtime_{2};
    vocabulary::storage::VocabularyHandle file_;
};

}  // namespace vocabulary_test
