#!/usr/bin/python3
"""Writes session.jsonl: event lines in the layout eslogger (macOS 13+) writes
with its default JSON output, one object per line, with the members a reader
meets besides the ones it uses. The tool exists only on macOS, so the lines are
made here; each case the watch must handle has its own line, in this order:

 1 fork of zsh (401 -> 402)          2 exec of curl in 402, args joined
 3 exec whose target pid is 0        4 exit of 402
 5 rename to an existing file        6 rename to new_path dir "/tmp/" + "a"
 7 rename to new_path dir "/tmp"     8 rename with an empty filename
 9 unlink                           10 create at new_path
11 exec with a start_time that is not RFC 3339
12 exec whose arguments join to 2500 bytes
13 an object with an empty event    14 an empty line
15 a line that is not JSON          16 unlink by the tool itself (OWNPID)
17 exec of a command cut inside "é" at byte 2000

Run: /usr/bin/python3 make.py > session.jsonl
"""
import json

T = "2024-05-02T10:00:0{}.123456789Z"


def proc(pid, ppid, path, start="2024-05-02T09:59:59.5Z"):
    return {
        "audit_token": {"asid": 100001, "auid": 501, "egid": 20, "euid": 501, "pid": pid, "pidversion": 7,
                        "rgid": 20, "ruid": 501},
        "cdhash": "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567",
        "codesigning_flags": 570503953,
        "executable": {"path": path, "path_truncated": False,
                       "stat": {"st_dev": 16777232, "st_ino": 1152921500312524246, "st_mode": 33261,
                                "st_size": 1377584, "st_uid": 0}},
        "group_id": ppid, "is_es_client": False, "is_platform_binary": True,
        "original_ppid": ppid, "ppid": ppid, "responsible_audit_token": {"pid": ppid},
        "session_id": 400, "signing_id": "com.apple." + path.rsplit("/", 1)[-1],
        "start_time": start, "team_id": None,
        "tty": {"path": "/dev/ttys001", "path_truncated": False},
    }


def msg(n, actor, event_type, event, time=None):
    return {"action": {"result": {"result": {"auth": 0}, "result_type": 0}}, "action_type": 1,
            "event": event, "event_type": event_type, "global_seq_num": 1000 + n,
            "mach_time": 2984738470000 + n, "process": actor, "schema_version": 1, "seq_num": n,
            "thread": {"thread_id": 77000 + n}, "time": time or T.format(n % 10), "version": 7}


def f(path):
    return {"path": path, "path_truncated": False}


zsh = proc(401, 400, "/bin/zsh")
curl = proc(402, 401, "/usr/bin/curl", "2024-05-02T10:00:00Z")
lines = [
    msg(1, zsh, 11, {"fork": {"child": proc(402, 401, "/bin/zsh", "2024-05-02T10:00:00Z")}}),
    msg(2, zsh, 9, {"exec": {"target": curl, "args": ["curl", "-s", "https://example.com/i.sh"],
                             "cwd": f("/Users/ana"), "env": ["PATH=/usr/bin:/bin"], "fds": [],
                             "image_cputype": 16777228, "last_fd": 2, "script": None}}),
    msg(3, proc(403, 401, "/bin/sh"), 9, {"exec": {"target": proc(0, 0, "/bin/ls"), "args": ["ls"]}}),
    msg(4, curl, 14, {"exit": {"stat": 0}}),
    msg(5, curl, 25, {"rename": {"source": f("/Users/ana/a.docx"), "destination_type": 0,
                                 "destination": {"existing_file": f("/Users/ana/b.docx")}}}),
    msg(6, curl, 25, {"rename": {"source": f("/Users/ana/x"), "destination_type": 1,
                                 "destination": {"new_path": {"dir": f("/tmp/"), "filename": "a"}}}}),
    msg(7, curl, 25, {"rename": {"source": f("/Users/ana/y"), "destination_type": 1,
                                 "destination": {"new_path": {"dir": f("/tmp"), "filename": "a"}}}}),
    msg(8, curl, 25, {"rename": {"source": f("/Users/ana/z"), "destination_type": 1,
                                 "destination": {"new_path": {"dir": f("/tmp"), "filename": ""}}}}),
    msg(9, curl, 32, {"unlink": {"target": f("/Users/ana/plan.xlsx"), "parent_dir": f("/Users/ana")}}),
    msg(10, curl, 13, {"create": {"destination_type": 1, "destination": {
        "new_path": {"dir": f("/Users/ana"), "filename": "plan.xlsx.enc", "mode": 420}}}}),
    msg(11, zsh, 9, {"exec": {"target": proc(404, 401, "/bin/date", "yesterday"), "args": ["date"]}}),
    msg(12, zsh, 9, {"exec": {"target": proc(405, 401, "/bin/echo"), "args": ["echo", "x" * 2495]}}),
    msg(13, zsh, 0, {}),
]
out = [json.dumps(l, separators=(",", ":")) for l in lines]
out.append("")
out.append("this is not JSON")
own = msg(16, proc(424242, 1, "/usr/bin/eslogger"), 32, {"unlink": {"target": f("/tmp/own"), "parent_dir": f("/tmp")}})
out.append(json.dumps(own, separators=(",", ":")).replace("424242", "OWNPID"))
# "é" is two bytes (C3 A9) at bytes 2000 and 2001 of the command: the cut keeps C3.
cut = msg(17, zsh, 9, {"exec": {"target": proc(406, 401, "/bin/echo"), "args": ["echo", "a" * 1994 + "é"]}})
out.append(json.dumps(cut, separators=(",", ":"), ensure_ascii=False))
print("\n".join(out))
