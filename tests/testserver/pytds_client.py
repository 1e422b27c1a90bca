"""Drives python3-tds (pytds) for the test server's tests.

Reads a JSON job on stdin: {"port": N, "ops": [...]}; each op is one of
  {"op": "connect", "user": U, "password": P, "tds": "7.0" (optional; pytds's default otherwise)}
  {"op": "execute", "sql": S, "params": [...] or absent}   plain batch, or sp_executesql with params
  {"op": "callproc", "name": NAME, "params": [...]}         RPC by name
and prints, per op, "OP i", then "ROW <json>" per row of every result set, "ROWCOUNT n",
"MSG <number> <text>" per server message and "ERR <number> <text>" when it failed.
"""

import json
import sys

import pytds


def report_messages(cursor):
    try:
        for _cls, ex in cursor.messages or []:
            print("MSG", getattr(ex, "number", 0), getattr(ex, "text", str(ex)))
    except Exception:  # messages are only a help for reading failures
        pass


def print_results(cursor):
    while True:
        if cursor.description:
            for row in cursor.fetchall():
                print("ROW", json.dumps(list(row), ensure_ascii=False, default=str))
        if not cursor.nextset():
            break


def main():
    job = json.load(sys.stdin)
    conn = None
    for i, op in enumerate(job["ops"]):
        print("OP", i, flush=True)
        try:
            if op["op"] == "connect":
                if conn is not None:
                    conn.close()
                versions = {"7.0": pytds.tds_base.TDS70}
                extra = {"tds_version": versions[op["tds"]]} if "tds" in op else {}
                conn = pytds.connect("127.0.0.1", port=job["port"], user=op["user"],
                                     password=op["password"], autocommit=True,
                                     login_timeout=10, timeout=30,
                                     disable_connect_retry=True, **extra)
                print("CONNECTED")
                continue
            cursor = conn.cursor()
            if op["op"] == "execute":
                if op.get("params") is None:
                    cursor.execute(op["sql"])
                else:
                    cursor.execute(op["sql"], tuple(op["params"]))
            else:
                cursor.callproc(op["name"], tuple(op.get("params", [])))
            print_results(cursor)
            print("ROWCOUNT", cursor.rowcount)
            report_messages(cursor)
        except pytds.tds_base.Error as ex:
            print("ERR", getattr(ex, "number", 0), getattr(ex, "text", str(ex)))
        sys.stdout.flush()
    if conn is not None:
        conn.close()


if __name__ == "__main__":
    main()
