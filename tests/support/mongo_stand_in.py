"""A MongoDB stand-in for tests: a small wire server over mongomock.

It speaks what the program sends and no more: the OP_QUERY hello of a new connection, then OP_MSG
with document sequences (kind 1 sections); SCRAM-SHA-256 authentication; users with roles; and the
commands hello, ping, buildInfo, connectionStatus, usersInfo, createUser, find, getMore,
killCursors, listCollections, insert, update, delete, createIndexes, aggregate and endSessions.
Documents keep their BSON types (a 32-bit integer stays one, a 64-bit integer stays one); the data
lives in mongomock. createIndexes keeps its own catalogue so that index conflicts answer the
server's codes 85 and 86; duplicate keys answer 11000 as write errors. The $percentile accumulator
is computed here (nearest rank over the numeric inputs), since mongomock lacks it; a $group to an
_id of null over no input yields no row, as a server's does. Time-to-live
indexes are recorded, never enforced. Arithmetic inside aggregation pipelines is mongomock's, which
may answer doubles where a server answers 64-bit integers.

The command "standInControl" (any database, no authentication needed) steers the stand-in:
  addUser: {user, db, pwd, roles: [{role, db}], customData}   a user made without authentication
  inject: {command, action, times, ms, code, errmsg, reply, db}  one injection, consumed in order:
      action "delay" (ms, then answer as usual; a command whose maxTimeMS is shorter answers code 50
      when that passes), "fail" (code, errmsg), "reply" (the given document, as it is),
      "writeConcernError" (answer as usual, plus a writeConcernError), "drop" (close the connection
      without an answer); times 0 means every matching command from then on
  refusePercentile: bool   aggregate pipelines that use $percentile fail with code 15952
  release: true            ends every delay now
  reset: true              forgets every injection and the percentile refusal
  log: true                answers {commands: [...]}: every command received, as received
  clearLog: true

Roles: root, dbOwner, readWriteAnyDatabase, readAnyDatabase, userAdminAnyDatabase, readWrite,
read, userAdmin, and "userViewerAnyDatabase" (a custom role an operator may make: usersInfo on
every database). Refusals answer code 13 (Unauthorized), as does any command that needs
authentication on a connection without it.

usage: mongo_stand_in.py --port N [--users JSON]
  --port: 0 takes a port of the system's pick
  --users: a JSON list of addUser documents made before the first connection
  It listens on 127.0.0.1 and, where the host has it, ::1 (the same port on both), and prints
  "mongo stand-in ready on port N" with the port it got to standard error once it listens.
"""

import argparse
import base64
import errno
import hashlib
import hmac
import json
import math
import os
import socket
import socketserver
import struct
import sys
import threading
import time

import bson
import mongomock
from bson import Binary, Int64
from bson.codec_options import CodecOptions

OP_REPLY = 1
OP_QUERY = 2004
OP_MSG = 2013
SCRAM_ITERATIONS = 4096
MAX_LOGGED = 2000

CODEC = CodecOptions(document_class=dict, tz_aware=False)

lock = threading.RLock()
store = mongomock.MongoClient()
users = {}  # (db, user) -> user record
indexes = {}  # (db, collection) -> {name: spec}
cursors = {}  # id -> (namespace, remaining documents)
injections = []
settings = {"refuse_percentile": False}
release = threading.Event()
command_log = []
counters = {"connection": 0, "cursor": 0, "request": 0}


class CommandError(Exception):
    def __init__(self, code, errmsg, code_name=""):
        super().__init__(errmsg)
        self.code = code
        self.errmsg = errmsg
        self.code_name = code_name


class DropConnection(Exception):
    pass


def error_reply(code, errmsg, code_name=""):
    reply = {"ok": 0.0, "errmsg": errmsg, "code": code}
    if code_name:
        reply["codeName"] = code_name
    return reply


def unauthorized(db, name):
    return CommandError(13, f"not authorized on {db} to execute command {{ {name} }}",
                        "Unauthorized")


# ---- Users and SCRAM-SHA-256 ----------------------------------------------------------------


