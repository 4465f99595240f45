// The audit's answer from what the package manager reported, with the
// package manager scripted: an audit that left packages out is not clean.
#include "ops/audit.h"
#include "scripted_runner.h"
#include "temp_root.h"

#include <gtest/gtest.h>

namespace kestrine::testing {
namespace {

// Each case scripts one `bun audit` result and checks the answer made from it. A skipped package
// makes the audit an error even when bun exits with 0 and reports "{}", and even when advisories
// came for other packages. Exit status 1 with an advisory and no skip is an ordinary result with
// one finding.
TEST(AuditCoverage, PackagesTheRegistryDidNotAuditMakeItAnError) {
    struct Case {
        const char* what;
        ProcessOutcome bun;
        std::optional<std::size_t> findings;  ///< absent: an error
        // The whole failure text to expect. Left empty, it only drops the exact comparison: where
        // findings are absent, the opening words are still checked.
        std::string failure;
    };
    // The expected failure repeats this line without "warn: " and the line break, then adds the
    // advice on the registry.
    const std::string skipped = "warn: http://127.0.0.1:4873 did not answer the audit request (404); skipped @tavrin/agent\n";
    const std::string advisory =
        R"({"kestrine-dep":[{"id":1,"url":"u","title":"t","severity":"high","vulnerable_versions":"<2"}]})";
    const std::vector<Case> cases = {
        {"every package audited, nothing found", exited(0, "", "{}"), 0, ""},
        {"a scope registry without the audit endpoint", exited(0, skipped, "{}"), std::nullopt,
         "not every package was audited: http://127.0.0.1:4873 did not answer the audit request (404); skipped "
         "@tavrin/agent. Point the scope's registry (or [install] registry) at a registry that serves the audit "
         "endpoint; see \"Audit coverage\" in the protocol reference"},
        {"findings for some, others left out", exited(1, skipped, advisory), std::nullopt, ""},
        {"findings, nothing left out", exited(1, "", advisory), 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        ScriptedRunner runner;
        runner.on("bun", "audit", [&](const ChildCommand&) { return c.bun; });
        const AuditOutcome outcome = audit_packages(root.context(runner));
        // Has to stop the case on a mismatch, since the next line dereferences both optionals.
        ASSERT_EQ(outcome.findings.has_value(), c.findings.has_value()) << outcome.failure;
        if (c.findings) EXPECT_EQ(outcome.findings->size(), *c.findings);
        if (!c.failure.empty()) EXPECT_EQ(outcome.failure, c.failure);
        if (!c.findings) EXPECT_EQ(outcome.failure.rfind("not every package was audited: ", 0), 0u) << outcome.failure;
        EXPECT_EQ(runner.calls, (std::vector<std::string>{"bun audit --json"})) << "npm is not asked to second-guess it";
    }
}

}  // namespace
}  // namespace kestrine::testing
