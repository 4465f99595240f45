/*
 * Turns the JSON result of each request into a typed struct, or into an Unexpected that names the
 * first value amiss by its path. Each public function picks a shape, one object or an array of
 * them, and passes a lambda that reads the members. The whole result is first searched for text
 * that is not UTF-8; then one Reader, shared by the Objects of that answer, checks types and
 * remembers the first mismatch. Reading does not stop there: later members are still read, and the
 * finished value is thrown away at the end.
 */
#include "cli/answers.h"

#include "base/text.h"
#include "cli/render.h"

#include <type_traits>

namespace kestrine::cli {
namespace {

using nlohmann::json;

// The order matters: Reader::take uses the enumerator's number as the index into kWanted, so a new
// kind needs its words at the same position there.
enum class Kind { String, Boolean, Count, Array, Object };
constexpr bool kMayBeNull = true;

/// "a string", "an array", "null", "the number -1": a JSON value's type in
/// words.
std::string type_in_words(const json& value) {
    if (value.is_null()) return "null";
    // The value is shown because the type alone would not explain a refusal: -1 and 1.5 are
    // numbers too, yet neither is a count.
    if (value.is_number()) return "the number " + value.dump();
    const std::string name = value.type_name();
    return (name[0] == 'a' || name[0] == 'o' ? "an " : "a ") + name;
}

/// The first text in `value` (a string, or the name of a member) that is not
/// UTF-8, in words, or nothing. Such text cannot be written as JSON, and
/// would reach a terminal as bytes it might act on.
std::optional<std::string> not_utf8(const json& value, const std::string& path) {
    // Walks the value depth first, extending `path` on the way down, so that a bad string in the
    // third row's name is reported as result[2].name. Numbers, booleans and null hold no text and
    // fall through to the end.
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (!is_valid_utf8(text)) return path + " is not UTF-8: \"" + escaped(quote_client_text(text)) + "\"";
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // The key is checked before its value is entered, and is escaped wherever it joins a
            // message or path, since the answer chose it and the text may be displayed.
            if (!is_valid_utf8(it.key())) return path + " has a member name that is not UTF-8: \"" + escaped(it.key()) + "\"";
            if (auto found = not_utf8(it.value(), path + "." + escaped(it.key()))) return found;
        }
    } else if (value.is_array()) {
        for (std::size_t k = 0; k < value.size(); ++k) {
            if (auto found = not_utf8(value[k], path + "[" + std::to_string(k) + "]")) return found;
        }
    }
    return std::nullopt;
}

/// Reads one answer, keeping the first value (in reading order) whose type
/// is not the one read; values read after it are dropped with the answer.
class Reader {
public:
    /// `value` when it has `kind`; nothing when it is null and may be, or
    /// when it has another type.
    const json* take(const json& value, Kind kind, bool nullable, const std::string& path) {
        // A permitted null gives the same null pointer as a mismatch but records nothing, so the
        // caller sees an absent value and the answer stays good.
        if (value.is_null() && nullable) return nullptr;
        // A count must be stored as unsigned, which is how the JSON parser stores integers without
        // a minus sign; -1 and 2.0 are refused. A json value built in code from a signed int is
        // refused as well, even when it is positive.
        const bool fits = kind == Kind::String    ? value.is_string()
                          : kind == Kind::Boolean ? value.is_boolean()
                          : kind == Kind::Count   ? value.is_number_unsigned()
                          : kind == Kind::Array   ? value.is_array()
                                                  : value.is_object();
        if (fits) return &value;
        static constexpr const char* kWanted[] = {"a string", "true or false", "a non-negative integer", "an array",
                                                    "an object"};
        // Only the first mismatch is written. For {"success": 1} it reads "result.success is the
        // number 1, not true or false".
        if (!unexpected) unexpected = path + " is " + type_in_words(value) + ", not " + kWanted[static_cast<int>(kind)];
        return nullptr;
    }

    // Set at most once per answer; checked() looks at it after the read and, when it is set,
    // returns it in place of the value.
    std::optional<std::string> unexpected;
};

/// An object of the answer (absent when it is not one), read member by
/// member.
class Object {
public:
    // `object` may be null, when the value was of another type. Every member then reads as absent
    // without a further report, because take() has already recorded the cause.
    Object(Reader& reader, const json* object, std::string path)
        : reader_(reader), object_(object), path_(std::move(path)) {}