def scram_keys(password, salt):
    salted = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, SCRAM_ITERATIONS)
    client_key = hmac.new(salted, b"Client Key", "sha256").digest()
    return {
        "salt": salt,
        "stored_key": hashlib.sha256(client_key).digest(),
        "server_key": hmac.new(salted, b"Server Key", "sha256").digest(),
    }


def add_user(db, name, password, roles, custom_data=None, mechanisms=None):
    if (db, name) in users:
        raise CommandError(51003, f"User \"{name}@{db}\" already exists", "Location51003")
    record = {
        "user": name,
        "db": db,
        "roles": [{"role": r["role"], "db": r["db"]} for r in roles],
        "mechanisms": list(mechanisms or ["SCRAM-SHA-256"]),
        "scram": scram_keys(password, os.urandom(28)),
    }
    if custom_data is not None:
        record["customData"] = custom_data
    users[(db, name)] = record


def scram_name(text):
    return text.replace("=2C", ",").replace("=3D", "=")


def scram_fields(text):
    fields = {}
    for part in text.split(","):
        if len(part) >= 2 and part[1] == "=":
            fields[part[0]] = part[2:]
    return fields


class Session:
    """One connection's authentication state."""

    def __init__(self):
        self.user = None  # (db, user) once authenticated
        self.conversation = None


def sasl_start(session, db, body):
    if body.get("mechanism") != "SCRAM-SHA-256":
        raise CommandError(334, "Received authentication for mechanism which is not enabled",
                           "MechanismUnavailable")
    message = bytes(body.get("payload", b"")).decode()
    header, _, rest = message.partition(",")
    authzid, _, bare = rest.partition(",")
    fields = scram_fields(bare)
    name = scram_name(fields.get("n", ""))
    record = users.get((db, name))
    if header != "n" or record is None or "SCRAM-SHA-256" not in record["mechanisms"]:
        raise CommandError(18, "Authentication failed.", "AuthenticationFailed")
    nonce = fields.get("r", "") + base64.b64encode(os.urandom(24)).decode()
    server_first = "r={},s={},i={}".format(
        nonce, base64.b64encode(record["scram"]["salt"]).decode(), SCRAM_ITERATIONS)
    options = body.get("options") or {}
    session.conversation = {
        "key": (db, name),
        "nonce": nonce,
        "auth_prefix": bare + "," + server_first,
        "skip_empty": bool(options.get("skipEmptyExchange")),
        "step": 1,
    }
    return {"conversationId": 1, "done": False, "payload": Binary(server_first.encode()),
            "ok": 1.0}


def sasl_continue(session, db, body):
    conversation = session.conversation
    if conversation is None:
        raise CommandError(17, "No SASL session state found", "ProtocolError")
    if conversation["step"] == 2:
        session.conversation = None
        return {"conversationId": 1, "done": True, "payload": Binary(b""), "ok": 1.0}
    message = bytes(body.get("payload", b"")).decode()
    without_proof, _, proof_text = message.rpartition(",p=")
    fields = scram_fields(without_proof)
    record = users.get(conversation["key"])
    failed = CommandError(18, "Authentication failed.", "AuthenticationFailed")
    if record is None or fields.get("r") != conversation["nonce"] or fields.get("c") != "biws":
        session.conversation = None
        raise failed
    auth_message = (conversation["auth_prefix"] + "," + without_proof).encode()
    keys = record["scram"]
    signature = hmac.new(keys["stored_key"], auth_message, "sha256").digest()
    try:
        proof = base64.b64decode(proof_text, validate=True)
    except ValueError:
        proof = b""
    client_key = bytes(a ^ b for a, b in zip(proof, signature)) if len(proof) == 32 else b""
    if not hmac.compare_digest(hashlib.sha256(client_key).digest(), keys["stored_key"]):
        session.conversation = None
        raise failed
    session.user = conversation["key"]
    server_signature = hmac.new(keys["server_key"], auth_message, "sha256").digest()
    payload = Binary(b"v=" + base64.b64encode(server_signature))
    if conversation["skip_empty"]:
        session.conversation = None
        return {"conversationId": 1, "done": True, "payload": payload, "ok": 1.0}
    conversation["step"] = 2
    return {"conversationId": 1, "done": False, "payload": payload, "ok": 1.0}


