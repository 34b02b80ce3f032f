// The run's report files read as a CI server reads them: the JSON document
// against the schema in the repository, the JUnit file against the rules of
// the common JUnit schemas and with junitparser (tests/support/check_report.py).
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct JunitCase {
    std::string suite, name, result, message; // result: passed, failure, error, skipped
};

struct JunitProperty {
    std::string suite, name, value;
};

struct Reports {
    int status = -1;
    nlohmann::json doc;
    std::vector<JunitCase> cases;
    std::vector<JunitProperty> properties; // of every suite, in order
    std::string problem;                   // why the files did not read, empty when they did
    std::string out, err;

    const JunitCase *find(const std::string &name) const;
    int count(const std::string &result) const;
    int failures() const { return count("failure"); }
};

// Reads the two files into `r`; `r->problem` says what was wrong with them.
void read_reports(const std::string &json_path, const std::string &junit_path, Reports *r);

struct ReportFiles;
// Reads the files of many runs with one start of the reader, in order; each
// Reports' `problem` says what was wrong with that run's files.
std::vector<Reports> read_many_reports(const std::vector<ReportFiles> &files);

// Where a program of a test writes its reports (in the scratch folder).
struct ReportFiles {
    std::string json_path, junit_path;
    explicit ReportFiles(const std::string &name);
    std::vector<std::string> args() const { return {"--json", json_path, "--junit", junit_path}; }
};
