/*
 * Writes request lines by appending pieces to one string, and reads answer lines back through the
 * strict JSON reader. Reading checks the id first, then takes a result, and looks for an error
 * only when there is no result.
 */
#include "protocol/client.h"

#include "protocol/json_reader.h"

namespace kestrine::protocol {

std::string request_line(std::string_view id, std::string_view method, const std::optional<nlohmann::json>& params) {
    std::string line = "{\"jsonrpc\":\"2.0\",\"id\":";
    append_json_string(line, id);
    line += ",\"method\":";
    append_json_string(line, method);
    if (params) {
        line += ",\"params\":";
        // Strings in the parameters that are not valid UTF-8 get replacement characters; the
        // strict handler would throw here.
        line += params->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    line += "}\n";
    return line;
}

std::variant<Response, ErrorResponse, std::string> read_answer(std::string_view line) {
    JsonReadResult doc = read_json_document(line);
    if (!doc.value) return "the answer is not JSON: " + doc.error;
    nlohmann::json& answer = *doc.value;
    if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_string()) return std::string("the answer has no id");
    std::string id = answer["id"].get<std::string>();
    // The member's presence decides, so a null result still makes a Response.
    if (const auto result = answer.find("result"); result != answer.end()) return Response{std::move(id), std::move(*result)};
    const auto error = answer.find("error");
    if (error == answer.end() || !error->is_object()) return std::string("the answer has neither result nor error");
    ErrorObject object;
    // A code that is missing or not an integer leaves the member's default; the answer still
    // counts as an error.
    if (const auto code = error->find("code"); code != error->end() && code->is_number_integer()) object.code = code->get<int>();
    if (const auto message = error->find("message"); message != error->end() && message->is_string()) {
        object.message = message->get<std::string>();
    }
    if (const auto data = error->find("data"); data != error->end()) object.data = *data;
    return ErrorResponse{std::move(id), std::move(object)};
}

}  // namespace kestrine::protocol