# ---- Privileges ------------------------------------------------------------------------------

ANY_DATABASE = {
    "root": {"read", "write", "viewUser", "createUser"},
    "readWriteAnyDatabase": {"read", "write"},
    "readAnyDatabase": {"read"},
    "userAdminAnyDatabase": {"viewUser", "createUser"},
    "userViewerAnyDatabase": {"viewUser"},
}
ONE_DATABASE = {
    "dbOwner": {"read", "write", "viewUser", "createUser"},
    "readWrite": {"read", "write"},
    "read": {"read"},
    "userAdmin": {"viewUser", "createUser"},
}
NEEDS = {
    "find": "read", "getMore": "read", "killCursors": "read", "listCollections": "read",
    "aggregate": "read", "insert": "write", "update": "write", "delete": "write",
    "createIndexes": "write", "usersInfo": "viewUser", "createUser": "createUser",
}
OPEN_COMMANDS = {"hello", "ismaster", "isMaster", "ping", "buildInfo", "buildinfo", "saslStart",
                 "saslContinue", "connectionStatus", "endSessions", "standInControl"}


def allowed(session, db, action):
    record = users.get(session.user) if session.user else None
    if record is None:
        return False
    for role in record["roles"]:
        if role["role"] in ANY_DATABASE and role["db"] == "admin":
            if action in ANY_DATABASE[role["role"]]:
                return True
        if role["role"] in ONE_DATABASE and role["db"] == db:
            if action in ONE_DATABASE[role["role"]]:
                return True
    return False


def check_access(session, db, name, body):
    if name in OPEN_COMMANDS:
        return
    action = NEEDS.get(name)
    if session.user is None:
        raise CommandError(13, f"command {name} requires authentication", "Unauthorized")
    if name == "usersInfo" and is_own_user_query(session, db, body.get("usersInfo")):
        return
    if action is None or not allowed(session, db, action):
        raise unauthorized(db, name)


def is_own_user_query(session, db, query):
    if isinstance(query, dict):
        return (query.get("db"), query.get("user")) == session.user
    if isinstance(query, str):
        return (db, query) == session.user
    return False


# ---- Values ----------------------------------------------------------------------------------


def clean(value):
    """mongomock's own ObjectId is not encodable; everything else passes unchanged."""
    if isinstance(value, mongomock.ObjectId):
        return bson.ObjectId(str(value))
    if isinstance(value, dict):
        return {k: clean(v) for k, v in value.items()}
    if isinstance(value, list):
        return [clean(v) for v in value]
    return value


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def same_number(a, b):
    return is_number(a) and is_number(b) and float(a) == float(b)


def same_value(a, b):
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a.keys()) == list(b.keys()) and all(same_value(a[k], b[k]) for k in a)
    if is_number(a) and is_number(b):
        return same_number(a, b)
    return type(a) is type(b) and a == b


def id_first(document):
    """A server stores _id as the first field, wherever the client put it."""
    if not isinstance(document, dict) or "_id" not in document:
        return document
    return dict([("_id", document["_id"])] + [(k, v) for k, v in document.items() if k != "_id"])


def collection(db, name):
    return store[db][name]


def new_cursor(namespace, documents, batch_size, single_batch):
    documents = [clean(d) for d in documents]
    if single_batch or batch_size is None or batch_size <= 0 or len(documents) <= batch_size:
        first = documents if batch_size is None or batch_size <= 0 else documents[:batch_size]
        return {"firstBatch": first, "id": Int64(0), "ns": namespace}
    counters["cursor"] += 1
    cursor_id = counters["cursor"]
    cursors[cursor_id] = (namespace, documents[batch_size:])
    return {"firstBatch": documents[:batch_size], "id": Int64(cursor_id), "ns": namespace}


# ---- Commands --------------------------------------------------------------------------------


