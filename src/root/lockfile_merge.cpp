#include "root/lockfile_merge.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrine {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
    while (i < t.size() && is_space(t[i])) ++i;
    return i;
}

/// Just past the string whose opening quote is at `i`, or npos.
std::size_t skip_string(std::string_view t, std::size_t i) {
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') return i + 1;
    }
    return npos;
}

/// Just past the value that starts at `i`, or npos. Brackets are counted,
/// not recursed into: nesting in a file of the root cannot exhaust the stack.
std::size_t skip_value(std::string_view t, std::size_t i) {
    if (i >= t.size()) return npos;
    if (t[i] == '"') return skip_string(t, i);
    if (t[i] == '{' || t[i] == '[') {
        std::string closers;
        while (i < t.size()) {
            const char c = t[i];
            if (c == '"') {
                i = skip_string(t, i);
                if (i == npos) return npos;
                continue;
            }
            if (c == '{') closers.push_back('}');
            else if (c == '[') closers.push_back(']');
            else if (c == '}' || c == ']') {
                if (closers.empty() || closers.back() != c) return npos;
                closers.pop_back();
                if (closers.empty()) return i + 1;
            }
            ++i;
        }
        return npos;
    }
    std::size_t end = i;
    while (end < t.size() && !is_space(t[end]) && t[end] != ',' && t[end] != '}' && t[end] != ']' && t[end] != ':') ++end;
    return end == i ? npos : end;
}

/// A member of an object, and where its value is in the text.
struct Member {
    std::string key;
    std::size_t begin = 0;  ///< the value's first character
    std::size_t end = 0;    ///< just past the value
};

/// The members of the object whose "{" is at `open`, in the order written
/// (a trailing comma allowed), or absent when there is no well-formed
/// object there.
std::optional<std::vector<Member>> members_of(std::string_view t, std::size_t open) {
    if (open >= t.size() || t[open] != '{') return std::nullopt;
    std::vector<Member> members;
    std::size_t i = skip_space(t, open + 1);
    while (i < t.size() && t[i] != '}') {
        if (t[i] != '"') return std::nullopt;
        const std::size_t key_end = skip_string(t, i);
        if (key_end == npos) return std::nullopt;
        const nlohmann::json key = nlohmann::json::parse(t.begin() + i, t.begin() + key_end, nullptr, false);
        if (!key.is_string()) return std::nullopt;
        i = skip_space(t, key_end);
        if (i >= t.size() || t[i] != ':') return std::nullopt;
        const std::size_t begin = skip_space(t, i + 1);
        const std::size_t end = skip_value(t, begin);
        if (end == npos) return std::nullopt;
        members.push_back({key.get<std::string>(), begin, end});
        i = skip_space(t, end);
        if (i < t.size() && t[i] == ',') i = skip_space(t, i + 1);
        else if (i >= t.size() || t[i] != '}') return std::nullopt;
    }
    if (i >= t.size()) return std::nullopt;
    return members;
}

const Member* find_member(const std::vector<Member>& members, std::string_view key) {
    const auto it = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.key == key; });
    return it == members.end() ? nullptr : &*it;
}

/// The members of the object that is the whole of `t`.
std::optional<std::vector<Member>> top_members(std::string_view t) { return members_of(t, skip_space(t, 0)); }

/// The members of the object that is the value of `member`, when it is one.
std::optional<std::vector<Member>> members_below(std::string_view t, const Member* member) {
    return member ? members_of(t, member->begin) : std::nullopt;
}

/// `t` parsed as JSON that may have a comma before a closing bracket, as the
/// text lockfile has; discarded when it is not that.
nlohmann::json parse_lenient(std::string_view t) {
    std::string strict;
    strict.reserve(t.size());
    for (std::size_t i = 0; i < t.size();) {
        if (t[i] == '"') {
            const std::size_t end = std::min(skip_string(t, i), t.size());
            strict.append(t.substr(i, end - i));
            i = end;
            continue;
        }
        if (t[i] == ',') {
            const std::size_t next = skip_space(t, i + 1);
            if (next < t.size() && (t[next] == '}' || t[next] == ']')) {
                ++i;
                continue;
            }
        }
        strict.push_back(t[i++]);
    }
    return nlohmann::json::parse(strict, nullptr, false);
}

