/*
 * Has a Python checker read a run's JSON and JUnit files and sorts its tab-separated output lines
 * into a Reports. reader() builds the shell command, fields() splits a line and take_line() files
 * it by its first field. The JSON text is then parsed here too, which fills doc. Several runs can
 * share one start of the checker, whose "run" lines tell their results apart.
 */
#include "tests/support/reports.h"

#include <sstream>

#include "tests/support/scratch.h"
#include "tests/support/session.h"
#include "tests/support/vcd.h"

const JunitCase *Reports::find(const std::string &name) const {
    for (const JunitCase &c : cases)
        if (c.name == name) return &c;
    return nullptr;
}

int Reports::count(const std::string &result) const {
    int n = 0;
    for (const JunitCase &c : cases)
        n += c.result == result;
    return n;
}

// One line of the reader's output into `r`.
static void take_line(const std::vector<std::string> &f, Reports *r) {
    // getline gives no field after a final tab, so a case line ending in an empty message splits
    // into four fields, not five.
    if (f.size() >= 4 && f[0] == "case")
        r->cases.push_back({f[1], f[2], f[3], f.size() > 4 ? f[4] : ""});
    if (f.size() >= 3 && f[0] == "problem") r->problem = f[2];
    if (f.size() == 4 && f[0] == "property") r->properties.push_back({f[1], f[2], f[3]});
}

static std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> f;
    std::istringstream in(line);
    std::string piece;
    while (std::getline(in, piece, '\t'))
        f.push_back(piece);
    return f;
}

static std::string reader(const std::string &files) {
    return "/usr/bin/python3 '" V16_SOURCE_DIR "/tests/support/check_report.py' '" V16_SOURCE_DIR
           "/schema/v16test-run.schema.json' " +
           files + " 2>&1";
}

static void read_json(const std::string &path, Reports *r) {
    // With exceptions off, bad or empty text gives a discarded value instead of a throw; a problem
    // already reported by the checker is kept.
    r->doc = nlohmann::json::parse(read_file(path), nullptr, false);
    if (r->doc.is_discarded() && r->problem.empty()) r->problem = "the JSON does not parse";
}

void read_reports(const std::string &json_path, const std::string &junit_path, Reports *r) {
    std::string out;
    if (run_shell(reader("'" + json_path + "' '" + junit_path + "'"), &out) != 0) {
        r->problem = out.empty() ? "the check failed" : out;
        return;
    }
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        take_line(fields(line), r);
    read_json(json_path, r);
}

std::vector<Reports> read_many_reports(const std::vector<ReportFiles> &files) {
    std::vector<Reports> all(files.size());
    std::string args;
    for (const ReportFiles &f : files)
        args += " '" + f.json_path + "' '" + f.junit_path + "'";
    std::string out;
    // The exit status of a joint run does not say whose files failed, so each pair is then read on
    // its own. A single run goes this way at once.
    if (files.size() < 2 || run_shell(reader(args), &out) != 0) {
        for (size_t k = 0; k < files.size(); k++)
            read_reports(files[k].json_path, files[k].junit_path, &all[k]);
        return all;
    }
    std::istringstream in(out);
    std::string line;
    Reports *r = nullptr;
    while (std::getline(in, line)) {
        std::vector<std::string> f = fields(line);
        if (f.size() == 2 && f[0] == "run") {
            size_t n = std::stoul(f[1]);
            // An index past the end drops the lines up to the next "run" line.
            r = n < all.size() ? &all[n] : nullptr;
        } else if (r) {
            take_line(f, r);
        }
    }
    for (size_t k = 0; k < files.size(); k++)
        read_json(files[k].json_path, &all[k]);
    return all;
}

ReportFiles::ReportFiles(const std::string &name)
    : json_path(scratch_file(name + ".json")), junit_path(scratch_file(name + ".xml")) {}