def hello(session, db, body, name):
    reply = {}
    if name == "hello":
        reply["isWritablePrimary"] = True
    else:
        reply["ismaster"] = True
    reply.update({
        "helloOk": True,
        "maxBsonObjectSize": 16777216,
        "maxMessageSizeBytes": 48000000,
        "maxWriteBatchSize": 100000,
        "localTime": bson.datetime.datetime.utcnow(),
        "connectionId": session.connection_id,
        "minWireVersion": 0,
        "maxWireVersion": 17,
        "readOnly": False,
    })
    mechs = body.get("saslSupportedMechs")
    if isinstance(mechs, str) and "." in mechs:
        user_db, _, user = mechs.partition(".")
        record = users.get((user_db, user))
        if record is not None:
            reply["saslSupportedMechs"] = list(record["mechanisms"])
    reply["ok"] = 1.0
    return reply


def connection_status(session, db, body):
    info = {"authenticatedUsers": [], "authenticatedUserRoles": []}
    record = users.get(session.user) if session.user else None
    if record is not None:
        info["authenticatedUsers"] = [{"user": record["user"], "db": record["db"]}]
        info["authenticatedUserRoles"] = [dict(r) for r in record["roles"]]
        if body.get("showPrivileges"):
            privileges = []
            for role in record["roles"]:
                actions = ANY_DATABASE.get(role["role"]) or ONE_DATABASE.get(role["role"], set())
                target = "" if role["role"] in ANY_DATABASE else role["db"]
                privileges.append({"resource": {"db": target, "collection": ""},
                                   "actions": sorted(actions)})
            info["authenticatedUserPrivileges"] = privileges
    return {"authInfo": info, "ok": 1.0}


def users_info(session, db, body):
    query = body.get("usersInfo")
    wanted = []
    if isinstance(query, dict):
        wanted = [(query.get("db"), query.get("user"))]
    elif isinstance(query, str):
        wanted = [(db, query)]
    elif isinstance(query, list):
        for item in query:
            wanted.append((item.get("db"), item.get("user")) if isinstance(item, dict)
                          else (db, item))
    else:
        wanted = [key for key in users if key[0] == db]
    found = []
    for key in wanted:
        record = users.get(key)
        if record is None:
            continue
        entry = {"_id": f"{record['db']}.{record['user']}", "user": record["user"],
                 "db": record["db"], "roles": [dict(r) for r in record["roles"]]}
        if "customData" in record:
            entry["customData"] = record["customData"]
        entry["mechanisms"] = list(record["mechanisms"])
        found.append(entry)
    return {"users": found, "ok": 1.0}


def create_user(session, db, body):
    name = body.get("createUser")
    password = body.get("pwd")
    if not isinstance(name, str) or not isinstance(password, str):
        raise CommandError(2, "createUser needs a user name and a password", "BadValue")
    roles = []
    for role in body.get("roles", []):
        roles.append({"role": role, "db": db} if isinstance(role, str) else role)
    add_user(db, name, password, roles, body.get("customData"), body.get("mechanisms"))
    return {"ok": 1.0}


def find(session, db, body):
    name = body["find"]
    documents = collection(db, name).find(body.get("filter") or {}, body.get("projection"))
    sort = body.get("sort")
    if sort:
        documents = documents.sort([(k, int(v)) for k, v in sort.items()])
    if body.get("skip"):
        documents = documents.skip(int(body["skip"]))
    limit = int(body.get("limit", 0) or 0)
    single = bool(body.get("singleBatch")) or limit < 0
    if limit:
        documents = documents.limit(abs(limit))
    batch = body.get("batchSize")
    return {"cursor": new_cursor(f"{db}.{name}", list(documents),
                                 None if batch is None else int(batch), single), "ok": 1.0}


def get_more(session, db, body):
    cursor_id = int(body["getMore"])
    entry = cursors.pop(cursor_id, None)
    if entry is None:
        raise CommandError(43, f"cursor id {cursor_id} not found", "CursorNotFound")
    namespace, remaining = entry
    size = int(body.get("batchSize") or len(remaining) or 1)
    batch, rest = remaining[:size], remaining[size:]
    next_id = 0
    if rest:
        cursors[cursor_id] = (namespace, rest)
        next_id = cursor_id
    return {"cursor": {"nextBatch": batch, "id": Int64(next_id), "ns": namespace}, "ok": 1.0}


