#!/usr/bin/python3
"""Reads a run's report files as a CI server would: validates the --json
document against the schema in the repository, checks the --junit file
against the rules that both common JUnit schemas set (the Ant task's and
the one the Jenkins xUnit plugin reads), and reads it with junitparser.
Prints one line a test case and one a suite's property:
    case<TAB>suite<TAB>name<TAB>passed|failure|error|skipped<TAB>message
    property<TAB>suite<TAB>name<TAB>value
and exits 1 (with the reason) if either file is not valid. With --junit-only
the JSON path is not read."""
import json
import re
import sys
import xml.etree.ElementTree as ET

import jsonschema
from junitparser import Error, Failure, JUnitXml, Skipped

# A time: digits, at most three decimals (the xUnit schema's pattern, and a
# decimal for the Ant one).
TIME = re.compile(r"^[0-9]+(\.[0-9]{1,3})?$")
# A timestamp without a zone or fractions (the Ant schema's pattern).
TIMESTAMP = re.compile(r"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}$")
INT = re.compile(r"^-?[0-9]+$")

SUITE_ATTRIBUTES = {"name", "package", "id", "timestamp", "hostname", "tests", "failures",
                    "errors", "skipped", "time"}
SUITE_REQUIRED = SUITE_ATTRIBUTES - {"skipped"}
CASE_ATTRIBUTES = {"name", "classname", "time"}
OUTCOMES = {"failure": {"message", "type"}, "error": {"message", "type"}, "skipped": {"message"}}


def token(value):
    """A non-empty xs:token once its white space is collapsed."""
    return bool(" ".join(value.split()))


def no_text(element, where, problems):
    if (element.text or "").strip():
        problems.append("%s holds text" % where)
    for child in element:
        if (child.tail or "").strip():
            problems.append("%s holds text after <%s>" % (where, child.tag))


def attributes(element, allowed, required, where, problems):
    for name in element.attrib:
        if name not in allowed:
            problems.append("%s: attribute %s not allowed" % (where, name))
    for name in required:
        if name not in element.attrib:
            problems.append("%s: attribute %s missing" % (where, name))


def check_suite(suite, index, problems):
    where = "testsuite %d" % index
    attributes(suite, SUITE_ATTRIBUTES, SUITE_REQUIRED, where, problems)
    a = suite.attrib
    for name in ("name", "hostname", "package"):
        if name in a and not token(a[name]):
            problems.append("%s: %s empty" % (where, name))
    if a.get("id") != str(index):
        problems.append("%s: id %r, not its place %d" % (where, a.get("id"), index))
    if "timestamp" in a and not TIMESTAMP.match(a["timestamp"]):
        problems.append("%s: timestamp %r" % (where, a["timestamp"]))
    if "time" in a and not TIME.match(a["time"]):
        problems.append("%s: time %r" % (where, a["time"]))
    for name in ("tests", "failures", "errors", "skipped"):
        if name in a and not INT.match(a[name]):
            problems.append("%s: %s %r" % (where, name, a[name]))
    no_text(suite, where, problems)
    # properties, the cases, system-out, system-err: in that order, each
    # of the three once.
    tags = [child.tag for child in suite]
    shape = "".join({"properties": "p", "testcase": "c", "system-out": "o",
                     "system-err": "e"}.get(t, "?") for t in tags)
    if not re.match(r"^pc*oe$", shape):
        problems.append("%s: children %s" % (where, tags))
    counts = {"tests": 0, "failures": 0, "errors": 0, "skipped": 0}
    for child in suite:
        if child.tag == "properties":
            no_text(child, where + " properties", problems)
            attributes(child, set(), set(), where + " properties", problems)
            for prop in child:
                if prop.tag != "property":
                    problems.append("%s properties: <%s>" % (where, prop.tag))
                attributes(prop, {"name", "value"}, {"name", "value"}, where + " property",
                           problems)
                if not token(prop.attrib.get("name", "")):
                    problems.append("%s property: empty name" % where)
                if len(prop) or (prop.text or "").strip():
                    problems.append("%s property: content" % where)
        elif child.tag == "testcase":
            counts["tests"] += 1
            cw = "%s testcase %r" % (where, child.attrib.get("name"))
            attributes(child, CASE_ATTRIBUTES, CASE_ATTRIBUTES, cw, problems)
            for name in ("name", "classname"):
                if not token(child.attrib.get(name, "")):
                    problems.append("%s: %s empty" % (cw, name))
            if not TIME.match(child.attrib.get("time", "")):
                problems.append("%s: time %r" % (cw, child.attrib.get("time")))
            no_text(child, cw, problems)
            if len(child) > 1:
                problems.append("%s: more than one of skipped, failure, error" % cw)
            for outcome in child:
                if outcome.tag not in OUTCOMES:
                    problems.append("%s: <%s>" % (cw, outcome.tag))
                    continue
                allowed = OUTCOMES[outcome.tag]
                required = allowed if outcome.tag != "skipped" else set()
                attributes(outcome, allowed, required, cw + " " + outcome.tag, problems)
                if len(outcome):
                    problems.append("%s %s: elements inside" % (cw, outcome.tag))
                counts[{"failure": "failures", "error": "errors",
                        "skipped": "skipped"}[outcome.tag]] += 1
        elif child.tag in ("system-out", "system-err"):
            attributes(child, set(), set(), where + " " + child.tag, problems)
            if len(child):
                problems.append("%s %s: elements inside" % (where, child.tag))
    for name, n in counts.items():
        if name in a and INT.match(a[name]) and int(a[name]) != n:
            problems.append("%s: %s=%s, holds %d" % (where, name, a[name], n))


