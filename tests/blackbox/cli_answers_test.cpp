// The operator's command, kestrine, against a stand-in for the service that
// gives answers the real one never does: results of the wrong type, text
// that is not UTF-8, and names that only look alike. Whatever it is told,
// the command ends with a status and a message, and shows nothing a
// terminal would act on or a reader would mistake.
#include "harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

namespace kestrine::testing {
namespace {

/// An answer line with `result` (JSON text, written as it is).
std::string result(const std::string& json) { return R"({"jsonrpc":"2.0","id":"1","result":)" + json + "}"; }

/// Runs kestrine with a stand-in service: a script that answers each request
/// with the line given for its method, and any other method with an error
/// answer.
RunResult kestrine_against(Sandbox& box, const std::map<std::string, std::string>& answers,
                           const std::vector<std::string>& args) {
    // The directory holds one file for each method, named as the method, so the script finds an
    // answer by file name alone.
    const std::filesystem::path dir = box.base() / "answers";
    std::filesystem::create_directories(dir);
    // Each stream is a temporary, flushed and closed at the end of its statement, so the files are
    // whole before the command starts. Binary mode keeps bytes such as \x9b as given, and the
    // added newline ends the answer's line.
    for (const auto& [method, line] : answers) std::ofstream(dir / method, std::ios::binary) << line << "\n";
    const std::filesystem::path script = box.base() / "stand-in";
    // The loop takes one request per line and cuts the method out with sed, which needs the member
    // written without spaces, as "method":"list". For shutdown the script exits 0 without
    // answering. When cat finds no file of that name, the || branch prints a "Method not found"
    // error instead. The id in the answers is the fixed "1", whatever id the request carried.
    std::ofstream(script, std::ios::binary)
        << "#!/bin/sh\n"
           "while IFS= read -r request; do\n"
           "  method=$(printf '%s\\n' \"$request\" | sed -n 's/.*\"method\":\"\\([^\"]*\\)\".*/\\1/p')\n"
           "  [ \"$method\" = shutdown ] && exit 0\n"
           "  cat '" << dir.string() << "'/\"$method\" 2>/dev/null ||\n"
           "    printf '{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"error\":{\"code\":-32601,\"message\":\"Method not found: %s\"}}\\n' "
           "\"$method\"\n"
           "done\n";
    // The command starts the script by its path, so it needs the execute bit, which a newly
    // written file lacks.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    RunOptions options;
    // The --service option stands before the case's words, so a case may begin with an option of
    // its own, such as --json, and still have its verb after the options.
    options.command = {KESTRINE_CLI, "--service", script.string()};
    options.command.insert(options.command.end(), args.begin(), args.end());
    return box.run("", options);
}

// An answer of the wrong shape gives status 3, unlike a well-formed answer that reports a failure,
// which gives 1 in the next test. The message leads to the value by its path, as in
// result.services[0].pid, and says what it is and what it should have been; a number is shown with
// its value, as in "the number -5".
TEST(CliAnswers, UnexpectedAnswersEndWithStatusThreeAndAMessage) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        // A verb that sends more than one request needs an entry for each: update --all asks for
        // list before updateAll. A case with a bad list gives no updateAll entry, because the
        // command is to stop at the first bad answer.
        std::map<std::string, std::string> answers;  // method → answer line
        std::string err;                             // all of standard error
    };
    // What stands before this text is the request as the operator gave it, without --json: both
    // "install @tavrin/agent" and "--json install @tavrin/agent" are reported as "install
    // @tavrin/agent".
    const std::string unexpected = ": unexpected answer from the service: ";
    // Many rows hold just the member under test, and the message is still about its type, not
    // about the members left out. In the long name, 1100 letters and one bad byte make 1101 bytes;
    // the message quotes the first 1024 and gives the total, so the bad byte itself lies past the
    // cut. Literals such as "\x9b" "ent" are split because a hex escape takes in each hex digit
    // that follows, and the "e" would become part of it.
    const std::vector<Case> cases = {
        {"install answered with an array", {"install", "@tavrin/agent"}, {{"install", result("[1]")}},
         "install @tavrin/agent" + unexpected + "result is an array, not an object\n"},
        {"success as a word", {"install", "@tavrin/agent"}, {{"install", result(R"({"success":"yes"})")}},
         "install @tavrin/agent" + unexpected + "result.success is a string, not true or false\n"},
        {"a version as a number, for a script", {"--json", "install", "@tavrin/agent"},
         {{"install", result(R"({"message":"Installed","success":true,"version":2})")}},
         "install @tavrin/agent" + unexpected + "result.version is the number 2, not a string\n"},
        {"a previous version as an array", {"update", "@tavrin/agent"},
         {{"update", result(R"({"previous_version":[],"success":true,"version":"2.0.0"})")}},
         "update @tavrin/agent" + unexpected + "result.previous_version is an array, not a string\n"},
        {"update --all listed with a number", {"update", "--all"}, {{"list", result("[1]")}},
         "update --all" + unexpected + "result[0] is the number 1, not an object\n"},
        {"update --all answered with an object", {"update", "--all"},
         {{"list", result("[]")}, {"updateAll", result(R"({"success":true})")}},
         "update --all" + unexpected + "result is an object, not an array\n"},
        {"rollback answered with null", {"rollback", "@tavrin/agent"}, {{"rollback", result("null")}},
         "rollback @tavrin/agent" + unexpected + "result is null, not an object\n"},
        {"list answered with an object", {"list"}, {{"list", result(R"({"name":"@tavrin/agent"})")}},
         "list" + unexpected + "result is an object, not an array\n"},
        {"a name as an array", {"list"}, {{"list", result(R"([{"name":["@tavrin/agent"]}])")}},
         "list" + unexpected + "result[0].name is an array, not a string\n"},
        {"a file count as text", {"sizes"}, {{"sizes", result(R"([{"fileCount":"3"}])")}},
         "sizes" + unexpected + "result[0].fileCount is a string, not a non-negative integer\n"},
        {"a negative size", {"sizes"}, {{"sizes", result(R"([{"distSizeBytes":-5}])")}},
         "sizes" + unexpected + "result[0].distSizeBytes is the number -5, not a non-negative integer\n"},
        {"an install time as a number", {"info"}, {{"installedInfo", result(R"([{"installedAt":20240501}])")}},
         "info" + unexpected + "result[0].installedAt is the number 20240501, not a string\n"},
        {"health answered with an array", {"health"}, {{"health", result("[]")}},
         "health" + unexpected + "result is an array, not an object\n"},
        {"a pid as text", {"health"},
         {{"health", result(R"({"healthy":true,"services":[{"name":"agent","pid":"12","status":"active/running"}]})")}},
         "health" + unexpected + "result.services[0].pid is a string, not a non-negative integer\n"},
        {"services as an object", {"health"}, {{"health", result(R"({"healthy":true,"services":{}})")}},
         "health" + unexpected + "result.services is an object, not an array\n"},
        {"healthy as a word, for a script", {"--json", "health"},
         {{"health", result(R"({"healthy":"yes","services":[]})")}},
         "health" + unexpected + "result.healthy is a string, not true or false\n"},
        {"verify answered with text", {"verify", "@tavrin/agent"}, {{"verify", result(R"("verified")")}},
         "verify @tavrin/agent" + unexpected + "result is a string, not an object\n"},
        {"a checksum as a number", {"verify", "@tavrin/agent"},
         {{"verify", result(R"({"checksum":42,"success":true})")}},
         "verify @tavrin/agent" + unexpected + "result.checksum is the number 42, not a string\n"},
        {"audit answered with an object", {"audit"}, {{"audit", result(R"({"severity":"high"})")}},
         "audit" + unexpected + "result is an object, not an array\n"},
        {"a severity as a number", {"audit"}, {{"audit", result(R"([{"severity":3}])")}},
         "audit" + unexpected + "result[0].severity is the number 3, not a string\n"},

        // Text that is not UTF-8 can be neither shown as it is nor written
        // as JSON; the message shows its bytes.
        {"a name with a lone CSI byte", {"list"},
         {{"list", result("[{\"name\":\"@tavrin/ag\x9b" "ent\",\"version\":\"1.0.0\"}]")}},
         "list" + unexpected + "result[0].name is not UTF-8: \"@tavrin/ag\\x9b" "ent\"\n"},
        {"a name with a lone CSI byte, for a script", {"--json", "list"},
         {{"list", result("[{\"name\":\"@tavrin/ag\x9b" "ent\",\"version\":\"1.0.0\"}]")}},
         "list" + unexpected + "result[0].name is not UTF-8: \"@tavrin/ag\\x9b" "ent\"\n"},
        {"a message with a byte no UTF-8 has, for a script", {"--json", "install", "@tavrin/agent"},
         {{"install", result("{\"message\":\"Installed \xff\",\"success\":true}")}},
         "install @tavrin/agent" + unexpected + "result.message is not UTF-8: \"Installed \\xff\"\n"},
        {"a long name, its start quoted", {"list"},
         {{"list", result("[{\"name\":\"" + std::string(1100, 'a') + "\x9b\"}]")}},
         "list" + unexpected + "result[0].name is not UTF-8: \"" + std::string(1024, 'a') + " [... 1101 bytes in all]\"\n"},
        {"a cut sequence", {"audit"},
         {{"audit", result("[{\"description\":\"https://x/\xe2\x80\",\"severity\":\"high\"}]")}},
         "audit" + unexpected + "result[0].description is not UTF-8: \"https://x/\\xe2\\x80\"\n"},
        {"a member name that is an overlong slash, for a script", {"--json", "health"},
         {{"health", result("{\"healthy\":true,\"services\":[],\"\xc0\xaf\":1}")}},
         "health" + unexpected + "result has a member name that is not UTF-8: \"\\xc0\\xaf\"\n"},
        {"an error message with a lone CSI byte", {"list"},
         {{"list", "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"error\":{\"code\":-32603,\"message\":\"bad \x9b" "2J\"}}"}},
         "list: bad \\x9b" "2J\n"},
    };
    for (const Case& c : cases) {
        // A new sandbox for each case keeps the answer files of one case from answering the
        // requests of another; with a shared one, a case that lacks an entry could find a file
        // left by an earlier case.
        Sandbox box;
        RunResult r = kestrine_against(box, c.answers, c.args);
        EXPECT_EQ(r.exit_status, 3) << c.name << ": " << r.err;
        // The whole of standard error is compared, so a second message or a stray log line fails
        // the case as well as a wrong text does.
        EXPECT_EQ(r.err, c.err) << c.name;
        // The answer has to be checked in full before the first byte is printed: a script that
        // reads standard output gets nothing, not the start of a table or of a JSON text.
        EXPECT_EQ(r.out, "") << c.name << ": nothing of the answer is shown";
    }
}

