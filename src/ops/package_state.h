// What every change result says of the package it changed.
#pragma once

#include "root/install_root.h"
#include "root/node_modules.h"
#include "root/package_name.h"

#include <string>

namespace kestrine {

/// Fills in what a change result (install, update, rollback, remove) says
/// of the package itself: its name, what is on disk now, and `changed`. A
/// name that is no registry package name is never looked up on disk.
template <typename Result>
Result with_package_state(const Context& context, const std::string& name, Result result, bool changed) {
    result.package_name = name;
    if (is_registry_package_name(name)) result.installed_version = unpacked_version(context, name);
    result.changed = changed;
    return result;
}

}  // namespace kestrine
