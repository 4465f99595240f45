#include "service/answers.h"
#include "service/event_loop.h"

#include "os/stop_signals.h"
#include "base/text.h"
#include "logging/logger.h"
#include "protocol/messages.h"
#include "service/methods.h"

#include <csignal>
#include <cstring>
#include <malloc.h>
#include <new>
#include <optional>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kestrine::service {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
/// What the line buffer and the answer keep once an oversized line or
/// answer has gone: memory grows for a huge request and is given back after.
constexpr std::size_t kKeptBytes = 1024 * 1024;

/// Splits the input into lines of any length without copying them: a line
/// stays valid until the next call. The buffer keeps protocol::kTextPadding
/// bytes spare after the input, so that a line can be handed on padded.
class LineReader {
public:
    explicit LineReader(InputSource& in) : in_(in) {}

    enum class Status { Line, End, Error, OutOfMemory };

    /// The next line, and whether it is all ASCII (found in the same pass
    /// as its end, so that only other lines need a UTF-8 check). A line
    /// that does not fit in memory gives OutOfMemory once; the rest of it is
    /// then read and dropped.
    Status next(std::string_view& line, bool& ascii, int& error) {
        for (;;) {
            if (skipping_) {
                const void* nl = std::memchr(buf_.data() + start_, '\n', end_ - start_);
                start_ = scan_ = nl ? static_cast<const char*>(nl) - buf_.data() + 1 : end_;
                skipping_ = nl == nullptr;
                if (skipping_ && eof_) return Status::End;
            }
            const std::size_t pos = find_line_end(scan_, end_);
            if (pos != end_) {
                line = std::string_view(buf_.data() + start_, pos - start_);
                ascii = !high_;
                high_ = false;
                start_ = scan_ = pos + 1;
                return Status::Line;
            }
            scan_ = end_;
            if (eof_) {
                if (start_ == end_) return Status::End;
                line = std::string_view(buf_.data() + start_, end_ - start_);
                ascii = !high_;
                high_ = false;
                start_ = end_;
                return Status::Line;
            }
            if (!skipping_) {
                try {
                    make_room();
                } catch (const std::bad_alloc&) {
                    std::string(kReadChunk, '\0').swap(buf_);
                    start_ = end_ = scan_ = 0;
                    skipping_ = true;
                    high_ = false;
                    return Status::OutOfMemory;
                }
            } else if (start_ == end_) {
                start_ = end_ = scan_ = 0;
            }
            const ssize_t n = in_.read_some(buf_.data() + end_, buf_.size() - end_ - protocol::kTextPadding);
            if (n < 0) {
                error = static_cast<int>(-n);
                return Status::Error;
            }
            if (n == 0) eof_ = true;
            end_ += static_cast<std::size_t>(n);
        }
    }

    /// `text`, a part of the line just returned, padded: a NUL is written
    /// after it, over the line feed, white space trimmed from the line, or
    /// the spare bytes after the input.
    protocol::PaddedText padded(std::string_view text) {
        buf_[static_cast<std::size_t>(text.data() - buf_.data()) + text.size()] = '\0';
        return protocol::PaddedText::assume(text);
    }

private:
    /// The first line feed in [from, to) (or `to`), noting in high_ whether
    /// a byte above 0x7F comes before it.
    std::size_t find_line_end(std::size_t from, std::size_t to) {
        const char* p = buf_.data();
        std::size_t i = from;
#ifdef __SSE2__
        const __m128i newline = _mm_set1_epi8('\n');
        __m128i high = _mm_setzero_si128();  // the bytes of the blocks passed, or'ed
        for (; i + 16 <= to; i += 16) {
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            if (const unsigned nl = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, newline)))) {
                const unsigned at = static_cast<unsigned>(__builtin_ctz(nl));
                const unsigned before = static_cast<unsigned>(_mm_movemask_epi8(w)) & ((1u << at) - 1);
                high_ = high_ || (before | static_cast<unsigned>(_mm_movemask_epi8(high))) != 0;
                return i + at;
            }
            high = _mm_or_si128(high, w);
        }
        unsigned high_bits = static_cast<unsigned>(_mm_movemask_epi8(high));
        std::size_t end = to;
        if (i < to) {
            // The last, short block is read whole: the spare bytes kept after
            // the input make that safe, and what lies past `to` is masked off.
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const unsigned valid = (1u << (to - i)) - 1;
            const unsigned nl = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, newline))) & valid;
            const unsigned upto = nl != 0 ? (nl & -nl) - 1 : valid;
            high_bits |= static_cast<unsigned>(_mm_movemask_epi8(w)) & upto;
            if (nl != 0) end = i + static_cast<unsigned>(__builtin_ctz(nl));
        }
        high_ = high_ || high_bits != 0;
        return end;
#else
        for (; i < to; ++i) {
            if (p[i] == '\n') return i;
            high_ = high_ || static_cast<unsigned char>(p[i]) >= 0x80;
        }
        return to;
#endif
    }

    void make_room() {
        constexpr std::size_t room = kReadChunk / 2 + protocol::kTextPadding;
        if (buf_.size() > kKeptBytes && end_ - start_ + room <= kKeptBytes) {
            // A huge line has gone and what is left fits the usual size.
            std::string kept(kKeptBytes, '\0');
            std::memcpy(kept.data(), buf_.data() + start_, end_ - start_);
            buf_.swap(kept);
            end_ -= start_;
            scan_ -= start_;
            start_ = 0;
            return;
        }
        if (buf_.size() - end_ >= room) return;
        if (start_ > 0) {
            // Only the unfinished line is kept, so this moves little.
            std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
            end_ -= start_;
            scan_ -= start_;
            start_ = 0;
        }
        if (buf_.size() - end_ < room) buf_.resize(std::max(buf_.size() * 2, end_ + kReadChunk));
    }

    InputSource& in_;
    std::string buf_ = std::string(kReadChunk, '\0');
    std::size_t start_ = 0, end_ = 0, scan_ = 0;
    bool eof_ = false;
    bool skipping_ = false;
    bool high_ = false;  // a byte above 0x7F in the line being found
};

