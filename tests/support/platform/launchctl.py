#!/usr/bin/python3 -I
# Stand-in for the service manager's control program, keeping its state in files beside it
# ("launchctl.state/"): one directory per domain ("system", "gui-<uid>", "user-<uid>") holding a
# "<label>.job" JSON file per loaded job and "disabled.json", the label -> disabled overrides. The
# system domain is root's; an account's gui and user domains are that account's, so a caller
# changes only the domains it may write, like the real tool. Every call is appended as one JSON
# array to "launchctl.state/calls". Nothing is ever started: a job's pid is whatever its file says.
#
#   print DOMAIN/LABEL         the job's "key = value" lines, its "arguments = {" block and pid;
#                              status 113 when not loaded
#   print-disabled DOMAIN      "disabled services = {" and one '"label" => true|false' per line
#   enable|disable DOMAIN/LABEL
#   bootstrap DOMAIN PLIST     loads the definition (read through the plutil beside it)
#   bootout DOMAIN/LABEL       unloads; status 3 when not loaded
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
STATE = os.path.join(HERE, "launchctl.state")
PLUTIL = os.path.join(os.path.dirname(HERE), "usr", "bin", "plutil")

NOT_FOUND = 113
NO_SUCH_PROCESS = 3
NOT_PERMITTED = 1
IO_ERROR = 5
ALREADY_LOADED = 37
USAGE = 64


class Refused(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def domain_directory(domain):
    parts = domain.split("/")
    if parts == ["system"]:
        return os.path.join(STATE, "system")
    if len(parts) == 2 and parts[0] in ("gui", "user") and parts[1].isdigit():
        return os.path.join(STATE, f"{parts[0]}-{parts[1]}")
    raise Refused(USAGE, f"unsupported domain: {domain}")


def split_target(target):
    domain, _, label = target.rpartition("/")
    if not domain or not label:
        raise Refused(USAGE, f"unsupported target: {target}")
    return domain_directory(domain), label


def job_path(directory, label):
    return os.path.join(directory, label + ".job")


def write_json(path, value):
    try:
        temporary = path + ".new"
        with open(temporary, "w", encoding="utf-8") as sink:
            json.dump(value, sink)
        # Whatever the caller's umask, every caller may read the state, as anyone may print.
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except PermissionError:
        raise Refused(NOT_PERMITTED, "Operation not permitted")
    except FileNotFoundError:
        raise Refused(NOT_FOUND, "Could not find domain")


def read_disabled(directory):
    try:
        with open(os.path.join(directory, "disabled.json"), encoding="utf-8") as source:
            return json.load(source)
    except FileNotFoundError:
        return {}


def print_job(target):
    directory, label = split_target(target)
    try:
        with open(job_path(directory, label), encoding="utf-8") as source:
            job = json.load(source)
    except FileNotFoundError:
        raise Refused(NOT_FOUND, f'Could not find service "{label}" in domain')
    lines = [f"{target} = {{", "\tactive count = 1", f"\tpath = {job['path']}",
             "\tstate = running", "", f"\tprogram = {job['program']}", "\targuments = {"]
    lines += [f"\t\t{argument}" for argument in job["arguments"]]
    lines.append("\t}")
    if job.get("username") is not None:
        lines.append(f"\tusername = {job['username']}")
    if job.get("pid") is not None:
        lines.append(f"\tpid = {job['pid']}")
    lines.append("}")
    sys.stdout.write("\n".join(lines) + "\n")


def print_disabled(domain):
    directory = domain_directory(domain)
    lines = ["disabled services = {"]
    for label, disabled in read_disabled(directory).items():
        lines.append(f'\t"{label}" => {"true" if disabled else "false"}')
    lines.append("}")
    sys.stdout.write("\n".join(lines) + "\n")


def set_disabled(target, disabled):
    directory, label = split_target(target)
    overrides = read_disabled(directory)
    overrides[label] = disabled
    write_json(os.path.join(directory, "disabled.json"), overrides)


def bootstrap(domain, plist):
    directory = domain_directory(domain)
    converted = subprocess.run([PLUTIL, "-convert", "json", "-o", "-", "--", plist],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if converted.returncode != 0:
        raise Refused(IO_ERROR, "Bootstrap failed: 5: Input/output error")
    definition = json.loads(converted.stdout)
    label = definition.get("Label")
    arguments = definition.get("ProgramArguments")
    if not isinstance(label, str) or not isinstance(arguments, list) or not arguments:
        raise Refused(IO_ERROR, "Bootstrap failed: 5: Input/output error")
    if read_disabled(directory).get(label, False):
        raise Refused(IO_ERROR, "Bootstrap failed: 5: Input/output error")
    if os.path.exists(job_path(directory, label)):
        raise Refused(ALREADY_LOADED, "Bootstrap failed: 37: Operation already in progress")
    write_json(job_path(directory, label),
               {"path": plist, "program": arguments[0], "arguments": arguments,
                "username": definition.get("UserName"), "pid": None})


def bootout(target):
    directory, label = split_target(target)
    try:
        os.unlink(job_path(directory, label))
    except FileNotFoundError:
        raise Refused(NO_SUCH_PROCESS, "Boot-out failed: 3: No such process")
    except PermissionError:
        raise Refused(NOT_PERMITTED, "Boot-out failed: 1: Operation not permitted")


def record(argv):
    try:
        with open(os.path.join(STATE, "calls"), "a", encoding="utf-8") as sink:
            sink.write(json.dumps(argv) + "\n")
    except OSError:
        pass


def main(argv):
    record(argv)
    try:
        if len(argv) == 2 and argv[0] == "print":
            print_job(argv[1])
        elif len(argv) == 2 and argv[0] == "print-disabled":
            print_disabled(argv[1])
        elif len(argv) == 2 and argv[0] in ("enable", "disable"):
            set_disabled(argv[1], argv[0] == "disable")
        elif len(argv) == 3 and argv[0] == "bootstrap":
            bootstrap(argv[1], argv[2])
        elif len(argv) == 2 and argv[0] == "bootout":
            bootout(argv[1])
        else:
            raise Refused(USAGE, "usage: launchctl print|print-disabled|enable|disable|"
                                 "bootstrap|bootout")
    except Refused as refusal:
        print(str(refusal), file=sys.stderr)
        return refusal.status
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