TEST(CliAnswers, LookAlikeAndNonAsciiTextIsShownEscaped) {
    struct Case {
        std::string text;     // a package name, or a failure message
        // LC_ALL is used because it takes precedence over LC_CTYPE and LANG, so the case decides
        // the character set whatever the harness sets in those two.
        std::string locale;   // LC_ALL; empty: the harness's UTF-8 one
        bool message;         // the text is verify's failure message (standard error)
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"@tavrin/agent", "", false, "@tavrin/agent"},
        {"@tavrin/agent\u200B", "", false, "@tavrin/agent\\u{200b}"},
        {"@tavrin/ag\u200Cent", "", false, "@tavrin/ag\\u{200c}ent"},
        {"@tavrin/\u200Dagent", "", false, "@tavrin/\\u{200d}agent"},
        {"@tavrin/agent\u200E", "", false, "@tavrin/agent\\u{200e}"},
        {"@tavrin/agent\u200F", "", false, "@tavrin/agent\\u{200f}"},
        {"@tavrin/agent\u2060", "", false, "@tavrin/agent\\u{2060}"},
        {"\uFEFF@tavrin/agent", "", false, "\\u{feff}@tavrin/agent"},
        {"@tavrin/agent\u061C", "", false, "@tavrin/agent\\u{61c}"},
        {"@tavrin/\u202Atnega", "", false, "@tavrin/\\u{202a}tnega"},
        {"@tavrin/\u202Btnega", "", false, "@tavrin/\\u{202b}tnega"},
        {"@tavrin/\u202Ctnega", "", false, "@tavrin/\\u{202c}tnega"},
        {"@tavrin/\u202Dtnega", "", false, "@tavrin/\\u{202d}tnega"},
        {"@tavrin/\u202Etnega", "", false, "@tavrin/\\u{202e}tnega"},
        {"@tavrin/\u2066tnega", "", false, "@tavrin/\\u{2066}tnega"},
        {"@tavrin/\u2067tnega", "", false, "@tavrin/\\u{2067}tnega"},
        {"@tavrin/\u2068tnega", "", false, "@tavrin/\\u{2068}tnega"},
        {"@tavrin/\u2069tnega", "", false, "@tavrin/\\u{2069}tnega"},
        {"@tavrin/agent\u2028x", "", false, "@tavrin/agent\\u{2028}x"},
        {"@tavrin/agent\u0085", "", false, "@tavrin/agent\\u{85}"},
        {"@tavrin/agent\x1b[2J", "", false, "@tavrin/agent\\x1b[2J"},
        // Letters and symbols stay as they are on a UTF-8 terminal.
        {"@tavrin/café-代理\u00A0😀", "", false, "@tavrin/café-代理\u00A0😀"},
        {"Package not found: café\u200B", "", true, "Package not found: café\\u{200b}"},

        // Any other character set: nothing but printable ASCII.
        {"@tavrin/agent", "C", false, "@tavrin/agent"},
        {"@tavrin/café-代理", "C", false, "@tavrin/caf\\u{e9}-\\u{4ee3}\\u{7406}"},
        {"@tavrin/agent\u00A0😀", "C", false, "@tavrin/agent\\u{a0}\\u{1f600}"},
        {"@tavrin/agent\u200B\u0085\x1b", "C", false, "@tavrin/agent\\u{200b}\\u{85}\\x1b"},
        {"Package not found: café", "C", true, "Package not found: caf\\u{e9}"},
    };
    for (const Case& c : cases) {
        Sandbox box;
        if (!c.locale.empty()) box.set_env("LC_ALL", c.locale);
        // One verb covers both streams: a successful verify prints packageName on standard output,
        // a failed one prints message on standard error. The failure carries a null checksum,
        // which the command has to accept as "none", while a number in that place is refused in
        // the test above.
        const nlohmann::json answer =
            c.message ? nlohmann::json{{"checksum", nullptr}, {"message", c.text}, {"packageName", "@tavrin/agent"},
                                       {"success", false}, {"version", "unknown"}}
                      : nlohmann::json{{"checksum", "abc"}, {"message", "Package verified successfully"},
                                       {"packageName", c.text}, {"success", true}, {"version", "1.0.0"},
                                       {"intact", true}, {"modified", nlohmann::json::array()},
                                       {"missing", nlohmann::json::array()}, {"added", nlohmann::json::array()},
                                       {"changed_files", 0}};
        // dump() writes non-ASCII characters as they are and ESC as a JSON escape, so the command
        // decodes exactly c.text. The package asked for stays "@tavrin/agent", which makes it
        // plain that the name on standard output is the one in the answer, not the one typed.
        RunResult r = kestrine_against(box, {{"verify", result(answer.dump())}}, {"verify", "@tavrin/agent"});
        if (c.message) {
            // Status 1 means the service answered properly and said no. The line begins with the
            // request as typed, and only the message after the colon comes from the answer.
            EXPECT_EQ(r.exit_status, 1) << c.shown << ": " << r.err;
            EXPECT_EQ(r.err, "verify @tavrin/agent: " + c.shown + "\n");
        } else {
            EXPECT_EQ(r.exit_status, 0) << c.shown << ": " << r.err;
            // The mark in front follows the character set too: under C it is "ok", since the check
            // mark is not ASCII. The word "intact" goes with an answer whose modified, missing and
            // added lists are empty.
            EXPECT_EQ(r.out, std::string(c.locale == "C" ? "ok " : "✓ ") + c.shown + " 1.0.0: intact, sha256 abc\n");
        }
    }
}

