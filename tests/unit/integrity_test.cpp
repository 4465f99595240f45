// Health parsing, verification and audit-report reading.
#include "service/answers.h"
#include "ops/audit.h"
#include "base/text.h"
#include "ops/health.h"
#include "ops/verify.h"
#include "os/sha256.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kestrine {
namespace {

using testing::TempRoot;

// `status` holds the active and sub state joined by a slash, so one comparison covers both.
struct ShowCase {
    std::string output;
    std::string status;
    std::uint32_t pid;
};

class SystemctlShow : public ::testing::TestWithParam<ShowCase> {};

TEST_P(SystemctlShow, Parses) {
    // Parsing has no failure result. Whatever the text, a state comes back, with `unknown` and pid
    // 0 standing for what was not found.
    const UnitState s = parse_systemctl_show(GetParam().output);
    EXPECT_EQ(s.active + "/" + s.sub, GetParam().status) << GetParam().output;
    EXPECT_EQ(s.pid, GetParam().pid) << GetParam().output;
}

// A key that never appears gives `unknown`, but one with an empty value stays empty, hence
// `/running`. The value ends at a second `=`, so `active=extra` reads as `active`. When a key
// repeats the last one wins: `dead` then `running` gives `running`. A key with a leading space is
// not recognised. A carriage return is dropped only as part of a CRLF line end, so in the sample
// that ends without a newline it stays in the value.
INSTANTIATE_TEST_SUITE_P(
    Integrity, SystemctlShow,
    ::testing::Values(ShowCase{"ActiveState=active\nSubState=running\nMainPID=1234\n", "active/running", 1234},
                      ShowCase{"ActiveState=active\r\nSubState=running\r\nMainPID=1234\r\n", "active/running", 1234},
                      ShowCase{"ActiveState=failed\nSubState=failed\nMainPID=0", "failed/failed", 0},
                      ShowCase{"ActiveState=active\nMainPID=1\n", "active/unknown", 1},
                      ShowCase{"ActiveState=\nSubState=running\n", "/running", 0},
                      ShowCase{"ActiveState=active=extra\n", "active/unknown", 0},
                      ShowCase{"MainPID=7\nSubState=dead\nSubState=running\nActiveState=x", "x/running", 7},
                      ShowCase{" SubState=running\n", "unknown/unknown", 0},
                      ShowCase{"SubState=running\r", "unknown/running\r", 0},
                      ShowCase{"", "unknown/unknown", 0}));

TEST(Integrity, MainPidReading) {
    // An optional plus sign and decimal digits are read, and anything else in the text gives 0,
    // the same value as no process. 4294967295 is the largest 32-bit value; one more no longer
    // fits and yields 0. Leading zeros do not mean octal: `007` is 7.
    const std::vector<std::pair<std::string, std::uint32_t>> cases = {
        {"+42", 42}, {"", 0}, {"+", 0}, {" 42", 0}, {"-1", 0}, {"4294967295", 4294967295u},
        {"4294967296", 0}, {"99999999999999999999999", 0}, {"12a", 0}, {"007", 7}};
    for (const auto& [text, pid] : cases) EXPECT_EQ(parse_main_pid(text), pid) << text;
}

// The digests of the empty text and of `abc` are fixed by the algorithm, so they check the hashing
// itself and the lower-case hex form.
TEST(Verify, ChecksumsOfPublishedExamples) {
    TempRoot root;
    root.write("empty", "");
    root.write("abc", "abc");
    int error = 0;
    EXPECT_EQ(sha256_file(root.path("empty").string(), error),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_file(root.path("abc").string(), error),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The length is 3,145,745 bytes. As it is odd, reading in chunks of a power of two ends with a
    // short one.
    std::string big(3 * (1 << 20) + 17, 'a');  // spans several read chunks
    root.write("big", big);
    // SHA-256 gives 32 bytes, written as 64 hex digits. Only this length is checked for the large
    // file.
    EXPECT_EQ(sha256_file(root.path("big").string(), error)->size(), 64u);
    // On failure the result is empty and the reason is in `error` as an errno value, so a missing
    // file can be told from a refused one.
    EXPECT_FALSE(sha256_file(root.path("missing").string(), error));
    EXPECT_EQ(error, ENOENT);
    // Neither a FIFO nor an endless device may hang the hash.
    ASSERT_EQ(mkfifo(root.path("fifo").c_str(), 0644), 0);
    // A plain open of a FIFO for reading waits until some process writes to it, and nothing does
    // here. A regression would show as a hanging test.
    EXPECT_FALSE(sha256_file(root.path("fifo").string(), error));
    EXPECT_EQ(error, EINVAL);
    EXPECT_FALSE(sha256_file("/dev/zero", error));
}

// The packages are planted first, each made to stop the verification at a different point, and the
// table below then pairs every name with its expected result.
TEST(Verify, Outcomes) {
    TempRoot root;
    // A manifest without a `dist` directory: the version is still reported although verification
    // fails.
    root.write("node_modules/@tavrin/nodist/package.json", R"({"version":"1.4.2"})");
    // Here `dist` is a regular file, which counts as no `dist` directory.
    root.write("node_modules/@tavrin/filedist/dist", "file");
    root.write("node_modules/@tavrin/ok/package.json", R"({"version":"2.0.0"})");
    root.write("node_modules/@tavrin/ok/dist/index.js", "abc");
    // The entry file lies outside `dist` and is empty. Its expected digest is that of the empty
    // text, which shows that `main` was used and that an empty file is no error.
    root.write("node_modules/@tavrin/main/package.json", R"({"version":"1","main":"lib/main.js"})");
    root.mkdir("node_modules/@tavrin/main/dist");
    root.write("node_modules/@tavrin/main/lib/main.js", "");
    root.write("node_modules/@tavrin/escape/package.json", R"({"main":"../ok/dist/index.js"})");
    root.write("node_modules/@tavrin/escape/dist/index.js", "abc");
    // An absolute `main` and an empty `dist` directory leave nothing to hash, so the package is
    // found but gets no checksum.
    root.write("node_modules/@tavrin/absmain/package.json", R"({"main":"/etc/hostname"})");
    root.mkdir("node_modules/@tavrin/absmain/dist");
    // `main` names a directory, which exists but has no content to hash, so this too ends without
    // a checksum.
    root.write("node_modules/@tavrin/dirmain/package.json", R"({"main":"dist"})");
    root.mkdir("node_modules/@tavrin/dirmain/dist");
    // No manifest at all: the version becomes `unknown`, yet the package still verifies through
    // `dist/index.js`.
    root.write("node_modules/plain/dist/index.js", "abc");
    // This gives the climbing name something to hit: `node_modules/@tavrin/../../etc` leads to
    // this very directory. Were the name followed, the message would be about a missing `dist/`,
    // not about a missing package.
    root.write("etc/passwd", "x");

    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    struct Case {
        std::string name, version, message;
        bool dist;
        std::optional<std::string> checksum;
    };
    const std::string missing = "Package not found in node_modules", nodist = "dist/ directory not found",
                      nosum = "Package exists but checksum could not be calculated", ok = "Package verified successfully";
    // The messages follow the order of the checks: first the package directory, then `dist`, then
    // the checksum. `dist` is therefore true in the rows that fail only at the checksum.
    const std::vector<Case> cases = {
        {"@tavrin/none", "unknown", missing, false, std::nullopt},
        {"/etc", "unknown", missing, false, std::nullopt},
        {"../../etc", "unknown", missing, false, std::nullopt},
        {"@tavrin/../../etc", "unknown", missing, false, std::nullopt},
        {"@tavrin/nodist", "1.4.2", nodist, false, std::nullopt},
        {"@tavrin/filedist", "unknown", nodist, false, std::nullopt},
        {"@tavrin/ok", "2.0.0", ok, true, abc},
        {"@tavrin/main", "1", ok, true, empty},
        {"@tavrin/escape", "unknown", ok, true, abc},
        {"@tavrin/absmain", "unknown", nosum, true, std::nullopt},
        {"@tavrin/dirmain", "unknown", nosum, true, std::nullopt},
        {"plain", "unknown", ok, true, abc},
    };
    for (const Case& c : cases) {
        const VerifyResult r = verify_package(root.context(), c.name);
        EXPECT_EQ(r.packageName, c.name);
        EXPECT_EQ(r.version, c.version) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
        EXPECT_EQ(r.distExists, c.dist) << c.name;
        EXPECT_EQ(r.checksum, c.checksum) << c.name;
        // Success and a present checksum go together. A `dist` directory alone is not enough.
        EXPECT_EQ(r.success, c.checksum.has_value()) << c.name;
    }
    // Absent values are written as null and not left out, so a client finds the same members in
    // every answer. The keys stand in alphabetical order because nlohmann's default object is a
    // sorted map.
    EXPECT_EQ(nlohmann::json(verify_package(root.context(), "@tavrin/nodist")).dump(),
              R"({"added":null,"changed_files":null,"checksum":null,"distExists":false,"intact":null,)"
              R"("message":"dist/ directory not found","missing":null,"modified":null,"packageName":"@tavrin/nodist",)"
              R"("success":false,"version":"1.4.2"})");
}

// `findings` is the compact text of the whole array, so a case fixes the order of the findings as
// well as their content.
struct ReportCase {
    std::string report;
    std::string findings;  // JSON array text
};

class AuditReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(AuditReport, Findings) {
    // Nothing is thrown or reported for a bad report. Text that is not JSON, such as `{} x` or the
    // empty string, gives an empty list like a report without findings.
    EXPECT_EQ(nlohmann::json(parse_audit_output(GetParam().report)).dump(), GetParam().findings) << GetParam().report;
}

// Severities are lower-cased, and a missing or wrongly typed field gets its default text. An
// advisory that is no object, like 3, still counts as a finding made of defaults. `advisories`
// come before `vulnerabilities`, and keys go in byte order, so `1179` precedes `118` because 7
// sorts before 8. In the version-2 report, source 1001 appears twice and is counted once, while
// 1002 has no name and takes the key it stands under.
INSTANTIATE_TEST_SUITE_P(
    Integrity, AuditReport,
    ::testing::Values(
        ReportCase{R"({"advisories":{"1":{"module_name":"left-pad","severity":"HIGH","title":"T","url":"U"}}})",
                   R"([{"description":"U","packageName":"left-pad","severity":"high","vulnerability":"T"}])"},
        ReportCase{R"({"vulnerabilities":[{"severity":"low"}]})",
                   R"([{"description":"No description available","packageName":"unknown","severity":"low","vulnerability":"unknown"}])"},
        ReportCase{R"({"vulnerabilities":{"a":{"severity":"low"}}})", "[]"},
        ReportCase{R"({"advisories":{"x":3}})",
                   R"([{"description":"No description available","packageName":"unknown","severity":"unknown","vulnerability":"unknown"}])"},
        ReportCase{R"({"vulnerabilities":[{"name":"b"}],"advisories":{"1179":{"module_name":"x"},"118":{"module_name":"y"}}})",
                   R"([{"description":"No description available","packageName":"x","severity":"unknown","vulnerability":"unknown"},)"
                   R"({"description":"No description available","packageName":"y","severity":"unknown","vulnerability":"unknown"},)"
                   R"({"description":"No description available","packageName":"b","severity":"unknown","vulnerability":"unknown"}])"},
        ReportCase{R"({"advisories":{"1":{"module_name":5,"severity":["HIGH"],"title":null}}})",
                   R"([{"description":"No description available","packageName":"unknown","severity":"unknown","vulnerability":"unknown"}])"},
        ReportCase{"[1,2]", "[]"}, ReportCase{"{}", "[]"}, ReportCase{"{} x", "[]"}, ReportCase{"", "[]"},
        // bun's report: package name to its advisories, keys in byte order.
        ReportCase{R"({"zed":[{"id":3,"url":"U3","title":"T3","severity":"LOW","vulnerable_versions":"<1","cwe":[],"cvss":{}}],)"
                   R"("kestrine-dep":[{"id":1,"url":"U1","title":"T1","severity":"high"},{"id":2,"title":"T2","severity":"moderate"},7]})",
                   R"([{"description":"U1","packageName":"kestrine-dep","severity":"high","vulnerability":"T1"},)"
                   R"({"description":"No description available","packageName":"kestrine-dep","severity":"moderate","vulnerability":"T2"},)"
                   R"({"description":"No description available","packageName":"kestrine-dep","severity":"unknown","vulnerability":"unknown"},)"
                   R"({"description":"U3","packageName":"zed","severity":"low","vulnerability":"T3"}])"},
        // npm's version-2 report: advisories inside "via", package names in
        // "via" add nothing, an advisory listed twice counts once.
        ReportCase{R"({"auditReportVersion":2,"vulnerabilities":{)"
                   R"("@tavrin/audited":{"name":"@tavrin/audited","severity":"high","via":["kestrine-dep"]},)"
                   R"("kestrine-dep":{"name":"kestrine-dep","severity":"high","via":[)"
                   R"({"source":1001,"name":"kestrine-dep","title":"T1","url":"U1","severity":"high","range":"<2.0.0"},)"
                   R"({"source":1002,"title":"T2","severity":"MODERATE"},)"
                   R"({"source":1001,"name":"kestrine-dep","title":"T1","url":"U1","severity":"high"}]}},"metadata":{}})",
                   R"([{"description":"U1","packageName":"kestrine-dep","severity":"high","vulnerability":"T1"},)"
                   R"({"description":"No description available","packageName":"kestrine-dep","severity":"moderate","vulnerability":"T2"}])"},
        ReportCase{R"({"auditReportVersion":2,"vulnerabilities":{},"metadata":{}})", "[]"},
        // npm's failures carry no findings (the audit reports them as errors).
        ReportCase{R"({"error":{"code":"ENOLOCK","summary":"This command requires an existing lockfile."}})", "[]"},
        ReportCase{R"({"message":"500 Internal Server Error","statusCode":500,"error":{"summary":"","detail":""}})", "[]"},
        ReportCase{R"({"a":[],"advisories":[1]})", "[]"}));

// The samples go beyond ASCII, where lower-casing byte by byte would leave the letters unchanged
// or break them.
TEST(Audit, UnicodeLowerCase) {
    EXPECT_EQ(to_lower_unicode("CRITICAL"), "critical");
    EXPECT_EQ(to_lower_unicode("\xC3\x89LEV\xC3\x89"), "\xC3\xA9lev\xC3\xA9");           // ÉLEVÉ
    EXPECT_EQ(to_lower_unicode("\xD0\x92\xD0\xAB\xD0\xA1"), "\xD0\xB2\xD1\x8B\xD1\x81");  // ВЫС
    // The result depends on position: a capital sigma that ends a word becomes ς (CF 82), while in
    // the next line the same letter at the start becomes σ (CF 83). Mapping each letter alone
    // cannot give both.
    EXPECT_EQ(to_lower_unicode("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");                  // ΟΣ: final sigma
    EXPECT_EQ(to_lower_unicode("\xCE\xA3\xCE\x9F"), "\xCF\x83\xCE\xBF");                  // ΣΟ
    // One character of two bytes becomes `i` plus a combining dot, three bytes in all. The result
    // can be longer than the input, so it cannot be written over it in place.
    EXPECT_EQ(to_lower_unicode("\xC4\xB0"), "i\xCC\x87");                                 // İ
}

}  // namespace
}  // namespace kestrine