def kill_cursors(session, db, body):
    killed = []
    for cursor_id in body.get("cursors", []):
        if cursors.pop(int(cursor_id), None) is not None:
            killed.append(cursor_id)
    return {"cursorsKilled": killed, "ok": 1.0}


def list_collections(session, db, body):
    names = [n for n in store[db].list_collection_names() if not n.startswith("system.")]
    wanted = (body.get("filter") or {}).get("name")
    if isinstance(wanted, str):
        names = [n for n in names if n == wanted]
    if body.get("nameOnly"):
        rows = [{"name": n, "type": "collection"} for n in sorted(names)]
    else:
        rows = [{"name": n, "type": "collection", "options": {}, "info": {"readOnly": False}}
                for n in sorted(names)]
    batch = (body.get("cursor") or {}).get("batchSize")
    return {"cursor": new_cursor(f"{db}.$cmd.listCollections", rows,
                                 None if batch is None else int(batch), False), "ok": 1.0}


def duplicate_error(index, db, name, error):
    return {"index": index, "code": 11000,
            "errmsg": f"E11000 duplicate key error collection: {db}.{name} index: _id_ ({error})"}


def insert(session, db, body):
    name = body["insert"]
    target = collection(db, name)
    ordered = body.get("ordered", True)
    n, errors = 0, []
    for index, document in enumerate(body.get("documents", [])):
        if "_id" not in document:
            document = dict(document, _id=bson.ObjectId())
        document = id_first(document)
        try:
            target.insert_one(document)
            n += 1
        except mongomock.DuplicateKeyError as error:
            errors.append(duplicate_error(index, db, name, error))
            if ordered:
                break
    reply = {"n": n}
    if errors:
        reply["writeErrors"] = errors
    reply["ok"] = 1.0
    return reply


def is_replacement(update):
    return isinstance(update, dict) and not any(k.startswith("$") for k in update)


def update(session, db, body):
    name = body["update"]
    target = collection(db, name)
    ordered = body.get("ordered", True)
    n, modified, upserted, errors = 0, 0, [], []
    for index, statement in enumerate(body.get("updates", [])):
        query = statement.get("q") or {}
        change = statement.get("u")
        upsert = bool(statement.get("upsert", False))
        multi = bool(statement.get("multi", False))
        try:
            if is_replacement(change):
                if multi:
                    raise CommandError(9, "multi update is not supported for replacement-style"
                                          " update", "FailedToParse")
                if upsert and "_id" not in change and "_id" not in query:
                    if target.find_one(query) is None:
                        change = dict(change, _id=bson.ObjectId())
                result = target.replace_one(query, id_first(change), upsert=upsert)
            else:
                if upsert and "_id" not in query:
                    on_insert = dict(change.get("$setOnInsert", {}), _id=bson.ObjectId())
                    change = dict(change, **{"$setOnInsert": on_insert})
                method = target.update_many if multi else target.update_one
                result = method(query, change, upsert=upsert)
        except mongomock.DuplicateKeyError as error:
            errors.append(duplicate_error(index, db, name, error))
            if ordered:
                break
            continue
        if result.upserted_id is not None:
            n += 1
            upserted.append({"index": index, "_id": clean(result.upserted_id)})
        else:
            n += result.matched_count
            modified += result.modified_count
    reply = {"n": n, "nModified": modified}
    if upserted:
        reply["upserted"] = upserted
    if errors:
        reply["writeErrors"] = errors
    reply["ok"] = 1.0
    return reply


def delete(session, db, body):
    target = collection(db, body["delete"])
    n = 0
    for statement in body.get("deletes", []):
        query = statement.get("q") or {}
        if int(statement.get("limit", 0)) == 1:
            n += target.delete_one(query).deleted_count
        else:
            n += target.delete_many(query).deleted_count
    return {"n": n, "ok": 1.0}


INDEX_IGNORED = {"key", "name", "v", "ns", "background"}


def index_options(spec):
    return {k: v for k, v in spec.items() if k not in INDEX_IGNORED}