/// JSON text as kestrine --json prints it.
std::string json_text(const std::string& json) { return nlohmann::json::parse(json).dump(2) + "\n"; }

TEST(CliAnswers, TablesListRowsByNameAndFindingsBySeverity) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> answers;
        std::string out;
    };
    // The expected JSON passes through json_text, which parses and prints it again with two spaces
    // of indentation. The library keeps an object's members sorted by name, so the literals need
    // not list them in the printed order; the order of the array's rows does count.
    const std::vector<Case> cases = {
        {{"list"},
         {{"list", result(R"([{"installed":true,"name":"@tavrin/zeta","service":"zeta","version":"1"},)"
                          R"({"installed":true,"name":"@tavrin/alpha","service":"alpha","version":"2"}])")}},
         "PACKAGE        VERSION  SERVICE\n@tavrin/alpha  2        alpha\n@tavrin/zeta   1        zeta\n"},
        {{"audit", "--fail-on", "critical"},
         {{"audit", result(R"([{"description":"d","packageName":"b","severity":"low","vulnerability":"v1"},)"
                           R"({"description":"d","packageName":"c","severity":"high","vulnerability":"v2"},)"
                           R"({"description":"d","packageName":"a","severity":"high","vulnerability":"v3"},)"
                           R"({"description":"d","packageName":"z","severity":"critical","vulnerability":"v4"}])")}},
         "SEVERITY  PACKAGE  VULNERABILITY  DESCRIPTION\ncritical  z        v4             d\nhigh      a        v3             d\n"
         "high      c        v2             d\nlow       b        v1             d\n"},
        // For a script, the rows come in the table's order too.
        {{"--json", "list"},
         {{"list", result(R"([{"name":"@tavrin/zeta","version":"1"},{"name":"@tavrin/alpha","version":"2"},)"
                          R"({"name":"@tavrin/mid","version":"3"}])")}},
         json_text(R"([{"name":"@tavrin/alpha","version":"2"},{"name":"@tavrin/mid","version":"3"},)"
                   R"({"name":"@tavrin/zeta","version":"1"}])")},
        {{"--json", "sizes"},
         {{"sizes", result(R"([{"packageName":"@tavrin/b","version":"1"},{"packageName":"@tavrin/a","version":"2"}])")}},
         json_text(R"([{"packageName":"@tavrin/a","version":"2"},{"packageName":"@tavrin/b","version":"1"}])")},
        {{"--json", "info"},
         {{"installedInfo", result(R"([{"packageName":"@tavrin/b","version":"1"},{"packageName":"@tavrin/a","version":"2"}])")}},
         json_text(R"([{"packageName":"@tavrin/a","version":"2"},{"packageName":"@tavrin/b","version":"1"}])")},
        {{"--json", "outdated"},
         {{"outdated", result(R"([{"outdated":false,"packageName":"@tavrin/b"},{"outdated":false,"packageName":"@tavrin/a"}])")}},
         json_text(R"([{"outdated":false,"packageName":"@tavrin/a"},{"outdated":false,"packageName":"@tavrin/b"}])")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Sandbox box;
        RunResult r = kestrine_against(box, c.answers, c.args);
        EXPECT_EQ(r.out, c.out) << r.err;
    }
}

