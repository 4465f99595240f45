// A child runner whose children are scripted: each run is noted and answered
// by the step the test gave for its program and first argument.
#pragma once

#include "os/process.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kestrine::testing {

inline ProcessOutcome exited(int code, std::string err = "", std::string out = "") {
    ProcessOutcome o;
    o.kind = ProcessOutcome::Kind::Exited;
    o.code = code;
    o.err = std::move(err);
    o.out = std::move(out);
    return o;
}

inline ProcessOutcome not_started(std::string error) {
    ProcessOutcome o;
    o.error = std::move(error);
    return o;
}

class ScriptedRunner final : public ChildRunner {
public:
    using Step = std::function<ProcessOutcome(const ChildCommand&)>;

    /// Answers runs of `program` whose first argument is `first` with `step`.
    void on(const std::string& program, const std::string& first, Step step) { steps_[program + " " + first] = std::move(step); }

    ProcessOutcome run(const ChildCommand& command) override {
        std::string call = command.program;
        for (const std::string& a : command.args) call += " " + a;
        calls.push_back(call);
        const auto it = steps_.find(command.program + " " + (command.args.empty() ? "" : command.args[0]));
        return it == steps_.end() ? not_started("No such file or directory (os error 2)") : it->second(command);
    }

    /// Every run, as "program arg1 arg2 ...", oldest first.
    std::vector<std::string> calls;

private:
    std::map<std::string, Step> steps_;
};

}  // namespace kestrine::testing
