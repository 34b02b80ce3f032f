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

void read_reports(const std::string &json_path, const std::string &junit_path, Reports *r) {
    std::string out;
    int st = run_shell("/usr/bin/python3 '" V16_SOURCE_DIR
                       "/tests/support/check_report.py' '" V16_SOURCE_DIR
                       "/schema/v16test-run.schema.json' '" +
                           json_path + "' '" + junit_path + "' 2>&1",
                       &out);
    if (st != 0) {
        r->problem = out.empty() ? "the check failed" : out;
        return;
    }
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string piece;
        while (std::getline(fields, piece, '\t'))
            f.push_back(piece);
        if (f.size() >= 4 && f[0] == "case")
            r->cases.push_back({f[1], f[2], f[3], f.size() > 4 ? f[4] : ""});
        if (f.size() == 4 && f[0] == "property") r->properties.push_back({f[1], f[2], f[3]});
    }
    r->doc = nlohmann::json::parse(read_file(json_path), nullptr, false);
    if (r->doc.is_discarded()) r->problem = "the JSON does not parse";
}

ReportFiles::ReportFiles(const std::string &name)
    : json_path(scratch_file(name + ".json")), junit_path(scratch_file(name + ".xml")) {}
