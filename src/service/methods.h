// The method table: every method the service answers and its handler.
#pragma once

#include "root/install_root.h"
#include "protocol/messages.h"

#include <span>
#include <string_view>

namespace kestrine::service {

using Handler = protocol::ResponseEnvelope (*)(const Context&, protocol::Request&&);

struct Method {
    std::string_view name;
    Handler handler;
    bool ends_loop = false;  // the loop stops after answering it
};

/// Every method, matched by exact name.
std::span<const Method> method_table();

/// The method called `name`, or null.
const Method* find_method(std::string_view name);

}  // namespace kestrine::service