def check_junit(path):
    """What breaks the rules of the two schemas, as a list of problems."""
    problems = []
    root = ET.parse(path).getroot()
    if root.tag != "testsuites":
        return ["root <%s>, not <testsuites>" % root.tag]
    if root.attrib:
        problems.append("testsuites: attributes %s (the Ant schema allows none)"
                        % sorted(root.attrib))
    no_text(root, "testsuites", problems)
    for index, suite in enumerate(root):
        if suite.tag != "testsuite":
            problems.append("testsuites: <%s>" % suite.tag)
            continue
        check_suite(suite, index, problems)
    return problems


def check_pair(schema, json_path, junit_path):
    """Checks one run's two files; returns the problem, or None after
    printing the JUnit file's properties and cases."""
    if schema is not None:
        with open(json_path) as f:
            doc = json.load(f)
        try:
            jsonschema.validate(doc, schema, cls=jsonschema.Draft202012Validator)
        except jsonschema.ValidationError as e:
            return "json not valid: %s at %s" % (e.message, list(e.absolute_path))
    problems = check_junit(junit_path)
    if problems:
        return "junit not valid: " + "; ".join(problems)
    xml = JUnitXml.fromfile(junit_path)
    for suite in xml:
        for prop in suite.properties():
            print("property\t%s\t%s\t%s" % (suite.name, prop.name, prop.value))
        for case in suite:
            result, message = "passed", ""
            for r in case.result:
                if isinstance(r, Failure):
                    result, message = "failure", r.message or ""
                elif isinstance(r, Error):
                    result, message = "error", r.message or ""
                elif isinstance(r, Skipped):
                    result, message = "skipped", r.message or ""
            print("case\t%s\t%s\t%s\t%s" % (suite.name, case.name, result,
                                            message.replace("\t", " ").replace("\n", " ")))
    return None


def main():
    """SCHEMA JSON JUNIT: one run, exit status 1 if its files are not valid.
    SCHEMA JSON JUNIT JSON JUNIT ...: several runs, each one's lines after
    "run<TAB>N", its problem (if any) as "problem<TAB>N<TAB>why"."""
    args = sys.argv[1:]
    junit_only = args[:1] == ["--junit-only"]
    if junit_only:
        args = args[1:]
    schema = None
    if not junit_only:
        with open(args[0]) as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
    pairs = [(args[k], args[k + 1]) for k in range(1, len(args) - 1, 2)]
    if len(pairs) == 1:
        problem = check_pair(schema, *pairs[0])
        if problem:
            print(problem)
            return 1
        return 0
    for n, pair in enumerate(pairs):
        print("run\t%d" % n)
        problem = check_pair(schema, *pair)
        if problem:
            print("problem\t%d\t%s" % (n, problem))
    return 0


if __name__ == "__main__":
    sys.exit(main())
