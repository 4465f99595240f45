// Package trees built from the input (any depth, names of any bytes,
// controls, links anywhere, FIFOs, many files): the baseline records them,
// compares with them and verify answers, and the answer is JSON that gives
// the paths back; recovery's reading of node_modules takes them too.
#include "fixture.h"
#include "os/disk.h"
#include "ops/verify.h"
#include "package_tree.h"
#include "root/node_modules.h"
#include "service/answers.h"
#include "store/baseline.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace kestrine;
using testing::Made;
using testing::path_bytes;

constexpr const char* kName = "@tavrin/agent";
/// Enough for trees deeper than a walk with a frame per level survives and
/// paths past PATH_MAX, small enough for many runs a second.
constexpr std::size_t kMostEntries = 2500;
constexpr std::size_t kMostPathBytes = 8 * 1024;

/// The real disk without its syncs: what lasts a power loss is not what
/// this target looks for, and syncs would make each run take seconds.
class UnsyncedDisk final : public Disk {
public:
    int sync(int) override { return 0; }
    int sync_file_system(int) override { return 0; }
    int rename(int from_dir, const std::string& from, int to_dir, const std::string& to) override {
        return real_disk().rename(from_dir, from, to_dir, to);
    }
    int remove(int dir_fd, const std::string& name) override { return real_disk().remove(dir_fd, name); }
    int make_dir(int dir_fd, const std::string& name, mode_t mode) override {
        return real_disk().make_dir(dir_fd, name, mode);
    }
};

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string bytes(std::size_t n) {
        n = std::min(n, size_ - std::min(at_, size_));
        std::string out(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return out;
    }
    /// A name a directory can hold: 1 to 255 bytes, any but "/" and NUL,
    /// never "." or "..".
    std::string name() {
        std::string n = bytes(byte() % 16 == 0 ? 1 + byte() : 1 + byte() % 12);
        if (n.empty()) n = "n";
        for (char& c : n) {
            if (c == '/') c = '\x80';
            if (c == '\0') c = '\xff';
        }
        if (n == "." || n == "..") n += "x";
        return n;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

/// Builds below the package directory from the input until it ends or a
/// phase-end byte comes.
class Builder {
public:
    Builder(int top, Input& in) : top_(top), in_(in) {}

    void run() {
        while (!in_.empty() && entries_ < kMostEntries) {
            switch (in_.byte() % 8) {
                case 0: descend(in_.name()); break;
                case 1: ascend(); break;
                case 2: { const std::string n = in_.name(); make(n, Made::File, in_.bytes(in_.byte())); break; }
                case 3: { const std::string n = in_.name(); make(n, Made::Link, in_.bytes(1 + in_.byte() * 4)); break; }
                case 4: make(in_.name(), Made::Fifo); break;
                case 5: chain(); break;
                case 6: many(); break;
                case 7: make(in_.name(), Made::File, {}); return;
            }
        }
    }

private:
    std::string below(const std::string& name) const { return cwd_.empty() ? name : cwd_ + "/" + name; }

    void make(const std::string& name, Made kind, const std::string& content = {}) {
        if (testing::make_at(top_, below(name), kind, content)) ++entries_;
    }

    void ascend() {
        const std::size_t slash = cwd_.rfind('/');
        cwd_.resize(slash == std::string::npos ? 0 : slash);
    }

    void descend(const std::string& name) {
        if (cwd_.size() + name.size() + 1 > kMostPathBytes) return;
        const int fd = testing::open_dirs_at(top_, below(name));
        if (fd < 0) return;
        ::close(fd);
        cwd_ = below(name);
        ++entries_;
    }

    /// A run of nested directories, one name repeated, then a file at the
    /// bottom.
    void chain() {
        const std::size_t high = in_.byte();
        const std::size_t levels = 1 + (high << 4 | in_.byte()) % 3000;
        const std::string name = in_.name();
        std::string path = cwd_;
        for (std::size_t k = 0; k < levels && entries_ < kMostEntries && path.size() + name.size() + 1 <= kMostPathBytes; ++k) {
            path = path.empty() ? name : path + "/" + name;
            ++entries_;
        }
        if (path == cwd_) return;
        const int fd = testing::open_dirs_at(top_, path);
        if (fd < 0) return;
        ::close(fd);
        cwd_ = path;
        make("bottom.js", Made::File, "1\n");
    }

    void many() {
        const std::size_t count = in_.byte() % 200;
        const std::string stem = in_.name();
        for (std::size_t k = 0; k < count && entries_ < kMostEntries; ++k) {
            std::string n = stem + std::to_string(k);
            if (n.size() > 255) n.erase(0, n.size() - 255);
            make(n, Made::File, std::string(k % 7, static_cast<char>(k)));
        }
    }

    int top_;
    Input& in_;
    std::string cwd_;
    std::size_t entries_ = 0;
};

void expect_listed(const nlohmann::json& answer, const char* member, const std::optional<std::vector<std::string>>& paths) {
    if (!paths) {
        if (!answer[member].is_null()) std::abort();
        return;
    }
    const nlohmann::json& listed = answer[member];
    if (!listed.is_array() || listed.size() != paths->size()) std::abort();
    for (std::size_t k = 0; k < paths->size(); ++k) {
        if (path_bytes(listed[k].get<std::string>()) != (*paths)[k]) std::abort();  // absent too
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static UnsyncedDisk disk;
    static const Context context = [] {
        Context c = fuzz::fixture();
        c.install_root += "-trees";
        c.disk = &disk;
        fuzz::write(c.root_manifest(), R"({"dependencies":{"@tavrin/agent":"1.0.0"}})");
        return c;
    }();
    const std::string package = context.scope_dir() + "/agent";
    testing::remove_contents(package);
    testing::remove_contents(context.install_root + "/.kestrine");
    fuzz::write(package + "/package.json", R"({"version":"1.0.0","main":"dist/index.js"})");
    fuzz::write(package + "/dist/index.js", "module.exports = 1;\n");
    const int top = ::open(package.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) std::abort();

    Input in(data, size);
    Builder(top, in).run();
    int error = 0;
    if (record_baseline(context, kName, error)) {
        // Nothing changed since: the walk sees what it recorded.
        const auto same = compare_with_baseline(context, kName);
        if (!same || same->changed() != 0) std::abort();
    }
    Builder(top, in).run();
    ::close(top);

    const VerifyResult result = verify_package(context, kName);
    // Throws, and so ends the run, when a path is not written losslessly.
    const nlohmann::json answer = nlohmann::json::parse(nlohmann::json(result).dump());
    expect_listed(answer, "modified", result.modified);
    expect_listed(answer, "missing", result.missing);
    expect_listed(answer, "added", result.added);

    // Recovery's verdict on the same tree: read, never a crash. The tree is
    // the package's own, so node_modules holds nothing half-written.
    (void)unpacked_whole(context, kName, "1.0.0");
    (void)unpacked_version(context, kName);
    (void)modules_entries(context);
    if (!half_written_entries(context).empty()) std::abort();
    return 0;
}