    std::optional<std::string> text(const char* name, bool nullable = false) {
        const json* value = member(name, Kind::String, nullable);
        return value ? std::optional(value->get<std::string>()) : std::nullopt;
    }
    std::optional<bool> flag(const char* name, bool nullable = false) {
        const json* value = member(name, Kind::Boolean, nullable);
        return value ? std::optional(value->get<bool>()) : std::nullopt;
    }
    std::optional<std::uint64_t> count(const char* name, bool nullable = false) {
        const json* value = member(name, Kind::Count, nullable);
        return value ? std::optional(value->get<std::uint64_t>()) : std::nullopt;
    }
    // A missing list, a permitted null and an empty array all give an empty vector, so a caller
    // cannot tell them apart.
    std::vector<std::string> texts(const char* name, bool nullable = false) {
        std::vector<std::string> texts;
        const json* list = member(name, Kind::Array, nullable);
        for (std::size_t k = 0; list && k < list->size(); ++k) {
            const json* text = reader_.take((*list)[k], Kind::String, false, path_ + "." + name + "[" + std::to_string(k) + "]");
            // The empty string only keeps the loop simple: a mismatch has been recorded by then,
            // so the list never leaves checked().
            texts.push_back(text ? text->get<std::string>() : std::string());
        }
        return texts;
    }
    /// An array of objects, each read by `read_one`.
    template <typename Read>
    auto rows(const char* name, Read read_one);

private:
    // A missing member is not a mismatch: it yields null and records nothing, whether or not it is
    // nullable. Only a member that is present with the wrong type fails the answer, so callers
    // must be ready for any field to be absent.
    const json* member(const char* name, Kind kind, bool nullable) {
        if (object_ == nullptr) return nullptr;
        const auto it = object_->find(name);
        return it == object_->end() ? nullptr : reader_.take(*it, kind, nullable, path_ + "." + name);
    }

    // Held by reference so that nested objects and rows report to the same Reader; it lives in
    // checked() and outlasts every Object made during the read.
    Reader& reader_;
    const json* object_;
    std::string path_;
};

/// The elements of `array` (none when it is absent), each an object read by
/// `read_one`.
template <typename Read>
auto rows_of(Reader& reader, const json* array, const std::string& path, Read read_one) {
    // The row type is whatever `read_one` returns, so a new kind of row needs only a new lambda.
    std::vector<std::invoke_result_t<Read, Object&>> rows;
    for (std::size_t k = 0; array && k < array->size(); ++k) {
        const std::string at = path + "[" + std::to_string(k) + "]";
        // An element that is not an object still yields a row, with its members absent; the
        // recorded mismatch makes checked() discard them all.
        Object row(reader, reader.take((*array)[k], Kind::Object, false, at), at);
        rows.push_back(read_one(row));
    }
    return rows;
}

// Its return type is deduced from this body, so the definition has to come before the first call,
// which is in read_health.
template <typename Read>
auto Object::rows(const char* name, Read read_one) {
    return rows_of(reader_, member(name, Kind::Array, false), path_ + "." + name, read_one);
}

/// The result read by `read` (from the Reader); text that is not UTF-8 is
/// looked for first, as it can be neither shown nor written as JSON.
template <typename Read>
auto checked(const json& result, Read read) -> Answer<std::invoke_result_t<Read, Reader&>> {
    // This runs before any reader, so bad text fails the answer even in a member that no reader
    // asks for.
    if (auto found = not_utf8(result, "result")) return Unexpected{*found};
    Reader reader;
    // The value is built in full before the mismatch is looked at, so `read` must cope with absent
    // members and should have no effect beyond its return value.
    auto value = read(reader);
    if (reader.unexpected) return Unexpected{*reader.unexpected};
    return value;
}

/// A result that is one object, read by `read_one`.
template <typename Read>
auto object_result(const json& result, Read read_one) {
    return checked(result, [&](Reader& reader) {
        Object object(reader, reader.take(result, Kind::Object, false, "result"), "result");
        return read_one(object);
    });
}

/// A result that is an array of objects, each read by `read_one`.
template <typename Read>
auto rows_result(const json& result, Read read_one) {
    return checked(result, [&](Reader& reader) {
        return rows_of(reader, reader.take(result, Kind::Array, false, "result"), "result", read_one);
    });
}

// Designated initializers are evaluated in order, so each reader takes the
// members in the order it lists them, and the first one amiss is reported.

ChangeResult change_of(Object& r) {
    // Shared by single changes and the rows of an update of everything. A null `version` is a
    // mismatch here, while the previous and installed versions may be null.
    return {.success = r.flag("success"),
            .message = r.text("message"),
            .version = r.text("version"),
            .previous_version = r.text("previous_version", kMayBeNull),
            .installed_version = r.text("installed_version", kMayBeNull),
            .changed = r.flag("changed")};
}

}  // namespace

