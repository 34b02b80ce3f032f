#!/usr/bin/python3
"""Reads a run's report files as a CI server would: validates the --json
document against the schema in the repository, reads the --junit file with
junitparser. Prints one line a test case and one a suite's property:
    case<TAB>suite<TAB>name<TAB>passed|failure|skipped<TAB>message
    property<TAB>suite<TAB>name<TAB>value
and exits 1 (with the reason) if either file is not valid."""
import json
import sys

import jsonschema
from junitparser import Failure, JUnitXml, Skipped


def main():
    schema_path, json_path, junit_path = sys.argv[1:4]
    with open(schema_path) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    with open(json_path) as f:
        doc = json.load(f)
    try:
        jsonschema.validate(doc, schema, cls=jsonschema.Draft202012Validator)
    except jsonschema.ValidationError as e:
        print("json not valid:", e.message, "at", list(e.absolute_path))
        return 1
    xml = JUnitXml.fromfile(junit_path)
    for suite in xml:
        for prop in suite.properties():
            print("property\t%s\t%s\t%s" % (suite.name, prop.name, prop.value))
        count = 0
        for case in suite:
            count += 1
            result, message = "passed", ""
            for r in case.result:
                if isinstance(r, Failure):
                    result, message = "failure", r.message or ""
                elif isinstance(r, Skipped) and result == "passed":
                    result, message = "skipped", r.message or ""
            print("case\t%s\t%s\t%s\t%s" % (suite.name, case.name, result, message))
        if count != suite.tests:
            print("junit suite %s says %d tests, holds %d" % (suite.name, suite.tests, count))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
