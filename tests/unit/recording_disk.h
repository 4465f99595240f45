// A disk that does what the real one does and notes each step on a
// timeline the test shares with its scripted children, so that a test can
// check the order in which a change makes things last; a step can be made
// to fail with an errno.
#pragma once

#include "os/disk.h"
#include "os/process.h"

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace kestrine::testing {

class RecordingDisk final : public Disk {
public:
    /// Paths on the timeline are relative to `root` ("." for the root).
    explicit RecordingDisk(std::string root) : root_(std::move(root)) {}

    /// Every step, oldest first: "sync PATH", "syncfs PATH", "rename PATH",
    /// "remove PATH", "mkdir PATH", and the children's "run PROGRAM ARGS".
    std::vector<std::string> timeline;
    /// Steps that fail, by their timeline text, with the errno they give; a
    /// text ending in "*" names every step that starts with what precedes
    /// it (a staged file is synced under its temporary name, ".tmp-...").
    std::map<std::string, int> failing;
    /// The syncfs steps, counted from 0, that fail with EIO from this one
    /// on: a barrier of a change is named by its place among them.
    std::size_t syncfs_failing_from = SIZE_MAX;

    int sync(int fd) override { return step("sync " + path_of(fd), [&] { return real_disk().sync(fd); }); }
    int sync_file_system(int fd) override {
        const std::lock_guard<std::mutex> hold(mutex_);
        if (syncfs_seen_++ >= syncfs_failing_from) {
            timeline.push_back("syncfs " + path_of(fd));
            return EIO;
        }
        return step_locked("syncfs " + path_of(fd), [&] { return real_disk().sync_file_system(fd); });
    }
    int rename(int from_dir, const std::string& from, int to_dir, const std::string& to) override {
        const std::string staged = join(path_of(from_dir), from), final_path = join(path_of(to_dir), to);
        const int err = step("rename " + final_path, [&] { return real_disk().rename(from_dir, from, to_dir, to); });
        // A staged file's sync is noted by the name it was staged for.
        if (!err) std::replace(timeline.begin(), timeline.end(), "sync " + staged, "sync " + final_path);
        return err;
    }
    int remove(int dir_fd, const std::string& name) override {
        return step("remove " + join(path_of(dir_fd), name), [&] { return real_disk().remove(dir_fd, name); });
    }
    int make_dir(int dir_fd, const std::string& name, mode_t mode) override {
        return step("mkdir " + join(path_of(dir_fd), name), [&] { return real_disk().make_dir(dir_fd, name, mode); });
    }

    /// Whether a barrier (a syncfs) stands between the steps `first` and
    /// `then`, both on the timeline.
    bool barrier_between(const std::string& first, const std::string& then) const {
        const std::size_t a = at(first), b = at(then);
        return a < b && b < timeline.size() &&
               std::any_of(timeline.begin() + static_cast<long>(a) + 1, timeline.begin() + static_cast<long>(b),
                           [](const std::string& step) { return step.starts_with("syncfs "); });
    }

    /// Where `text` first stands on the timeline; timeline.size() when absent.
    std::size_t at(const std::string& text) const {
        return static_cast<std::size_t>(std::find(timeline.begin(), timeline.end(), text) - timeline.begin());
    }
    bool has(const std::string& text) const { return at(text) < timeline.size(); }

private:
    template <typename Real>
    int step(std::string text, Real real) {
        const std::lock_guard<std::mutex> hold(mutex_);
        return step_locked(std::move(text), real);
    }
    template <typename Real>
    int step_locked(std::string text, Real real) {
        const auto fails = std::find_if(failing.begin(), failing.end(),
                                        [&](const auto& rule) {
                                            const std::string& r = rule.first;
                                            return r.ends_with('*') ? text.starts_with(r.substr(0, r.size() - 1)) : text == r;
                                        });
        timeline.push_back(std::move(text));
        return fails != failing.end() ? fails->second : real();
    }
    std::string path_of(int fd) const {
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
        const std::string path = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
        if (path == root_) return ".";
        return path.starts_with(root_ + "/") ? path.substr(root_.size() + 1) : path;
    }
    static std::string join(const std::string& dir, const std::string& name) { return dir == "." ? name : dir + "/" + name; }

    std::string root_;
    /// A change's first barrier runs beside the hashing of its baseline.
    std::mutex mutex_;
    std::size_t syncfs_seen_ = 0;
};

/// Children run through `inner`, each noted on `disk`'s timeline as it
/// starts.
class TimelineRunner final : public ChildRunner {
public:
    TimelineRunner(ChildRunner& inner, RecordingDisk& disk) : inner_(inner), disk_(disk) {}
    ProcessOutcome run(const ChildCommand& command) override {
        std::string call = "run " + command.program;
        for (const std::string& a : command.args) call += " " + a;
        disk_.timeline.push_back(call);
        return inner_.run(command);
    }

private:
    ChildRunner& inner_;
    RecordingDisk& disk_;
};

}  // namespace kestrine::testing