Answer<std::vector<ListedPackage>> read_list(const json& result) {
    return rows_result(result, [](Object& p) {
        return ListedPackage{.name = p.text("name"),
                             .version = p.text("version"),
                             .service = p.text("service", kMayBeNull),
                             .installed = p.flag("installed")};
    });
}

Answer<ChangeResult> read_change(const json& result) { return object_result(result, change_of); }

Answer<std::vector<ChangeResult>> read_update_all(const json& result) { return rows_result(result, change_of); }

// Differs from change_of only in that `version` may be null.
Answer<ChangeResult> read_remove(const json& result) {
    return object_result(result, [](Object& r) {
        return ChangeResult{.success = r.flag("success"),
                            .message = r.text("message"),
                            .version = r.text("version", kMayBeNull),
                            .previous_version = r.text("previous_version", kMayBeNull),
                            .installed_version = r.text("installed_version", kMayBeNull),
                            .changed = r.flag("changed")};
    });
}

// Here a null `previous_version` is refused, unlike in the other change results; only
// `installed_version` may be null.
Answer<RollbackResult> read_rollback(const json& result) {
    return object_result(result, [](Object& r) {
        return RollbackResult{.success = r.flag("success"),
                              .message = r.text("message"),
                              .previous_version = r.text("previous_version"),
                              .current_version = r.text("current_version"),
                              .installed_version = r.text("installed_version", kMayBeNull),
                              .changed = r.flag("changed")};
    });
}

// Both numbers must be counts when present: a null size fails the whole answer, whereas read_info
// accepts one for the same member name.
Answer<std::vector<BundleSize>> read_sizes(const json& result) {
    return rows_result(result, [](Object& b) {
        return BundleSize{.package = b.text("packageName"),
                          .version = b.text("version"),
                          .bytes = b.count("distSizeBytes"),
                          .files = b.count("fileCount")};
    });
}

Answer<std::vector<InstalledPackage>> read_info(const json& result) {
    return rows_result(result, [](Object& i) {
        return InstalledPackage{.package = i.text("packageName"),
                                .version = i.text("version"),
                                .bytes = i.count("distSizeBytes", kMayBeNull),
                                .installed_at = i.text("installedAt", kMayBeNull)};
    });
}

// A row may carry null for either version and for the error, so one package without them does not
// spoil the rows of the others.
Answer<std::vector<RegistryVersion>> read_outdated(const json& result) {
    return rows_result(result, [](Object& o) {
        return RegistryVersion{.package = o.text("packageName"),
                               .installed = o.text("installed", kMayBeNull),
                               .latest = o.text("latest", kMayBeNull),
                               .outdated = o.flag("outdated"),
                               .error = o.text("error", kMayBeNull)};
    });
}

Answer<Health> read_health(const json& result) {
    return object_result(result, [](Object& h) {
        // `services` is read through the same Reader, so a bad pid in the second service is
        // reported as result.services[1].pid. A null `services` is a mismatch, as rows() never
        // allows null.
        return Health{.healthy = h.flag("healthy"), .services = h.rows("services", [](Object& s) {
                          return ServiceState{.name = s.text("name"),
                                              .status = s.text("status"),
                                              .pid = s.count("pid"),
                                              .reason = s.text("reason", kMayBeNull)};
                      })};
    });
}

// The three file lists come out empty when null, so only `intact`, `checksum` and `changed_files`
// keep a null visible, as absent values.
Answer<Verification> read_verify(const json& result) {
    return object_result(result, [](Object& v) {
        return Verification{.success = v.flag("success"),
                            .message = v.text("message"),
                            .package = v.text("packageName"),
                            .version = v.text("version"),
                            .checksum = v.text("checksum", kMayBeNull),
                            .intact = v.flag("intact", kMayBeNull),
                            .modified = v.texts("modified", kMayBeNull),
                            .missing = v.texts("missing", kMayBeNull),
                            .added = v.texts("added", kMayBeNull),
                            .changed_files = v.count("changed_files", kMayBeNull),
                            .baseline = v.text("baseline")};
    });
}

Answer<Recorded> read_record_baseline(const json& result) {
    return object_result(result, [](Object& r) {
        return Recorded{.success = r.flag("success"), .message = r.text("message")};
    });
}

// A null version and a missing one both arrive as an absent `version`, and neither is an error.
Answer<Target> read_rollback_target(const json& result) {
    return object_result(result, [](Object& t) { return Target{.version = t.text("version", kMayBeNull)}; });
}

Answer<std::vector<Finding>> read_audit(const json& result) {
    return rows_result(result, [](Object& f) {
        return Finding{.severity = f.text("severity"),
                       .package = f.text("packageName"),
                       .vulnerability = f.text("vulnerability"),
                       .description = f.text("description")};
    });
}

}  // namespace kestrine::cli
