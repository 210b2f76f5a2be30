#!/usr/bin/python3
"""DNS oracle for the codec tests, on dnspython.

  dns_oracle.py make   prints "hex<TAB>name<TAB>type<TAB>class" for queries built by dnspython
  dns_oracle.py read   reads one hex message per line and prints one JSON line per message
"""
import binascii
import json
import sys

import dns.flags
import dns.message
import dns.name
import dns.rdataclass
import dns.rdatatype


def make():
    cases = [
        ("example.com.", "A", "IN", False),
        ("MiXeD.Example.COM.", "AAAA", "IN", False),
        ("mail.example.org.", "MX", "IN", True),
        ("version.bind.", "TXT", "CH", False),
        ("a-b_c.example.", "HTTPS", "IN", True),
        (".", "NS", "IN", False),
        ("x." * 100 + "test.", "TYPE99", "IN", False),
    ]
    for name, rdtype, rdclass, edns in cases:
        q = dns.message.make_query(name, rdtype, rdclass, use_edns=0 if edns else None, id=4660)
        wire = q.to_wire()
        text = name.rstrip(".").lower()
        print("%s\t%s\t%d\t%d" % (binascii.hexlify(wire).decode(), text,
                                  dns.rdatatype.from_text(rdtype), dns.rdataclass.from_text(rdclass)))


def read():
    for line in sys.stdin:
        wire = binascii.unhexlify(line.strip())
        m = dns.message.from_wire(wire)
        out = {
            "id": m.id,
            "qr": bool(m.flags & dns.flags.QR),
            "ra": bool(m.flags & dns.flags.RA),
            "rd": bool(m.flags & dns.flags.RD),
            "aa": bool(m.flags & dns.flags.AA),
            "opcode": m.opcode(),
            "rcode": m.rcode(),
            "question": [[q.name.to_text(), q.rdtype, q.rdclass] for q in m.question],
            "answers": [[rr.name.to_text(), rr.ttl, rr.rdclass, rr.rdtype, [r.to_text() for r in rr]]
                        for rr in m.answer],
        }
        print(json.dumps(out))


if __name__ == "__main__":
    {"make": make, "read": read}[sys.argv[1]]()
