// The operator command's verbs: what each asks the service and how it shows
// the answer. Each returns the command's exit status.
#pragma once

#include "cli/session.h"

#include <optional>
#include <string>

namespace kestrine::cli {

int run_list(Session& s);
/// `name` may carry the version as NAME@VERSION instead of `version`.
int run_install(Session& s, std::string name, std::optional<std::string> version);
int run_update(Session& s, const std::string& name);
int run_update_all(Session& s);
int run_rollback(Session& s, const std::string& name);
int run_remove(Session& s, const std::string& name);
int run_sizes(Session& s);
int run_info(Session& s);
int run_health(Session& s);
/// What the registry offers beside what runs, for `package` or (empty) every
/// installed one; exit 1 when a package is behind its latest version or the
/// registry could not tell.
int run_outdated(Session& s, const std::string& package);
int run_verify(Session& s, const std::string& name);
int run_verify_all(Session& s);
int run_record_baseline(Session& s, const std::string& name);
/// Fails on findings at or above `fail_on`, a severity word.
int run_audit(Session& s, const std::string& fail_on);

}  // namespace kestrine::cli
