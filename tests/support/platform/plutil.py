#!/usr/bin/python3 -I
# Stand-in for the property-list converter: "plutil -convert json -o - -- FILE" prints the XML
# property list in FILE as compact JSON. Only the kinds a service definition uses are converted
# (dictionaries, arrays, strings, integers, booleans); anything else fails with status 1, as the
# real tool fails on values JSON cannot hold.
import json
import plistlib
import sys


def convert(value):
    if isinstance(value, bool) or isinstance(value, str):
        return value
    if isinstance(value, int):
        return value
    if isinstance(value, list):
        return [convert(element) for element in value]
    if isinstance(value, dict):
        return {key: convert(element) for key, element in value.items()}
    raise ValueError("invalid object in plist for destination format")


def main(argv):
    if argv[:5] != ["-convert", "json", "-o", "-", "--"] or len(argv) != 6:
        print("usage: plutil -convert json -o - -- FILE", file=sys.stderr)
        return 64
    try:
        with open(argv[5], "rb") as source:
            data = source.read()
        value = convert(plistlib.loads(data, fmt=plistlib.FMT_XML))
    except Exception as error:  # every failure is the tool's failure
        print(f"{argv[5]}: {error}", file=sys.stderr)
        return 1
    sys.stdout.write(json.dumps(value, ensure_ascii=False, separators=(",", ":")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