def create_indexes(session, db, body):
    name = body["createIndexes"]
    catalogue = indexes.setdefault((db, name), {"_id_": {"key": {"_id": 1}, "name": "_id_"}})
    created_collection = name not in store[db].list_collection_names()
    if created_collection:
        store[db].create_collection(name)
    before = len(catalogue)
    for spec in body.get("indexes", []):
        key, index_name = spec.get("key"), spec.get("name")
        if not isinstance(key, dict) or not key or not isinstance(index_name, str):
            raise CommandError(9, "index specification needs a key and a name", "FailedToParse")
        existing = catalogue.get(index_name)
        if existing is not None:
            if not same_value(existing["key"], key):
                raise CommandError(
                    86, f"An existing index has the same name as the requested index but a "
                        f"different key: {index_name}", "IndexKeySpecsConflict")
            if not same_value(index_options(existing), index_options(spec)):
                raise CommandError(
                    85, f"An existing index has the same name as the requested index but "
                        f"different options: {index_name}", "IndexOptionsConflict")
            continue
        for other in catalogue.values():
            if same_value(other["key"], key):
                raise CommandError(
                    85, f"Index already exists with a different name: {other['name']}",
                    "IndexOptionsConflict")
        catalogue[index_name] = dict(spec)
    reply = {"numIndexesBefore": before, "numIndexesAfter": len(catalogue),
             "createdCollectionAutomatically": created_collection}
    if before == len(catalogue):
        reply["note"] = "all indexes already exist"
    reply["ok"] = 1.0
    return reply


def uses_percentile(value):
    if isinstance(value, dict):
        return "$percentile" in value or any(uses_percentile(v) for v in value.values())
    if isinstance(value, list):
        return any(uses_percentile(v) for v in value)
    return False


def nearest_rank(values, p):
    numbers = sorted(float(v) for v in values
                     if is_number(v) and not math.isnan(float(v)))
    if not numbers:
        return None
    rank = max(math.ceil(float(p) * len(numbers)), 1)
    return numbers[min(rank, len(numbers)) - 1]


def aggregate_documents(source, pipeline):
    """Runs the pipeline on a mongomock collection, computing $percentile groups here."""
    for position, stage in enumerate(pipeline):
        group = stage.get("$group") if isinstance(stage, dict) else None
        if group is None or not uses_percentile(group):
            continue
        pushed, percentiles = {}, {}
        for field, accumulator in group.items():
            if isinstance(accumulator, dict) and "$percentile" in accumulator:
                spec = accumulator["$percentile"]
                pushed[field] = {"$push": spec["input"]}
                percentiles[field] = list(spec["p"])
            else:
                pushed[field] = accumulator
        rows = list(source.aggregate(pipeline[:position] + [{"$group": pushed}]))
        for row in rows:
            for field, ps in percentiles.items():
                row[field] = [nearest_rank(row[field], p) for p in ps]
        rest = pipeline[position + 1:]
        if not rest:
            return rows
        scratch = mongomock.MongoClient()["scratch"]["rows"]
        if rows:
            scratch.insert_many(rows)
        return aggregate_documents(scratch, rest)
    return list(source.aggregate(pipeline))


def grouped_nothing(source, pipeline):
    """A server's $group to one _id of null yields no row from no input; mongomock yields one."""
    for position, stage in enumerate(pipeline):
        group = stage.get("$group") if isinstance(stage, dict) else None
        if group is not None and group.get("_id") is None:
            return not list(source.aggregate(pipeline[:position]))
    return False


def aggregate(session, db, body):
    name = body["aggregate"]
    pipeline = list(body.get("pipeline", []))
    if settings["refuse_percentile"] and uses_percentile(pipeline):
        raise CommandError(15952, "unknown group operator '$percentile'", "Location15952")
    rows = [id_first(row) for row in aggregate_documents(collection(db, name), pipeline)]
    if grouped_nothing(collection(db, name), pipeline):
        rows = []
    batch = (body.get("cursor") or {}).get("batchSize")
    return {"cursor": new_cursor(f"{db}.{name}", rows, None if batch is None else int(batch),
                                 False), "ok": 1.0}


