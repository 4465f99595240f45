// A temporary install root for handler tests.
#pragma once

#include "root/install_root.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrine::testing {

class TempRoot {
public:
    TempRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrine-unit-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        context_.install_root = path_.string();
        // The temporary directory's own parents (a sticky /tmp) are not the
        // install root's business here.
        context_.trusted_above = path_.parent_path().string();
    }
    ~TempRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const Context& context() const { return context_; }
    /// The same root, with children started through `runner`.
    Context context(ChildRunner& runner) const {
        Context c = context_;
        c.children = &runner;
        return c;
    }
    std::filesystem::path path(const std::string& relative = "") const { return relative.empty() ? path_ : path_ / relative; }

    /// Writes a file below the root, creating parent directories.
    void write(const std::string& relative, const std::string& content) const {
        const auto p = path_ / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    void mkdir(const std::string& relative) const { std::filesystem::create_directories(path_ / relative); }
    void symlink(const std::string& target, const std::string& relative) const {
        std::filesystem::create_directories((path_ / relative).parent_path());
        std::filesystem::create_symlink(target, path_ / relative);
    }

private:
    std::filesystem::path path_;
    Context context_;
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kestrine::testing