std::string quoted(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

/// The place a package key names below: "@tavrin/other" for
/// "@tavrin/other/@tavrin/shared", "" for a package at the top.
std::string parent_of(const std::string& key) {
    const std::size_t slash = key.rfind('/');
    if (slash == std::string::npos || slash == 0) return {};
    const std::size_t before = key.rfind('/', slash - 1);
    const std::size_t segment = before == std::string::npos ? 0 : before + 1;
    if (key[segment] != '@') return key.substr(0, slash);
    // The last name is a scoped one: "@scope/name".
    return before == std::string::npos ? std::string() : key.substr(0, before);
}

std::size_t depth_of(const std::string& key) {
    std::size_t depth = 0;
    for (std::string at = key; !at.empty(); at = parent_of(at)) ++depth;
    return depth;
}

/// A package entry: its text as written and its value.
struct Entry {
    std::string text;
    nlohmann::json value;
};
using Packages = std::map<std::string, Entry>;

/// Where a package at `parent` ("" for the root) finds its dependency
/// `dep`: below itself, then below each place above it, then at the top.
std::optional<std::string> resolve(const Packages& packages, const std::string& parent, const std::string& dep) {
    for (std::string at = parent; !at.empty(); at = parent_of(at)) {
        std::string nested = at + "/" + dep;
        if (packages.contains(nested)) return nested;
    }
    if (packages.contains(dep)) return dep;
    return std::nullopt;
}

struct Dependency {
    std::string name;
    bool required = false;  ///< not optional, not a peer
};

/// The dependencies named in `sections` of `holder` (each a section name,
/// and whether its dependencies are required).
std::vector<Dependency> dependencies_in(const nlohmann::json& holder,
                                        std::initializer_list<std::pair<const char*, bool>> sections) {
    std::vector<Dependency> found;
    if (!holder.is_object()) return found;
    for (const auto& [section, required] : sections) {
        const auto deps = holder.find(section);
        if (deps == holder.end() || !deps->is_object()) continue;
        for (const auto& item : deps->items()) {
            const std::string& dep = item.key();
            const auto seen = std::find_if(found.begin(), found.end(), [&](const Dependency& d) { return d.name == dep; });
            if (seen == found.end()) found.push_back({dep, required});
            else seen->required = seen->required || required;
        }
    }
    return found;
}

/// What a package entry depends on: named in the first object among its
/// elements (["name@1.0.0", "<tarball>", {...}, "sha512-..."]).
std::vector<Dependency> dependencies_of(const Entry& entry) {
    for (std::size_t i = 1; i < entry.value.size(); ++i) {
        if (entry.value[i].is_object()) {
            return dependencies_in(entry.value[i],
                                   {{"dependencies", true}, {"optionalDependencies", false}, {"peerDependencies", false}});
        }
    }
    return {};
}

/// "1.0.0" for an entry that resolves to "@tavrin/agent@1.0.0".
std::string version_of(const Entry& entry) {
    const std::string& id = entry.value[0].get_ref<const std::string&>();
    const std::size_t at = id.rfind('@');
    return at == std::string::npos || at == 0 ? id : id.substr(at + 1);
}

/// A text lockfile, as far as the merge reads it.
struct Lockfile {
    std::string format;               ///< lockfileVersion, as written
    nlohmann::json root;              ///< workspaces[""]: the root's declared ranges
    std::optional<Member> root_range; ///< the root's "dependencies" entry of the package
    std::size_t packages_open = 0;    ///< the "{" of "packages"
    std::size_t packages_close = 0;   ///< its "}"
    Packages packages;
};

std::optional<Lockfile> read_lockfile(std::string_view t, const std::string& name, std::string& why) {
    why = "is not a text lockfile";
    const auto top = top_members(t);
    if (!top) return std::nullopt;
    Lockfile lock;
    const Member* format = find_member(*top, "lockfileVersion");
    const Member* packages = find_member(*top, "packages");
    const auto workspaces = members_below(t, find_member(*top, "workspaces"));
    if (!format || !packages || !workspaces) return std::nullopt;
    lock.format = std::string(t.substr(format->begin, format->end - format->begin));
    const Member* root = find_member(*workspaces, "");
    if (!root || workspaces->size() != 1) {
        why = root ? "has workspaces besides the root" : "has no root workspace";
        return std::nullopt;
    }
    lock.root = parse_lenient(t.substr(root->begin, root->end - root->begin));
    const auto root_members = members_of(t, root->begin);
    if (!lock.root.is_object() || !root_members) return std::nullopt;
    if (const auto declared = members_below(t, find_member(*root_members, "dependencies"))) {
        const Member* range = find_member(*declared, name);
        if (range && t[range->begin] == '"') lock.root_range = *range;
    }
    const auto entries = members_of(t, packages->begin);
    if (!entries) return std::nullopt;
    lock.packages_open = packages->begin;
    lock.packages_close = packages->end - 1;
    for (const Member& m : *entries) {
        Entry entry{std::string(t.substr(m.begin, m.end - m.begin)), nlohmann::json()};
        entry.value = parse_lenient(entry.text);
        if (!entry.value.is_array() || entry.value.empty() || !entry.value[0].is_string() || m.key.empty()) {
            why = "has a malformed entry " + quoted(m.key);
            return std::nullopt;
        }
        if (!lock.packages.emplace(m.key, std::move(entry)).second) {
            why = "has two entries " + quoted(m.key);
            return std::nullopt;
        }
    }
    return lock;
}

/// The places in `packages` that the root's dependencies other than `name`
/// reach, directly or through others.
std::set<std::string> needed_by_others(const Packages& packages, const nlohmann::json& root, const std::string& name) {
    std::set<std::string> needed;
    std::vector<std::pair<std::string, std::string>> work;  // (where the dependent is, what it needs)
    for (const Dependency& d : dependencies_in(root, {{"dependencies", true}, {"devDependencies", true},
                                                      {"optionalDependencies", false}, {"peerDependencies", false}})) {
        if (d.name != name) work.emplace_back("", d.name);
    }
    while (!work.empty()) {
        const auto [parent, dep] = std::move(work.back());
        work.pop_back();
        const auto at = resolve(packages, parent, dep);
        if (!at || !needed.insert(*at).second) continue;
        for (const Dependency& d : dependencies_of(packages.at(*at))) work.emplace_back(*at, d.name);
    }
    return needed;
}

/// The "packages" object's inside, as the package manager writes it: one
/// entry a line, a blank line between, those at the top first.
std::string packages_text(const Packages& packages) {
    std::vector<const Packages::value_type*> order;
    for (const auto& p : packages) order.push_back(&p);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto* a, const auto* b) { return depth_of(a->first) < depth_of(b->first); });
    std::string text = "\n";
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0) text += "\n";
        text += "    " + quoted(order[i]->first) + ": " + order[i]->second.text + ",\n";
    }
    return order.empty() ? std::string() : text + "  ";
}