// The command prints the answer's message as it is and adds "(was 1.4.2)" from previous_version.
// With a null there, nothing is added and the line ends after the message.
TEST(CliAnswers, ARemoveSaysWhatItTookOut) {
    struct Case {
        const char* what;
        std::string answer;
        std::string out;
    };
    // In the first case installed_version is still 1.4.2 after a successful removal, because the
    // package leaves the root manifest and stays in node_modules; the output must not claim more
    // than that. In the second, null members stand for versions not known and are accepted, unlike
    // the array given as previous_version in the first test.
    const std::vector<Case> cases = {
        {"taken out of the root manifest, still loaded by another package",
         R"({"changed":true,"installed_version":"1.4.2","message":"Removed @tavrin/agent from the root manifest; it stays )"
         R"(in node_modules, where other packages load it","previous_version":"1.4.2","success":true})",
         "✓ Removed @tavrin/agent from the root manifest; it stays in node_modules, where other packages load it (was 1.4.2)\n"},
        {"no version known before", R"({"changed":true,"installed_version":null,"message":"Removed @tavrin/agent",)"
                                    R"("previous_version":null,"success":true,"version":null})",
         "✓ Removed @tavrin/agent\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        const RunResult r = kestrine_against(box, {{"remove", result(c.answer)}}, {"remove", "@tavrin/agent"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

}  // namespace
}  // namespace kestrine::testing
