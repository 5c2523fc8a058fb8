#!/usr/bin/python3 -I
# Stand-in for the disk-encryption tool: "fdesetup status" prints the line held in the state file
# beside this program ("fdesetup.state", JSON {"output": "...", "exit": N}) and exits with its
# status.
import json
import os
import sys


def main(argv):
    if argv != ["status"]:
        print("usage: fdesetup status", file=sys.stderr)
        return 64
    state = os.path.realpath(__file__) + ".state"
    try:
        with open(state, encoding="utf-8") as source:
            scripted = json.load(source)
    except OSError:
        scripted = {"output": "FileVault is Off.", "exit": 0}
    sys.stdout.write(scripted["output"] + "\n")
    return int(scripted.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
