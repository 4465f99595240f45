// The byte streams the request loop reads from and writes to. The shipped
// binary uses standard input and output; tests use in-memory streams.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kestrine::service {

class InputSource {
public:
    virtual ~InputSource() = default;
    /// Reads up to `capacity` bytes: the count, 0 at end of input, or
    /// -errno on failure (-EINTR when a stop signal ended the wait).
    virtual ssize_t read_some(char* buffer, std::size_t capacity) = 0;
};

class OutputSink {
public:
    virtual ~OutputSink() = default;
    /// Writes all of `bytes` (one or more whole lines) and flushes them:
    /// 0, or the errno.
    virtual int write(std::string_view bytes) = 0;
};

class FdInput final : public InputSource {
public:
    explicit FdInput(int fd) : fd_(fd) {}
    ssize_t read_some(char* buffer, std::size_t capacity) override;

private:
    int fd_;
};

/// Unbuffered: each answer leaves in one write(), so a flush is implied.
class FdOutput final : public OutputSink {
public:
    explicit FdOutput(int fd) : fd_(fd) {}
    int write(std::string_view bytes) override;

private:
    int fd_;
};

class StringInput final : public InputSource {
public:
    explicit StringInput(std::string data, std::size_t chunk = 65536) : data_(std::move(data)), chunk_(chunk) {}
    ssize_t read_some(char* buffer, std::size_t capacity) override;

private:
    std::string data_;
    std::size_t chunk_;
    std::size_t offset_ = 0;
};

class StringOutput final : public OutputSink {
public:
    int write(std::string_view bytes) override;
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

}  // namespace kestrine::service
