"""Local socket clients under other identities, for the server's tests.

Run as root by /usr/bin/python3; each client drops to the identity it is given
(user id, group id, supplementary groups) before it connects, so the server
sees those credentials.

  peer_client.py request SOCKET UID GID GROUPS     stdin: bytes to send; prints the answer
  peer_client.py caps SOCKET UID OTHER_UID HOLD    HOLD idle connections of UID, one more of
                                                   UID, then a status of OTHER_UID; prints both answers
  peer_client.py hostile SOCKET UID CLIENTS SECONDS  CLIENTS hostile clients of UID for SECONDS
GROUPS is a comma-separated list, or "-" for none.
"""
import os
import socket
import sys
import threading
import time


def become(uid, gid, groups):
    os.setgroups(groups)
    os.setgid(gid)
    os.setuid(uid)


def groups_of(text):
    return [] if text == "-" else [int(g) for g in text.split(",")]


def read_answer(sock, limit=1 << 20):
    data = b""
    while len(data) < limit:
        try:
            chunk = sock.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
        if b"\n" in data:
            break
    return data


def connect(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(20)
    sock.connect(path)
    return sock


def request(path, uid, gid, groups):
    payload = sys.stdin.buffer.read()
    become(uid, gid, groups)
    sock = connect(path)
    sock.sendall(payload)
    sock.shutdown(socket.SHUT_WR)
    sys.stdout.buffer.write(read_answer(sock))


def in_child(work):
    """Runs work in a forked child; returns (pid, read end of its output)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            work(w)
        finally:
            os._exit(0)
    os.close(w)
    return pid, r


def caps(path, uid, other_uid, hold):
    release_r, release_w = os.pipe()

    def holder(out):
        become(uid, uid, [])
        held = [connect(path) for _ in range(hold)]
        os.write(out, b"held\n")
        os.read(release_r, 1)  # until the parent lets go
        for s in held:
            s.close()

    def one_request(who):
        def work(out):
            become(who, who, [])
            sock = connect(path)
            try:
                sock.sendall(b'{"op":"status"}\n')
            except OSError:
                pass  # a busy answer may close the socket before the request is sent
            os.write(out, read_answer(sock))
        return work

    holder_pid, holder_out = in_child(holder)
    assert os.read(holder_out, 5) == b"held\n"
    # The held connections were accepted before these, in order.
    for who in (uid, other_uid):
        pid, out = in_child(one_request(who))
        answer = b""
        while chunk := os.read(out, 65536):
            answer += chunk
        os.waitpid(pid, 0)
        sys.stdout.buffer.write(answer if answer.endswith(b"\n") else answer + b"\n")
    os.write(release_w, b"x")
    os.waitpid(holder_pid, 0)


def hostile(path, uid, clients, seconds):
    become(uid, uid, [])
    end = time.monotonic() + seconds

    def slowloris(sock):
        while time.monotonic() < end:
            sock.sendall(b"{")
            time.sleep(0.1)

    def oversized(sock):
        sock.sendall(b"x" * 300_000)
        read_answer(sock)

    def bad_json(sock):
        sock.sendall(b'{"op":\n')
        read_answer(sock)

    behaviours = [slowloris, oversized, bad_json]

    def client(i):
        while time.monotonic() < end:
            try:
                sock = connect(path)
                sock.settimeout(2)
                behaviours[i % len(behaviours)](sock)
                sock.close()
            except OSError:
                time.sleep(0.01)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def main():
    cmd, path = sys.argv[1], sys.argv[2]
    args = sys.argv[3:]
    if cmd == "request":
        request(path, int(args[0]), int(args[1]), groups_of(args[2]))
    elif cmd == "caps":
        caps(path, int(args[0]), int(args[1]), int(args[2]))
    elif cmd == "hostile":
        hostile(path, int(args[0]), int(args[1]), float(args[2]))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
