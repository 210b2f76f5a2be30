# A stand-in guard child: answers the start record with "ready" and each
# settings line with a finding naming its first hash, counters and an error.
import json
import sys

start = json.loads(sys.stdin.readline())
print(json.dumps({"ready": True}), flush=True)
count = 0
for line in sys.stdin:
    settings = json.loads(line)
    count += 1
    finding = {"Path": settings["hashes"][0], "SHA256": "", "PID": 7, "Process": start["config"]["mode"],
               "Reason": "indicator", "Blocked": True, "Verdict": "", "Score": 0, "Rules": None}
    print(json.dumps({"finding": finding}), flush=True)
    print(json.dumps({"stats": {"checked": count, "denied": 1, "skipped": 0, "excluded": 0, "overflow": 0}}), flush=True)
    print(json.dumps({"error": "definiciones 3: sin paquete"}), flush=True)