def build_info(session, db, body):
    return {"version": "6.0.0", "versionArray": [6, 0, 0, 0], "ok": 1.0}


def control(session, db, body):
    reply = {}
    if body.get("reset"):
        injections.clear()
        settings["refuse_percentile"] = False
    if "refusePercentile" in body:
        settings["refuse_percentile"] = bool(body["refusePercentile"])
    if "addUser" in body:
        spec = body["addUser"]
        add_user(spec["db"], spec["user"], spec["pwd"], spec.get("roles", []),
                 spec.get("customData"), spec.get("mechanisms"))
    if "inject" in body:
        spec = dict(body["inject"])
        spec.setdefault("times", 1)
        injections.append(spec)
    if body.get("release"):
        global release
        release.set()
        release = threading.Event()
    if body.get("log"):
        reply["commands"] = list(command_log)
    if body.get("clearLog"):
        command_log.clear()
    reply["ok"] = 1.0
    return reply


COMMANDS = {
    "ping": lambda s, d, b: {"ok": 1.0},
    "buildInfo": build_info,
    "buildinfo": build_info,
    "endSessions": lambda s, d, b: {"ok": 1.0},
    "saslStart": sasl_start,
    "saslContinue": sasl_continue,
    "connectionStatus": connection_status,
    "usersInfo": users_info,
    "createUser": create_user,
    "find": find,
    "getMore": get_more,
    "killCursors": kill_cursors,
    "listCollections": list_collections,
    "insert": insert,
    "update": update,
    "delete": delete,
    "createIndexes": create_indexes,
    "aggregate": aggregate,
    "standInControl": control,
}
WRITES = {"insert", "update", "delete", "createUser", "createIndexes"}


def take_injection(name, db):
    for spec in injections:
        if spec.get("command") != name:
            continue
        if spec.get("db") not in (None, db):
            continue
        times = int(spec.get("times", 1))
        if times == 1:
            injections.remove(spec)
        elif times > 1:
            spec["times"] = times - 1
        return dict(spec)
    return None


def run_command(session, body):
    name = next(iter(body))
    db = body.get("$db", "admin")
    with lock:
        if name != "standInControl":
            command_log.append(body)
            del command_log[:-MAX_LOGGED]
    if name in ("hello", "ismaster", "isMaster"):
        return hello(session, db, body, name)
    with lock:
        injection = None if name == "standInControl" else take_injection(name, db)
        waiter = release
    try:
        if injection is not None:
            action = injection.get("action")
            if action == "drop":
                raise DropConnection()
            if action == "fail":
                return error_reply(int(injection.get("code", 8)),
                                   injection.get("errmsg", "injected failure"),
                                   injection.get("codeName", ""))
            if action == "reply":
                return injection.get("reply", {"ok": 1.0})
            if action == "delay":
                delay = float(injection.get("ms", 0)) / 1000
                limit = body.get("maxTimeMS")
                if is_number(limit) and 0 < float(limit) / 1000 < delay:
                    waiter.wait(float(limit) / 1000)
                    return error_reply(50, "operation exceeded time limit", "MaxTimeMSExpired")
                waiter.wait(delay)
        handler = COMMANDS.get(name)
        if handler is None:
            raise CommandError(59, f"no such command: '{name}'", "CommandNotFound")
        with lock:
            check_access(session, db, name, body)
            reply = handler(session, db, body)
        if injection is not None and injection.get("action") == "writeConcernError":
            reply = dict(reply)
            ok = reply.pop("ok", 1.0)
            reply["writeConcernError"] = {
                "code": int(injection.get("code", 64)),
                "codeName": "WriteConcernFailed",
                "errmsg": injection.get("errmsg", "waiting for replication timed out"),
                "errInfo": {"wtimeout": True},
            }
            reply["ok"] = ok
        return reply
    except CommandError as error:
        return error_reply(error.code, error.errmsg, error.code_name)


# ---- Wire protocol ---------------------------------------------------------------------------


def read_exact(sock, size):
    data = bytearray()
    while len(data) < size:
        piece = sock.recv(size - len(data))
        if not piece:
            raise ConnectionError("closed")
        data += piece
    return bytes(data)