/// The answer written with each byte that is not UTF-8 as U+FFFD (nlohmann's
/// replace handler): a client that waits for an answer gets one, even when
/// a text in it could not be written exactly.
protocol::EnvelopeText with_text_replaced(const protocol::ResponseEnvelope& envelope) {
    const auto replaced = [](const nlohmann::json& value) {
        return nlohmann::json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
    protocol::ResponseEnvelope fixed = envelope;
    try {
        if (auto* ok = std::get_if<protocol::Response>(&fixed.body)) {
            ok->result = replaced(ok->result);
        } else if (auto& error = std::get<protocol::ErrorResponse>(fixed.body).error; error.data) {
            error.data = replaced(*error.data);
        }
    } catch (const nlohmann::json::exception& e) {
        return {std::nullopt, e.what()};
    }
    return protocol::to_json_text(fixed);
}

/// Reads one request line, handles it and puts the answer line in `out`;
/// false when the answer could not be written as JSON even with its texts
/// replaced. `id` gets the request's id once it is known. Unknown methods
/// and unreadable lines are answered straight into `out`, from views into
/// the line: nothing is built for them, not even their params.
bool answer(const Context& context, protocol::RequestReader& reader, protocol::PaddedText text, std::uint64_t line_number,
            std::string& id, bool& shutdown, std::string& out) {
    out.clear();
    const protocol::RequestView* parsed = reader.read(text);
    if (parsed == nullptr) {
        KLOG(Warn, "Failed to parse request", {{"line", line_number}, {"error", reader.error()}});
        protocol::append_parse_error(out, reader.error());
        out.push_back('\n');
        return true;
    }
    const protocol::RequestView& request = *parsed;
    KLOG(Info, "Handling request", {{"id", quote_client_text(request.id)}, {"method", quote_client_text(request.method)}});
    const Method* method = find_method(request.method);
    if (method == nullptr) {
        protocol::append_method_not_found(out, request);
        out.push_back('\n');
        return true;
    }
    id = std::string(request.id);
    shutdown = method->ends_loop;
    const protocol::ResponseEnvelope envelope = method->handler(context, request.to_request());
    protocol::EnvelopeText written = protocol::to_json_text(envelope);
    if (!written.text) {
        KLOG(Error, "Failed to serialize response", {{"error", written.error}});
        written = with_text_replaced(envelope);
        if (!written.text) return false;
    }
    out = std::move(*written.text);
    out.push_back('\n');
    return true;
}

/// The answer for a request that ran out of memory while it was read or
/// handled; whatever it had allocated is free again by now.
std::string out_of_memory(const std::string& id, std::uint64_t line_number) {
    KLOG(Error, "Out of memory while handling the request", {{"line", line_number}, {"id", quote_client_text(id)}});
    std::string text = *protocol::to_json_text(protocol::ResponseEnvelope::error(id, protocol::ErrorObject::out_of_memory())).text;
    text.push_back('\n');
    return text;
}

std::string signal_name(int signo) {
    switch (signo) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return std::to_string(signo);
    }
}

}  // namespace

std::error_code run_event_loop(const Context& context, InputSource& in, OutputSink& out) {
    KLOG(Info, "Kestrine Core started, listening on stdin...");
    LineReader reader(in);
    protocol::RequestReader request_reader;
    std::string answer_line;
    std::uint64_t line_number = 0;
    for (;; ++line_number) {
        std::string_view line;
        bool ascii = false;
        int read_error = 0;
        const auto status = reader.next(line, ascii, read_error);
        if (status == LineReader::Status::End) break;
        if (status == LineReader::Status::OutOfMemory) {
            if (int err = out.write(out_of_memory("unknown", line_number))) return {err, std::system_category()};
            continue;
        }
        if (status == LineReader::Status::Error && stopping()) break;
        if (status == LineReader::Status::Error) {
            // The stream itself failed; it would fail again on every attempt,
            // so the loop ends as at end of input.
            KLOG(Error, "Failed to read line from stdin", {{"line", line_number}, {"error", os_error_text(read_error)}});
            break;
        }
        if (!ascii && !is_valid_utf8(line)) {
            KLOG(Error, "Failed to read line from stdin",
                 {{"line", line_number}, {"error", "stream did not contain valid UTF-8"}});
            continue;
        }
        const std::string_view text = trim_unicode_whitespace(line);
        if (text.empty()) continue;

        bool shutdown = false;
        std::string id = "unknown";
        bool written = false;
        try {
            written = answer(context, request_reader, reader.padded(text), line_number, id, shutdown, answer_line);
        } catch (const std::bad_alloc&) {
            answer_line = out_of_memory(id, line_number);
            written = true;
        }
        if (written) {
            if (int err = out.write(answer_line)) return {err, std::system_category()};
        }
        if (answer_line.capacity() > kKeptBytes || text.size() > kKeptBytes) {
            // What a huge request took is free again; hand it back.
            std::string().swap(answer_line);
            ::malloc_trim(0);
        }
        if (shutdown) {
            KLOG(Info, "Shutting down...");
            return {};
        }
        if (stopping()) break;  // the request in flight is answered; no other is read
    }
    if (stopping()) {
        KLOG(Warn, "Stopping on signal", {{"signal", signal_name(last_stop_signal())}});
    } else {
        KLOG(Info, "Kestrine Core shutting down (EOF on stdin)");
    }
    return {};
}

}  // namespace kestrine::service