/// A replacement of [begin, end) of a text.
struct Edit {
    std::size_t begin, end;
    std::string text;
};

std::string edited(std::string text, std::vector<Edit> edits) {
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
    for (const Edit& e : edits) text.replace(e.begin, e.end - e.begin, e.text);
    return text;
}

}  // namespace

PackageMerge merge_kept_package(const std::string& name, const RootTexts& now, const RootTexts& kept) {
    PackageMerge out;
    const auto refuse = [&](std::string why) {
        out.merged.reset();
        out.why_not = std::move(why);
        return out;
    };
    std::string why;
    const auto lock_now = read_lockfile(now.lockfile, name, why);
    if (!lock_now) return refuse("the root's lockfile " + why);
    const auto lock_kept = read_lockfile(kept.lockfile, name, why);
    if (!lock_kept) return refuse("the kept lockfile " + why);
    if (lock_now->format != lock_kept->format) {
        return refuse("the kept lockfile is of version " + lock_kept->format + ", the root's of " + lock_now->format);
    }

    // The manifests: now's entry is rewritten in place, the kept one read.
    const auto manifest_now = top_members(now.manifest);
    if (!manifest_now) return refuse("the root manifest is not a JSON object");
    const auto declared_now = members_below(now.manifest, find_member(*manifest_now, "dependencies"));
    const Member* entry_now = declared_now ? find_member(*declared_now, name) : nullptr;
    if (!entry_now || now.manifest[entry_now->begin] != '"') return refuse("the root manifest does not declare " + name);
    if (!lock_now->root_range) return refuse("the root's lockfile does not declare " + name);
    const nlohmann::json manifest_kept = parse_lenient(kept.manifest);
    const nlohmann::json::json_pointer range_at = nlohmann::json::json_pointer("/dependencies") / name;
    if (!manifest_kept.is_object() || !manifest_kept.contains(range_at) || !manifest_kept[range_at].is_string()) {
        return refuse("the kept root manifest does not declare " + name);
    }
    const std::string range = manifest_kept[range_at].get<std::string>();

    const auto kept_top = resolve(lock_kept->packages, "", name);
    if (!kept_top) return refuse("the kept lockfile does not resolve " + name);
    out.version = version_of(lock_kept->packages.at(*kept_top));

    // What the other packages need stays as it is; the rest of now's
    // entries were the package's own, or nobody's.
    const std::set<std::string> needed = needed_by_others(lock_now->packages, lock_now->root, name);
    Packages merged;
    for (const std::string& key : needed) merged.emplace(key, lock_now->packages.at(key));

    // The package and what it pulled in, shallower first, each where it
    // resolves for its dependent as it did in the kept lockfile: a place
    // that already holds the same entry serves; a free one at the top is
    // taken; else the entry is nested below its dependent.
    struct Placement {
        std::string parent;  ///< where the dependent is in the merged lockfile
        std::string dep;
        std::string kept_at;  ///< where the kept lockfile has it
    };
    std::deque<Placement> work{{"", name, *kept_top}};
    const std::size_t limit = 4 * lock_kept->packages.size() + 16;
    std::size_t placed = 0;
    while (!work.empty()) {
        const Placement p = std::move(work.front());
        work.pop_front();
        const Entry& entry = lock_kept->packages.at(p.kept_at);
        const auto found = resolve(merged, p.parent, p.dep);
        if (found && merged.at(*found).value == entry.value) continue;
        std::string at = p.dep;
        if (found && p.parent.empty()) {
            return refuse("another package needs " + p.dep + "@" + version_of(merged.at(*found)) + " where the root's own is");
        }
        if (found) at = p.parent + "/" + p.dep;
        if (merged.contains(at) || ++placed > limit) return refuse("the kept entries of " + name + " do not fit in the lockfile");
        merged.emplace(at, entry);
        for (const Dependency& d : dependencies_of(entry)) {
            const auto kept_at = resolve(lock_kept->packages, p.kept_at, d.name);
            if (kept_at) work.push_back({at, d.name, *kept_at});
            else if (d.required) return refuse("the kept lockfile does not resolve " + d.name + " for " + p.kept_at);
        }
    }

    RootTexts texts;
    texts.manifest = edited(now.manifest, {{entry_now->begin, entry_now->end, quoted(range)}});
    texts.lockfile = edited(now.lockfile, {{lock_now->root_range->begin, lock_now->root_range->end, quoted(range)},
                                           {lock_now->packages_open + 1, lock_now->packages_close, packages_text(merged)}});
    if (parse_lenient(texts.lockfile).is_discarded()) return refuse("the merged lockfile would not be well-formed");
    out.merged = std::move(texts);
    return out;
}

}  // namespace kestrine