def read_cstring(data, offset):
    end = data.index(b"\x00", offset)
    return data[offset:end].decode(), end + 1


def decode_op_msg(payload):
    flags = struct.unpack_from("<I", payload, 0)[0]
    end = len(payload) - (4 if flags & 1 else 0)
    offset, body, sequences = 4, None, {}
    while offset < end:
        kind = payload[offset]
        offset += 1
        if kind == 0:
            size = struct.unpack_from("<i", payload, offset)[0]
            body = bson.decode(payload[offset:offset + size], CODEC)
            offset += size
        elif kind == 1:
            size = struct.unpack_from("<i", payload, offset)[0]
            section_end = offset + size
            identifier, position = read_cstring(payload, offset + 4)
            documents = []
            while position < section_end:
                doc_size = struct.unpack_from("<i", payload, position)[0]
                documents.append(bson.decode(payload[position:position + doc_size], CODEC))
                position += doc_size
            sequences[identifier] = documents
            offset = section_end
        else:
            raise ValueError(f"unknown OP_MSG section kind {kind}")
    for identifier, documents in sequences.items():
        body[identifier] = documents
    return flags, body


def decode_op_query(payload):
    offset = 4
    namespace, offset = read_cstring(payload, offset)
    offset += 8  # numberToSkip, numberToReturn
    size = struct.unpack_from("<i", payload, offset)[0]
    query = bson.decode(payload[offset:offset + size], CODEC)
    if "$query" in query:
        query = query["$query"]
    query.setdefault("$db", namespace.partition(".")[0])
    return query


def frame(request_id, response_to, opcode, payload):
    return struct.pack("<iiii", 16 + len(payload), request_id, response_to, opcode) + payload


def next_request_id():
    with lock:
        counters["request"] += 1
        return counters["request"]


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        session = Session()
        with lock:
            counters["connection"] += 1
            session.connection_id = counters["connection"]
        sock = self.request
        try:
            while True:
                header = read_exact(sock, 16)
                length, request_id, _, opcode = struct.unpack("<iiii", header)
                payload = read_exact(sock, length - 16)
                if opcode == OP_QUERY:
                    reply = clean(run_command(session, decode_op_query(payload)))
                    body = struct.pack("<iqii", 0, 0, 0, 1) + bson.encode(reply)
                    sock.sendall(frame(next_request_id(), request_id, OP_REPLY, body))
                elif opcode == OP_MSG:
                    flags, command = decode_op_msg(payload)
                    reply = clean(run_command(session, command))
                    if flags & 2:  # moreToCome: the client expects no answer
                        continue
                    body = struct.pack("<I", 0) + b"\x00" + bson.encode(reply)
                    sock.sendall(frame(next_request_id(), request_id, OP_MSG, body))
                else:
                    return
        except (ConnectionError, DropConnection, OSError):
            pass
        finally:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Server4(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class Server6(Server4):
    address_family = socket.AF_INET6


def listen(port):
    """The servers on 127.0.0.1 and, where the host has it, ::1, on `port` or, for 0, on one port of
    the system's pick that both loopbacks have free."""
    for _ in range(20):
        first = Server4(("127.0.0.1", port), Handler)
        try:
            return [first, Server6(("::1", first.server_address[1]), Handler)]
        except OSError as error:
            if port != 0 or error.errno != errno.EADDRINUSE:
                return [first]  # a host without IPv6 loopback
            first.server_close()
    raise OSError(errno.EADDRINUSE, "no port free on both 127.0.0.1 and ::1")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--users", default="[]")
    arguments = parser.parse_args()
    for spec in json.loads(arguments.users):
        add_user(spec["db"], spec["user"], spec["pwd"], spec.get("roles", []),
                 spec.get("customData"), spec.get("mechanisms"))
    servers = listen(arguments.port)
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    port = servers[0].server_address[1]
    print(f"mongo stand-in ready on port {port}", file=sys.stderr, flush=True)
    # A test that dies without stopping its server leaves no server behind: the stand-in ends when
    # its parent is gone.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)


if __name__ == "__main__":
    main()
